#pragma once
// The bootloader's end-to-end tests share this: the program, its test data, and a scenario's board with
// a transfer log of its own.

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flash_transfers.hpp"
#include "run_program.hpp"

namespace vantrel::bootloader_test {

using vantrel::testing::run_program;

inline const std::string PROGRAM = BOOTLOADER_PROGRAM;
inline const std::string DATA = BOOTLOADER_TEST_DATA;
inline const std::string SAMPLE = DATA + "/sample_image.c";

inline std::map<std::string, std::string> board_environment(const std::string& scenario) {
    return {{"VANTREL_HIDAPI", BOOTLOADER_HIDAPI_LIBRARY}, {"VANTREL_VBOARD", DATA + "/" + scenario}};
}

// A scenario's board with a transfer log of its own: "W 0x7f 0x61 16" (a write: address, register,
// byte count), "X" a reset pulse. No log file at all: the program never reached the board.
class LoggedBoard {
public:
    explicit LoggedBoard(std::string scenario) : scenario_(std::move(scenario)) {}
    ~LoggedBoard() { std::remove(log_path().c_str()); }

    std::map<std::string, std::string> env() const {
        auto env = board_environment(scenario_);
        env["VANTREL_VBOARD_LOG"] = log_path();
        return env;
    }
    vantrel::testing::RunResult run(const std::vector<std::string>& args) {
        std::remove(log_path().c_str());
        return run_program(PROGRAM, args, env());
    }
    std::vector<std::string> transfers() const { return vantrel::testing::transfer_log(log_path()); }
    std::size_t streamed() const { return vantrel::testing::streamed_bytes(transfers()); }
    bool reset() const {
        for (const auto& t : transfers())
            if (t == "X") return true;
        return false;
    }
    std::string log_path() const { return ::testing::TempDir() + "bootloader_transfers_" + std::to_string(vantrel::test::process_id()) + ".txt"; }

private:
    std::string scenario_;
};

}  // namespace vantrel::bootloader_test
