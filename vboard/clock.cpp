/*
 * Implements two forward-only clocks: one adds a skew to the time elapsed on the steady clock, the
 * other is a stored number moved by advance, set or an auto step.
 */
#include "vboard/clock.hpp"

#include <cmath>
#include <fmt/format.h>

#include <vantrel/errors.hpp>

namespace vantrel::vboard {

namespace {

void check_step(double seconds, const char* what) {
    // NaN would pass the sign test alone, since NaN < 0.0 is false.
    if (!std::isfinite(seconds) || seconds < 0.0) {
        throw ValueError(fmt::format("{}: {} (seconds must be 0 or more)", what, seconds));
    }
}

}  // namespace

RealClock::RealClock() : start_(std::chrono::steady_clock::now()) {}

double RealClock::now() {
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start_;
    return d.count() + skew_;
}

void RealClock::advance(double seconds) {
    check_step(seconds, "Invalid clock advance");
    skew_ += seconds;
}

ManualClock::ManualClock(double start) : t_(start) {}

double ManualClock::now() {
    // With step_ 0.5 and t_ 2.0, this call returns 2.5 and keeps it.
    t_ += step_;
    return t_;
}

void ManualClock::advance(double seconds) {
    check_step(seconds, "Invalid clock advance");
    t_ += seconds;
}

void ManualClock::set(double seconds) {
    // Setting the current time again is accepted.
    if (!std::isfinite(seconds) || seconds < t_) {
        throw ValueError(fmt::format("Invalid clock time: {} (the clock cannot go back)", seconds));
    }
    t_ = seconds;
}

void ManualClock::set_auto_step(double seconds) {
    check_step(seconds, "Invalid clock step");
    step_ = seconds;
}

}  // namespace vantrel::vboard
