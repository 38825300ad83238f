// The CP2112 library's self-test: counts the bridges, checks that the index past the last cannot be
// opened and queries every bridge, then prints PASS or FAIL and ends with status 0 or 1.

#include <exception>

#include <fmt/core.h>

#include <vantrel/i2c_drivers/slabhidtosmbus.hpp>

int main() {
    try {
        vantrel::load_hid_smbus_library();
    } catch (const std::exception& e) {
        fmt::print(stderr, "Error: {}\n", e.what());
        return 1;
    }
    return vantrel::TestAll();
}
