#pragma once
// The poll loop shared by the timing and autoclass routines (internal to the library).

#include <vantrel/routines.hpp>

namespace vantrel::detail {

// Seconds since the start of one poll, read from the routine clock.
class Stopwatch {
public:
    Stopwatch() : clock_(routine_clock()), start_(clock_.now()) {}
    double elapsed() { return clock_.now() - start_; }

private:
    RoutineClock& clock_;
    double start_;
};

// Runs `pass` (returning whether the condition is met) with no pause until it is met or `timeout`
// seconds have passed since the start; a time-out of 0 or less runs no pass. `pass` gets the
// stopwatch for times it prints on the way.
template <typename Pass>
TimedResult poll_until(double timeout, Pass&& pass) {
    Stopwatch watch;
    bool met = false;
    while (!met && watch.elapsed() < timeout) met = pass(watch);
    return {met, watch.elapsed()};
}

}  // namespace vantrel::detail
