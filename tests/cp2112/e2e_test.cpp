// End to end on the virtual board's own hidapi library: the CP2112 survey and the self-test as
// built programs, and a chip object built without a bus in a child run of this test program
// (hidapi and our CP2112 libraries load once per process, so the child gets its own).

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vantrel/i2c_drivers/cp2112.hpp>
#include <vantrel/platform/dynlib.hpp>
#include <vantrel/px8814.hpp>

#include "support/test_platform.hpp"
#include "virtual_board.hpp"

namespace vantrel {
namespace {

using testing::board_environment;
using testing::RunResult;
using testing::run_program;
using ::testing::HasSubstr;

constexpr const char* kChildVariable = "CP2112_TEST_CHILD";

TEST(SurveyProgram, SurveysEveryCp2112AndTheChipsBehindIt) {
    const RunResult r = run_program(CP2112_SURVEY_PROGRAM, {}, board_environment("two_cp2112.json"));
    EXPECT_EQ(r.out,
              "\n\nCP2112 SURVEY RESULTS\n"
              "CP0001:  VID 0x10c4  PID 0xea90  INDEX 0   QUADS 0x20 0x21 \n"
              "CP0002:  VID 0x10c4  PID 0x8cbf  INDEX 0   QUADS 0x20 0x21 0x24 \n"
              "\n\nCHECKING DEVICES FIRMWARE REVISION\n"
              "Opening CP0001 ... 2 5 7\n"
              "Opening CP0002 ... 4 2 3\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// A chip in its bootloader reads 0xFF for its pin status, not what its address implies: its quad is
// starred and the warning follows.
TEST(SurveyProgram, StarsTheQuadsOfAChipInItsBootloader) {
    const RunResult r = run_program(CP2112_SURVEY_PROGRAM, {}, board_environment("bootloaded_chip.json"));
    EXPECT_EQ(r.out,
              "\n\nCP2112 SURVEY RESULTS\n"
              "CP0001:  VID 0x10c4  PID 0xea90  INDEX 0   QUADS 0x20 0x21 **0x24 \n"
              "\nWARNING: Detected A PSE device in bootloaded state\n"
              "         Check QUAD I2c Addreses with a \"*\" prefix\n"
              "\n\nCHECKING DEVICES FIRMWARE REVISION\n"
              "Opening CP0001 ... 2 5 7\n");
    EXPECT_EQ(r.status, 0);
}

TEST(SurveyProgram, FindingNoBridgeIsAFailure) {
    const RunResult r = run_program(CP2112_SURVEY_PROGRAM, {}, board_environment("ft260_only.json"));
    EXPECT_EQ(r.out, "\n\nCP2112 SURVEY RESULTS\nERROR: No Valid CP2112 Devices Found\n");
    EXPECT_EQ(r.status, 1);
}

TEST(SurveyProgram, MissingLibrariesStopItAtStartWithTheReason) {
    auto env = board_environment("two_cp2112.json");
    env["VANTREL_SLAB_DIR"] = "/nonexistent/vantrel";
    const RunResult r = run_program(CP2112_SURVEY_PROGRAM, {}, env);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Error: Cannot load the CP2112 library: ") + CP2112_TEST_SMBUS_FILE +
                         " not found in /nonexistent/vantrel\n");
    EXPECT_EQ(r.status, 1);
}

TEST(SelfTestProgram, PassesOnTheVirtualBridges) {
    const RunResult r = run_program(CP2112_TESTALL_PROGRAM, {}, board_environment("two_cp2112.json"));
    EXPECT_EQ(r.out, "PASS\n\n");
    EXPECT_EQ(r.status, 0);
}

// Without hidapi neither program can see a bridge; each names the loader's reason once, in the
// system's own words (they differ between platforms).
TEST(SurveyAndSelfTest, AWrongHidapiIsNamedWithItsReason) {
    const std::string missing = "/nonexistent/libhidapi.so";
    std::string why;
    ASSERT_EQ(platform::load_library(missing, false, why), nullptr);
    ASSERT_EQ(why.rfind(missing + ": ", 0), 0u) << why;
    const std::string reason = "Unable to load hidapi: " + why + "\n";
    const std::map<std::string, std::string> env{{"VANTREL_HIDAPI", missing}};
    const RunResult survey = run_program(CP2112_SURVEY_PROGRAM, {}, env);
    EXPECT_EQ(survey.out, "\n\nCP2112 SURVEY RESULTS\nERROR: No Valid CP2112 Devices Found\n" + reason);
    EXPECT_EQ(survey.status, 1);
    // No bridge is no failure to the self-test, but the user still hears why there was none.
    const RunResult self_test = run_program(CP2112_TESTALL_PROGRAM, {}, env);
    EXPECT_EQ(self_test.out, "PASS\n\n" + reason);
}

// Runs the VirtualBoardChild tests in a child on the scenario; they must run and pass.
void expect_child_passes(const std::string& scenario, const std::string& test) {
    auto env = board_environment(scenario);
    env[kChildVariable] = "1";
    const RunResult r = run_program(test::own_program(), {"--gtest_filter=VirtualBoardChild." + test}, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test."));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("SKIPPED")));
}

TEST(VirtualBoardUsb, ChipWithoutABusWorksThroughThePoeCp2112) {
    expect_child_passes("poe_cp2112_and_ft260.json", "ChipWithoutABusReadsAndWrites");
}

// Runs only in the child, where VANTREL_HIDAPI names the virtual board's library.
TEST(VirtualBoardChild, ChipWithoutABusReadsAndWrites) {
    if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "runs in a child of VirtualBoardUsb";
    ::testing::internal::CaptureStdout();
    PX8814 chip(0x20, nullptr, {{"debug", true}});
    const std::string chosen = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(chosen, HasSubstr("Read PASS: BusCP2112: reg 0x41 = 0x25 (status=2)\n"));
    EXPECT_THAT(chosen, HasSubstr("Read PASS: BusFT260EV1: reg 0x41 = 0x42 (status=0)\n"));
    ASSERT_NE(chip.i2c_bus(), nullptr);
    EXPECT_EQ(chip.i2c_bus()->name(), "BusCP2112");
    EXPECT_EQ(chip.get_firmware_revision(), 37);
    chip.set_port_mode(5, 2);
    EXPECT_EQ(chip.get_port_mode(5), 2);
    chip.set_port_mode(5, 3);
    EXPECT_EQ(chip.get_port_mode(5), 3);
    chip.close();
}

}  // namespace
}  // namespace vantrel
