#pragma once
// BusI2cDev: the Bus operations over a Linux I2C character device (/dev/i2c-N, the i2c-dev module),
// for a bridge its kernel driver holds (hid-cp2112, hid-ft260) or the host's own I2C controller.
// Every transfer is one I2C_RDWR ioctl; a register read is a write of the register address and a
// read after a repeated start. Also the adapter search over sysfs that get_bus uses.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <vantrel/i2c.hpp>

struct i2c_msg;

namespace vantrel {

// Whose kernel driver an adapter belongs to, from the name the driver gives it.
enum class I2cAdapterKind { cp2112, ft260, host };

// The running kernel's version from its release text (uname: "6.1.0-27-amd64" is 6.1); 0.0 when
// the text says nothing readable.
struct KernelVersion {
    int major = 0;
    int minor = 0;
    bool known() const { return major > 0; }
    bool before(int other_major, int other_minor) const {
        return major < other_major || (major == other_major && minor < other_minor);
    }
};
KernelVersion parse_kernel_release(const std::string& release);

// What the adapter's kernel driver carries as ONE I2C transaction in one I2C_RDWR, in bytes (from
// the drivers' sources): hid-cp2112 a read of 1 to 512, a write of 61, or a write of at most 16 then
// a read after a repeated start; hid-ft260 a write of at most 2 before a repeated start, before
// Linux 6.2 a read of at most 180 and a write of at most 60 (it sends a longer write as reports
// that each carry START and STOP: several transactions), from 6.2 a write of at most 120 (two
// reports of one transaction; a write of three fails: after the report in the middle the driver
// waits for a free bus, which the bridge holds until the STOP). i2c-dev refuses messages over
// 8192 bytes.
// An unknown kernel gets the older, smaller FT260 limits, which hold on every kernel.
struct I2cAdapterLimits {
    int max_read;             // one read message
    int max_write;            // one write message standing alone
    int max_combined_write;   // the write of a write-then-read pair
};

I2cAdapterKind i2c_adapter_kind(const std::string& adapter_name);
I2cAdapterLimits i2c_adapter_limits(I2cAdapterKind kind, KernelVersion kernel);
const char* i2c_adapter_kind_name(I2cAdapterKind kind);
// The kernel driver behind an adapter, for messages: "hid-cp2112", "hid-ft260 of Linux 6.1".
std::string i2c_adapter_driver_text(I2cAdapterKind kind, KernelVersion kernel);

// One I2C adapter of the host as sysfs shows it.
struct I2cAdapterInfo {
    int number = -1;      // N of i2c-N
    std::string name;     // the driver's name for it ("CP2112 SMBus Bridge on hidraw0")
    std::string device;   // "/dev/i2c-N"
    bool has_device = false;  // i2c-dev offers a node for it
    I2cAdapterKind kind = I2cAdapterKind::host;
};

// The sysfs root the adapter search reads: $VANTREL_SYSFS_ROOT when set (the virtual board and
// tests point it at a tree of their own), else "/sys".
std::string i2c_sysfs_root();
// The host's adapters in number order, from <root>/bus/i2c/devices/i2c-N/name; has_device from
// <root>/class/i2c-dev/i2c-N. Empty when the tree has none.
std::vector<I2cAdapterInfo> list_i2c_adapters(const std::string& sysfs_root = i2c_sysfs_root());

// The syscalls BusI2cDev makes, so that tests can record its ioctl payloads in process. The default
// calls the C library.
class I2cDevIo {
public:
    virtual ~I2cDevIo() = default;
    virtual int open(const char* path, int flags) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual int close(int fd) = 0;
    // The running kernel's release (uname), whose version decides the FT260 driver's limits.
    virtual std::string kernel_release();
};
std::shared_ptr<I2cDevIo> system_i2cdev_io();

class BusI2cDev : public Bus {
public:
    // Opens the adapter the option `i2c_adapter` names: a device path ("/dev/i2c-3"), or its number
    // (3 or "3"). Its name (hence its driver) comes from sysfs when listed there, its driver's limits
    // from that and the running kernel's version. Checks I2C_FUNCS for plain I2C transfers. Further
    // options: `block_read_max` (1 or more) caps the registers one transfer reads (default and at
    // most: the adapter's limit); `i2c_timeout_ms` (default 1000), on a host adapter only, the
    // adapter time-out (I2C_TIMEOUT) that most controllers' drivers wait each transfer at most. The two
    // bridges' drivers never read that time-out and bound each transfer themselves (hid-cp2112:
    // ETIMEDOUT after 10 status requests of up to 50 ms; hid-ft260: ETIMEDOUT after 5 s without an
    // answer), so on their adapters the option is refused (TypeError) with that reason rather than
    // ignored.
    explicit BusI2cDev(const BusOptions& options, std::shared_ptr<I2cDevIo> io = system_i2cdev_io());
    // Opens `device` as an adapter of `kind` named `adapter_name`.
    BusI2cDev(const std::string& device, I2cAdapterKind kind, const std::string& adapter_name,
              const BusOptions& options = {}, std::shared_ptr<I2cDevIo> io = system_i2cdev_io());
    ~BusI2cDev() override;

    std::string name() const override { return "BusI2cDev"; }
    const std::string& device() const { return device_; }
    const std::string& adapter_name() const { return adapter_name_; }
    I2cAdapterKind kind() const { return kind_; }
    KernelVersion kernel() const { return kernel_; }
    const I2cAdapterLimits& limits() const { return limits_; }
    // True once the adapter refused a write-then-read pair (EOPNOTSUPP: hid-cp2112 on a bridge of
    // hardware version 1 has no repeated start); register reads are then a write and a read.
    bool pair_refused() const { return pair_refused_; }

    // (0, value); NAKError when the slave does not acknowledge.
    std::pair<int, int> Read(int slave_address, int register_address) override;
    std::pair<int, int> Read16(int slave_address, int register_address) override;
    // One write-then-read transfer per piece the adapter and `block_read_max` allow; on an adapter
    // that refuses the pair, the register address written, then the piece read, as two transfers.
    void ReadBlock(int slave_address, int register_address, std::span<std::uint8_t> out) override;
    int Write(int slave_address, int register_address, int data) override;
    // Each piece of at most packet_size bytes (0: the most the adapter's driver carries as one
    // transaction, the register included) is one write message: the register, then the piece. A
    // packet_size the driver would split into several transactions is refused (ValueError naming
    // the maximum), since the chip would take the piece's later bytes for a register address.
    void WriteStream(int slave_address, int register_address, const std::vector<std::uint8_t>& data,
                     int packet_size = 0) override;
    // The same refusal before any stream: ValueError for a packet_size (data bytes of one piece)
    // this adapter's driver would not carry as one transaction, or a negative one.
    void check_packet_size(int packet_size) const override;
    // The reset, OSS and INTb lines go through the GPIO chip that the bridge's kernel driver
    // registers beside the adapter (hid-cp2112 does: GPIO2 OSS, GPIO3 RSTb, GPIO4 INTb), over the
    // kernel's GPIO character device. Without one (hid-ft260, a host bus) ResetSystem and ToggleOss
    // raise RuntimeError "No reset line on <device> ..." and get_interrupt_active is false, so
    // callers poll the interrupt registers.
    void ResetSystem(double reset_time_sec = 0.1) override;
    bool has_reset_line() const override { return !gpio_chip_.empty(); }
    void ToggleOss() override;
    bool get_interrupt_active() override;
    // "/dev/gpiochipM" of the bridge's lines, or "" when the adapter has none.
    const std::string& gpio_chip() const { return gpio_chip_; }
    // The adapter's clock is its driver's (device tree, module parameter): nothing to set here.
    void update_baud(double) override {}
    void Close() override;

private:
    void open_device(const BusOptions& options);
    void transfer(std::span<i2c_msg> messages, int slave_address, const char* operation);
    // The I2C_RDWR itself: 0, or the errno it failed with.
    int submit(std::span<i2c_msg> messages, int slave_address, const char* operation);
    void read_registers(int slave_address, int register_address, std::span<std::uint8_t> out);
    void check_open() const;
    // A request (its descriptor) of one line of the GPIO chip over the v2 interface, with `flags`
    // GPIO_V2_LINE_FLAG_OUTPUT (starting at `level`) or _INPUT, or neither to take it as it is.
    int request_line(int offset, unsigned flags, int level, const char* what);
    int line_value(int handle, const char* what);
    void set_line_value(int handle, int level, const char* what);
    void close_lines();

    std::shared_ptr<I2cDevIo> io_;
    std::string device_;
    std::string adapter_name_;
    I2cAdapterKind kind_ = I2cAdapterKind::host;
    KernelVersion kernel_{};
    I2cAdapterLimits limits_{};
    bool pair_refused_ = false;
    int block_read_max_ = 0;
    int fd_ = -1;
    std::string gpio_chip_;
    int intb_handle_ = -1;
};

// The GPIO chip the bridge's kernel driver registered for adapter `number`: a gpiochipM beside the
// adapter under their parent device (the directory <root>/bus/i2c/devices/i2c-N links into; the
// i2c-N/device link to it exists only with CONFIG_I2C_COMPAT, gone from Debian's 6.12):
// "/dev/gpiochipM", or "" when there is none.
std::string i2c_adapter_gpio_chip(int number, const std::string& sysfs_root = i2c_sysfs_root());

// Throws the error kind an I2C_RDWR errno means on an adapter of `kind`: a missing acknowledge is a
// NAKError whichever errno the adapter's driver uses for it. `operation` and `slave_address` go into
// the message with the device.
[[noreturn]] void throw_i2cdev_error(int error_number, I2cAdapterKind kind, const std::string& device,
                                     int slave_address, const std::string& operation);

// get_bus entries: one BusI2cDev per adapter of a known bridge (CP2112, FT260) that sysfs lists,
// each with the fixed option i2c_adapter.
std::vector<BusDriverEntry> i2cdev_bridge_driver_entries();
// The entry of the adapter a caller named with the option i2c_adapter.
BusDriverEntry i2cdev_named_driver_entry();

}  // namespace vantrel
