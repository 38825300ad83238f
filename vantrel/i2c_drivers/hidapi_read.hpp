#pragma once
// One hid_read_timeout that a signal does not end. hidapi's hidraw back-end waits in poll(), which
// a signal handler interrupts with EINTR even when installed with SA_RESTART, and hidapi then
// reports a failed read: Ctrl+C would turn the read in flight into a device error instead of
// letting the program stop at its next check.

#include <cerrno>
#include <chrono>

namespace vantrel::hid {

// Calls `read(milliseconds)` (hid_read_timeout's contract: >0 bytes, 0 time-out, <0 failure) again
// after an interruption by a signal, with what is left of the wait; a negative wait stays blocking.
template <typename Read>
int read_through_signals(Read&& read, int milliseconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0);
    // A bound of its own, so that a back-end leaving a stale EINTR behind cannot loop for ever.
    constexpr int kMaxInterruptions = 1000;
    int wait = milliseconds;
    // A read that succeeds leaves the caller's errno as it was: a program may still be about to
    // report an earlier failure (a full standard output) by it.
    const int caller_errno = errno;
    for (int i = 0;; ++i) {
        errno = 0;
        const int n = read(wait);
        if (n >= 0) {
            errno = caller_errno;
            return n;
        }
        if (errno != EINTR || i == kMaxInterruptions) return n;
        if (milliseconds > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return 0;
            wait = static_cast<int>(left);
        }
    }
}

}  // namespace vantrel::hid
