// Lists every USB bridge attached (CP2112 and FT260) with the PX881x quads that answer behind it and
// their firmware revision.

#include <exception>
#include <string>
#include <vector>

#include <fmt/core.h>

#include <vantrel/vantrel.hpp>

namespace {

// Addresses a PX881x quad may answer at.
std::vector<int> quad_addresses() {
    std::vector<int> out;
    for (int address = 0x20; address <= 0x2F; ++address) out.push_back(address);
    return out;
}

void list_quads(vantrel::Bus& bus) {
    const int firmware = vantrel::px8814_defs().REG.FIRMWARE_REVISION.ADDR;
    const auto found = vantrel::survey_pse_devs(bus, quad_addresses());
    if (found.empty()) fmt::print("  no chip answers\n");
    for (const int entry : found) {
        const int address = entry & 0x7F;
        // Bit 0x80: the quad answers but not as a running chip does (in its bootloader, for one).
        if ((entry & 0x80) != 0) {
            fmt::print("  0x{:02x}  in its bootloader\n", address);
        } else {
            fmt::print("  0x{:02x}  firmware 0x{:02x}\n", address, bus.Read(address, firmware).second);
        }
    }
}

}  // namespace

int main() {
    int bridges = 0;
    try {
        vantrel::load_hid_smbus_library();
        for (const auto& [serial, entry] : vantrel::survey_cp2112()) {
            ++bridges;
            fmt::print("CP2112 {} ({:04x}:{:04x})\n", serial, entry.dev_vid, entry.dev_pid);
            vantrel::BusCP2112 bus({{"dev_index", static_cast<long long>(entry.dev_index)},
                                    {"dev_vid", static_cast<long long>(entry.dev_vid)},
                                    {"dev_pid", static_cast<long long>(entry.dev_pid)}});
            list_quads(bus);
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "CP2112: {}\n", e.what());
    }

    if (vantrel::ft260_available()) {
        for (const auto& serial : vantrel::enumerate_devices()) {
            ++bridges;
            fmt::print("FT260 {} ({:04x}:{:04x})\n", serial, vantrel::UMFT260EV1::VENDOR_ID,
                       vantrel::UMFT260EV1::PRODUCT_ID);
            try {
                vantrel::BusFT260EV1 bus({{"identifier", serial}});
                list_quads(bus);
            } catch (const std::exception& e) {
                fmt::print("  cannot be opened: {}\n", e.what());
            }
        }
    }

    if (bridges == 0) {
        fmt::print("No bridge found.\n");
        return 1;
    }
    return 0;
}
