#include <vantrel/i2c.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <fmt/core.h>

#include <vantrel/i2c_drivers/bridge_access.hpp>
#include <vantrel/i2c_drivers/cp2112.hpp>
#include <vantrel/i2c_drivers/ft260.hpp>
#include <vantrel/i2c_drivers/hidapi_loader.hpp>
#include <vantrel/i2c_drivers/i2cdev.hpp>

namespace vantrel {

namespace {

// Option text is shown in single quotes, or in double quotes when it holds a single quote and no
// double one, so that as few characters as possible need a backslash.
std::string quote_text(const std::string& text) {
    const bool has_single = text.find('\'') != std::string::npos;
    const bool has_double = text.find('"') != std::string::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c == quote) {
                out += '\\';
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
            } else {
                out += c;
            }
        }
    }
    out += quote;
    return out;
}

// The shortest text that reads back as the same double: positional for decimal exponents -4..15
// (always with a fractional part, so a real never looks like an integer), scientific otherwise with
// a signed exponent of at least two digits.
std::string format_real(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (!sci.empty() && sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto e_pos = sci.find('e');
    const std::string mantissa = sci.substr(0, e_pos);
    const int exponent = std::atoi(sci.c_str() + e_pos + 1);
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') digits += c;
    }

    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out;
    }
    std::string int_part;
    std::string frac_part;
    if (exponent < 0) {
        int_part = "0";
        frac_part = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        const auto int_len = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= int_len) {
            int_part = digits + std::string(int_len - digits.size(), '0');
        } else {
            int_part = digits.substr(0, int_len);
            frac_part = digits.substr(int_len);
        }
    }
    if (frac_part.empty()) frac_part = "0";
    return sign + int_part + "." + frac_part;
}

std::string survey_to_string(const Cp2112Survey& survey) {
    std::string out = "{";
    bool first = true;
    for (const auto& [serial, entry] : survey) {
        if (!first) out += ", ";
        first = false;
        std::string devs;
        for (std::size_t i = 0; i < entry.pse_devs.size(); ++i) {
            if (i != 0) devs += ", ";
            devs += std::to_string(entry.pse_devs[i]);
        }
        out += fmt::format("{}: {{'dev_vid': {}, 'dev_pid': {}, 'dev_index': {}, 'pse_devs': [{}]}}",
                           quote_text(serial), entry.dev_vid, entry.dev_pid, entry.dev_index, devs);
    }
    return out + "}";
}

[[noreturn]] void wrong_kind(const std::string& name, const char* kind, const OptionValue& value) {
    throw TypeError(fmt::format("Option {} must be {}, got {}", name, kind, option_type_name(value)));
}

void print_line(const std::string& line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
}

// The error kinds that mean "this bridge is not there or not usable"; get_bus moves on to the next
// driver after them. Anything else is a fault the caller must see.
bool is_open_failure(const std::exception& e) {
    return dynamic_cast<const HidSmbusError*>(&e) != nullptr || dynamic_cast<const ValueError*>(&e) != nullptr ||
           dynamic_cast<const TimeoutError*>(&e) != nullptr || dynamic_cast<const ConnectionError*>(&e) != nullptr ||
           dynamic_cast<const std::system_error*>(&e) != nullptr;
}

// Closing a bus we are dropping must not cost the caller the bus we keep, nor hide the error that is
// already on its way out.
void close_quietly(Bus& bus) noexcept {
    try {
        bus.Close();
    } catch (...) {
    }
}

std::optional<std::vector<BusDriverEntry>>& driver_list_override() {
    static std::optional<std::vector<BusDriverEntry>> list;
    return list;
}

// The USB IDs a driver entry opens, so that a failed open can be explained from what the system shows.
std::optional<std::pair<int, int>> usb_ids(const BusDriverEntry& entry, const BusOptions& options) {
    auto id = [&options](const char* name, int fallback) {
        const OptionValue* value = options.find(name);
        const auto* number = value != nullptr ? std::get_if<long long>(value) : nullptr;
        return number != nullptr && *number > 0 ? static_cast<int>(*number) : fallback;
    };
    if (entry.name == "BusCP2112") return std::pair{id("dev_vid", HID_SMBUS::VID), id("dev_pid", HID_SMBUS::PID)};
    if (entry.name == "BusFT260EV1") return std::pair{UMFT260EV1::VENDOR_ID, UMFT260EV1::PRODUCT_ID};
    return std::nullopt;
}

constexpr int kProbeRegister = 0x41;  // the chip's FIRMWARE_REVISION register

std::string counts_to_string(const std::array<int, BusDeviceHandler::possible_num_devices>& counts) {
    std::string out = "[";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(counts[i]);
    }
    return out + "]";
}

bool is_integer_value(const OptionValue& value) {
    // A flag counts as the integer 0 or 1, so integer options accept true and false.
    return std::holds_alternative<long long>(value) || std::holds_alternative<bool>(value);
}

long long integer_value(const OptionValue& value) {
    if (const auto* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
    return std::get<long long>(value);
}

}  // namespace

void Bus::check_packet_size(int packet_size) const {
    if (packet_size < 0) throw ValueError(fmt::format("Invalid packet size: {}", packet_size));
}

void Bus::ReadBlock(int slave_address, int register_address, std::span<std::uint8_t> out) {
    if (register_address < 0 || register_address + static_cast<long long>(out.size()) > 256) {
        throw ValueError(fmt::format("Invalid register block: {} registers from 0x{:02x}", out.size(),
                                     register_address));
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(Read(slave_address, register_address + static_cast<int>(i)).second);
    }
}

BusOptions& BusOptions::set(const std::string& name, OptionValue value) {
    values_.insert_or_assign(name, std::move(value));
    return *this;
}

const OptionValue* BusOptions::find(const std::string& name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
}

long long BusOptions::get_int(const std::string& name, long long fallback) const {
    const OptionValue* value = find(name);
    if (value == nullptr) return fallback;
    if (!is_integer_value(*value)) wrong_kind(name, "int", *value);
    return integer_value(*value);
}

double BusOptions::get_real(const std::string& name, double fallback) const {
    const OptionValue* value = find(name);
    if (value == nullptr) return fallback;
    if (const auto* d = std::get_if<double>(value)) return *d;
    if (const auto* i = std::get_if<long long>(value)) return static_cast<double>(*i);
    wrong_kind(name, "float", *value);
}

bool BusOptions::get_bool(const std::string& name, bool fallback) const {
    const OptionValue* value = find(name);
    if (value == nullptr) return fallback;
    if (const auto* b = std::get_if<bool>(value)) return *b;
    wrong_kind(name, "bool", *value);
}

std::string BusOptions::get_text(const std::string& name, const std::string& fallback) const {
    const OptionValue* value = find(name);
    if (value == nullptr) return fallback;
    if (const auto* s = std::get_if<std::string>(value)) return *s;
    wrong_kind(name, "str", *value);
}

std::string BusOptions::to_string() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, value] : values_) {
        if (!first) out += ", ";
        first = false;
        out += quote_text(name) + ": " + option_value_to_string(value);
    }
    return out + "}";
}

const char* option_type_name(const OptionValue& value) {
    struct Visitor {
        const char* operator()(bool) const { return "bool"; }
        const char* operator()(long long) const { return "int"; }
        const char* operator()(double) const { return "float"; }
        const char* operator()(const std::string&) const { return "str"; }
        const char* operator()(const Cp2112Survey&) const { return "dict"; }
    };
    return std::visit(Visitor{}, value);
}

std::string option_value_to_string(const OptionValue& value) {
    struct Visitor {
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(long long i) const { return std::to_string(i); }
        std::string operator()(double d) const { return format_real(d); }
        std::string operator()(const std::string& s) const { return quote_text(s); }
        std::string operator()(const Cp2112Survey& s) const { return survey_to_string(s); }
    };
    return std::visit(Visitor{}, value);
}

std::vector<BusDriverEntry> supported_bus_drivers() {
    std::vector<BusDriverEntry> drivers;
    // The bridge drivers register here, in this order:
    //   1. BusCP2112 with dev_pid 36031 (0x8CBF), the PoE evaluation board's bridge;
    //   2. BusCP2112 with dev_pid 60048 (0xEA90), the CP2112's standard product ID;
    //   3. BusFT260EV1, no fixed options, only when hidapi loaded.
    drivers.push_back(cp2112_bus_driver_entry(BusCP2112::POE_PID));
    drivers.push_back(cp2112_bus_driver_entry(HID_SMBUS::PID));
    if (ft260_available()) drivers.push_back(ft260_bus_driver_entry());
    //   4. BusI2cDev on each kernel adapter of a CP2112 or FT260 that the kernel's driver holds.
    for (auto& entry : i2cdev_bridge_driver_entries()) drivers.push_back(std::move(entry));
    return drivers;
}

void set_bus_driver_list(std::optional<std::vector<BusDriverEntry>> drivers) {
    driver_list_override() = std::move(drivers);
}

std::unique_ptr<Bus> get_bus(const BusOptions& options) {
    const double i2c_baud = options.get_real("i2c_baud", 100000.0);
    const long long slave_address = options.get_int("slave_address", 32);
    const bool debug = options.get_bool("debug", false);

    BusOptions further = options;
    further.erase("i2c_baud");
    further.erase("slave_address");
    further.erase("debug");
    const std::string further_text = further.to_string();

    // An adapter the caller names is the only bus tried: the host's own I2C bus among them.
    const std::vector<BusDriverEntry> drivers = further.has("i2c_adapter") ? std::vector{i2cdev_named_driver_entry()}
                                                : driver_list_override()   ? *driver_list_override()
                                                                           : supported_bus_drivers();

    // A caller option that would override an entry's fixed option is the caller's mistake; it is
    // refused before any bridge is touched rather than after some were opened.
    for (const auto& entry : drivers) {
        for (const auto& [name, value] : entry.fixed_options.values()) {
            if (further.has(name)) {
                throw TypeError(fmt::format("{} got multiple values for option '{}'", entry.name, name));
            }
        }
    }

    struct OpenBus {
        std::string name;
        std::unique_ptr<Bus> bus;
    };
    std::vector<OpenBus> open;
    // Buses opened so far are closed when an error leaves get_bus.
    auto close_all = [&open]() noexcept {
        for (auto& o : open) {
            if (o.bus) close_quietly(*o.bus);
        }
    };

    if (debug) print_line("Attempting to open each supported i2c bus driver");

    for (const auto& entry : drivers) {
        BusOptions driver_options = further;
        for (const auto& [name, value] : entry.fixed_options.values()) driver_options.set(name, value);

        std::unique_ptr<Bus> bus;
        try {
            bus = entry.make(driver_options);
            if (!bus) throw ConnectionError(fmt::format("{} returned no bus", entry.name));
            bus->update_baud(i2c_baud);
        } catch (const std::exception& e) {
            if (bus) close_quietly(*bus);
            if (!is_open_failure(e)) {
                close_all();
                throw;
            }
            if (debug) {
                print_line(fmt::format("Open FAIL: {} with args {}: {}", entry.name, further_text, e.what()));
                const auto ids = usb_ids(entry, driver_options);
                if (const auto hint = ids ? bridge_open_hint(ids->first, ids->second, e.what()) : std::nullopt) {
                    print_line(fmt::format("Likely cause: {}", *hint));
                }
            }
            continue;
        } catch (...) {
            if (bus) close_quietly(*bus);
            close_all();
            throw;
        }
        open.push_back({entry.name, std::move(bus)});
        if (debug) print_line(fmt::format("Open PASS: {} with args {}", entry.name, further_text));
    }

    if (open.empty()) {
        // Without hidapi no bridge can be reached; its loader knows why (a wrong VANTREL_HIDAPI, a
        // missing package). Said once: programs that ask again need not hear it again.
        static bool hidapi_failure_told = false;
        if (!driver_list_override() && !hidapi_failure_told) {
            hidapi_failure_told = true;
            const std::string report = hid::load_failure_report();
            if (!report.empty()) {
                fmt::print("{}", report);
                std::fflush(stdout);
            }
        }
        print_line("Unable to open any i2c buses");
        return nullptr;
    }
    if (open.size() == 1) {
        if (debug) print_line("Only one bus opened successfully, using it");
        return std::move(open.front().bus);
    }

    if (debug) {
        print_line(fmt::format("Reading reg 0x{:02x} from slave address 0x{:02x} on each open bus", kProbeRegister,
                               slave_address));
    }
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < open.size(); ++i) {
        try {
            const auto [status, value] = open[i].bus->Read(static_cast<int>(slave_address), kProbeRegister);
            if (!chosen) chosen = i;
            if (debug) {
                print_line(fmt::format("Read PASS: {}: reg 0x{:02x} = 0x{:02x} (status={})", open[i].name,
                                       kProbeRegister, value, status));
            }
        } catch (const std::exception& e) {
            if (debug) {
                print_line(fmt::format("Read FAIL: {}: unable to read reg 0x{:02x} ({})", open[i].name,
                                       kProbeRegister, e.what()));
            }
        }
    }

    const std::size_t keep = chosen.value_or(0);
    std::unique_ptr<Bus> result = std::move(open[keep].bus);
    close_all();
    return result;
}

bool BusDeviceHandler::debug = false;
std::array<bool, BusDeviceHandler::possible_num_devices> BusDeviceHandler::device_exists{};
std::array<int, BusDeviceHandler::possible_num_devices> BusDeviceHandler::num_devices{};
std::array<std::shared_ptr<Bus>, BusDeviceHandler::possible_num_devices> BusDeviceHandler::bus_device{};

std::shared_ptr<Bus> BusDeviceHandler::get_device(const BusOptions& options) {
    long long index = 0;
    if (const OptionValue* value = options.find("dev_index")) {
        // The range test comes first, so 2.0 passes it and fails the type test; text has no range.
        const bool numeric = std::holds_alternative<double>(*value) || is_integer_value(*value);
        if (numeric) {
            const double as_real = std::holds_alternative<double>(*value) ? std::get<double>(*value)
                                                                          : static_cast<double>(integer_value(*value));
            if (!(as_real >= 0 && as_real < possible_num_devices)) {
                throw ValueError(fmt::format("Only {} devices are allowed.", possible_num_devices));
            }
        }
        if (!is_integer_value(*value)) {
            throw TypeError(fmt::format("dev_index not of type int. Got type {}.", option_type_name(*value)));
        }
        index = integer_value(*value);
    }
    const auto slot = static_cast<std::size_t>(index);

    if (!device_exists[slot]) {
        if (debug) print_line("Creating Bus device.");
        bus_device[slot] = get_bus(options);
        device_exists[slot] = true;
    }
    num_devices[slot] += 1;
    if (debug) print_line(fmt::format("Returning device. Current devices active: {}", counts_to_string(num_devices)));
    return bus_device[slot];
}

void BusDeviceHandler::set_device(std::shared_ptr<Bus> bus, const OptionValue& dev_index) {
    if (!is_integer_value(dev_index)) {
        throw TypeError(fmt::format("dev_index must be an integer. (0 - {})", possible_num_devices));
    }
    if (!bus) throw TypeError("i2c_bus_object must be a Bus object.");
    const long long index = integer_value(dev_index);
    // Eight slots exist; an index beyond them has nowhere to go.
    if (index < 0 || index >= possible_num_devices) {
        throw ValueError(fmt::format("Only {} devices are allowed.", possible_num_devices));
    }
    const auto slot = static_cast<std::size_t>(index);
    bus_device[slot] = std::move(bus);
    device_exists[slot] = true;
}

void BusDeviceHandler::close_connection(std::optional<int> dev_index) {
    if (debug) print_line("BusDeviceHandler destructor called...");
    std::size_t slot = 0;
    if (dev_index) {
        if (*dev_index < 0 || *dev_index >= possible_num_devices ||
            !device_exists[static_cast<std::size_t>(*dev_index)]) {
            throw AttributeError(fmt::format("No devices to close at index {}!", *dev_index));
        }
        slot = static_cast<std::size_t>(*dev_index);
    } else {
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < device_exists.size(); ++i) {
            if (device_exists[i]) {
                found = i;
                break;
            }
        }
        if (!found) throw AttributeError("Could not find device to close!");
        slot = *found;
    }

    if (num_devices[slot] == 1) {
        if (debug) print_line("Deleting device...");
        bus_device[slot].reset();
        device_exists[slot] = false;
    }
    if (debug) print_line("Removing a device from the list...");
    num_devices[slot] -= 1;
    if (debug) print_line(fmt::format("Current devices active: {}", counts_to_string(num_devices)));
}

}  // namespace vantrel
