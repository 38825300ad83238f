#pragma once
// Chips for the routine tests: on plain SimBus register files, or on the virtual board with its
// manual clock. Either way the routines read a clock that moves 1 ms per reading, so a poll loop
// makes time pass without the test ever sleeping.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vantrel/errors.hpp>
#include <vantrel/px8812.hpp>
#include <vantrel/px8813.hpp>
#include <vantrel/px8814.hpp>
#include <vantrel/routines.hpp>
#include <vboard/board.hpp>
#include <vboard/sim_bus.hpp>

namespace vantrel::testing_routines {

using vboard::ManualClock;
using vboard::Pd;
using vboard::SimBus;
using vboard::Transfer;
using Op = Transfer::Op;

inline constexpr double kStep = 0.001;  // seconds per routine clock reading

// Each reading moves the clock on by kStep first. On the board this is the board's own manual
// clock, so the chip runs while a routine polls it.
class SteppingClock : public RoutineClock {
public:
    explicit SteppingClock(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
    double now() override {
        clock_->advance(kStep);
        return clock_->peek();
    }

private:
    std::shared_ptr<ManualClock> clock_;
};

inline std::unique_ptr<PSE> make_chip(const std::string& model, std::unique_ptr<Bus> bus) {
    if (model == "PX8813") return std::make_unique<PX8813>(0x20, std::move(bus));
    if (model == "PX8812") return std::make_unique<PX8812>(0x20, std::move(bus));
    return std::make_unique<PX8814>(0x20, std::move(bus));
}

// A chip of `model` at 0x20 on register files (one per quad the model has), every register 0.
struct FileChip {
    explicit FileChip(const std::string& model = "PX8814") {
        auto owned = std::make_unique<SimBus>();
        bus = owned.get();
        bus->files().add(0x20);
        if (model != "PX8812") bus->files().add(0x21);
        chip = make_chip(model, std::move(owned));
    }
    std::uint8_t& reg(int quad, int r) { return bus->files().at(0x20 + quad)[static_cast<std::size_t>(r)]; }
    const std::vector<Transfer>& log() const { return bus->log(); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedRoutineClock routine_clock{std::make_shared<SteppingClock>(clock)};
    SimBus* bus = nullptr;
    std::unique_ptr<PSE> chip;
};

// A chip of `model` at 0x20 on the virtual board, the routines' clock driving the board's.
struct LiveChip {
    explicit LiveChip(const std::string& model = "PX8814") {
        board->add_chip(model, 0x20);
        auto owned = std::make_unique<SimBus>(board);
        bus = owned.get();
        chip = make_chip(model, std::move(owned));
    }
    vboard::Chip& model() { return board->chip(0x20); }
    PSE& pse() { return *chip; }
    const std::vector<Transfer>& log() const { return bus->log(); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<vboard::Board> board = std::make_shared<vboard::Board>(clock);
    ScopedRoutineClock routine_clock{std::make_shared<SteppingClock>(clock)};
    SimBus* bus = nullptr;
    std::unique_ptr<PSE> chip;
};

inline Transfer R(int address, int reg, int value) { return {Op::Read, address, reg, {static_cast<std::uint8_t>(value)}}; }
inline Transfer W(int address, int reg, int value) { return {Op::Write, address, reg, {static_cast<std::uint8_t>(value)}}; }

inline std::string describe(const std::vector<Transfer>& log) {
    std::string out;
    for (const auto& t : log) out += vboard::to_string(t) + "\n";
    return out.empty() ? "(no transfers)\n" : out;
}

#define EXPECT_TRANSFERS(chip, ...)                                                                    \
    EXPECT_EQ((chip).log(), (std::vector<::vantrel::vboard::Transfer>{__VA_ARGS__}))                \
        << "transfers were:\n"                                                                         \
        << ::vantrel::testing_routines::describe((chip).log())

// What `call` printed to standard output.
inline std::string printed(const std::function<void()>& call) {
    ::testing::internal::CaptureStdout();
    try {
        call();
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    return ::testing::internal::GetCapturedStdout();
}

// Printed text split into lines, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// A call that must fail with `Kind` and exactly `message`.
template <typename Kind = ValueError>
::testing::AssertionResult fails_with(const std::function<void()>& call, const std::string& message) {
    try {
        call();
    } catch (const Kind& e) {
        if (message == e.what()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "message was \"" << e.what() << "\", expected \"" << message << "\"";
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "other error: " << e.what();
    }
    return ::testing::AssertionFailure() << "no error, expected \"" << message << "\"";
}

}  // namespace vantrel::testing_routines
