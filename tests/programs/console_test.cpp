// The exit guard in process: the prompt, the one line it waits for, the error report and the exit
// status, and Ctrl+C turned into a stop of the loop. The programs' entry (arguments, errors that
// escape), the screen's clear sequence and a screen that cannot be written.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/core.h>

#include <vantrel/errors.hpp>

#include <common/console.hpp>

#include "board_rig.hpp"

namespace vantrel::programs_test {
namespace {

using programs::Console;
using programs::run_guarded;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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

const programs::ProgramInfo kInfo{"fourpair_watch", "Watches the chip."};

struct Entry {
    int status = -1;
    bool ran = false;
    std::string out;
    std::string err;
};

Entry enter(std::vector<const char*> args, const std::function<int()>& run = [] { return 7; }) {
    Entry e;
    args.insert(args.begin(), "fourpair_watch");
    ::testing::internal::CaptureStderr();
    e.out = capture_stdout([&] {
        e.status = programs::program_main(static_cast<int>(args.size()), args.data(), kInfo, [&] {
            e.ran = true;
            return run();
        });
    });
    e.err = ::testing::internal::GetCapturedStderr();
    return e;
}

TEST(ProgramEntry, AnyArgumentShowsTheUsageInsteadOfRunning) {
    const std::string usage = programs::usage_text(kInfo);
    EXPECT_THAT(usage, StartsWith("Usage: fourpair_watch\n\nWatches the chip.\n\nIt takes no options."));

    const auto help = enter({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_FALSE(help.ran);
    EXPECT_EQ(help.out, usage);
    EXPECT_EQ(help.err, "");

    for (const auto& args : {std::vector<const char*>{"-h"}, {"--help", "now"}, {"--dev_index=1"}, {""}}) {
        const auto wrong = enter(args);
        EXPECT_EQ(wrong.status, 1) << args[0];
        EXPECT_FALSE(wrong.ran);
        EXPECT_EQ(wrong.out, "");
        EXPECT_THAT(wrong.err, StartsWith(fmt::format("fourpair_watch takes no arguments; given: \"{}\"", args[0])));
        EXPECT_THAT(wrong.err, ::testing::EndsWith("\n\n" + usage));
    }
}

TEST(ProgramEntry, WithoutArgumentsItRunsAndReportsWhatEscapes) {
    const auto plain = enter({});
    EXPECT_TRUE(plain.ran);
    EXPECT_EQ(plain.status, 7);

    const auto thrown = enter({}, []() -> int { throw std::bad_alloc(); });
    EXPECT_EQ(thrown.status, 1);
    EXPECT_EQ(thrown.err, "Error: std::bad_alloc\n");
    const auto odd = enter({}, []() -> int { throw 42; });
    EXPECT_EQ(odd.status, 1);
    EXPECT_EQ(odd.err, "Error: unknown error\n");
}

TEST(Console, AScreenThatCannotBeWrittenIsAnError) {
    std::ofstream full("/dev/full");
    Console console(full, "\f");
    console.clear();
    full << std::string(10000, 'x') << '\n';
    try {
        console.flush();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), StartsWith("cannot write to standard output"));
    }
    // A flush that fails itself names the reason.
    std::ofstream full_again("/dev/full");
    Console second(full_again, "\f");
    second.clear();
    try {
        second.flush();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot write to standard output: No space left on device");
    }
}

// The sequence is the one `clear` writes for $TERM, scroll-back erase included; a terminal without
// one, or one unknown, gets none.
TEST(Console, TheClearSequenceIsTheTerminalsOwn) {
    const char* before = std::getenv("TERM");
    const std::optional<std::string> saved = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
    for (const auto& [term, sequence] : {std::pair<const char*, const char*>{"xterm", "\x1b[H\x1b[2J\x1b[3J"},
                                         {"linux", "\x1b[H\x1b[J\x1b[3J"},
                                         {"dumb", ""},
                                         {"no-such-terminal", ""}}) {
        setenv("TERM", term, 1);
        EXPECT_EQ(programs::terminal_clear_sequence(), sequence) << term;
    }
    if (saved)
        setenv("TERM", saved->c_str(), 1);
    else
        unsetenv("TERM");
}

}  // namespace
}  // namespace vantrel::programs_test
