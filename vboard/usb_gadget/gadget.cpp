// vantrel_vboard_gadget: the virtual board as USB devices. Each bridge of a scenario becomes a USB
// gadget (configfs, libcomposite and FunctionFS) on a USB device controller, usually dummy_hcd's,
// so the kernel's own usbhid, hidraw, hid-cp2112 and hid-ft260 drive it; the bridge models behind
// the gadgets are the ones the hidapi-shaped library serves. Linux only; needs root.

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vboard/usb_descriptors.hpp"
#include "vboard/usb_scenario.hpp"

namespace fs = std::filesystem;
using namespace vantrel::vboard;

namespace {

std::atomic<bool> g_stop{false};
std::mutex g_print;

void say(const std::string& line) {
    std::lock_guard hold(g_print);
    std::cout << line << std::endl;
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
}

std::string hex4(int value) { return fmt::format("0x{:04x}", value); }

// One bridge as a gadget: its configfs directory, its FunctionFS instance and the threads serving
// ep0 (descriptors and feature reports) and the interrupt endpoints (output and input reports).
class Gadget {
public:
    Gadget(VirtualUsb& usb, const UsbBridgeConfig& config, std::string udc, const fs::path& configfs,
           const fs::path& mounts)
        : usb_(usb), config_(config), udc_(std::move(udc)) {
        name_ = "vboard_" + std::to_string(counter_++);
        dir_ = configfs / "usb_gadget" / name_;
        mount_ = mounts / name_;
        attachment_ = usb_.find(config_.serial);
        const auto reports = gadget::bridge_reports(config_.bridge);
        if (reports.empty()) throw std::runtime_error(fmt::format("no USB descriptors for a {}", config_.bridge));
        report_descriptor_ = gadget::report_descriptor(reports);
        const HidBridgeModel& model = attachment_->model();

        fs::create_directories(dir_);
        write_file(dir_ / "idVendor", hex4(model.vendor_id()));
        write_file(dir_ / "idProduct", hex4(model.product_id()));
        write_file(dir_ / "bcdDevice", config_.bridge == "FT260" ? "0x2200" : "0x0100");
        write_file(dir_ / "bcdUSB", "0x0200");
        fs::create_directories(dir_ / "strings/0x409");
        write_file(dir_ / "strings/0x409/manufacturer", model.manufacturer());
        write_file(dir_ / "strings/0x409/product", model.product());
        write_file(dir_ / "strings/0x409/serialnumber", model.serial_number());
        fs::create_directories(dir_ / "configs/c.1");
        write_file(dir_ / "configs/c.1/MaxPower", "100");
        const fs::path function = dir_ / ("functions/ffs." + name_);
        fs::create_directories(function);
        fs::create_directory_symlink(function, dir_ / ("configs/c.1/ffs." + name_));

        fs::create_directories(mount_);
        if (::mount(name_.c_str(), mount_.c_str(), "functionfs", 0, nullptr) != 0) {
            throw std::runtime_error(fmt::format("cannot mount FunctionFS at {}: {}", mount_.string(), std::strerror(errno)));
        }
        ep0_ = open_endpoint("ep0");
        put(ep0_, gadget::functionfs_descriptors(report_descriptor_.size()), "descriptors");
        put(ep0_, gadget::functionfs_strings(config_.bridge == "FT260" ? "FT260 I2C" : "CP2112 SMBus"), "strings");
        in_ = open_endpoint("ep1");
        out_ = open_endpoint("ep2");
        threads_.emplace_back([this] { serve_control(); });
        threads_.emplace_back([this] { serve_output(); });
        threads_.emplace_back([this] { serve_input(); });
    }

    ~Gadget() {
        try {
            unbind();
        } catch (const std::exception&) {
        }
        for (auto& t : threads_) t.detach();  // blocked in FunctionFS calls; the process is ending
    }

    const std::string& serial() const { return config_.serial; }
    const std::string& name() const { return name_; }

    void bind() {
        write_file(dir_ / "UDC", udc_);
        bound_ = true;
        say(fmt::format("gadget {} {} ({}) bound to {}", config_.bridge, config_.serial, name_, udc_));
    }

    void unbind() {
        if (!bound_) return;
        write_file(dir_ / "UDC", "\n");
        bound_ = false;
        say(fmt::format("gadget {} {} unbound", config_.bridge, config_.serial));
    }

    // Follows the scenario's plug and unplug events: a bridge pulled out leaves the bus, one plugged
    // back in is a fresh attachment (at power-up) on it again.
    void follow_scenario() {
        auto now = usb_.find(config_.serial);
        std::shared_ptr<UsbAttachment> current = attachment();
        if (now != current) {
            {
                std::lock_guard hold(mutex_);
                attachment_ = now;
            }
            if (now->plugged() && !bound_) bind();
        } else if (!now->plugged() && bound_) {
            unbind();
        }
    }

private:
    std::shared_ptr<UsbAttachment> attachment() {
        std::lock_guard hold(mutex_);
        return attachment_;
    }

    int open_endpoint(const std::string& file) {
        const fs::path path = mount_ / file;
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
        return fd;
    }

    static void put(int fd, const std::vector<std::uint8_t>& block, const char* what) {
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            throw std::runtime_error(fmt::format("FunctionFS refused the {}: {}", what, std::strerror(errno)));
        }
    }

    // A request the bridge does not answer: FunctionFS stalls ep0 on an access in the wrong direction.
    void stall(const usb_ctrlrequest& setup) {
        if (setup.bRequestType & USB_DIR_IN) {
            [[maybe_unused]] auto r = ::read(ep0_, nullptr, 0);
        } else {
            [[maybe_unused]] auto r = ::write(ep0_, nullptr, 0);
        }
    }

    void answer(const usb_ctrlrequest& setup, const std::uint8_t* data, std::size_t length) {
        length = std::min<std::size_t>(length, setup.wLength);
        [[maybe_unused]] auto r = ::write(ep0_, data, length);
    }

    void serve_control() {
        usb_functionfs_event events[4];
        while (!g_stop) {
            const ssize_t n = ::read(ep0_, events, sizeof events);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (g_stop) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i) {
                if (events[i].type == FUNCTIONFS_SETUP) setup(events[i].u.setup);
            }
        }
    }

    void setup(const usb_ctrlrequest& s) {
        const int type = s.bRequestType & USB_TYPE_MASK;
        const int value_high = s.wValue >> 8;
        const int id = s.wValue & 0xFF;
        if (type == USB_TYPE_STANDARD && s.bRequest == USB_REQ_GET_DESCRIPTOR) {
            if (value_high == 0x22) return answer(s, report_descriptor_.data(), report_descriptor_.size());
            if (value_high == 0x21) {
                const auto hid = gadget::hid_descriptor(report_descriptor_.size());
                return answer(s, hid.data(), hid.size());
            }
            return stall(s);
        }
        if (type != USB_TYPE_CLASS) return stall(s);
        switch (s.bRequest) {
        case 0x01: {  // GET_REPORT
            if (value_high != static_cast<int>(gadget::ReportType::Feature) || s.wLength == 0) return stall(s);
            std::vector<std::uint8_t> buffer(s.wLength, 0);
            buffer[0] = static_cast<std::uint8_t>(id);
            settle_output();
            const int got = attachment()->get_feature_report(buffer.data(), buffer.size());
            if (got <= 0) return stall(s);
            return answer(s, buffer.data(), static_cast<std::size_t>(got));
        }
        case 0x09: {  // SET_REPORT
            // An output report the host sent before reaches the bridge first; one it sends next
            // waits until this one has: marked before the data stage, which completes the request
            // for the host.
            settle_output();
            control_pending_ = true;
            std::vector<std::uint8_t> buffer(s.wLength, 0);
            const ssize_t got = ::read(ep0_, buffer.data(), buffer.size());
            if (got > 0 && value_high == static_cast<int>(gadget::ReportType::Feature)) {
                attachment()->send_feature_report(buffer.data(), static_cast<std::size_t>(got));
            } else if (got > 0 && value_high == static_cast<int>(gadget::ReportType::Output)) {
                attachment()->write(buffer.data(), static_cast<std::size_t>(got));
            }
            control_pending_ = false;
            return;
        }
        case 0x0A:  // SET_IDLE
        case 0x0B: {  // SET_PROTOCOL
            [[maybe_unused]] auto r = ::read(ep0_, nullptr, 0);
            return;
        }
        case 0x02:  // GET_IDLE
        case 0x03: {  // GET_PROTOCOL
            const std::uint8_t zero = 0;
            return answer(s, &zero, 1);
        }
        default:
            return stall(s);
        }
    }

    // The host asks for a status (the FT260's I2C status) right after an output report. The OUT
    // endpoint's transfer is complete for the host as soon as FunctionFS has the data, before the
    // thread that hands it to the bridge has run, and a status from before the report would be
    // stale. So the answer waits until that thread sleeps in its read again with nothing pending:
    // woken with a report, it is runnable ('R') until it has handed the report on.
    void settle_output() {
        const int tid = output_tid_.load();
        if (tid <= 0) return;
        const std::string stat = fmt::format("/proc/self/task/{}/stat", tid);
        for (int i = 0; i < 20000; ++i) {
            if (!output_pending_.load() && thread_state(stat) != 'R') return;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    // The state letter of a thread from its stat file ("tid (name) S ..."), or 0.
    static char thread_state(const std::string& path) {
        char text[256];
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0) return 0;
        text[n] = '\0';
        const char* close_paren = std::strrchr(text, ')');
        return close_paren != nullptr && close_paren[1] == ' ' ? close_paren[2] : 0;
    }

    // Output reports from the host's interrupt OUT endpoint go to the bridge as they come.
    void serve_output() {
        // One packet per read: a report of the full 64 bytes ends with no short packet, so a longer
        // read would wait for the next report and hand the bridge both as one.
        std::uint8_t buffer[64];
        output_tid_ = static_cast<int>(::gettid());
        while (!g_stop) {
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) {
                if (g_stop) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // not enabled yet, or just unbound
                continue;
            }
            output_pending_ = true;
            for (int i = 0; i < 20000 && control_pending_.load(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
            attachment()->write(buffer, static_cast<std::size_t>(n));
            output_pending_ = false;
        }
    }

    // Input reports wait until the host polls the interrupt IN endpoint, in full 64-byte packets as
    // the real bridges send them.
    void serve_input() {
        std::uint8_t buffer[64];
        while (!g_stop) {
            std::fill(std::begin(buffer), std::end(buffer), 0);
            auto source = attachment();
            const int n = source->read_timeout(buffer, sizeof buffer, 100);
            if (n <= 0) {
                if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pulled out
                continue;
            }
            while (!g_stop && ::write(in_, buffer, sizeof buffer) < 0) {
                if (errno != EINTR && errno != EAGAIN) break;  // the host went away: the report is lost with it
            }
        }
    }

    static inline int counter_ = 0;
    VirtualUsb& usb_;
    UsbBridgeConfig config_;
    std::string udc_;
    std::string name_;
    fs::path dir_;
    fs::path mount_;
    std::vector<std::uint8_t> report_descriptor_;
    std::mutex mutex_;
    std::shared_ptr<UsbAttachment> attachment_;
    std::atomic<bool> bound_{false};
    std::atomic<bool> output_pending_{false};
    std::atomic<int> output_tid_{0};
    std::atomic<bool> control_pending_{false};
    int ep0_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::vector<std::thread> threads_;
};

void usage(std::ostream& out) {
    out << "usage: vantrel_vboard_gadget SCENARIO [--udc NAME]... [--configfs DIR] [--mounts DIR]\n"
           "  Presents each bridge of the scenario as a USB device on a device controller (in\n"
           "  /sys/class/udc order, or the --udc names in bridge order) until stopped by a signal.\n"
           "  Needs configfs mounted and the modules libcomposite, usb_f_fs and a controller (dummy_hcd).\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario_path;
    std::vector<std::string> udcs;
    fs::path configfs = "/sys/kernel/config";
    fs::path mounts = "/run/vantrel-gadget";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        try {
            if (a == "-h" || a == "--help") {
                usage(std::cout);
                return 0;
            } else if (a == "--udc") {
                udcs.push_back(value());
            } else if (a == "--configfs") {
                configfs = value();
            } else if (a == "--mounts") {
                mounts = value();
            } else if (!a.empty() && a[0] != '-' && scenario_path.empty()) {
                scenario_path = a;
            } else {
                throw std::invalid_argument("unknown argument " + a);
            }
        } catch (const std::exception& e) {
            std::cerr << "vantrel_vboard_gadget: " << e.what() << "\n";
            usage(std::cerr);
            return 2;
        }
    }
    if (scenario_path.empty()) {
        usage(std::cerr);
        return 2;
    }
    std::signal(SIGTERM, [](int) { g_stop = true; });
    std::signal(SIGINT, [](int) { g_stop = true; });
    try {
        if (udcs.empty()) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator("/sys/class/udc", ec)) udcs.push_back(e.path().filename());
            std::sort(udcs.begin(), udcs.end());
        }
        const UsbScenario scenario = load_usb_scenario(scenario_path);
        if (scenario.bridges.size() > udcs.size()) {
            throw std::runtime_error(fmt::format("the scenario has {} bridges but there are {} USB device controllers "
                                                 "(load dummy_hcd with num={})",
                                                 scenario.bridges.size(), udcs.size(), scenario.bridges.size()));
        }
        VirtualUsb usb(scenario);
        std::vector<std::unique_ptr<Gadget>> gadgets;
        for (std::size_t i = 0; i < scenario.bridges.size(); ++i) {
            gadgets.push_back(std::make_unique<Gadget>(usb, scenario.bridges[i], udcs[i], configfs, mounts));
        }
        usb.update();
        for (auto& g : gadgets) {
            if (usb.find(g->serial())->plugged()) g->bind();
        }
        say("ready");
        while (!g_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            usb.update();
            for (auto& g : gadgets) g->follow_scenario();
        }
        gadgets.clear();
        std::cout.flush();
        std::_Exit(0);  // the endpoint threads stay blocked in FunctionFS until the files close with the process
    } catch (const std::exception& e) {
        std::cerr << "vantrel_vboard_gadget: " << e.what() << "\n";
        return 1;
    }
}
