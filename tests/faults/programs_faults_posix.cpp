// A chip answering garbage while a monitor polls, on the virtual board's hidapi library: the monitor
// ends through its exit prompt, by the error or by Ctrl+C, which reaches it as SIGINT (POSIX's).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "program_faults.hpp"
#include "programs/program_run.hpp"

namespace vantrel::faults_test {
namespace {

using programs_test::ProgramRun;
using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::StartsWith;

std::unique_ptr<ProgramRun> start(const std::string& program, const std::string& scenario) {
    const std::string dir = test_directory();
    return std::make_unique<ProgramRun>(std::string(FAULTS_BIN_DIR) + "/" + program, board_environment(scenario, dir),
                                        dir);
}

// A chip answering garbage gives values no real chip gives; the monitor must neither crash nor hang.
// It either goes on drawing until Ctrl+C or ends with an error, through the prompt either way.
TEST(GarbageFromTheChip, TheMeterEndsThroughThePromptWithItsLogIntact) {
    auto run = start("fourpair_watch_meter", "cp2112_garbage.json");
    ASSERT_TRUE(run->wait_for([](const std::string& out) { return count_of(out, "Port 7 Detect:") >= 1; }))
        << run->output() << run->errors();
    give_cue(run->dir());
    // Garbage drawn for a few screens, or the program ended by it.
    const long before = count_of(run->output(), "Port 7 Detect:");
    run->wait_for([&](const std::string& out) {
        return count_of(out, "Port 7 Detect:") >= before + 3 || out.find(kPrompt) != std::string::npos;
    });
    if (run->running() && run->output().find(kPrompt) == std::string::npos) run->interrupt();
    ASSERT_TRUE(run->wait_for_text(kPrompt)) << run->output();
    run->send_line();
    const int status = run->wait_exit();
    EXPECT_THAT(status, AnyOf(1, 130)) << run->errors();
    EXPECT_THAT(run->output(), EndsWith(kPrompt));
    if (status == 1) {
        EXPECT_THAT(run->errors(), StartsWith("Error: "));
    }
    expect_log_holds_every_drawn_poll(run->dir(), run->output());
}

}  // namespace
}  // namespace vantrel::faults_test
