#pragma once
// vantrel flash's end-to-end tests share this: the virtual board with a transfer log of its own, the
// images' common lines and the sample image.

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flash_transfers.hpp"
#include "run_program.hpp"

namespace vantrel::flash_test {

using vantrel::testing::read_file;
using vantrel::testing::RunResult;

inline std::string data(const std::string& name) { return std::string(CLI_TEST_DATA) + "/" + name; }

// The scenario's board with a transfer log of its own: "W 0x7f 0x61 16" (a write: address,
// register, byte count), "X" a reset pulse. No log file at all: the program never reached the board.
class FlashBoard {
public:
    explicit FlashBoard(std::string scenario) : scenario_(std::move(scenario)) {}
    ~FlashBoard() { std::remove(log_path().c_str()); }

    std::map<std::string, std::string> env() const {
        return {{"VANTREL_HIDAPI", CLI_HIDAPI_LIBRARY}, {"VANTREL_VBOARD", scenario_}, {"VANTREL_VBOARD_LOG", log_path()}};
    }
    RunResult run(const std::vector<std::string>& args) {
        std::remove(log_path().c_str());
        return vantrel::testing::run_program(CLI_PROGRAM, args, env());
    }
    std::vector<std::string> transfers() const { return vantrel::testing::transfer_log(log_path()); }
    std::size_t streamed() const { return vantrel::testing::streamed_bytes(transfers()); }
    std::string log_path() const { return ::testing::TempDir() + "flash_transfers_" + std::to_string(vantrel::test::process_id()) + ".txt"; }

private:
    std::string scenario_;
};

inline const std::string INFO = "const uint8_t firmware_info[] = {0x45, 0x1A, 0x60, 0x03};\n";
inline const std::string OPEN = "const uint8_t firmware_image[] = {\n";
inline const std::string SAMPLE = std::string(CLI_SOURCE_DIR) + "/tests/bootloader/data/sample_image.c";

inline std::string write_image(const std::string& text) {
    const std::string path = ::testing::TempDir() + "flash_image_" + std::to_string(vantrel::test::process_id()) + ".c";
    std::ofstream(path) << text;
    return path;
}

}  // namespace vantrel::flash_test
