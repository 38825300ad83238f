// vantrel list: every bridge, on USB or held by its kernel driver, with the chips answering behind
// it. It reads PIN_STATUS, CHIP_REVISION and FIRMWARE_REVISION only, so nothing on the chips changes.

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <vantrel/defs.hpp>
#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/cp2112.hpp>
#include <vantrel/i2c_drivers/i2cdev.hpp>
#include <vantrel/utilities.hpp>

#include "chip.hpp"
#include "output.hpp"
#include "subcommands.hpp"

namespace vantrel::cli {

namespace {

// One bridge of the listing: its heading and JSON, then the chips behind it (or why it cannot be read).
void list_one(const Invocation& in, nlohmann::json entry, const std::string& label,
              const std::function<std::unique_ptr<Bus>()>& open, nlohmann::json& doc) {
    const bool json = in.flag("json");
    entry["chips"] = nlohmann::json::array();
    if (!json) fmt::print("{}\n", label);
    std::vector<ChipFound> chips;
    try {
        auto bus = open();
        chips = chips_behind(*bus);
        bus->Close();
    } catch (const std::exception& e) {
        entry["error"] = e.what();
        if (!json) fmt::print("  cannot be read: {}\n", e.what());
    }
    for (const auto& chip : chips) {
        std::vector<std::string> hex;
        for (const int a : chip.addresses) hex.push_back(fmt::format("0x{:02x}", a));
        const std::string where = fmt::format("{}", fmt::join(hex, " "));
        entry["chips"].push_back(
            {{"addresses", chip.addresses},
             {"state", chip.state()},
             {"model", chip.model.empty() ? nlohmann::json(nullptr) : nlohmann::json(chip.model)},
             {"chip_revision", chip.chip_revision},
             {"firmware_revision", chip.in_bootloader ? nlohmann::json(nullptr) : nlohmann::json(chip.firmware)}});
        if (json) continue;
        if (chip.in_bootloader) {
            fmt::print("  {:10} in bootloader (no firmware: load it with vantrel flash)\n", where);
        } else if (chip.model.empty()) {
            fmt::print("  {:10} unknown  CHIP_REVISION 0x{:02x}  firmware 0x{:02x}\n", where, chip.chip_revision,
                       chip.firmware);
        } else {
            fmt::print("  {:10} {:8} firmware 0x{:02x}\n", where, chip.model, chip.firmware);
        }
    }
    if (chips.empty() && !entry.contains("error") && !json) fmt::print("  no chip answers\n");
    doc["bridges"].push_back(entry);
}

}  // namespace

int run_list(const Invocation& in) {
    std::string kind = in.get("bridge", "auto");
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::toupper(c); });
    const std::string serial = in.get("serial");
    nlohmann::json doc = {{"bridges", nlohmann::json::array()}};
    // With --bus, that adapter alone: a host bus too, which is never searched for.
    if (in.has("bus")) {
        auto opened = open_bus(in);
        auto bus = std::make_shared<std::unique_ptr<Bus>>(std::move(opened.bus));
        const auto* adapter = dynamic_cast<const BusI2cDev*>(bus->get());
        list_one(in,
                 {{"kind", opened.kind}, {"serial", nullptr}, {"vid", nullptr}, {"pid", nullptr},
                  {"device", adapter != nullptr ? nlohmann::json(adapter->device()) : nlohmann::json(nullptr)},
                  {"driver", nullptr}},
                 opened.label, [bus] { return std::move(*bus); }, doc);
        if (in.flag("json")) print_json(doc);
        return kExitOk;
    }
    int shown = 0;
    int found = 0;
    for (const auto& bridge : find_bridges()) {
        ++found;
        if (kind != "AUTO" && bridge.kind != kind) continue;
        if (!serial.empty() && bridge.serial != serial) continue;
        ++shown;
        list_one(in,
                 {{"kind", bridge.kind}, {"serial", bridge.serial}, {"vid", bridge.vid}, {"pid", bridge.pid},
                  {"device", nullptr}, {"driver", nullptr}},
                 bridge.label(), [&bridge] { return open_bridge(bridge); }, doc);
    }
    // Bridges their kernel drivers hold: a USB serial number does not name them.
    for (const auto& bridge : kernel_bridges()) {
        ++found;
        if ((kind != "AUTO" && bridge.kind != kind) || !serial.empty()) continue;
        ++shown;
        list_one(in,
                 {{"kind", bridge.kind}, {"serial", nullptr}, {"vid", nullptr}, {"pid", nullptr},
                  {"device", bridge.device.empty() ? nlohmann::json(nullptr) : nlohmann::json(bridge.device)},
                  {"driver", bridge.driver}},
                 bridge.label(),
                 [&bridge] { return bridge.open(); },
                 doc);
    }
    if (in.flag("json")) print_json(doc);
    if (shown == 0) {
        print_error(found == 0 ? no_bridge_text()
                               : fmt::format("no bridge found{}{}; vantrel list without them lists every one",
                                             kind != "AUTO" ? " of kind " + kind : "",
                                             serial.empty() ? "" : " with serial " + serial));
        return kExitError;
    }
    return kExitOk;
}

}  // namespace vantrel::cli
