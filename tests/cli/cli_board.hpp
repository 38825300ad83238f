#pragma once
// The command line's end-to-end tests share this: a scenario of the virtual board with a transfer log
// of its own, and the fixture that runs a test through each bridge (instantiated in cli_test.cpp).

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_program.hpp"

namespace vantrel::cli_test {

using vantrel::testing::read_file;
using vantrel::testing::run_program;
using vantrel::testing::RunResult;

inline std::string data(const std::string& name) { return std::string(CLI_TEST_DATA) + "/" + name; }

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The error line a command prints: "Error: <message>", or with --json the object a script reads.
inline std::string error_line(const std::vector<std::string>& args, const std::string& message, const std::string& kind) {
    if (std::find(args.begin(), args.end(), "--json") == args.end()) return "Error: " + message + "\n";
    return nlohmann::json{{"error", message}, {"kind", kind}}.dump() + "\n";
}

// One scenario, with a transfer log of its own for each run.
class Board {
public:
    explicit Board(std::string scenario) : scenario_(std::move(scenario)) {}
    ~Board() { std::remove(log_path().c_str()); }

    std::map<std::string, std::string> env() const {
        return {{"VANTREL_HIDAPI", CLI_HIDAPI_LIBRARY}, {"VANTREL_VBOARD", data(scenario_)}, {"VANTREL_VBOARD_LOG", log_path()}};
    }
    RunResult run(const std::vector<std::string>& args) {
        std::remove(log_path().c_str());
        return run_program(CLI_PROGRAM, args, env());
    }
    // The transfer log of the last run: "R 0x20 0x0c 1", "A 0x20 0x0c 0" (a read's register address),
    // "W 0x20 0x19 1", "X", "O". Everything but reads and their addresses changes the chip.
    std::vector<std::string> transfers() const { return lines_of(read_file(log_path())); }
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& t : transfers())
            if (t.rfind("R ", 0) != 0 && t.rfind("A ", 0) != 0) out.push_back(t);
        return out;
    }
    std::string log_path() const {
        return ::testing::TempDir() + "cli_transfers_" + std::to_string(vantrel::test::process_id()) + ".txt";
    }

private:
    std::string scenario_;
};

struct BridgeCase {
    const char* name;
    const char* scenario;
    const char* label;
};

class CliOnBridge : public ::testing::TestWithParam<BridgeCase> {
protected:
    Board board{GetParam().scenario};
};


}  // namespace vantrel::cli_test
