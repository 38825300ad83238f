#pragma once
// The programs' pieces in process: a PX8814 at 0x20 on the virtual board (manual clock) or on plain
// register files, reached through SimBus, and a capture of what they print on standard output.

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vantrel/px8814.hpp>
#include <vboard/board.hpp>
#include <vboard/sim_bus.hpp>

namespace vantrel::programs_test {

using vboard::ManualClock;
using vboard::Pd;
using vboard::SimBus;

// Board time moves on by this much at every chip access, so a poll loop sees the chip work.
inline constexpr double kStepPerAccess = 0.0005;

struct BoardRig {
    BoardRig() {
        clock = std::make_shared<ManualClock>();
        clock->set_auto_step(kStepPerAccess);
        board = std::make_shared<vboard::Board>(clock);
        board->add_chip("PX8814", 0x20);
        auto owned = std::make_unique<SimBus>(board);
        bus = owned.get();
        chip = std::make_unique<PX8814>(0x20, std::move(owned));
    }
    vboard::Chip& model() { return board->chip(0x20); }

    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<vboard::Board> board;
    SimBus* bus = nullptr;
    std::unique_ptr<PX8814> chip;
};

// Both quads as plain register files, every register 0: a test writes exactly what the chip shows.
struct FileRig {
    FileRig() {
        auto owned = std::make_unique<SimBus>();
        bus = owned.get();
        bus->files().add(0x20);
        bus->files().add(0x21);
        chip = std::make_unique<PX8814>(0x20, std::move(owned));
    }
    std::uint8_t& reg(int address, int reg_addr) { return bus->files().at(address)[static_cast<std::size_t>(reg_addr)]; }

    SimBus* bus = nullptr;
    std::unique_ptr<PX8814> chip;
};

// Runs `action` and returns what it printed on standard output.
inline std::string capture_stdout(const std::function<void()>& action) {
    ::testing::internal::CaptureStdout();
    try {
        action();
    } catch (...) {
        std::fflush(stdout);
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace vantrel::programs_test
