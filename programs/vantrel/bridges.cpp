// vantrel list: every bridge with the chips answering behind it. It reads PIN_STATUS, CHIP_REVISION
// and FIRMWARE_REVISION only, so nothing on the chips changes.

#include <algorithm>
#include <cctype>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <vantrel/defs.hpp>
#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/cp2112.hpp>
#include <vantrel/utilities.hpp>

#include "chip.hpp"
#include "output.hpp"
#include "subcommands.hpp"

namespace vantrel::cli {

namespace {

// What list says of a chip, and its JSON `state`.
const char* state_of(const ChipFound& chip) {
    if (chip.in_bootloader) return "bootloader";
    return chip.model.empty() ? "unknown" : "running";
}

}  // namespace

int run_list(const Invocation& in) {
    std::string kind = in.get("bridge", "auto");
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::toupper(c); });
    const std::string serial = in.get("serial");
    nlohmann::json doc = {{"bridges", nlohmann::json::array()}};
    int shown = 0;
    for (const auto& bridge : find_bridges()) {
        if (kind != "AUTO" && bridge.kind != kind) continue;
        if (!serial.empty() && bridge.serial != serial) continue;
        ++shown;
        nlohmann::json entry = {{"kind", bridge.kind},
                                {"serial", bridge.serial},
                                {"vid", bridge.vid},
                                {"pid", bridge.pid},
                                {"chips", nlohmann::json::array()}};
        if (!in.flag("json")) fmt::print("{}\n", bridge.label());
        std::vector<ChipFound> chips;
        try {
            auto bus = open_bridge(bridge);
            chips = chips_behind(*bus);
            bus->Close();
        } catch (const std::exception& e) {
            entry["error"] = e.what();
            if (!in.flag("json")) fmt::print("  cannot be read: {}\n", e.what());
        }
        for (const auto& chip : chips) {
            std::vector<std::string> hex;
            for (const int a : chip.addresses) hex.push_back(fmt::format("0x{:02x}", a));
            const std::string where = fmt::format("{}", fmt::join(hex, " "));
            entry["chips"].push_back(
                {{"addresses", chip.addresses},
                 {"state", state_of(chip)},
                 {"model", chip.model.empty() ? nlohmann::json(nullptr) : nlohmann::json(chip.model)},
                 {"chip_revision", chip.chip_revision},
                 {"firmware_revision", chip.in_bootloader ? nlohmann::json(nullptr) : nlohmann::json(chip.firmware)}});
            if (in.flag("json")) continue;
            if (chip.in_bootloader) {
                fmt::print("  {:10} in bootloader (no firmware: load it with vantrel flash)\n", where);
            } else if (chip.model.empty()) {
                fmt::print("  {:10} unknown  CHIP_REVISION 0x{:02x}  firmware 0x{:02x}\n", where, chip.chip_revision,
                           chip.firmware);
            } else {
                fmt::print("  {:10} {:8} firmware 0x{:02x}\n", where, chip.model, chip.firmware);
            }
        }
        if (chips.empty() && !entry.contains("error") && !in.flag("json")) fmt::print("  no chip answers\n");
        doc["bridges"].push_back(entry);
    }
    if (in.flag("json")) print_json(doc);
    if (shown == 0) {
        print_error(no_bridge_message());
        return kExitError;
    }
    return kExitOk;
}

}  // namespace vantrel::cli
