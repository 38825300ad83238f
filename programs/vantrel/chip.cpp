#include "chip.hpp"

#include "output.hpp"

#include <fmt/core.h>

#include <vantrel/errors.hpp>
#include <vantrel/utilities.hpp>

namespace vantrel::cli {

int chosen_address(const Invocation& in) {
    if (!in.has("address")) return 0x20;
    const auto value = parse_number(in.get("address"));
    if (!value || *value < 0x08 || *value > 0x77)
        throw UsageError(fmt::format("--address {}: a 7-bit I2C address 0x08 to 0x77 is wanted", in.get("address")));
    return static_cast<int>(*value);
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

OpenChip open_chip(const Invocation& in) {
    // A kernel adapter is named, not searched for: the USB bridge options do not apply to it.
    if (in.has("bus") && (in.has("bridge") || in.has("serial")))
        throw UsageError("--bus names an I2C adapter; --bridge and --serial choose a USB bridge: give one or the other");
    return vantrel::open_chip(open_options(in));
}

}  // namespace vantrel::cli
