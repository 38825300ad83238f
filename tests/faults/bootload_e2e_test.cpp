// px881x_bootloader end to end after its bridge was pulled out in the middle of the image stream
// (bootload_e2e_posix.cpp has the pull itself, watched on a terminal): a new run on chips left in
// their bootloaders without an image recovers them.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "run_program.hpp"

namespace vantrel::faults_test {
namespace {

struct LeftCase {
    const char* name;
    const char* scenario;
};

class BootloaderLeftMidStream : public ::testing::TestWithParam<LeftCase> {};

// The chips answer only in their bootloaders, so "Success" (the revision read back after the boot is
// the image's) shows that the new run found them there and booted them.
TEST_P(BootloaderLeftMidStream, ANewRunRecoversTheChipsLeftInTheirBootloaders) {
    const auto r = vantrel::testing::run_program(
        FAULTS_BOOTLOADER, {"-f", FAULTS_IMAGE},
        {{"VANTREL_HIDAPI", FAULTS_HIDAPI_LIBRARY},
         {"VANTREL_VBOARD", std::string(FAULTS_TEST_DATA) + "/" + GetParam().scenario}});
    EXPECT_EQ(r.out, "Success\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Both, BootloaderLeftMidStream,
                         ::testing::Values(LeftCase{"FT260", "bootload_ft260_left_in_bootloader.json"},
                                           LeftCase{"CP2112", "bootload_cp2112_left_in_bootloader.json"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace vantrel::faults_test
