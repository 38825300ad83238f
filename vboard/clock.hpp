#pragma once
// The board's sense of time: seconds as a double. A real clock follows the machine's steady clock;
// a manual clock moves only when a test says so, so that tests never sleep.

#include <chrono>

namespace vantrel::vboard {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since some fixed start, never decreasing.
    virtual double now() = 0;
    // Moves the clock forward by `seconds` (0 or more) on top of whatever it does by itself.
    virtual void advance(double seconds) = 0;
};

// Follows std::chrono::steady_clock from its construction; advance() adds a skew.
class RealClock : public Clock {
public:
    RealClock();
    double now() override;
    void advance(double seconds) override;

private:
    std::chrono::steady_clock::time_point start_;
    double skew_ = 0.0;
};

// Stands still until advanced. With an auto step, every now() moves it on by that step first, so a
// host that polls in a loop sees time pass at a fixed rate per poll.
class ManualClock : public Clock {
public:
    explicit ManualClock(double start = 0.0);
    double now() override;
    void advance(double seconds) override;
    // Sets the time; it may not go backwards.
    void set(double seconds);
    void set_auto_step(double seconds);
    double auto_step() const { return step_; }
    double peek() const { return t_; }  // the time without taking an auto step

private:
    double t_;
    double step_ = 0.0;
};

}  // namespace vantrel::vboard
