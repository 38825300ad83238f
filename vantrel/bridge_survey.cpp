#include "vantrel/bridge_survey.hpp"

#include <fmt/core.h>

#include <vantrel/defs.hpp>
#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/cp2112.hpp>
#include <vantrel/i2c_drivers/i2cdev.hpp>

namespace vantrel {

std::string ChipFound::state() const {
    if (in_bootloader) return "bootloader";
    return model.empty() ? "unknown" : "running";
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

std::string KernelBridge::label() const {
    return fmt::format("{} on {} ({})", kind, device.empty() ? fmt::format("i2c-{} (no device node)", number) : device, driver);
}

std::unique_ptr<Bus> KernelBridge::open() const {
    if (device.empty())
        throw ConnectionError(fmt::format("{} has no /dev/i2c-{}: load the i2c-dev module (modprobe i2c-dev)", label(), number));
    return std::make_unique<BusI2cDev>(BusOptions{{"i2c_adapter", device}});
}

std::vector<KernelBridge> kernel_bridges() {
    std::vector<KernelBridge> found;
    for (const auto& a : list_i2c_adapters()) {
        if (a.kind == I2cAdapterKind::host) continue;
        const bool cp2112 = a.kind == I2cAdapterKind::cp2112;
        found.push_back({cp2112 ? "CP2112" : "FT260", a.has_device ? a.device : "", a.name,
                         cp2112 ? "hid-cp2112" : "hid-ft260", a.number});
    }
    return found;
}

namespace {

template <typename Open>
void survey(ListedBridge& listed, Open&& open) {
    try {
        auto bus = open();
        listed.chips = chips_behind(*bus);
        bus->Close();
    } catch (const std::exception& e) {
        listed.error = e.what();
    }
}

}  // namespace

std::vector<ListedBridge> list_bridges() {
    std::vector<ListedBridge> out;
    for (const auto& b : find_bridges()) {
        ListedBridge listed{b.kind, b.label(), b, std::nullopt, {}, std::nullopt};
        survey(listed, [&b] { return open_bridge(b); });
        out.push_back(std::move(listed));
    }
    for (const auto& k : kernel_bridges()) {
        ListedBridge listed{k.kind, k.label(), std::nullopt, k, {}, std::nullopt};
        survey(listed, [&k] { return k.open(); });
        out.push_back(std::move(listed));
    }
    return out;
}

}  // namespace vantrel
