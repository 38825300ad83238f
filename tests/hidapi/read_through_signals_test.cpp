// A read of input reports under Ctrl+C: hidapi's hidraw back-end waits in poll(), which a signal
// handler ends with EINTR even under SA_RESTART.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vantrel/i2c_drivers/hidapi_read.hpp>

namespace {

using vantrel::hid::read_through_signals;

std::atomic<int> g_handled{0};
void on_signal(int) { g_handled.fetch_add(1); }

// hid_read_timeout of hidapi's hidraw back-end, on a pipe: poll, then read.
int hidraw_like_read(int fd, unsigned char* data, std::size_t length, int milliseconds) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, milliseconds);
    if (ready <= 0) return ready;
    return static_cast<int>(::read(fd, data, length));
}

TEST(ReadThroughSignals, AReportAfterSignalsUnderSaRestartArrives) {
    struct sigaction action {}, previous {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // as the programs install their Ctrl+C handler
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);

    std::atomic<bool> started{false};
    int result = -2;
    unsigned char report[64] = {};
    std::thread reader([&] {
        started = true;
        result = read_through_signals([&](int ms) { return hidraw_like_read(fds[0], report, sizeof report, ms); }, 60000);
    });
    while (!started) std::this_thread::yield();
    // Signals while the reader waits; then the report it waits for.
    g_handled = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_handled < 5 && std::chrono::steady_clock::now() < give_up) {
        pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const unsigned char sent[3] = {0x13, 0x00, 0x01};
    ASSERT_EQ(::write(fds[1], sent, sizeof sent), 3);
    reader.join();
    sigaction(SIGUSR1, &previous, nullptr);
    ::close(fds[0]);
    ::close(fds[1]);

    EXPECT_GE(g_handled.load(), 5);
    EXPECT_EQ(result, 3);
    EXPECT_EQ(report[0], 0x13);
}

struct Step {
    int result;
    int error;
};

struct Case {
    const char* name;
    int wait;
    std::vector<Step> steps;
    int expected;
    std::size_t calls;
};

TEST(ReadThroughSignals, OnlyAnInterruptionIsTriedAgain) {
    const Case cases[] = {
        {"interrupted twice, then a report", 1000, {{-1, EINTR}, {-1, EINTR}, {64, 0}}, 64, 3},
        {"interrupted, then the time-out", 1000, {{-1, EINTR}, {0, 0}}, 0, 2},
        {"a failed device is not tried again", 1000, {{-1, EIO}, {64, 0}}, -1, 1},
        {"a pulled bridge (no errno) is not tried again", 1000, {{-1, 0}, {64, 0}}, -1, 1},
        {"a poll without a wait, interrupted", 0, {{-1, EINTR}, {0, 0}}, 0, 2},
        {"a blocking read, interrupted", -1, {{-1, EINTR}, {64, 0}}, 64, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> waits;
        const int got = read_through_signals(
            [&](int ms) {
                const Step& s = c.steps.at(waits.size());
                waits.push_back(ms);
                errno = s.error;
                return s.result;
            },
            c.wait);
        EXPECT_EQ(got, c.expected);
        ASSERT_EQ(waits.size(), c.calls);
        // A retry waits only for what is left, never longer, and a blocking read stays blocking.
        for (const int w : waits) {
            if (c.wait < 0) EXPECT_EQ(w, -1);
            else EXPECT_LE(w, c.wait);
        }
    }
}

}  // namespace
