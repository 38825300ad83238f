#pragma once
// The virtual evaluation board: one I2C bus with any number of PX881x chips, the RSTb, OSS and INTb
// lines, a clock, and a timeline of scheduled actions (a scenario's events).
//
// The board is an I2cTarget, so `SimBus bus(board)` reaches it with the transfer log. It keeps no
// thread of its own: before every access it runs the chips' timers and the timeline up to the clock's
// present. With a ManualClock nothing happens until the test advances the clock.
//
//     auto clock = std::make_shared<ManualClock>();
//     auto board = std::make_shared<Board>(clock);
//     board->add_chip("PX8814", 0x20).plug(2, Pd::single(4, 20.0));
//     SimBus bus(board);
//     board->advance(0.5);

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/chip.hpp"
#include "vboard/clock.hpp"
#include "vboard/sim_bus.hpp"

namespace vantrel::vboard {

class Board : public I2cTarget {
public:
    static constexpr int kBroadcastAddress = 0x7F;

    // A board on the given clock; a RealClock when none is given.
    explicit Board(std::shared_ptr<Clock> clock = nullptr);
    ~Board() override;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Adds a chip; a ValueError for an unknown model, a bad address or one another chip answers at.
    Chip& add_chip(std::string_view model, int address = 0x20);
    Chip& add_chip(const ChipConfig& config);
    // The chip whose quad 0 is at `address`; a ValueError when there is none.
    Chip& chip(int address);
    // The chip answering at `address` (either quad), or nullptr.
    Chip* find_chip(int address);
    std::vector<Chip*> chips();

    Clock& clock() { return *clock_; }
    // Seconds since the board's start, as far as the board has run.
    double time() const { return now_; }
    // Runs timers and the timeline up to the clock's present.
    void update();
    // Moves the clock on by `seconds`, then updates.
    void advance(double seconds);
    // Puts the board's start `seconds` back, as if it had been running that long: the next update
    // runs the timers and the timeline up to then. For scenarios that begin part-way through.
    void run_from(double seconds);

    const Timings& timings() const { return timings_; }
    void set_timings(const Timings& timings) { timings_ = timings; }
    const Limits& limits() const { return limits_; }
    void set_limits(const Limits& limits) { limits_ = limits; }

    // Runs `action` when the board's time reaches `at` seconds (in order of time, then of scheduling).
    void schedule(double at, std::function<void(Board&)> action);
    // Runs `action` `delay` seconds after the cue is given (vboard/cues.hpp).
    void schedule_on_cue(std::string cue, double delay, std::function<void(Board&)> action);
    std::size_t pending_actions() const { return timeline_.size(); }

    // The lines.
    bool oss_line() const { return oss_; }
    bool interrupt_active() override;

    // I2cTarget: a transfer to an address where no chip answers, and any read of the broadcast
    // address, is not acknowledged (false). A multi-byte write goes to one register byte by byte.
    bool read(int address, int reg, std::uint8_t* out, std::size_t count) override;
    bool write(int address, int reg, const std::uint8_t* data, std::size_t count) override;
    void reset_pulse(double seconds) override;
    void toggle_oss() override;

    // Told of every transfer the board is asked for, answered or not ('R' read, 'W' write, 'A' a
    // write of the register address alone, as a bridge starts a read), and of
    // every reset pulse and OSS toggle ('X', 'O'; address and register -1), so a test can show what a
    // program did to the chips from outside the program.
    using TransferObserver = std::function<void(char kind, int address, int reg, std::size_t count)>;
    void set_transfer_observer(TransferObserver observer);

    // Brings the board up to date unless it is already running its timers (a chip's or a scheduled
    // action's call back into the board). Chips call this before acting on a test's request.
    void sync();
    std::recursive_mutex& mutex() { return mutex_; }

private:
    struct Scheduled {
        double at;
        std::size_t seq;
        std::function<void(Board&)> action;
    };

    std::shared_ptr<Clock> clock_;
    double start_;
    double now_ = 0.0;
    bool updating_ = false;
    bool oss_ = false;
    Timings timings_;
    Limits limits_;
    std::vector<std::unique_ptr<Chip>> chips_;
    // The order of the timeline's heap: the earliest (at, seq) on top. A heap keeps scheduling and
    // running each action logarithmic, so a scenario's events load and run in linear time overall.
    static bool runs_later(const Scheduled& a, const Scheduled& b);
    std::vector<Scheduled> timeline_;  // a heap by runs_later: front() is the next action
    struct Cued {
        std::string cue;
        double delay;
        std::function<void(Board&)> action;
    };
    std::vector<Cued> cued_;  // waiting for their cues
    double cues_checked_at_ = -1.0;
    void take_cues(double now);  // moves the actions whose cue was given onto the timeline
    std::size_t next_seq_ = 0;
    std::recursive_mutex mutex_;
    TransferObserver observer_;
};

}  // namespace vantrel::vboard
