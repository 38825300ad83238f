#pragma once
// The I2C transport: the Bus interface both bridge drivers implement, the options a caller hands
// down to them, bus selection (get_bus) and the process-wide shared-bus registry.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <vantrel/errors.hpp>

namespace vantrel {

// One bridge found by the CP2112 survey, stored under its serial number.
struct Cp2112SurveyEntry {
    int dev_vid = 0;
    int dev_pid = 0;
    int dev_index = 0;
    std::vector<int> pse_devs;  // chip addresses; bit 0x80 flags one that looks bootloaded
};
// Survey table in the order the survey first added each serial number.
using Cp2112Survey = std::vector<std::pair<std::string, Cp2112SurveyEntry>>;

using OptionValue = std::variant<bool, long long, double, std::string, Cp2112Survey>;

// Named options handed from a caller through get_bus to every bridge driver it tries. A driver
// ignores names it does not know.
class BusOptions {
public:
    BusOptions() = default;
    BusOptions(std::initializer_list<std::pair<const std::string, OptionValue>> init) : values_(init) {}

    BusOptions& set(const std::string& name, OptionValue value);
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    const OptionValue* find(const std::string& name) const;
    void erase(const std::string& name) { values_.erase(name); }
    bool empty() const { return values_.empty(); }
    const std::map<std::string, OptionValue>& values() const { return values_; }

    // Typed reads. A value of the wrong kind is a TypeError naming the option; a missing one gives
    // the fallback. get_int accepts a bool (as 0 or 1); get_real accepts an integer.
    long long get_int(const std::string& name, long long fallback) const;
    double get_real(const std::string& name, double fallback) const;
    bool get_bool(const std::string& name, bool fallback) const;
    std::string get_text(const std::string& name, const std::string& fallback) const;

    // "{'name': value, ...}", the form get_bus prints with its debug flag.
    std::string to_string() const;

private:
    std::map<std::string, OptionValue> values_;
};

// The name of an option value's kind ("int", "float", "bool", "str", "dict").
const char* option_type_name(const OptionValue& value);
std::string option_value_to_string(const OptionValue& value);

// An I2C master behind a USB bridge. Addresses are 7-bit; register addresses and data are 0-255.
class Bus {
public:
    virtual ~Bus() = default;
    Bus() = default;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // The driver's class name, as get_bus prints it ("BusCP2112", "BusFT260EV1").
    virtual std::string name() const = 0;

    // One-byte register read: (driver status, value). Raises NAKError for a slave that does not answer.
    virtual std::pair<int, int> Read(int slave_address, int register_address) = 0;
    // Two-byte read: value = first byte + 256 x second byte.
    virtual std::pair<int, int> Read16(int slave_address, int register_address) = 0;
    // Reads out.size() consecutive registers from `register_address` on (the chip advances its
    // register address by itself) in as few I2C transactions as the bus allows. Errors as Read;
    // data that comes back short is an error, never zeros. This fallback makes one Read per
    // register; the bridge drivers read whole blocks.
    virtual void ReadBlock(int slave_address, int register_address, std::span<std::uint8_t> out);
    // One-byte register write; returns the driver's status, which callers ignore.
    virtual int Write(int slave_address, int register_address, int data) = 0;
    // Writes `data` to one register as transactions of at most `packet_size` bytes (0: the driver's maximum).
    virtual void WriteStream(int slave_address, int register_address, const std::vector<std::uint8_t>& data,
                             int packet_size = 0) = 0;
    // ValueError for a WriteStream packet_size this bus refuses (a negative one, or more than it
    // carries as one transaction), without touching the bus: a firmware update asks before it
    // erases the chips, not when the stream starts.
    virtual void check_packet_size(int packet_size) const;
    // Drives RSTb low for `reset_time_sec`, then releases it.
    virtual void ResetSystem(double reset_time_sec = 0.1) = 0;
    // False when the bus reaches no reset line (a kernel adapter without the bridge's GPIO chip),
    // where ResetSystem raises RuntimeError; callers that can do without a reset then skip it.
    virtual bool has_reset_line() const { return true; }
    // Inverts the OSS line and leaves it there.
    virtual void ToggleOss() = 0;
    // True while INTb (active low) is low.
    virtual bool get_interrupt_active() = 0;
    virtual void update_baud(double i2c_baud) = 0;
    virtual void Close() = 0;
};

// Builds one bridge driver from the caller's options (the entry's fixed options already merged in).
struct BusDriverEntry {
    std::string name;         // class name, for messages
    BusOptions fixed_options;  // e.g. dev_pid of a CP2112 entry
    std::function<std::unique_ptr<Bus>(const BusOptions&)> make;
};

// The supported drivers in the order get_bus tries them: CP2112 with the PoE board's product ID,
// CP2112 with its standard product ID, then the FT260 when hidapi loaded, then BusI2cDev on each
// kernel adapter of a CP2112 or FT260 (the bridge held by its kernel driver; see i2cdev.hpp).
std::vector<BusDriverEntry> supported_bus_drivers();

// Tests and embedders may replace the list get_bus walks; an empty optional restores the default.
void set_bus_driver_list(std::optional<std::vector<BusDriverEntry>> drivers);

// Opens every supported bridge and keeps one: the first whose chip answers a probe read of
// register 0x41 at `slave_address`, else the first opened. Returns nullptr when none opens.
// Recognised options: i2c_baud (default 100000), slave_address (default 32), debug (default false);
// every other option goes unchanged to each driver. With i2c_adapter (/dev/i2c-N or N) only that
// adapter is opened, through BusI2cDev.
std::unique_ptr<Bus> get_bus(const BusOptions& options = {});

// Process-wide registry sharing one bus per device index (0-7) between several users.
class BusDeviceHandler {
public:
    static constexpr int possible_num_devices = 8;

    static bool debug;
    static std::array<bool, possible_num_devices> device_exists;
    static std::array<int, possible_num_devices> num_devices;
    static std::array<std::shared_ptr<Bus>, possible_num_devices> bus_device;

    // The bus of the slot `dev_index` names (default 0), opened through get_bus on first use.
    static std::shared_ptr<Bus> get_device(const BusOptions& options = {});
    // Puts an open bus into a slot; `dev_index` must be an integer option value.
    static void set_device(std::shared_ptr<Bus> bus, const OptionValue& dev_index);
    // One user less of a slot (the lowest filled one when no index is given); the last one releases the bus.
    static void close_connection(std::optional<int> dev_index = std::nullopt);
};

}  // namespace vantrel
