// vantrel flash where it meets what only POSIX systems have: a standard output that is /dev/full or
// closed, and Ctrl+C (SIGINT) or SIGTERM part-way through the image.

#include <signal.h>

#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/flash_board.hpp"
#include "run_flash_program.hpp"

namespace vantrel::flash_test {
namespace {

using vantrel::testing::Stdout;

// A result that cannot be written is a failure that still says what happened; with standard output
// closed nothing is started, since the first file opened would take its place.
TEST(Flash, AnOutputThatCannotBeWrittenIsAFailure) {
    FlashBoard board(data("ft260.json"));
    const auto full = vantrel::testing::run_with_stdout(CLI_PROGRAM, {"flash", SAMPLE}, board.env(), Stdout::Full);
    EXPECT_EQ(full.err, "Error: Unable to write to standard output: No space left on device; the result was: Success\n");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(board.streamed(), 96u);

    std::remove(board.log_path().c_str());
    const auto closed = vantrel::testing::run_with_stdout(CLI_PROGRAM, {"flash", SAMPLE}, board.env(), Stdout::Closed);
    // The command line refuses it for every subcommand, before flash is reached.
    EXPECT_EQ(closed.err, "Error: standard output is closed\n");
    EXPECT_EQ(closed.status, 1);
    EXPECT_THAT(board.transfers(), ::testing::IsEmpty());
}

// An image long enough that, at a millisecond per report, its stream lasts for seconds.
std::string long_image() {
    std::string text = INFO + OPEN;
    for (int line = 0; line < 1250; ++line) {
        for (int i = 0; i < 16; ++i) text += std::to_string((line * 16 + i) & 0xFF) + ", ";
        text += "\n";
    }
    return text + "};\n";
}

using vantrel::testing::StopCase;

class FlashStopped : public ::testing::TestWithParam<StopCase> {};

// Ctrl+C (SIGINT) or SIGTERM while the image streams.
TEST_P(FlashStopped, MidStreamSaysTheUpdateIsNeededAgain) {
    const std::string image = write_image(long_image());
    vantrel::testing::expect_stopped_mid_stream(
        CLI_PROGRAM, {"flash", image},
        {{"VANTREL_HIDAPI", CLI_HIDAPI_LIBRARY},
         {"VANTREL_VBOARD", std::string(CLI_SOURCE_DIR) + "/tests/faults/data/bootload_ft260_slow.json"}},
        GetParam());
    std::remove(image.c_str());
}

INSTANTIATE_TEST_SUITE_P(Signals, FlashStopped, ::testing::ValuesIn(vantrel::testing::stop_cases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace vantrel::flash_test
