#include "chip.hpp"

#include "output.hpp"

#include <algorithm>

#include <fmt/core.h>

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

std::vector<ChipFound> chips_behind(Bus& bus) {
    std::vector<int> candidates;
    for (int a = 0x20; a <= 0x2F; ++a) candidates.push_back(a);
    const auto answering = survey_pse_devs(bus, candidates);
    const auto& reg = base_defs().REG;
    std::vector<ChipFound> found;
    for (const int entry : answering) {
        const int address = entry & 0x7F;
        // The odd quad of a chip whose even quad answered joins it.
        if ((address & 1) != 0 && !found.empty() && found.back().addresses.front() == address - 1) {
            found.back().addresses.push_back(address);
            continue;
        }
        // The survey's flag (bit 0x80) marks a PIN_STATUS other than the address pins alone, as
        // with the AUTO pin high; the identification says what answers.
        ChipFound chip{{address}, "", false, 0, 0};
        const auto id = identify_chip(bus, address);
        chip.chip_revision = id.chip_revision;
        chip.model = id.model;
        chip.in_bootloader = id.in_bootloader;
        // A chip in its bootloader has no firmware revision to read: it would answer 0xFF.
        if (!chip.in_bootloader) chip.firmware = bus.Read(address, reg.FIRMWARE_REVISION.ADDR).second;
        found.push_back(chip);
    }
    return found;
}


std::vector<int> chosen_addresses(const Invocation& in) {
    if (in.flag("all")) {
        if (in.has("address")) throw UsageError("--address and --all: choose one");
        std::unique_ptr<Bus> bus;
        if (in.has("bus")) {
            bus = std::make_unique<BusI2cDev>(BusOptions{{"i2c_adapter", in.get("bus")}});
        } else {
            bus = open_bridge(choose_bridge(in));
        }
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

OpenOptions open_options(const Invocation& in) {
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

BridgeInfo choose_bridge(const Invocation& in) { return vantrel::choose_bridge(open_options(in)); }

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
