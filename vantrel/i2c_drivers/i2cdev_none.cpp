// Kernel I2C adapters where the system has none (Windows): no adapter is listed, so get_bus offers only
// the USB bridges, and naming one is refused with the reason.

#include <vantrel/i2c_drivers/i2cdev.hpp>

#include <cstdlib>

#include <vantrel/errors.hpp>

namespace vantrel {

namespace {

[[noreturn]] void unavailable() {
    throw ConnectionError("Kernel I2C adapters (i2c_adapter) are a Linux feature; on this system use a CP2112 or an FT260");
}

class NoI2cDevIo : public I2cDevIo {
public:
    int open(const char*, int) override { return -1; }
    int ioctl(int, unsigned long, void*) override { return -1; }
    int close(int) override { return 0; }
};

}  // namespace

I2cAdapterKind i2c_adapter_kind(const std::string&) { return I2cAdapterKind::host; }
I2cAdapterLimits i2c_adapter_limits(I2cAdapterKind) { return {0, 0, 0}; }
const char* i2c_adapter_kind_name(I2cAdapterKind kind) {
    switch (kind) {
        case I2cAdapterKind::cp2112: return "cp2112";
        case I2cAdapterKind::ft260: return "ft260";
        case I2cAdapterKind::host: break;
    }
    return "host";
}

std::string i2c_sysfs_root() {
    const char* root = std::getenv("VANTREL_SYSFS_ROOT");
    return root != nullptr && *root != '\0' ? root : "";
}
std::vector<I2cAdapterInfo> list_i2c_adapters(const std::string&) { return {}; }
std::shared_ptr<I2cDevIo> system_i2cdev_io() { return std::make_shared<NoI2cDevIo>(); }
// No Linux kernel, so no release to go by.
std::string I2cDevIo::kernel_release() { return ""; }
std::string i2c_adapter_gpio_chip(int, const std::string&) { return {}; }

BusI2cDev::BusI2cDev(const BusOptions&, std::shared_ptr<I2cDevIo> io) : io_(std::move(io)) { unavailable(); }
BusI2cDev::BusI2cDev(const std::string&, I2cAdapterKind, const std::string&, const BusOptions&,
                     std::shared_ptr<I2cDevIo> io)
    : io_(std::move(io)) {
    unavailable();
}
BusI2cDev::~BusI2cDev() = default;
std::pair<int, int> BusI2cDev::Read(int, int) { unavailable(); }
std::pair<int, int> BusI2cDev::Read16(int, int) { unavailable(); }
void BusI2cDev::ReadBlock(int, int, std::span<std::uint8_t>) { unavailable(); }
int BusI2cDev::Write(int, int, int) { unavailable(); }
void BusI2cDev::WriteStream(int, int, const std::vector<std::uint8_t>&, int) { unavailable(); }
void BusI2cDev::check_packet_size(int) const { unavailable(); }
void BusI2cDev::ResetSystem(double) { unavailable(); }
void BusI2cDev::ToggleOss() { unavailable(); }
bool BusI2cDev::get_interrupt_active() { return false; }
void BusI2cDev::Close() {}

void throw_i2cdev_error(int, I2cAdapterKind, const std::string&, int, const std::string&) { unavailable(); }

std::vector<BusDriverEntry> i2cdev_bridge_driver_entries() { return {}; }
BusDriverEntry i2cdev_named_driver_entry() {
    return BusDriverEntry{"BusI2cDev", BusOptions{}, [](const BusOptions& options) -> std::unique_ptr<Bus> {
                              return std::make_unique<BusI2cDev>(options);
                          }};
}

}  // namespace vantrel
