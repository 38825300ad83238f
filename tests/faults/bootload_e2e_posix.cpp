// px881x_bootloader end to end with its bridge pulled out in the middle of the image stream, as the
// bench sees it on a terminal: the progress stops part-way, the error names the bridge and the
// broadcast address, the user is told the chips need the update again, and the exit status is a
// failure; Ctrl+C or SIGTERM there says the same. A terminal and signals are POSIX's here.

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "run_flash_program.hpp"

namespace vantrel::faults_test {
namespace {

using ::testing::HasSubstr;

// An image long enough that, at a millisecond per report, its stream outlasts the pull at 3 s.
std::string long_image() {
    // The process id keeps the two bridges' cases, run side by side, from sharing the file.
    const std::string path = ::testing::TempDir() + "faults_long_image_" + std::to_string(::getpid()) + ".c";
    std::ofstream out(path);
    out << "const uint8_t firmware_info[] = {0x45, 0x1A, 0x60, 0x03};\nconst uint8_t firmware_image[] = {\n";
    for (int line = 0; line < 1250; ++line) {
        for (int i = 0; i < 16; ++i) out << "0x" << std::hex << ((line * 16 + i) & 0xFF) << ", ";
        out << "\n";
    }
    out << "};\n";
    return path;
}

struct PulledCase {
    const char* name;
    const char* scenario;
    const char* bridge;
};

class BootloaderPulledMidStream : public ::testing::TestWithParam<PulledCase> {};

TEST_P(BootloaderPulledMidStream, FailsWithTheBridgesErrorAndSaysTheUpdateIsNeededAgain) {
    const std::string image = long_image();
    const auto r = vantrel::testing::run_with_stderr_terminal(
        FAULTS_BOOTLOADER, {"-f", image},
        {{"VANTREL_HIDAPI", FAULTS_HIDAPI_LIBRARY},
         {"VANTREL_VBOARD", std::string(FAULTS_TEST_DATA) + "/" + GetParam().scenario}});
    std::remove(image.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Progress had begun and stopped short of the whole image.
    const std::regex last_progress(R"(\rFlashing: (\d+) of 20000 bytes\r\nError: )");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, last_progress)) << r.err.substr(r.err.size() > 600 ? r.err.size() - 600 : 0);
    const int sent = std::stoi(m[1]);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 20000);
    EXPECT_THAT(r.err, HasSubstr(std::string("Error: ") + GetParam().bridge + ": "));
    EXPECT_THAT(r.err, HasSubstr("slave 0x7f"));
    EXPECT_THAT(r.err, HasSubstr("may need the update again"));
}

INSTANTIATE_TEST_SUITE_P(Both, BootloaderPulledMidStream,
                         ::testing::Values(PulledCase{"FT260", "bootload_ft260_pulled.json", "FT260 FT0001"},
                                           PulledCase{"CP2112", "bootload_cp2112_pulled.json", "CP2112 CP0001"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Ctrl+C (SIGINT) or SIGTERM while the image streams: the chips were erased and hold part of it, so
// the user hears, as after a bus error there, that they need the update again; the status is the
// shell's for the signal (130, 143).
using vantrel::testing::StopCase;

class BootloaderStopped : public ::testing::TestWithParam<StopCase> {};

TEST_P(BootloaderStopped, MidStreamSaysTheUpdateIsNeededAgain) {
    const std::string image = long_image();
    vantrel::testing::expect_stopped_mid_stream(
        FAULTS_BOOTLOADER, {"-f", image},
        {{"VANTREL_HIDAPI", FAULTS_HIDAPI_LIBRARY}, {"VANTREL_VBOARD", std::string(FAULTS_TEST_DATA) + "/bootload_ft260_slow.json"}},
        GetParam());
    std::remove(image.c_str());
}

INSTANTIATE_TEST_SUITE_P(Signals, BootloaderStopped, ::testing::ValuesIn(vantrel::testing::stop_cases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace vantrel::faults_test
