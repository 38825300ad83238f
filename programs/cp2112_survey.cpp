// The CP2112 survey: every attached CP2112 by serial number with the chips answering behind it,
// then the firmware revision of the chip at 0x20 behind each bridge. A survey that finds no bridge
// ends with a failure status.

#include <exception>
#include <iostream>
#include <vector>

#include <fmt/core.h>

#include <vantrel/i2c_drivers/cp2112.hpp>

int main() {
    try {
        vantrel::load_hid_smbus_library();
        std::vector<int> chip_addresses;
        for (int address = 0x20; address <= 0x2F; ++address) chip_addresses.push_back(address);
        const vantrel::Cp2112Survey table =
            vantrel::survey_cp2112({vantrel::HID_SMBUS::VID}, {vantrel::HID_SMBUS::PID, vantrel::BusCP2112::POE_PID},
                                   chip_addresses, true);

        std::cout << "\n\nCP2112 SURVEY RESULTS\n";
        if (!vantrel::log_cp2112_survey(table, std::cout)) return 1;
        std::cout << "\n\nCHECKING DEVICES FIRMWARE REVISION\n";
        for (const auto& [serial, entry] : table) {
            vantrel::log_firmware_version_of_devices_by_serial_number_string(serial, table, std::cout);
        }
        return 0;
    } catch (const std::exception& e) {
        std::cout.flush();
        fmt::print(stderr, "Error: {}\n", e.what());
        return 1;
    }
}
