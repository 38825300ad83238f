#include "chip.hpp"

#include "output.hpp"
#include "platform/bridge_hint.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <vantrel/defs.hpp>
#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/cp2112.hpp>
#include <vantrel/i2c_drivers/i2cdev.hpp>
#include <vantrel/utilities.hpp>

namespace vantrel::cli {

int chosen_address(const Invocation& in) {
    if (!in.has("address")) return 0x20;
    if (in.get("address").find(',') != std::string::npos)
        throw UsageError(fmt::format("--address {}: {} reads one chip; status and watch read several", in.get("address"),
                                     in.command));
    const auto value = parse_number(in.get("address"));
    if (!value || *value < 0x08 || *value > 0x77)
        throw UsageError(fmt::format("--address {}: a 7-bit I2C address 0x08 to 0x77 is wanted", in.get("address")));
    return static_cast<int>(*value);
}

std::vector<int> chosen_addresses(const Invocation& in) {
    if (in.flag("all")) {
        if (in.has("address")) throw UsageError("--address and --all: choose one");
        auto bus = open_bus(in).bus;
        const auto found = chips_behind(*bus);
        bus->Close();
        std::vector<int> addresses;
        for (const auto& chip : found) {
            const int address = chip.addresses.front();
            if (chip.in_bootloader) {
                print_error(fmt::format("{}: left out", in_bootloader_message(address)));
            } else if (chip.model.empty() && !in.has("model")) {
                print_error(fmt::format("the chip at 0x{:02x} identifies as no model vantrel drives: left out", address));
            } else {
                addresses.push_back(address);
            }
        }
        if (addresses.empty()) throw NAKError("no chip running its firmware answers at 0x20-0x2f");
        return addresses;
    }
    const std::string text = in.get("address");
    if (text.find(',') == std::string::npos) return {chosen_address(in)};
    std::vector<int> addresses;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(',', start), text.size());
        const std::string one = text.substr(start, end - start);
        const auto value = parse_number(one);
        if (!value || *value < 0x08 || *value > 0x77)
            throw UsageError(fmt::format("--address {}: {} is not a 7-bit I2C address 0x08 to 0x77", text, one));
        if (std::find(addresses.begin(), addresses.end(), static_cast<int>(*value)) != addresses.end())
            throw UsageError(fmt::format("--address {}: 0x{:02x} is named twice", text, *value));
        addresses.push_back(static_cast<int>(*value));
        start = end + 1;
    }
    return addresses;
}

std::string no_bridge_text() {
    const std::string root = i2c_sysfs_root();
    return no_bridge_message() + vantrel::programs::platform::no_bridge_hint(root.empty() ? "/sys" : root);
}

namespace {

// A bridge its kernel driver holds, when the common options leave it the one to take: no USB
// bridge matches them and exactly one kernel-held bridge does. Several are refused, naming them.
std::optional<KernelBridge> kernel_choice(const Invocation& in) {
    if (in.has("bus")) return std::nullopt;
    std::string kind = in.get("bridge", "auto");
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto usb = find_bridges();
    for (const auto& b : usb)
        if ((kind == "AUTO" || b.kind == kind) && (!in.has("serial") || b.serial == in.get("serial"))) return std::nullopt;
    // A kernel-held bridge has no USB serial number: where one is asked for, its device path names
    // it (as an opened chip's bridge gives it, for serve to reopen the same one).
    const auto kernel = kernel_bridges();
    std::vector<KernelBridge> matching;
    for (const auto& k : kernel)
        if ((kind == "AUTO" || k.kind == kind) && (!in.has("serial") || k.device == in.get("serial"))) matching.push_back(k);
    if (matching.empty()) {
        if (usb.empty() && kernel.empty()) throw ConnectionError(no_bridge_text());
        if (!usb.empty() || in.has("serial")) return std::nullopt;  // the library names what it found
        std::vector<std::string> labels;
        for (const auto& k : kernel) labels.push_back(k.label());
        throw ConnectionError(fmt::format("no bridge {} found; found: {}", kind, fmt::join(labels, ", ")));
    }
    if (matching.size() > 1) {
        std::vector<std::string> labels;
        for (const auto& k : matching) labels.push_back(k.label());
        throw ValueError(fmt::format("several bridges found: {}; choose one with --bus", fmt::join(labels, ", ")));
    }
    if (matching.front().device.empty())
        throw ConnectionError(fmt::format("{} has no /dev/i2c-{}: load the i2c-dev module (modprobe i2c-dev)",
                                          matching.front().label(), matching.front().number));
    return matching.front();
}

}  // namespace

namespace {

OpenOptions usb_options(const Invocation& in) {
    OpenOptions options;
    options.bridge = in.get("bridge", "auto");
    options.serial = in.get("serial");
    options.adapter = in.get("bus");
    options.address = chosen_address(in);
    options.model = in.get("model", "auto");
    options.debug = in.flag("debug");
    options.option_prefix = "--";
    return options;
}

}  // namespace

OpenOptions open_options(const Invocation& in) {
    auto options = usb_options(in);
    if (const auto kernel = kernel_choice(in)) {
        options.adapter = kernel->device;
        options.bridge = "auto";
        options.serial.clear();
    }
    return options;
}

BridgeInfo choose_bridge(const Invocation& in) {
    const auto options = usb_options(in);
    if (options.adapter.empty() && find_bridges().empty() && kernel_bridges().empty()) throw ConnectionError(no_bridge_text());
    return vantrel::choose_bridge(options);
}

OpenBus open_bus(const Invocation& in) {
    if (in.has("bus") && (in.has("bridge") || in.has("serial")))
        throw UsageError("--bus names an I2C adapter; --bridge and --serial choose a USB bridge: give one or the other");
    const auto options = open_options(in);
    if (!options.adapter.empty()) {
        auto adapter = std::make_unique<BusI2cDev>(BusOptions{{"i2c_adapter", options.adapter}});
        const std::string kind = adapter->kind() == I2cAdapterKind::cp2112 ? "CP2112"
                                 : adapter->kind() == I2cAdapterKind::ft260 ? "FT260"
                                                                             : "I2C";
        std::string label = kind == "I2C" ? fmt::format("I2C adapter {}", adapter->device())
                                          : fmt::format("{} on {} ({})", kind, adapter->device(),
                                                        kind == "CP2112" ? "hid-cp2112" : "hid-ft260");
        return {label, kind, std::move(adapter)};
    }
    const auto bridge = vantrel::choose_bridge(options);
    return {bridge.label(), bridge.kind, open_bridge(bridge)};
}

OpenChip open_chip(const Invocation& in, std::optional<RegisterBlock> identify_with) {
    // A kernel adapter is named, not searched for: the USB bridge options do not apply to it.
    if (in.has("bus") && (in.has("bridge") || in.has("serial")))
        throw UsageError("--bus names an I2C adapter; --bridge and --serial choose a USB bridge: give one or the other");
    auto options = open_options(in);
    options.identify_with = identify_with;
    return vantrel::open_chip(options);
}

std::vector<OpenChip> open_chips(const Invocation& in, std::optional<RegisterBlock> identify_with) {
    if (in.has("bus") && (in.has("bridge") || in.has("serial")))
        throw UsageError("--bus names an I2C adapter; --bridge and --serial choose a USB bridge: give one or the other");
    const auto addresses = chosen_addresses(in);
    Invocation rest = in;
    rest.values.erase("address");  // the addresses above are the chips opened
    auto options = open_options(rest);
    options.identify_with = identify_with;
    return vantrel::open_chips(options, addresses);
}

}  // namespace vantrel::cli
