#include "chip.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <fmt/format.h>

#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/cp2112.hpp>
#include <vantrel/i2c_drivers/ft260.hpp>
#include <vantrel/i2c_drivers/hidapi_loader.hpp>
#include <vantrel/i2c_drivers/i2cdev.hpp>
#include <vantrel/px8812.hpp>
#include <vantrel/utilities.hpp>

#include "output.hpp"

namespace vantrel::cli {

namespace {

constexpr const char* kModels[] = {"PX8814", "PX8813", "PX8812"};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::unique_ptr<PSE> make_chip(const std::string& model, int address, std::unique_ptr<Bus> bus, const BusOptions& options) {
    if (model == "PX8812") return std::make_unique<PX8812>(address, std::move(bus), options);
    if (model == "PX8813") return std::make_unique<PX8813>(address, std::move(bus), options);
    return std::make_unique<PX8814>(address, std::move(bus), options);
}

}  // namespace

std::string BridgeInfo::label() const {
    if (kind == "I2C") return fmt::format("I2C adapter {}", serial);
    return fmt::format("{} {} ({:04x}:{:04x})", kind, serial, vid, pid);
}

std::vector<BridgeInfo> find_bridges() {
    std::vector<BridgeInfo> found;
    bool cp2112 = true;
    try {
        load_hid_smbus_library();
    } catch (const std::exception&) {
        // Without our CP2112 libraries no CP2112 can be reached; an FT260 still can.
        cp2112 = false;
    }
    if (cp2112) {
        for (const int pid : {BusCP2112::POE_PID, HID_SMBUS::PID}) {
            const int count = GetNumDevices(HID_SMBUS::VID, pid);
            for (int index = 0; index < count; ++index)
                found.push_back({"CP2112", GetString(index, HID_SMBUS::VID, pid), HID_SMBUS::VID, pid, index});
        }
    }
    if (ft260_available()) {
        for (const auto& serial : enumerate_devices())
            found.push_back({"FT260", serial, UMFT260EV1::VENDOR_ID, UMFT260EV1::PRODUCT_ID, 0});
    }
    return found;
}

std::unique_ptr<Bus> open_bridge(const BridgeInfo& bridge) {
    if (bridge.kind == "CP2112")
        return std::make_unique<BusCP2112>(BusOptions{{"dev_index", static_cast<long long>(bridge.index)},
                                                      {"dev_vid", static_cast<long long>(bridge.vid)},
                                                      {"dev_pid", static_cast<long long>(bridge.pid)}});
    return std::make_unique<BusFT260EV1>(BusOptions{{"identifier", bridge.serial}});
}

std::string no_bridge_message() {
    // Without hidapi no bridge can be seen at all: say why, or the user hunts for a cable fault.
    std::string why = hid::load_failure_report();
    while (!why.empty() && why.back() == '\n') why.pop_back();
    for (auto& c : why)
        if (c == '\n') c = ';';
    return why.empty() ? "no bridge found (CP2112 or FT260)" : "no bridge found (CP2112 or FT260): " + why;
}

BridgeInfo choose_bridge(const Invocation& in) {
    const std::string kind = upper(in.get("bridge", "auto"));
    const std::string serial = in.get("serial");
    const auto all = find_bridges();
    std::vector<BridgeInfo> chosen;
    for (const auto& b : all) {
        if (kind != "AUTO" && b.kind != kind) continue;
        if (!serial.empty() && b.serial != serial) continue;
        chosen.push_back(b);
    }
    std::vector<std::string> labels;
    for (const auto& b : all) labels.push_back(b.label());
    const std::string found = labels.empty() ? "none" : fmt::format("{}", fmt::join(labels, ", "));
    if (chosen.empty()) {
        if (all.empty()) throw RuntimeError(no_bridge_message());
        std::string wanted = kind == "AUTO" ? "" : kind;
        if (!serial.empty()) wanted += (wanted.empty() ? "serial " : " with serial ") + serial;
        throw RuntimeError(fmt::format("no bridge {} found; found: {}", wanted, found));
    }
    if (chosen.size() > 1)
        throw RuntimeError(fmt::format("several bridges found: {}; choose one with --bridge or --serial", found));
    return chosen.front();
}

int chosen_address(const Invocation& in) {
    if (!in.has("address")) return 0x20;
    const auto value = parse_number(in.get("address"));
    if (!value || *value < 0x08 || *value > 0x77)
        throw UsageError(fmt::format("--address {}: a 7-bit I2C address 0x08 to 0x77 is wanted", in.get("address")));
    return static_cast<int>(*value);
}

std::string model_of_device_id(int device_id) {
    const auto& chip_revision = base_defs().REG.CHIP_REVISION;
    const auto& table = chip_revision.ENCODING().FROM_CHIP;
    for (const char* model : kModels) {
        const auto it = table.find(lower(model) + "a");
        if (it != table.end() && it->second == device_id) return model;
    }
    return "";
}

OpenChip open_chip(const Invocation& in) {
    const int address = chosen_address(in);
    OpenChip open;
    std::unique_ptr<Bus> bus;
    if (in.has("bus")) {
        // A kernel adapter is named, not searched for: the USB bridge options do not apply to it.
        if (in.has("bridge") || in.has("serial"))
            throw UsageError("--bus names an I2C adapter; --bridge and --serial choose a USB bridge: give one or the other");
        auto adapter = std::make_unique<BusI2cDev>(BusOptions{{"i2c_adapter", in.get("bus")}});
        open.bridge = BridgeInfo{"I2C", adapter->device(), 0, 0, 0};
        bus = std::move(adapter);
    } else {
        open.bridge = choose_bridge(in);
        bus = open_bridge(open.bridge);
    }
    BusOptions options;
    if (in.flag("debug")) options.set("debug_level", 1LL);

    // The identification is read through the base map: its registers are the same on every model.
    const auto& reg = base_defs().REG.CHIP_REVISION;
    int revision = 0;
    try {
        revision = bus->Read(address, reg.ADDR).second;
    } catch (const NAKError&) {
        throw RuntimeError(fmt::format("no chip answers at 0x{:02x} behind {}", address, open.bridge.label()));
    }
    const int device_id = field_bits(reg, "DEVICE_ID").value_of(revision);
    const std::string identified = model_of_device_id(device_id);
    const std::string wanted = upper(in.get("model", "auto"));
    if (wanted == "AUTO") {
        if (identified.empty()) {
            const auto text = reg.ENCODING().STR(device_id);
            throw RuntimeError(fmt::format(
                "the chip at 0x{:02x} identifies as device ID {}{}, not a model vantrel drives (PX8814, PX8813, "
                "PX8812); name the model with --model",
                address, device_id, text ? fmt::format(" ({})", *text) : std::string()));
        }
        open.model = identified;
    } else {
        // A chip whose identification names no model is taken as the one named; one that names
        // another model is refused, since its register map would be the wrong one.
        if (!identified.empty() && wanted != identified)
            throw RuntimeError(fmt::format("--model {}: the chip at 0x{:02x} identifies as {}", wanted, address,
                                           identified));
        open.model = wanted;
    }
    open.chip = make_chip(open.model, address, std::move(bus), options);
    return open;
}

}  // namespace vantrel::cli
