// The exit guard in process: the prompt, the one line it waits for, the error report and the exit
// status, and Ctrl+C turned into a stop of the loop.

#include <csignal>
#include <sstream>

#include <fmt/core.h>

#include <vantrel/errors.hpp>

#include <common/console.hpp>

#include "board_rig.hpp"

namespace vantrel::programs_test {
namespace {

using programs::run_guarded;

struct Guarded {
    int status = -1;
    std::string out;
    std::string err;
    std::string left_in_input;
};

Guarded guard(const std::function<void()>& body, const std::string& input = "\nsecond line\n") {
    Guarded g;
    std::istringstream in(input);
    ::testing::internal::CaptureStderr();
    g.out = capture_stdout([&] { g.status = run_guarded(body, in); });
    g.err = ::testing::internal::GetCapturedStderr();
    std::getline(in, g.left_in_input);
    return g;
}

TEST(ExitGuard, AnErrorIsReportedAfterThePromptAndOneLine) {
    const auto g = guard([] {
        fmt::print("before\n");
        throw NAKError("No ACK from slave address 0x20");
    });
    EXPECT_EQ(g.status, 1);
    EXPECT_EQ(g.out, "before\nPress enter to exit.");
    EXPECT_EQ(g.err, "Error: No ACK from slave address 0x20\n");
    EXPECT_EQ(g.left_in_input, "second line") << "exactly one line is read";
}

TEST(ExitGuard, CtrlCStopsTheLoopAndEndsThroughThePrompt) {
    int passes = 0;
    const auto g = guard([&] {
        // A poll loop: the signal only sets the flag, which the loop checks.
        while (!programs::interrupt_flag().load()) {
            if (++passes == 3) std::raise(SIGINT);
        }
    });
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(g.status, 130);
    EXPECT_EQ(g.out, "Press enter to exit.");
    EXPECT_EQ(g.err, "");
}

TEST(ExitGuard, AtThePromptCtrlCHasItsDefaultEffectAgain) {
    guard([] {});
    struct sigaction current {};
    sigaction(SIGINT, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST(ExitGuard, AnEndOfInputDoesNotHangThePrompt) {
    const auto g = guard([] {}, "");
    EXPECT_EQ(g.status, 0);
    EXPECT_EQ(g.out, "Press enter to exit.");
}

TEST(ExitGuard, EachRunStartsWithTheFlagCleared) {
    guard([] { std::raise(SIGINT); });
    bool seen = true;
    guard([&] { seen = programs::interrupt_flag().load(); });
    EXPECT_FALSE(seen);
}

}  // namespace
}  // namespace vantrel::programs_test
