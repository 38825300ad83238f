// The CP2112 survey and the self-test with a standard output that cannot be written: /dev/full,
// which only POSIX systems have.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "virtual_board.hpp"

namespace vantrel {
namespace {

using testing::board_environment;
using testing::RunResult;
using testing::run_program;

// A survey or a PASS that never reached its reader is no success: each program, and each one's
// --help and --version, ends with the reason and status 1 when standard output is full.
TEST(SurveyAndSelfTest, AnOutputThatCannotBeWrittenIsAnError) {
    const std::vector<std::vector<std::string>> runs = {{CP2112_SURVEY_PROGRAM}, {CP2112_SURVEY_PROGRAM, "--help"},
                                                        {CP2112_SURVEY_PROGRAM, "--version"}, {CP2112_TESTALL_PROGRAM}};
    for (const auto& run : runs) {
        SCOPED_TRACE(::testing::PrintToString(run));
        std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" >/dev/full"};
        args.insert(args.end(), run.begin(), run.end());
        const RunResult r = run_program("/bin/sh", args, board_environment("two_cp2112.json"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: cannot write to standard output: No space left on device\n");
    }
}

}  // namespace
}  // namespace vantrel
