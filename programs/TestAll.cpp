// The CP2112 library's self-test: counts the bridges, checks that the index past the last cannot be
// opened and queries every bridge, then prints PASS or FAIL and ends with status 0 or 1.

#include <cstdio>
#include <exception>

#include <fmt/core.h>

#include <vantrel/i2c_drivers/hidapi_loader.hpp>
#include <vantrel/i2c_drivers/slabhidtosmbus.hpp>

#include "common/console.hpp"

int main() {
    // Any error, whatever its kind (memory exhausted included), ends with its message and status 1.
    try {
        vantrel::load_hid_smbus_library();
        const int status = vantrel::TestAll();
        // Without hidapi the test sees no bridge at all, and passes; the user must still hear why.
        fmt::print("{}", vantrel::hid::load_failure_report());
        // A PASS nobody received is no pass.
        return vantrel::programs::finish_standard_output(status);
    } catch (const std::exception& e) {
        std::fputs("Error: ", stderr);
        std::fputs(e.what(), stderr);
        std::fputs("\n", stderr);
    } catch (...) {
        std::fputs("Error: unexpected failure\n", stderr);
    }
    return 1;
}
