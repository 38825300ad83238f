// End to end through BusI2cDev's real code path: a child program preloads the virtual board's
// stand-in for /dev/i2c-N and opens, probes and reads the chips behind the scenario's adapters.

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_program.hpp"

namespace {

using ::testing::HasSubstr;
using vantrel::testing::RunResult;

}  // namespace

// The sanitized build's own options, with the one the preloaded library needs.
std::string asan_options_for_preload() {
    const char* options = std::getenv("ASAN_OPTIONS");
    return (options != nullptr && *options != '\0' ? std::string(options) + ":" : std::string()) +
           "verify_asan_link_order=0";
}

namespace {

RunResult run_child(const std::string& scenario, const std::vector<std::string>& args,
                    std::map<std::string, std::string> env = {}, const std::string& program = I2CDEV_CHILD) {
    env["LD_PRELOAD"] = I2CDEV_PRELOAD;
    env["VANTREL_VBOARD"] = std::string(I2CDEV_SCENARIOS) + "/" + scenario;
    env["VANTREL_HIDAPI"] = I2CDEV_HIDAPI;  // the virtual USB, with no bridge on it
    // The sanitizer runtime wants to come first among the loaded libraries; the preloaded stand-in
    // comes before it, which is harmless because it only forwards what it does not serve.
    env["ASAN_OPTIONS"] = asan_options_for_preload();
    return vantrel::testing::run_program(program, args, env, {"VANTREL_SYSFS_ROOT"});
}

TEST(I2cDevEndToEnd, GetBusFindsTheChipBehindAKernelHeldBridge) {
    const RunResult r = run_child("kernel_bridges.json", {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("bus BusI2cDev\n0x20 firmware 0x25 block 0x25\n"));
}

TEST(I2cDevEndToEnd, ANamedAdapterIsTheHostsOwnBus) {
    // The host bus reaches the PX8812 with firmware 19 (0x13), which get_bus alone never offers.
    for (const std::string named : {"/dev/i2c-91", "91"}) {
        const RunResult r = run_child("kernel_bridges.json", {named});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("bus BusI2cDev\n0x20 firmware 0x13 block 0x13\n"));
    }
}

TEST(I2cDevEndToEnd, TheCommandLineReadsAChipOnANamedAdapter) {
    const RunResult r = run_child("kernel_bridges.json", {"--bus", "91", "status", "--json"}, {}, I2CDEV_VANTREL);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("\"PX8812\""));
    EXPECT_THAT(r.out, HasSubstr("/dev/i2c-91"));

    const RunResult both = run_child("kernel_bridges.json", {"--bus", "91", "--bridge", "ft260", "status"}, {},
                                     I2CDEV_VANTREL);
    EXPECT_EQ(both.status, 2);
    EXPECT_THAT(both.err, HasSubstr("--bus names an I2C adapter"));

    const RunResult missing = run_child("kernel_bridges.json", {"--bus", "5", "status"}, {}, I2CDEV_VANTREL);
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("/dev/i2c-5"));
}

TEST(I2cDevEndToEnd, FlashGoesThroughTheNamedAdapter) {
    // No USB bridge is on the virtual bus: a flash that looked for one instead would find none.
    const std::string image = std::string(I2CDEV_SOURCE_DIR) + "/tests/bootloader/data/sample_image.c";
    const RunResult r = run_child("kernel_bridges.json", {"--bus", "90", "flash", image}, {}, I2CDEV_VANTREL);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Success"));

    const RunResult both = run_child("kernel_bridges.json", {"--bus", "90", "--serial", "CP0001", "flash", image}, {},
                                     I2CDEV_VANTREL);
    EXPECT_EQ(both.status, 2);
    EXPECT_THAT(both.err, HasSubstr("--bus names an I2C adapter"));
}

struct FaultCase {
    const char* adapter;
    const char* seconds;  // how long the child keeps reading
    const char* expected;
    const char* timeout_ms = "";  // the option i2c_timeout_ms, where it applies (a host adapter)
};

class I2cDevFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(I2cDevFaults, EndWithTheirErrorWithinABound) {
    const FaultCase& c = GetParam();
    const auto start = std::chrono::steady_clock::now();
    std::map<std::string, std::string> env;
    if (*c.timeout_ms != '\0') env["I2CDEV_TIMEOUT_MS"] = c.timeout_ms;
    const RunResult r = run_child("adapter_faults.json", {c.adapter, c.seconds}, env);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.expected));
    EXPECT_THAT(r.out, HasSubstr(std::string("/dev/i2c-") + c.adapter));
    EXPECT_THAT(r.out, HasSubstr("0x20"));
    EXPECT_LT(took, 20.0) << "a fault held the program";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, I2cDevFaults,
    // The hung FT260 fails after hid-ft260's own 5 s.
    ::testing::Values(FaultCase{"92", "0", "error TimeoutError: I2C transfer timed out on /dev/i2c-92"},
                      FaultCase{"93", "5", "error ConnectionError: I2C adapter /dev/i2c-93 is gone (ENODEV)"},
                      FaultCase{"94", "0", "error NAKError: Slave address was NACKed: 7b 0x20 on /dev/i2c-94 (ENXIO)",
                                "200"}));

TEST(I2cDevEndToEnd, AnAdapterThatIsNotThereOpensNoBus) {
    // A path the scenario does not serve goes to the real /dev, where there is no such adapter.
    const RunResult r = run_child("kernel_bridges.json", {"/dev/i2c-95"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Unable to open any i2c buses"));
}

}  // namespace
