// The one Ctrl+C helper of the bench programs and the command line: while it lives Ctrl+C only raises
// the stop flag and ends a wait at once; after it the handler before is back.

#include <signal.h>

#include <chrono>
#include <csignal>

#include <gtest/gtest.h>

#include "common/console.hpp"

namespace {

using vantrel::programs::interrupt_flag;
using vantrel::programs::InterruptCatcher;
using vantrel::programs::sleep_unless_interrupted;

void (*current_handler())(int) {
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    return now.sa_handler;
}

TEST(InterruptCatcher, CtrlCRaisesTheFlagEndsTheWaitAndTheOldHandlerComesBack) {
    const auto before = signal(SIGINT, SIG_IGN);
    interrupt_flag().store(false);
    {
        InterruptCatcher catcher(true, false);
        EXPECT_NE(current_handler(), SIG_IGN);
        // Without Ctrl+C the wait lasts until its end.
        EXPECT_TRUE(sleep_unless_interrupted(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
        raise(SIGINT);
        EXPECT_TRUE(interrupt_flag().load());
        // A wait an hour long returns at once once Ctrl+C came.
        EXPECT_FALSE(sleep_unless_interrupted(std::chrono::steady_clock::now() + std::chrono::hours(1)));
    }
    EXPECT_EQ(current_handler(), SIG_IGN);
    interrupt_flag().store(false);
    signal(SIGINT, before);
}

}  // namespace
