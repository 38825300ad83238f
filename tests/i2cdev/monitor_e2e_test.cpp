// A monitor end to end on a kernel-held bridge's adapter: fourpair_watch finds the chip through
// get_bus, which offers the adapter after the raw HID bridges (there are none here), and redraws
// its screen from transfers over I2C_RDWR until Ctrl+C. It resets the chip first through the
// CP2112's GPIO chip: on 6.1's sysfs and on 6.12's, which has no i2c-N/device link, and on a
// bridge of hardware version 1, which hid-cp2112 gives no repeated start.

#include <string>

#include <gtest/gtest.h>

#include "program_run.hpp"

std::string asan_options_for_preload();  // e2e_test.cpp

namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class I2cDevMonitor : public ::testing::TestWithParam<const char*> {};

TEST_P(I2cDevMonitor, FourpairWatchRunsOnAKernelAdapter) {
    const std::string dir = ::testing::TempDir() + "i2cdev_monitor_" + std::to_string(getpid());
    vantrel::programs_test::ProgramRun run(std::string(I2CDEV_PROGRAMS) + "/fourpair_watch",
                                           {{"LD_PRELOAD", I2CDEV_PRELOAD},
                                            {"VANTREL_VBOARD", std::string(I2CDEV_SCENARIOS) + "/" + GetParam()},
                                            {"VANTREL_HIDAPI", I2CDEV_HIDAPI},
                                            {"ASAN_OPTIONS", asan_options_for_preload()}},
                                           dir);
    // The class 4 PD on port 2 draws 20 W; three screens show it.
    ASSERT_TRUE(run.wait_for([](const std::string& out) { return count_of(out, "Power: 20.00W") >= 3; }))
        << run.output() << run.errors();
    run.interrupt();
    EXPECT_TRUE(run.wait_for_text("Press enter to exit.")) << run.output();
    run.send_line();
    EXPECT_EQ(run.wait_exit(), 130);
    EXPECT_NE(run.output().find("VPWR Voltage: 54.0 V"), std::string::npos);
    EXPECT_EQ(run.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Kernels, I2cDevMonitor, ::testing::Values("kernel_bridges.json", "kernel_6_12.json"),
                         [](const auto& scenario) {
                             return std::string(scenario.param).find("6_12") != std::string::npos ? "Linux6_12"
                                                                                                 : "Linux6_1";
                         });

}  // namespace
