// The CP2112 survey: every attached CP2112 by serial number with the chips answering behind it,
// then the firmware revision of the chip at 0x20 behind each bridge. A survey that finds no bridge
// ends with a failure status.

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <vantrel/i2c_drivers/cp2112.hpp>
#include <vantrel/i2c_drivers/hidapi_loader.hpp>

#include "common/console.hpp"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "0.1.0"
#endif

namespace {

int run(int argc, char** argv) {
    CLI::App app{"Lists every attached CP2112 bridge by serial number with the PX881x chips answering behind it, "
                 "then the firmware revision of the chip at 0x20 behind each. Ends with status 1 when no bridge is "
                 "found.",
                 "cp2112_survey"};
    app.set_version_flag("--version", std::string("cp2112_survey ") + VANTREL_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end with 0; a command-line mistake is an error like any other: 1.
        return app.exit(e) == 0 ? vantrel::programs::finish_standard_output(0) : 1;
    }

    vantrel::load_hid_smbus_library();
    const int status = vantrel::run_cp2112_survey(std::cout);
    // No bridge found: without hidapi none could be, and the loader knows why.
    if (status != 0) std::cout << vantrel::hid::load_failure_report();
    // A survey nobody received is no success.
    return vantrel::programs::finish_standard_output(status);
}

}  // namespace

int main(int argc, char** argv) {
    // Any error, whatever its kind (memory exhausted included), ends with its message and status 1.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cout.flush();
        std::fputs("Error: ", stderr);
        std::fputs(e.what(), stderr);
        std::fputs("\n", stderr);
    } catch (...) {
        std::fputs("Error: unexpected failure\n", stderr);
    }
    return 1;
}
