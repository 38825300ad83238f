// The built programs on the virtual board's hidapi library, with a scenario that injects a fault
// while they poll: each program ends through its exit prompt with the fault's error on standard
// error (naming the bridge and the slave wherever the driver's text is not fixed), and the meter's
// log keeps every poll it had drawn before the fault. The programs run as the monitors' tests run
// them (programs/program_run.hpp: fork, a pipe for Enter, SIGINT for Ctrl+C), which is POSIX's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "programs/program_run.hpp"

namespace vantrel::faults_test {
namespace {

using programs_test::ProgramRun;
using programs_test::read_file;
using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kPrompt = "Press enter to exit.";

std::unique_ptr<ProgramRun> start(const std::string& program, const std::string& scenario) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string dir = ::testing::TempDir() + "faults_e2e/" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/cues");
    return std::make_unique<ProgramRun>(std::string(FAULTS_BIN_DIR) + "/" + program,
                                        std::map<std::string, std::string>{
                                            {"VANTREL_HIDAPI", FAULTS_HIDAPI_LIBRARY},
                                            {"VANTREL_VBOARD", std::string(FAULTS_TEST_DATA) + "/" + scenario},
                                            {"VANTREL_VBOARD_CUES", dir + "/cues"},
                                        },
                                        dir);
}

// The scenarios' faults wait for the cue "fault"; given here once the program is polling, so that
// the fault meets the poll loop however long the program took to get there.
void give_cue(const ProgramRun& run, const std::string& cue = "fault") {
    std::ofstream(run.dir() + "/cues/" + cue).close();
}

// The program has set the chip up and polls: a monitor has drawn its first screen, a host has
// powered the PD the scenario plugs in at the start.
bool polling(const std::string& program, const std::string& out) {
    if (program.find("host") != std::string::npos) return out.find("SENDING PUSH-BUTTON ON") != std::string::npos;
    return out.find("Port 7 Detect:") != std::string::npos;
}

long count_of(const std::string& text, const std::string& what) {
    long n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

// Every poll the meter drew is in its log, complete, and nothing else is: a poll has 11 records and
// ends with port 7's line.
void expect_log_holds_every_drawn_poll(const ProgramRun& run) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(run.dir())) {
        if (entry.path().filename().string().rfind("fourpair_watch_", 0) == 0) files.push_back(entry.path().string());
    }
    ASSERT_EQ(files.size(), 1u);
    const std::string log = read_file(files[0]);
    const long records = count_of(log, "\n");
    const long drawn = count_of(run.output(), "Port 7 Detect:");
    EXPECT_GE(drawn, 1) << "the fault came after the first poll";
    EXPECT_EQ(records % 11, 0) << log;
    EXPECT_EQ(count_of(log, "Port 7 Detect:"), drawn);
    EXPECT_EQ(records / 11, drawn);
}

struct ProgramFault {
    const char* name;
    const char* program;
    const char* scenario;
    std::vector<std::string> error_parts;  // standard error holds each
};

class FaultEndsTheProgram : public ::testing::TestWithParam<ProgramFault> {};

TEST_P(FaultEndsTheProgram, ThroughThePromptWithTheFaultsError) {
    const ProgramFault& c = GetParam();
    auto run = start(c.program, c.scenario);
    ASSERT_TRUE(run->wait_for([&](const std::string& out) { return polling(c.program, out); }))
        << run->output() << run->errors();
    give_cue(*run);
    run->send_line();  // Enter, already waiting when the prompt comes
    EXPECT_EQ(run->wait_exit(), 1) << run->output() << run->errors();
    EXPECT_THAT(run->output(), EndsWith(kPrompt));
    const std::string err = run->errors();
    EXPECT_THAT(err, StartsWith("Error: "));
    EXPECT_THAT(err, EndsWith("\n"));
    EXPECT_EQ(count_of(err, "\n"), 1) << err;
    for (const auto& part : c.error_parts) EXPECT_THAT(err, HasSubstr(part));
    if (std::string(c.program) == "fourpair_watch_meter") expect_log_holds_every_drawn_poll(*run);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FaultEndsTheProgram,
    ::testing::Values(
        ProgramFault{"ft260_chip_no_ack", "fourpair_watch_meter", "ft260_chip_no_ack.json", {"Error: NAK on read\n"}},
        // The programs do not retry: a chip that is gone for a moment ends them as well.
        ProgramFault{"ft260_chip_no_ack_briefly", "fourpair_host", "ft260_chip_no_ack_briefly.json", {"Error: NAK "}},
        ProgramFault{"ft260_chip_reset", "fourpair_watch", "ft260_chip_reset.json", {"Error: NAK on read\n"}},
        ProgramFault{"ft260_no_status", "fourpair_host", "ft260_no_status.json",
                     {"Error: FT260 FT0001: no I2C status report within 2 s (", "slave 0x2"}},
        ProgramFault{"ft260_no_input", "fourpair_watch_meter", "ft260_no_input.json",
                     {"Error: FT260 FT0001: no I2C data from slave 0x2", "within 2 s"}},
        // Where the fault meets the exchange decides the text: a transfer still busy at the bound, or
        // a read whose data the now busy bridge no longer hands out.
        ProgramFault{"cp2112_busy", "fourpair_watch_meter", "cp2112_busy.json", {"Error: CP2112 CP0003: ", "slave 0x2"}},
        ProgramFault{"cp2112_unplug", "fourpair_host", "cp2112_unplug.json", {"Error: CP2112 CP0001: ", "HID_SMBUS_", "slave 0x2"}},
        ProgramFault{"cp2112_no_input", "fourpair_host", "cp2112_no_input.json",
                     {"Error: CP2112 CP0001: read was incomplete, 0 of 1 bytes (slave 0x2"}},
        ProgramFault{"cp2112_chip_reset", "fourpair_watch_meter", "cp2112_chip_reset.json",
                     {"Error: Slave address was NACKed: 7b 0x2"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A chip answering garbage gives values no real chip gives; the monitor must neither crash nor hang.
// It either goes on drawing until Ctrl+C or ends with an error, through the prompt either way.
TEST(GarbageFromTheChip, TheMeterEndsThroughThePromptWithItsLogIntact) {
    auto run = start("fourpair_watch_meter", "cp2112_garbage.json");
    ASSERT_TRUE(run->wait_for([](const std::string& out) { return count_of(out, "Port 7 Detect:") >= 1; }))
        << run->output() << run->errors();
    give_cue(*run);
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
    expect_log_holds_every_drawn_poll(*run);
}

}  // namespace
}  // namespace vantrel::faults_test
