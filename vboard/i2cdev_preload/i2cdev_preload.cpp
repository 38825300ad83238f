// The virtual board's I2C adapters as kernel device nodes. Preloaded into a program, this library
// takes the open, ioctl and close calls on /dev/i2c-N for every adapter of the scenario's "i2c"
// list and answers them from the board, as i2c-dev and the adapter's driver would, and on
// /dev/gpiochipN for the GPIO chip of each CP2112 adapter (the v1 line-handle ioctls); every other
// path and descriptor goes on to the C library untouched. At load it writes the adapters into the
// sysfs tree that $VANTREL_SYSFS_ROOT names, or into a temporary one it creates, names there and
// removes at exit, so that the toolkit's adapter search finds them. uname reports the scenario's
// kernel release, whose version the toolkit reads the drivers' limits from.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vboard/i2c_adapter.hpp"

using vantrel::vboard::VirtualI2c;

namespace {

using OpenFn = int (*)(const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using UnameFn = int (*)(utsname*);

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

enum class Node { adapter, gpio_chip, gpio_line };

struct OpenAdapter {
    int adapter;
    Node node = Node::adapter;
    long timeout_ms = 1000;  // the kernel's default adapter time-out, one second
    std::vector<int> lines;  // a line handle's offsets
};

struct State {
    std::unique_ptr<VirtualI2c> i2c;
    std::map<int, OpenAdapter> open;  // by descriptor
    std::string temporary_root;       // the sysfs tree this process made, removed at exit
    pid_t owner = 0;
    std::mutex mutex;
};

State& state() {
    static State* s = new State;  // never destroyed: calls may come during exit
    return *s;
}

__attribute__((constructor)) void load() {
    State& s = state();
    const char* path = std::getenv(vantrel::vboard::kScenarioVariable);
    if (path == nullptr || *path == '\0') {
        std::fprintf(stderr, "vantrel virtual board: %s names no scenario file\n", vantrel::vboard::kScenarioVariable);
        return;
    }
    try {
        const auto usb = vantrel::vboard::load_usb_scenario(path);
        auto i2c = vantrel::vboard::parse_i2c_scenario(usb);
        if (i2c.adapters.empty()) return;
        s.i2c = std::make_unique<VirtualI2c>(usb, i2c);
        const char* root = std::getenv("VANTREL_SYSFS_ROOT");
        std::string tree = root != nullptr ? root : "";
        if (tree.empty()) {
            char pattern[] = "/tmp/vantrel-vboard-sysfs-XXXXXX";
            if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot create a sysfs tree under /tmp");
            tree = pattern;
            s.temporary_root = tree;
            s.owner = getpid();
            setenv("VANTREL_SYSFS_ROOT", tree.c_str(), 1);
        }
        s.i2c->write_sysfs(tree);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel virtual board: %s\n", e.what());
        s.i2c.reset();
    }
}

__attribute__((destructor)) void unload() {
    State& s = state();
    if (!s.temporary_root.empty() && s.owner == getpid()) {
        std::error_code ec;
        std::filesystem::remove_all(s.temporary_root, ec);
    }
}

// The adapter a path names when the scenario has it, else -1.
int virtual_adapter(const char* path) {
    State& s = state();
    if (!s.i2c || path == nullptr || std::strncmp(path, "/dev/i2c-", 9) != 0) return -1;
    char* end = nullptr;
    const long number = std::strtol(path + 9, &end, 10);
    if (end == path + 9 || *end != '\0') return -1;
    for (const auto& a : s.i2c->adapters()) {
        if (a.adapter == number) return a.adapter;
    }
    return -1;
}

// The GPIO chip a path names ("/dev/gpiochipN" of a CP2112 adapter N), else -1.
int virtual_gpio_chip(const char* path) {
    State& s = state();
    if (!s.i2c || path == nullptr || std::strncmp(path, "/dev/gpiochip", 13) != 0) return -1;
    char* end = nullptr;
    const long number = std::strtol(path + 13, &end, 10);
    if (end == path + 13 || *end != '\0' || number < 0 || number > 4095) return -1;
    return s.i2c->has_gpio(static_cast<int>(number)) ? static_cast<int>(number) : -1;
}

// The descriptor stands in for the node: a real one, so its number is never handed out twice.
int new_descriptor(OpenAdapter entry, int flags) {
    State& s = state();
    static const OpenFn real_open = next<OpenFn>("open");
    const int fd = real_open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) return fd;
    std::lock_guard<std::mutex> hold(s.mutex);
    s.open[fd] = std::move(entry);
    return fd;
}

int open_virtual(int adapter, int flags, Node node = Node::adapter) {
    State& s = state();
    if (!s.i2c->present(adapter)) {
        errno = ENOENT;
        return -1;
    }
    return new_descriptor(OpenAdapter{adapter, node, 1000, {}}, flags);
}

int serve_gpio(int fd, const OpenAdapter& node, unsigned long request, void* argument) {
    State& s = state();
    if (node.node == Node::gpio_chip && request == GPIO_GET_CHIPINFO_IOCTL) {
        auto* info = static_cast<gpiochip_info*>(argument);
        *info = gpiochip_info{};
        std::snprintf(info->name, sizeof info->name, "gpiochip%d", node.adapter);
        std::snprintf(info->label, sizeof info->label, "cp2112");
        info->lines = 8;
        return 0;
    }
    // The v2 line interface, which vantrel uses (the v1 handles are obsolete): a request's output
    // values come as an attribute of its configuration.
    if (node.node == Node::gpio_chip && request == GPIO_V2_GET_LINE_IOCTL) {
        auto* req = static_cast<gpio_v2_line_request*>(argument);
        if (req->num_lines == 0 || req->num_lines > 8 || req->config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX) {
            errno = EINVAL;
            return -1;
        }
        OpenAdapter line{node.adapter, Node::gpio_line, 0, {}};
        for (__u32 i = 0; i < req->num_lines; ++i) {
            if (req->offsets[i] >= 8) {
                errno = EINVAL;
                return -1;
            }
            line.lines.push_back(static_cast<int>(req->offsets[i]));
        }
        if ((req->config.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0) {
            std::uint64_t values = 0;
            for (__u32 a = 0; a < req->config.num_attrs; ++a) {
                const auto& attr = req->config.attrs[a];
                if (attr.attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES) values = (values & ~attr.mask) | (attr.attr.values & attr.mask);
            }
            for (__u32 i = 0; i < req->num_lines; ++i) s.i2c->gpio_set(node.adapter, line.lines[i], static_cast<int>((values >> i) & 1));
        }
        const int handle = new_descriptor(std::move(line), O_CLOEXEC);
        if (handle < 0) return -1;
        req->fd = handle;
        return 0;
    }
    if (node.node == Node::gpio_line && request == GPIO_V2_LINE_GET_VALUES_IOCTL) {
        auto* data = static_cast<gpio_v2_line_values*>(argument);
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < node.lines.size(); ++i)
            if (((data->mask >> i) & 1) != 0 && s.i2c->gpio_get(node.adapter, node.lines[i]) != 0) bits |= std::uint64_t{1} << i;
        data->bits = bits;
        return 0;
    }
    if (node.node == Node::gpio_line && request == GPIO_V2_LINE_SET_VALUES_IOCTL) {
        const auto* data = static_cast<const gpio_v2_line_values*>(argument);
        for (std::size_t i = 0; i < node.lines.size(); ++i)
            if (((data->mask >> i) & 1) != 0) s.i2c->gpio_set(node.adapter, node.lines[i], static_cast<int>((data->bits >> i) & 1));
        return 0;
    }
    (void)fd;
    errno = ENOTTY;
    return -1;
}

int serve_ioctl(int fd, unsigned long request, void* argument) {
    State& s = state();
    OpenAdapter adapter{};
    {
        std::lock_guard<std::mutex> hold(s.mutex);
        adapter = s.open.at(fd);
    }
    if (!s.i2c->present(adapter.adapter)) {
        errno = ENODEV;
        return -1;
    }
    if (adapter.node != Node::adapter) return serve_gpio(fd, adapter, request, argument);
    switch (request) {
    case I2C_FUNCS:
        *static_cast<unsigned long*>(argument) = s.i2c->functions(adapter.adapter);
        return 0;
    case I2C_TIMEOUT: {
        std::lock_guard<std::mutex> hold(s.mutex);
        s.open[fd].timeout_ms = static_cast<long>(reinterpret_cast<unsigned long>(argument)) * 10;
        return 0;
    }
    case I2C_RETRIES:
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
    case I2C_PEC: return 0;
    case I2C_RDWR: {
        auto* data = static_cast<i2c_rdwr_ioctl_data*>(argument);
        if (data == nullptr || data->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
            errno = EINVAL;
            return -1;
        }
        const int result = s.i2c->transfer(adapter.adapter, data->msgs, data->nmsgs, adapter.timeout_ms);
        if (result < 0) {
            errno = -result;
            return -1;
        }
        return result;
    }
    default: errno = ENOTTY; return -1;
    }
}

bool is_virtual_fd(int fd) {
    State& s = state();
    if (!s.i2c) return false;
    std::lock_guard<std::mutex> hold(s.mutex);
    return s.open.count(fd) != 0;
}

int open_with_mode(const char* path, int flags, va_list args, const char* name) {
    const int adapter = virtual_adapter(path);
    if (adapter >= 0) return open_virtual(adapter, flags);
    const int chip = virtual_gpio_chip(path);
    if (chip >= 0) return open_virtual(chip, flags, Node::gpio_chip);
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(args, mode_t);
    static const OpenFn real_open = next<OpenFn>("open");
    static const OpenFn real_open64 = next<OpenFn>("open64");
    return (std::strcmp(name, "open64") == 0 ? real_open64 : real_open)(path, flags, mode);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_with_mode(path, flags, args, "open");
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_with_mode(path, flags, args, "open64");
    va_end(args);
    return fd;
}

int __open_2(const char* path, int flags) {
    const int adapter = virtual_adapter(path);
    if (adapter >= 0) return open_virtual(adapter, flags);
    if (const int chip = virtual_gpio_chip(path); chip >= 0) return open_virtual(chip, flags, Node::gpio_chip);
    static const Open2Fn real = next<Open2Fn>("__open_2");
    return real(path, flags);
}

int __open64_2(const char* path, int flags) {
    const int adapter = virtual_adapter(path);
    if (adapter >= 0) return open_virtual(adapter, flags);
    if (const int chip = virtual_gpio_chip(path); chip >= 0) return open_virtual(chip, flags, Node::gpio_chip);
    static const Open2Fn real = next<Open2Fn>("__open64_2");
    return real(path, flags);
}

int close(int fd) {
    if (is_virtual_fd(fd)) {
        State& s = state();
        std::lock_guard<std::mutex> hold(s.mutex);
        s.open.erase(fd);
    }
    static const CloseFn real = next<CloseFn>("close");
    return real(fd);
}

int uname(utsname* names) {
    static const UnameFn real = next<UnameFn>("uname");
    const int result = real(names);
    State& s = state();
    if (result == 0 && names != nullptr && s.i2c) {
        std::snprintf(names->release, sizeof names->release, "%s", s.i2c->kernel_release().c_str());
    }
    return result;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (is_virtual_fd(fd)) return serve_ioctl(fd, request, argument);
    static const IoctlFn real = next<IoctlFn>("ioctl");
    return real(fd, request, argument);
}

}  // extern "C"
