// The CP2112 survey: every attached CP2112 by serial number with the chips answering behind it,
// then the firmware revision of the chip at 0x20 behind each bridge. A survey that finds no bridge
// ends with a failure status.

#include <exception>
#include <iostream>

#include <fmt/core.h>

#include <vantrel/i2c_drivers/cp2112.hpp>

int main() {
    try {
        vantrel::load_hid_smbus_library();
        return vantrel::run_cp2112_survey(std::cout);
    } catch (const std::exception& e) {
        std::cout.flush();
        fmt::print(stderr, "Error: {}\n", e.what());
        return 1;
    }
}
