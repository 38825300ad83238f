#include <vantrel/i2c_drivers/i2cdev.hpp>

#include <fcntl.h>
#include <glob.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/core.h>

namespace vantrel {

namespace {

// i2c-dev refuses a message longer than this (I2C_RDWR).
constexpr int kI2cDevMessageMax = 8192;

// hid-ft260 before Linux 6.2: one report carries at most 60 bytes of a write, and a longer write
// goes as several reports that each carry START and STOP; a read over 180 bytes is refused.
constexpr int kOldFt260WriteMax = 60;
constexpr int kOldFt260ReadMax = 180;
// From 6.2 a longer write goes as a report with START, reports with neither flag, then one with
// STOP. After each report but a START one it waits for the bus to be free, which the bridge holds
// until the STOP, so a report in the middle fails (EIO, after an I2C reset): two reports, START
// then STOP, one transaction, are the most.
constexpr int kFt260WriteMax = 2 * 60;

// The CP2112's pins as the evaluation board wires them, numbered as hid-cp2112's GPIO chip does.
constexpr int kOssLine = 2;
constexpr int kRstbLine = 3;
constexpr int kIntbLine = 4;

class SystemIo : public I2cDevIo {
public:
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
    int close(int fd) override { return ::close(fd); }
};

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text;
}

std::optional<int> parse_number(const std::string& text) {
    if (text.empty() || text.size() > 6) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string read_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return trim(line);
}

// The adapter number of "/dev/i2c-N", or nullopt for any other path.
std::optional<int> device_number(const std::string& device) {
    const std::string prefix = "/dev/i2c-";
    if (!starts_with(device, prefix)) return std::nullopt;
    return parse_number(device.substr(prefix.size()));
}

std::string errno_name(int error_number) {
    switch (error_number) {
    case ENXIO: return "ENXIO";
    case EREMOTEIO: return "EREMOTEIO";
    case EIO: return "EIO";
    case ETIMEDOUT: return "ETIMEDOUT";
    case EAGAIN: return "EAGAIN";
    case ENODEV: return "ENODEV";
    case ESHUTDOWN: return "ESHUTDOWN";
    case EPROTO: return "EPROTO";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case EINVAL: return "EINVAL";
    case EBADF: return "EBADF";
    case EACCES: return "EACCES";
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    default: return fmt::format("errno {}", error_number);
    }
}

void check_address(int slave_address) {
    if (slave_address < 0 || slave_address > 0x7F) {
        throw ValueError(fmt::format("Invalid slave address: 0x{:x}", slave_address));
    }
}

void check_register(int register_address) {
    if (register_address < 0 || register_address > 0xFF) {
        throw ValueError(fmt::format("Invalid register address: 0x{:x}", register_address));
    }
}

i2c_msg write_message(int slave_address, std::uint8_t* data, std::size_t length) {
    i2c_msg m{};
    m.addr = static_cast<__u16>(slave_address);
    m.flags = 0;
    m.len = static_cast<__u16>(length);
    m.buf = data;
    return m;
}

i2c_msg read_message(int slave_address, std::uint8_t* data, std::size_t length) {
    i2c_msg m{};
    m.addr = static_cast<__u16>(slave_address);
    m.flags = I2C_M_RD;
    m.len = static_cast<__u16>(length);
    m.buf = data;
    return m;
}

}  // namespace

std::string I2cDevIo::kernel_release() {
    utsname names{};
    if (::uname(&names) != 0) return "";
    return names.release;
}

KernelVersion parse_kernel_release(const std::string& release) {
    // "6.12.12+bpo-amd64", "6.1.0-27-amd64": the two leading numbers.
    KernelVersion version;
    std::size_t at = 0;
    auto number = [&](int& out) {
        const std::size_t start = at;
        long value = 0;
        while (at < release.size() && at - start < 5 && release[at] >= '0' && release[at] <= '9') {
            value = value * 10 + (release[at] - '0');
            ++at;
        }
        out = static_cast<int>(value);
        return at > start;
    };
    int major = 0;
    int minor = 0;
    if (!number(major) || at >= release.size() || release[at] != '.') return {};
    ++at;
    if (!number(minor) || major == 0) return {};
    version.major = major;
    version.minor = minor;
    return version;
}

std::shared_ptr<I2cDevIo> system_i2cdev_io() {
    static const auto io = std::make_shared<SystemIo>();
    return io;
}

I2cAdapterKind i2c_adapter_kind(const std::string& adapter_name) {
    // hid-cp2112 names its adapter "CP2112 SMBus Bridge on hidrawN"; hid-ft260 "FT260 usb-i2c bridge",
    // with " on hidrawN" in later kernels.
    if (starts_with(adapter_name, "CP2112 SMBus Bridge")) return I2cAdapterKind::cp2112;
    if (starts_with(adapter_name, "FT260 usb-i2c bridge")) return I2cAdapterKind::ft260;
    return I2cAdapterKind::host;
}

I2cAdapterLimits i2c_adapter_limits(I2cAdapterKind kind, KernelVersion kernel) {
    switch (kind) {
    // A read request of the CP2112 carries 1 to 512 bytes, a write report 61, and a write-read
    // request a target address of at most 16 bytes.
    case I2cAdapterKind::cp2112: return {512, 61, 16};
    // hid-ft260's quirks allow only 2 bytes before a repeated start. From 6.2 it splits long
    // messages into reports with the right flags, but a write of three reports fails (see
    // kFt260WriteMax); before, see the constants.
    case I2cAdapterKind::ft260:
        if (!kernel.known() || kernel.before(6, 2)) return {kOldFt260ReadMax, kOldFt260WriteMax, 2};
        return {kI2cDevMessageMax, kFt260WriteMax, 2};
    case I2cAdapterKind::host: break;
    }
    return {kI2cDevMessageMax, kI2cDevMessageMax, kI2cDevMessageMax};
}

std::string i2c_adapter_driver_text(I2cAdapterKind kind, KernelVersion kernel) {
    const std::string linux_text =
        kernel.known() ? fmt::format("Linux {}.{}", kernel.major, kernel.minor) : std::string("an unknown Linux");
    switch (kind) {
    case I2cAdapterKind::cp2112: return "hid-cp2112";
    case I2cAdapterKind::ft260: return "hid-ft260 of " + linux_text;
    case I2cAdapterKind::host: break;
    }
    return "the adapter's driver";
}

const char* i2c_adapter_kind_name(I2cAdapterKind kind) {
    switch (kind) {
    case I2cAdapterKind::cp2112: return "CP2112";
    case I2cAdapterKind::ft260: return "FT260";
    case I2cAdapterKind::host: break;
    }
    return "host";
}

std::string i2c_sysfs_root() {
    const char* root = std::getenv("VANTREL_SYSFS_ROOT");
    return root != nullptr && *root != '\0' ? std::string(root) : std::string("/sys");
}

std::vector<I2cAdapterInfo> list_i2c_adapters(const std::string& sysfs_root) {
    namespace fs = std::filesystem;
    std::vector<I2cAdapterInfo> adapters;
    const fs::path devices = fs::path(sysfs_root) / "bus" / "i2c" / "devices";
    const fs::path class_dir = fs::path(sysfs_root) / "class" / "i2c-dev";
    std::error_code ec;
    for (fs::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        // Clients show up here as "3-0020"; adapters as "i2c-3".
        if (!starts_with(entry, "i2c-")) continue;
        const auto number = parse_number(entry.substr(4));
        if (!number) continue;
        I2cAdapterInfo info;
        info.number = *number;
        info.name = read_line(it->path() / "name");
        info.device = fmt::format("/dev/i2c-{}", *number);
        std::error_code exists_ec;
        info.has_device = fs::exists(class_dir / entry, exists_ec);
        info.kind = i2c_adapter_kind(info.name);
        adapters.push_back(std::move(info));
    }
    std::sort(adapters.begin(), adapters.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    return adapters;
}

void throw_i2cdev_error(int error_number, I2cAdapterKind kind, const std::string& device, int slave_address,
                        const std::string& operation) {
    const std::string where = fmt::format("{} ({}, slave 0x{:02x})", device, operation, slave_address);
    const std::string code = errno_name(error_number);
    switch (error_number) {
    // The kernel's fault codes: ENXIO for an address nobody acknowledged, EREMOTEIO for refused data.
    case ENXIO:
    case EREMOTEIO: throw NAKError(fmt::format("Slave address was NACKed: 7b 0x{:x} on {} ({})", slave_address, device, code));
    // hid-cp2112 reports a missing acknowledge as ETIMEDOUT, the same code as a bus time-out.
    case ETIMEDOUT:
        if (kind == I2cAdapterKind::cp2112) {
            throw NAKError(fmt::format("Slave address was NACKed or the bus timed out: 7b 0x{:x} on {} (ETIMEDOUT)",
                                       slave_address, device));
        }
        throw TimeoutError(fmt::format("I2C transfer timed out on {} (ETIMEDOUT)", where));
    // hid-ft260 reports every failed transfer status, a missing acknowledge among them, as EIO.
    case EIO:
        if (kind == I2cAdapterKind::ft260) {
            throw NAKError(fmt::format("Slave address was NACKed: 7b 0x{:x} on {} (EIO)", slave_address, device));
        }
        throw ConnectionError(fmt::format("I2C transfer failed on {}: I/O error (EIO)", where));
    case EAGAIN: throw TimeoutError(fmt::format("I2C bus busy or arbitration lost on {} (EAGAIN)", where));
    // The adapter went away under an open descriptor (the bridge was pulled out).
    case ENODEV:
    case ESHUTDOWN:
    case EPIPE:
    case EBADF: throw ConnectionError(fmt::format("I2C adapter {} is gone ({}) during {}", device, code, where));
    case EOPNOTSUPP:
    case EINVAL: throw ValueError(fmt::format("I2C adapter refused the transfer on {} ({})", where, code));
    default: break;
    }
    throw ConnectionError(fmt::format("I2C transfer failed on {}: {} ({})", where, std::strerror(error_number), code));
}

BusI2cDev::BusI2cDev(const BusOptions& options, std::shared_ptr<I2cDevIo> io) : io_(std::move(io)) {
    const OptionValue* named = options.find("i2c_adapter");
    if (named == nullptr) throw ValueError("BusI2cDev needs the option i2c_adapter (/dev/i2c-N or N)");
    std::string device;
    if (const auto* number = std::get_if<long long>(named)) {
        if (*number < 0) throw ValueError(fmt::format("Invalid I2C adapter number: {}", *number));
        device = fmt::format("/dev/i2c-{}", *number);
    } else if (const auto* text = std::get_if<std::string>(named)) {
        device = parse_number(*text) ? "/dev/i2c-" + *text : *text;
    } else {
        throw TypeError(fmt::format("Option i2c_adapter must be str or int, got {}", option_type_name(*named)));
    }
    device_ = device;
    adapter_name_ = device;
    if (const auto number = device_number(device)) {
        for (const auto& a : list_i2c_adapters()) {
            if (a.number == *number) {
                adapter_name_ = a.name;
                kind_ = a.kind;
            }
        }
        // Only hid-cp2112's pins are known to be wired as the board wires them; a GPIO chip beside
        // any other adapter (an FT260 fork's, a controller's sibling) is someone else's pins.
        if (kind_ == I2cAdapterKind::cp2112) gpio_chip_ = i2c_adapter_gpio_chip(*number);
    }
    open_device(options);
}

BusI2cDev::BusI2cDev(const std::string& device, I2cAdapterKind kind, const std::string& adapter_name,
                     const BusOptions& options, std::shared_ptr<I2cDevIo> io)
    : io_(std::move(io)), device_(device), adapter_name_(adapter_name), kind_(kind) {
    open_device(options);
}

BusI2cDev::~BusI2cDev() {
    close_lines();
    if (fd_ >= 0) io_->close(fd_);
}

void BusI2cDev::open_device(const BusOptions& options) {
    kernel_ = parse_kernel_release(io_->kernel_release());
    limits_ = i2c_adapter_limits(kind_, kernel_);
    // As on the USB bridges: 1 or more registers per transaction; beyond the adapter's limit the
    // limit holds.
    const long long cap = options.get_int("block_read_max", limits_.max_read);
    if (cap < 1) throw ValueError(fmt::format("Invalid block_read_max: {}", cap));
    block_read_max_ = static_cast<int>(std::min<long long>(cap, limits_.max_read));
    // The bridges' drivers never read the adapter time-out: an option that would bound nothing is
    // refused with what does bound their transfers. A caller's mistake, as an unexpected argument
    // is, so that get_bus passes it on instead of trying the next bus.
    if (kind_ != I2cAdapterKind::host && options.has("i2c_timeout_ms")) {
        throw TypeError(fmt::format(
            "Option i2c_timeout_ms does not apply to {} ({}): {} does not read the adapter time-out and bounds "
            "each transfer itself ({}); leave the option out",
            device_, adapter_name_, i2c_adapter_driver_text(kind_, kernel_),
            kind_ == I2cAdapterKind::cp2112 ? "ETIMEDOUT after 10 transfer status requests of up to 50 ms each"
                                            : "ETIMEDOUT after 5 s without an answer"));
    }
    const long long timeout_ms = options.get_int("i2c_timeout_ms", 1000);
    if (timeout_ms <= 0) throw ValueError(fmt::format("Invalid i2c_timeout_ms: {}", timeout_ms));

    fd_ = io_->open(device_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        const int err = errno;
        if (err == ENOENT) {
            glob_t found{};
            const bool any = ::glob("/dev/i2c-*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
            ::globfree(&found);
            if (!any) {
                throw ConnectionError(fmt::format(
                    "Unable to open {}: no /dev/i2c-* devices; the i2c-dev module is not loaded (sudo modprobe i2c-dev)",
                    device_));
            }
            throw ConnectionError(fmt::format("Unable to open {}: no such I2C adapter", device_));
        }
        if (err == EACCES || err == EPERM) {
            throw ConnectionError(fmt::format(
                "Unable to open {}: permission denied; the user needs read and write access to it ({}, see the "
                "README's Hardware set-up)",
                device_,
                // vantrel's udev rules give the bridges' adapters to plugdev; Debian's i2c-tools the rest to i2c.
                kind_ == I2cAdapterKind::host ? "group i2c" : "vantrel's udev rules and the group plugdev"));
        }
        throw ConnectionError(fmt::format("Unable to open {}: {} ({})", device_, std::strerror(err), errno_name(err)));
    }

    unsigned long functions = 0;
    if (io_->ioctl(fd_, I2C_FUNCS, &functions) < 0) {
        const int err = errno;
        Close();
        throw ConnectionError(fmt::format("{} is not an I2C adapter: I2C_FUNCS failed ({})", device_, errno_name(err)));
    }
    if ((functions & I2C_FUNC_I2C) == 0) {
        Close();
        throw ConnectionError(fmt::format("{} ({}) does not do plain I2C transfers (I2C_FUNCS 0x{:08x})", device_,
                                          adapter_name_, functions));
    }
    // Most host controllers' drivers wait each transfer at most the adapter's time-out (units of
    // 10 ms); no retries hide a refusal (the core retries on EAGAIN only).
    const auto ticks = static_cast<unsigned long>((timeout_ms + 9) / 10);
    if ((kind_ == I2cAdapterKind::host && io_->ioctl(fd_, I2C_TIMEOUT, reinterpret_cast<void*>(ticks)) < 0) ||
        io_->ioctl(fd_, I2C_RETRIES, reinterpret_cast<void*>(0UL)) < 0) {
        const int err = errno;
        Close();
        throw ConnectionError(fmt::format("{}: setting the transfer time-out failed ({})", device_, errno_name(err)));
    }
}

void BusI2cDev::check_open() const {
    if (fd_ < 0) throw ConnectionError(fmt::format("{}: the I2C adapter is closed", device_));
}

int BusI2cDev::submit(std::span<i2c_msg> messages, int slave_address, const char* operation) {
    check_open();
    i2c_rdwr_ioctl_data data{};
    data.msgs = messages.data();
    data.nmsgs = static_cast<__u32>(messages.size());
    const int result = io_->ioctl(fd_, I2C_RDWR, &data);
    if (result < 0) return errno != 0 ? errno : EIO;
    // I2C_RDWR returns the number of messages done; fewer means the adapter gave up part-way.
    if (result != static_cast<int>(messages.size())) {
        throw ConnectionError(fmt::format("{} ({}, slave 0x{:02x}): {} of {} messages transferred", device_, operation,
                                          slave_address, result, messages.size()));
    }
    return 0;
}

void BusI2cDev::transfer(std::span<i2c_msg> messages, int slave_address, const char* operation) {
    if (const int err = submit(messages, slave_address, operation); err != 0) {
        throw_i2cdev_error(err, kind_, device_, slave_address, operation);
    }
}

void BusI2cDev::read_registers(int slave_address, int register_address, std::span<std::uint8_t> out) {
    std::uint8_t reg = static_cast<std::uint8_t>(register_address);
    if (!pair_refused_) {
        std::array<i2c_msg, 2> pair{write_message(slave_address, &reg, 1),
                                    read_message(slave_address, out.data(), out.size())};
        const int err = submit(pair, slave_address, "read");
        if (err == 0) return;
        // hid-cp2112 refuses the pair on a bridge of hardware version 1 (no repeated start there);
        // the chip keeps the register address across a STOP, so a write and a read do the same.
        if (err != EOPNOTSUPP) throw_i2cdev_error(err, kind_, device_, slave_address, "read");
        pair_refused_ = true;
    }
    std::array<i2c_msg, 1> address{write_message(slave_address, &reg, 1)};
    transfer(address, slave_address, "read (register address)");
    std::array<i2c_msg, 1> data{read_message(slave_address, out.data(), out.size())};
    transfer(data, slave_address, "read");
}

std::pair<int, int> BusI2cDev::Read(int slave_address, int register_address) {
    std::uint8_t value = 0;
    ReadBlock(slave_address, register_address, std::span<std::uint8_t>(&value, 1));
    return {0, value};
}

std::pair<int, int> BusI2cDev::Read16(int slave_address, int register_address) {
    check_address(slave_address);
    check_register(register_address);
    // Two bytes in one transfer, even across the end of the register space, as the USB bridges do.
    std::uint8_t value[2] = {0, 0};
    read_registers(slave_address, register_address, std::span<std::uint8_t>(value, 2));
    return {0, value[0] + 256 * value[1]};
}

void BusI2cDev::ReadBlock(int slave_address, int register_address, std::span<std::uint8_t> out) {
    check_address(slave_address);
    if (register_address < 0 || register_address + static_cast<long long>(out.size()) > 256) {
        throw ValueError(fmt::format("Invalid register block: {} registers from 0x{:02x}", out.size(),
                                     register_address));
    }
    const auto piece_max = static_cast<std::size_t>(block_read_max_);
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t length = std::min(piece_max, out.size() - done);
        read_registers(slave_address, register_address + static_cast<int>(done), out.subspan(done, length));
        done += length;
    }
}

int BusI2cDev::Write(int slave_address, int register_address, int data) {
    check_address(slave_address);
    check_register(register_address);
    if (data < 0 || data > 0xFF) throw ValueError(fmt::format("Invalid data byte: 0x{:x}", data));
    std::uint8_t bytes[2] = {static_cast<std::uint8_t>(register_address), static_cast<std::uint8_t>(data)};
    std::array<i2c_msg, 1> messages{write_message(slave_address, bytes, 2)};
    transfer(messages, slave_address, "write");
    return 0;
}

void BusI2cDev::check_packet_size(int packet_size) const {
    if (packet_size < 0) throw ValueError(fmt::format("Invalid packet size: {}", packet_size));
    const int adapter_max = limits_.max_write - 1;  // the register byte goes first
    // A larger piece would reach the chip as several transactions, the later ones starting with a
    // data byte it takes for a register address: refused, never split behind the caller's back.
    if (packet_size > adapter_max) {
        throw ValueError(fmt::format(
            "Packet size {} greater than maximum {} for {} ({}): {} carries at most {} bytes of a write, the register "
            "included, as one I2C transaction",
            packet_size, adapter_max, device_, adapter_name_, i2c_adapter_driver_text(kind_, kernel_), limits_.max_write));
    }
}

void BusI2cDev::WriteStream(int slave_address, int register_address, const std::vector<std::uint8_t>& data,
                            int packet_size) {
    check_address(slave_address);
    check_register(register_address);
    check_packet_size(packet_size);
    const int adapter_max = limits_.max_write - 1;
    const std::size_t piece_max = static_cast<std::size_t>(packet_size == 0 ? adapter_max : packet_size);
    std::vector<std::uint8_t> buffer;
    buffer.reserve(piece_max + 1);
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t length = std::min(piece_max, data.size() - done);
        buffer.assign(1, static_cast<std::uint8_t>(register_address));
        buffer.insert(buffer.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                      data.begin() + static_cast<std::ptrdiff_t>(done + length));
        std::array<i2c_msg, 1> messages{write_message(slave_address, buffer.data(), buffer.size())};
        transfer(messages, slave_address, "stream write");
        done += length;
    }
}

std::string i2c_adapter_gpio_chip(int number, const std::string& sysfs_root) {
    namespace fs = std::filesystem;
    // bus/i2c/devices/i2c-N links to the adapter's own directory under its parent device (the HID
    // device for a bridge), where the driver's GPIO chip sits too.
    const fs::path adapter = fs::path(sysfs_root) / "bus" / "i2c" / "devices" / fmt::format("i2c-{}", number);
    std::error_code ec;
    const fs::path real = fs::canonical(adapter, ec);
    if (ec || !real.has_parent_path()) return "";
    const fs::path parent = real.parent_path();
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (starts_with(entry, "gpiochip") && parse_number(entry.substr(8))) return "/dev/" + entry;
    }
    return "";
}

int BusI2cDev::request_line(int offset, unsigned flags, int level, const char* what) {
    check_open();
    if (gpio_chip_.empty()) {
        throw RuntimeError(fmt::format("No {} line on {} ({}): its kernel driver offers no GPIO chip", what, device_,
                                       adapter_name_));
    }
    const int chip = io_->open(gpio_chip_.c_str(), O_RDWR | O_CLOEXEC);
    if (chip < 0) {
        const int err = errno;
        throw ConnectionError(fmt::format("Unable to open {} for the {} line of {}: {} ({})", gpio_chip_, what, device_,
                                          std::strerror(err), errno_name(err)));
    }
    // The v2 line interface (the v1 handles are obsolete): one line, an output starting at `level`.
    gpio_v2_line_request request{};
    request.offsets[0] = static_cast<__u32>(offset);
    request.num_lines = 1;
    request.config.flags = flags;
    if ((flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0) {
        request.config.num_attrs = 1;
        request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        request.config.attrs[0].attr.values = level != 0 ? 1 : 0;
        request.config.attrs[0].mask = 1;
    }
    std::strncpy(request.consumer, "vantrel", sizeof request.consumer - 1);
    const int result = io_->ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request);
    const int err = errno;
    io_->close(chip);
    if (result < 0) {
        throw ConnectionError(fmt::format("{}: requesting the {} line (GPIO{}) failed: {} ({})", gpio_chip_, what,
                                          offset, std::strerror(err), errno_name(err)));
    }
    return request.fd;
}

int BusI2cDev::line_value(int handle, const char* what) {
    gpio_v2_line_values data{};
    data.mask = 1;
    if (io_->ioctl(handle, GPIO_V2_LINE_GET_VALUES_IOCTL, &data) < 0) {
        const int err = errno;
        throw ConnectionError(fmt::format("{}: reading the {} line failed ({})", gpio_chip_, what, errno_name(err)));
    }
    return static_cast<int>(data.bits & 1);
}

void BusI2cDev::set_line_value(int handle, int level, const char* what) {
    gpio_v2_line_values data{};
    data.mask = 1;
    data.bits = level != 0 ? 1 : 0;
    if (io_->ioctl(handle, GPIO_V2_LINE_SET_VALUES_IOCTL, &data) < 0) {
        const int err = errno;
        throw ConnectionError(fmt::format("{}: setting the {} line failed ({})", gpio_chip_, what, errno_name(err)));
    }
}

void BusI2cDev::ResetSystem(double reset_time_sec) {
    if (reset_time_sec < 0) throw ValueError(fmt::format("Invalid reset time: {}", reset_time_sec));
    // Requested as an output at level 0, the line pulls RSTb low at once.
    const int handle = request_line(kRstbLine, GPIO_V2_LINE_FLAG_OUTPUT, 0, "reset");
    try {
        std::this_thread::sleep_for(std::chrono::duration<double>(reset_time_sec));
        set_line_value(handle, 1, "reset");
    } catch (...) {
        io_->close(handle);
        throw;
    }
    io_->close(handle);
}

void BusI2cDev::ToggleOss() {
    // Asked as it is (no direction), the line reads the level the bridge drives now.
    int handle = request_line(kOssLine, 0, 0, "OSS");
    int level = 0;
    try {
        level = line_value(handle, "OSS");
    } catch (...) {
        io_->close(handle);
        throw;
    }
    io_->close(handle);
    handle = request_line(kOssLine, GPIO_V2_LINE_FLAG_OUTPUT, level == 0 ? 1 : 0, "OSS");
    io_->close(handle);
}

bool BusI2cDev::get_interrupt_active() {
    if (gpio_chip_.empty()) return false;
    if (intb_handle_ < 0) intb_handle_ = request_line(kIntbLine, GPIO_V2_LINE_FLAG_INPUT, 0, "INTb");
    return line_value(intb_handle_, "INTb") == 0;
}

void BusI2cDev::close_lines() {
    if (intb_handle_ < 0) return;
    io_->close(intb_handle_);
    intb_handle_ = -1;
}

void BusI2cDev::Close() {
    close_lines();
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    io_->close(fd);
}

std::vector<BusDriverEntry> i2cdev_bridge_driver_entries() {
    std::vector<BusDriverEntry> entries;
    // CP2112s before FT260s, as get_bus tries the USB bridges: the kernel numbers adapters in the
    // order the bridges came up, and only hid-cp2112 gives the programs a reset line.
    auto adapters = list_i2c_adapters();
    std::stable_partition(adapters.begin(), adapters.end(),
                          [](const I2cAdapterInfo& a) { return a.kind == I2cAdapterKind::cp2112; });
    for (const auto& adapter : adapters) {
        if (adapter.kind == I2cAdapterKind::host) continue;
        entries.push_back(BusDriverEntry{"BusI2cDev", BusOptions{{"i2c_adapter", adapter.device}},
                                         [](const BusOptions& options) -> std::unique_ptr<Bus> {
                                             return std::make_unique<BusI2cDev>(options);
                                         }});
    }
    return entries;
}

BusDriverEntry i2cdev_named_driver_entry() {
    return BusDriverEntry{"BusI2cDev", BusOptions{}, [](const BusOptions& options) -> std::unique_ptr<Bus> {
                              return std::make_unique<BusI2cDev>(options);
                          }};
}

}  // namespace vantrel
