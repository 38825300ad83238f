// The built programs on the virtual board's hidapi library, with a scenario that injects a fault
// while they poll: each program ends through its exit prompt with the fault's error on standard
// error (naming the bridge and the slave wherever the driver's text is not fixed), and the meter's
// log keeps every poll it had drawn before the fault.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_faults.hpp"

namespace vantrel::faults_test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct ProgramFault {
    const char* name;
    const char* program;
    const char* scenario;
    std::vector<std::string> error_parts;  // standard error holds each
};

class FaultEndsTheProgram : public ::testing::TestWithParam<ProgramFault> {};

TEST_P(FaultEndsTheProgram, ThroughThePromptWithTheFaultsError) {
    const ProgramFault& c = GetParam();
    FaultRun run(c.program, c.scenario);
    ASSERT_TRUE(run.wait_for([&](const std::string& out) { return polling(c.program, out); }))
        << run.output() << run.errors();
    give_cue(run.dir());
    run.send_line();  // Enter, already waiting when the prompt comes
    EXPECT_EQ(run.wait_exit(), 1) << run.output() << run.errors();
    EXPECT_THAT(run.output(), EndsWith(kPrompt));
    const std::string err = run.errors();
    EXPECT_THAT(err, StartsWith("Error: "));
    EXPECT_THAT(err, EndsWith("\n"));
    EXPECT_EQ(count_of(err, "\n"), 1) << err;
    for (const auto& part : c.error_parts) EXPECT_THAT(err, HasSubstr(part));
    if (std::string(c.program) == "fourpair_watch_meter") expect_log_holds_every_drawn_poll(run.dir(), run.output());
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

}  // namespace
}  // namespace vantrel::faults_test
