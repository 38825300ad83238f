#pragma once
// The built programs on the virtual board's hidapi library, with a scenario that injects a fault
// while they poll: each runs in a directory of its own (its log and the scenario's cues are there).
// Shared by the cases every platform runs and those that only POSIX runs (Ctrl+C as SIGINT).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "run_program.hpp"
#include "support/test_platform.hpp"

namespace vantrel::faults_test {

inline const std::string kPrompt = "Press enter to exit.";

// Bounds on waiting for a program, far above what a healthy run takes. They only keep a broken
// program from hanging the suite; no test asserts how fast anything happens.
inline constexpr std::chrono::seconds kOutputDeadline{30};
inline constexpr std::chrono::seconds kExitDeadline{20};

// The current test's own directory, emptied, with the scenario's cue directory in it.
inline std::string test_directory() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string dir = ::testing::TempDir() + "faults_e2e/" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/cues");
    return dir;
}

// A path a program running in another directory finds as this program does: on Windows a path
// without a drive ("/work/...", as the build names its files) belongs to the current directory's drive.
inline std::string full_path(const std::string& path) { return std::filesystem::absolute(path).string(); }

// The virtual board with the scenario, our CP2112 libraries from the build (this program's rig names
// them too, for itself) and the cues in `dir`.
inline std::map<std::string, std::string> board_environment(const std::string& scenario, const std::string& dir) {
    return {{"VANTREL_HIDAPI", full_path(FAULTS_HIDAPI_LIBRARY)},
            {"VANTREL_VBOARD", full_path(std::string(FAULTS_TEST_DATA) + "/" + scenario)},
            {"VANTREL_SLAB_DIR", full_path(CP2112_TEST_SLAB_DIR)},
            {"VANTREL_VBOARD_CUES", dir + "/cues"}};
}

// The scenarios' faults wait for the cue "fault"; given once the program is polling, so that the
// fault meets the poll loop however long the program took to get there.
inline void give_cue(const std::string& dir, const std::string& cue = "fault") {
    std::ofstream(dir + "/cues/" + cue).close();
}

// The program has set the chip up and polls: a monitor has drawn its first screen, a host has
// powered the PD the scenario plugs in at the start.
inline bool polling(const std::string& program, const std::string& out) {
    if (program.find("host") != std::string::npos) return out.find("SENDING PUSH-BUTTON ON") != std::string::npos;
    return out.find("Port 7 Detect:") != std::string::npos;
}

inline long count_of(const std::string& text, const std::string& what) {
    long n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

// Every poll the meter drew (in `output`) is in its log in `dir`, complete, and nothing else is: a
// poll has 11 records and ends with port 7's line.
inline void expect_log_holds_every_drawn_poll(const std::string& dir, const std::string& output) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("fourpair_watch_", 0) == 0) files.push_back(entry.path().string());
    }
    ASSERT_EQ(files.size(), 1u);
    const std::string log = vantrel::testing::read_file(files[0]);
    const long records = count_of(log, "\n");
    const long drawn = count_of(output, "Port 7 Detect:");
    EXPECT_GE(drawn, 1) << "the fault came after the first poll";
    EXPECT_EQ(records % 11, 0) << log;
    EXPECT_EQ(count_of(log, "Port 7 Detect:"), drawn);
    EXPECT_EQ(records / 11, drawn);
}

// A program of FAULTS_BIN_DIR (its name without the platform's suffix) on a scenario, in the current test's directory: standard input a pipe,
// standard output and error in files there.
class FaultRun {
public:
    FaultRun(const std::string& program, const std::string& scenario)
        : dir_(test_directory()),
          process_(full_path(std::string(FAULTS_BIN_DIR) + "/" + program + FAULTS_EXECUTABLE_SUFFIX), {},
                   board_environment(scenario, dir_), dir_, dir_ + "/stdout.txt", dir_ + "/stderr.txt") {}

    const std::string& dir() const { return dir_; }
    std::string output() const { return test::as_written(vantrel::testing::read_file(dir_ + "/stdout.txt")); }
    std::string errors() const { return test::as_written(vantrel::testing::read_file(dir_ + "/stderr.txt")); }

    // Waits until the output satisfies `done`; false when the program ended or the deadline passed first.
    bool wait_for(const std::function<bool(const std::string&)>& done) {
        const auto end = std::chrono::steady_clock::now() + kOutputDeadline;
        while (std::chrono::steady_clock::now() < end) {
            if (done(output())) return true;
            if (process_.wait(std::chrono::milliseconds(20))) return done(output());
        }
        return false;
    }
    void send_line() {
        if (!process_.write_input("\n")) ADD_FAILURE() << "the program's standard input could not be written";
    }
    // The exit status, or -2 when the program did not end in time (-1: it did not exit normally).
    int wait_exit() { return process_.wait(kExitDeadline).value_or(-2); }

private:
    std::string dir_;
    test::BackgroundProcess process_;
};

}  // namespace vantrel::faults_test
