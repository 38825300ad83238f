// The hosts' start-up and poll loop in process: on the virtual board for the chip's real event
// sequences, and on plain register files where a test states exactly what the chip shows.

#include <algorithm>

#include <fmt/core.h>

#include <common/host.hpp>

#include "board_rig.hpp"

namespace vantrel::programs_test {
namespace {

using programs::Host;
using programs::HostVariant;
using vboard::Transfer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Op = Transfer::Op;

const HostVariant& fourpair = programs::fourpair_host_variant();
const HostVariant& twopair = programs::twopair_host_variant();

// Register addresses from the tables.
constexpr int INTERRUPT = 0x00, POWER_EVENT_COR = 0x03, PROBE_EVENT_COR = 0x05, PORT1_PROBE_STATUS = 0x0C,
              POWER_STATUS = 0x10, PB_POWER = 0x19, AUTOCLASS_CONNECTION_CHECK = 0x1C;

std::string reg_line(int address, const char* name, int reg, int value) {
    return fmt::format("I2C 0x{:02x} REG {:30} 0x{:02x} = 0x{:02x}", address, name, reg, value);
}

std::vector<std::string> startup_lines(int allocation) {
    std::vector<std::string> lines;
    for (auto [name, reg, value] : {std::tuple{"POWER_ALLOCATION", 0x29, allocation}, std::tuple{"PORT_REMAP", 0x26, 0xE4},
                                    std::tuple{"MISC", 0x17, 0x8C}, std::tuple{"PORT_MODE", 0x12, 0xAA},
                                    std::tuple{"DETECT_CLASS_ENABLE", 0x14, 0xFF}}) {
        lines.push_back(reg_line(0x20, name, reg, value));
        lines.push_back(reg_line(0x21, name, reg, value));
    }
    return lines;
}

// Writes of the transfer log to one register.
std::vector<std::pair<int, int>> writes_to(const SimBus& bus, int reg) {
    std::vector<std::pair<int, int>> writes;
    for (const auto& t : bus.log())
        if (t.op == Op::Write && t.reg == reg) writes.emplace_back(t.address, t.data.at(0));
    return writes;
}

long reads_of(const SimBus& bus, int address, int reg) {
    return std::count_if(bus.log().begin(), bus.log().end(), [&](const Transfer& t) {
        return t.op == Op::Read && t.address == address && t.reg == reg;
    });
}

// A host on the board, started up.
struct HostBoard : BoardRig {
    explicit HostBoard(const HostVariant& variant) : host(*chip, variant) {
        startup_output = capture_stdout([this] { host.start_up(); });
    }
    // Passes until `seconds` of board time have gone by; returns the lines printed.
    std::vector<std::string> passes_for(double seconds) {
        const double end = clock->peek() + seconds;
        return split_lines(capture_stdout([&] {
            while (clock->peek() < end) host.poll_pass();
        }));
    }
    // Settles the start-up events (supply event, first detections of the empty ports).
    void settle() { passes_for(1.0); }

    Host host;
    std::string startup_output;
};

// Only the lines the hosts build themselves, without register reports.
std::vector<std::string> event_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.find(" REG ") == std::string::npos) out.push_back(l);
    return out;
}

TEST(HostStartUp, PrintsTheTenRegisterLinesInOrder) {
    for (auto [variant, allocation] : {std::pair{&fourpair, 0xFF}, std::pair{&twopair, 0x33}}) {
        HostBoard b(*variant);
        EXPECT_THAT(split_lines(b.startup_output), ElementsAreArray(startup_lines(allocation)));
        EXPECT_THAT(b.host.powered(), ::testing::Each(false));
        EXPECT_EQ(b.host.powered().size(), variant == &fourpair ? 4u : 8u);
    }
}

TEST(HostOnTheBoard, TheSupplyEventOfThePowerUpIsHandledByTheFirstPass) {
    HostBoard four(fourpair);
    four.bus->clear_log();
    EXPECT_THAT(split_lines(capture_stdout([&] { four.host.poll_pass(); })),
                ElementsAre(reg_line(0x20, "INTERRUPT", 0, 0x80), reg_line(0x20, "SUPPLY_EVENT_COR", 0x0B, 0x30),
                            reg_line(0x21, "INTERRUPT", 0, 0x80), reg_line(0x21, "SUPPLY_EVENT_COR", 0x0B, 0x30)));
    HostBoard two(twopair);
    EXPECT_THAT(split_lines(capture_stdout([&] { two.host.poll_pass(); })),
                ElementsAre(reg_line(0x20, "SUPPLY_EVENT_COR", 0x0B, 0x30), reg_line(0x21, "SUPPLY_EVENT_COR", 0x0B, 0x30)));
    // The first detections of the empty ports end without a class: twopair_host prints nothing for them.
    EXPECT_THAT(two.passes_for(1.0), IsEmpty());
}

TEST(HostOnTheBoard, WithNoPdAndNoEventsNothingMoreIsPrinted) {
    for (const auto* variant : {&fourpair, &twopair}) {
        HostBoard b(*variant);
        b.settle();
        EXPECT_THAT(b.passes_for(2.0), IsEmpty());
    }
}

TEST(HostOnTheBoard, FourpairPowersThePairOfAPdPluggedIntoASemiAutomaticPort) {
    HostBoard b(fourpair);
    b.settle();
    b.model().plug(2, Pd::single(4, 20.0));
    const auto lines = b.passes_for(1.0);
    EXPECT_THAT(event_lines(lines), ElementsAre("I2C 0x20 PORT 2 DETECT DONE: STATUS: VALID - CC_SINGLE_SIG",
                                                "I2C 0x20 PORT 2 CLASS DONE: STATUS: CLASS_4",
                                                "I2C 0x20 SENDING PUSH-BUTTON ON TO PORT PAIR 1"));
    // The quad's INTERRUPT is reported before each of its event lines, and the power events are acknowledged.
    EXPECT_EQ(lines.front(), reg_line(0x20, "INTERRUPT", 0, 0x08));
    EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("I2C 0x20 REG POWER_EVENT_COR")));
    EXPECT_THAT(writes_to(*b.bus, PB_POWER), ElementsAre(std::pair{0x20, 0x0C}));
    EXPECT_THAT(b.host.powered(), ElementsAre(false, true, false, false));
    EXPECT_TRUE(b.chip->get_port_power_enable_and_good(2));
}

TEST(HostOnTheBoard, TwopairPowersTheOnePortWithItsOwnLines) {
    HostBoard b(twopair);
    b.settle();
    b.model().plug(6, Pd::single(3, 10.0));
    const auto lines = b.passes_for(1.0);
    EXPECT_THAT(event_lines(lines), ElementsAre("I2C 0x21 PORT 6 DETECT DONE: STATUS: VALID",
                                                "I2C 0x21 PORT 6 CLASS DONE - STATUS: CLASS_3",
                                                "I2C 0x21 SENDING PUSH-BUTTON ON TO PORT 6"));
    EXPECT_THAT(writes_to(*b.bus, PB_POWER), ElementsAre(std::pair{0x21, 0x04}));
    EXPECT_THAT(b.host.powered(), ElementsAre(false, false, false, false, false, false, true, false));
    EXPECT_TRUE(b.chip->get_port_power_enable_and_good(6));
    EXPECT_FALSE(b.chip->get_port_power_enable(7));
}

TEST(HostOnTheBoard, APdPulledAndPluggedAgainIsPoweredAgain) {
    for (const auto* variant : {&fourpair, &twopair}) {
        SCOPED_TRACE(variant == &fourpair ? "fourpair_host" : "twopair_host");
        const std::size_t unit = variant == &fourpair ? 1 : 3;
        const std::string sending = variant == &fourpair ? "I2C 0x20 SENDING PUSH-BUTTON ON TO PORT PAIR 1"
                                                         : "I2C 0x20 SENDING PUSH-BUTTON ON TO PORT 3";
        HostBoard b(*variant);
        b.settle();
        b.model().plug(3, Pd::single(2, 5.0));
        EXPECT_THAT(b.passes_for(1.0), ::testing::Contains(sending));
        EXPECT_TRUE(b.host.powered()[unit]);

        b.model().pull(3);
        const auto pulled = b.passes_for(1.5);
        EXPECT_THAT(pulled, ::testing::Contains(::testing::StartsWith("I2C 0x20 REG POWER_EVENT_COR")));
        EXPECT_THAT(pulled, ::testing::Not(::testing::Contains(sending)));
        EXPECT_FALSE(b.host.powered()[unit]) << "the power event of the disconnect clears the flag";

        b.model().plug(3, Pd::single(2, 5.0));
        EXPECT_THAT(b.passes_for(1.0), ::testing::Contains(sending));
        EXPECT_TRUE(b.host.powered()[unit]);
        EXPECT_TRUE(b.chip->get_port_power_enable_and_good(3));
        EXPECT_EQ(writes_to(*b.bus, PB_POWER).size(), 2u);
    }
}

TEST(HostOnTheBoard, FourpairSendsOneOnForTwoClassDonePortsOfOnePair) {
    HostBoard b(fourpair);
    b.settle();
    b.model().plug(2, Pd::single(6, 40.0));  // a 4-pair PD: both ports of pair 1 classify
    b.board->advance(1.0);                   // both finish before the next pass
    b.bus->clear_log();
    const auto lines = b.passes_for(0.01);
    EXPECT_THAT(event_lines(lines), ElementsAre("I2C 0x20 PORT 2 DETECT DONE: STATUS: VALID - CC_SINGLE_SIG",
                                                "I2C 0x20 PORT 2 CLASS DONE: STATUS: CLASS_6_4P_SS",
                                                "I2C 0x20 SENDING PUSH-BUTTON ON TO PORT PAIR 1",
                                                "I2C 0x20 PORT 3 DETECT DONE: STATUS: VALID - CC_SINGLE_SIG",
                                                "I2C 0x20 PORT 3 CLASS DONE: STATUS: CLASS_6_4P_SS"));
    EXPECT_THAT(writes_to(*b.bus, PB_POWER), ElementsAre(std::pair{0x20, 0x0C}));
    EXPECT_EQ(reads_of(*b.bus, 0x20, PROBE_EVENT_COR), 1);
}

TEST(HostOnTheBoard, RunPassesUntilStopIsSet) {
    HostBoard b(twopair);
    std::atomic<bool> stop{false};
    const double start = b.board->time();
    b.board->schedule(start + 0.3, [&stop](vboard::Board&) { stop = true; });
    capture_stdout([&] { b.host.run(stop); });
    EXPECT_GE(b.board->time(), start + 0.3);
    b.bus->clear_log();
    b.host.run(stop);
    EXPECT_TRUE(b.bus->log().empty());
}

// Hosts on plain register files: every register reads as the test set it, and _COR reads clear nothing.
struct HostFiles : FileRig {
    explicit HostFiles(const HostVariant& variant) : host(*chip, variant) {}
    std::vector<std::string> pass() {
        bus->clear_log();
        return split_lines(capture_stdout([this] { host.poll_pass(); }));
    }
    Host host;
};

TEST(HostOnFiles, AnInterruptWithOnlyPIFaultReportsTheThreeFaultRegistersInOrder) {
    for (const auto* variant : {&fourpair, &twopair}) {
        HostFiles f(*variant);
        f.reg(0x21, INTERRUPT) = 0x20;
        std::vector<std::string> expected;
        if (variant == &fourpair) expected.push_back(reg_line(0x21, "INTERRUPT", 0, 0x20));
        expected.push_back(reg_line(0x21, "DISCONNECT_PCUT_FAULT_COR", 0x07, 0));
        expected.push_back(reg_line(0x21, "ILIM_START_FAULT_COR", 0x09, 0));
        expected.push_back(reg_line(0x21, "SUPPLY_EVENT_COR", 0x0B, 0));
        EXPECT_THAT(f.pass(), ElementsAreArray(expected));
    }
}

TEST(HostOnFiles, EachEventBitReportsItsOwnRegister) {
    struct Case {
        int interrupt;
        std::vector<std::string> reports;
    };
    const std::vector<Case> cases{
        {0x04, {"DISCONNECT_PCUT_FAULT_COR"}},
        {0x40, {"ILIM_START_FAULT_COR"}},
        {0x80, {"SUPPLY_EVENT_COR"}},
        {0x01, {"POWER_EVENT_COR"}},
        {0x02, {"POWER_EVENT_COR"}},
        {0xC7, {"POWER_EVENT_COR", "DISCONNECT_PCUT_FAULT_COR", "ILIM_START_FAULT_COR", "SUPPLY_EVENT_COR"}},
    };
    for (const auto& c : cases) {
        HostFiles f(twopair);
        f.reg(0x20, INTERRUPT) = static_cast<std::uint8_t>(c.interrupt);
        std::vector<std::string> names;
        for (const auto& line : f.pass()) names.push_back(line.substr(13, line.find(' ', 13) - 13));
        EXPECT_EQ(names, c.reports) << fmt::format("INTERRUPT 0x{:02x}", c.interrupt);
    }
}

TEST(HostOnFiles, FourpairReadsEveryPortOfTheQuadFromOneProbeEventRead) {
    HostFiles f(fourpair);
    f.reg(0x20, INTERRUPT) = 0x18;
    f.reg(0x20, PROBE_EVENT_COR) = 0xCC;                   // detect and class done on quad ports 2 and 3
    f.reg(0x20, PORT1_PROBE_STATUS + 2) = 0x44;            // CLASS_4, VALID
    f.reg(0x20, PORT1_PROBE_STATUS + 3) = 0x44;
    f.reg(0x20, AUTOCLASS_CONNECTION_CHECK) = 0x08;        // pair 1: CC_DUAL_SIG
    EXPECT_THAT(f.pass(), ElementsAre(reg_line(0x20, "INTERRUPT", 0, 0x18),
                                      "I2C 0x20 PORT 2 DETECT DONE: STATUS: VALID - CC_DUAL_SIG",
                                      "I2C 0x20 PORT 2 CLASS DONE: STATUS: CLASS_4",
                                      "I2C 0x20 SENDING PUSH-BUTTON ON TO PORT PAIR 1",
                                      "I2C 0x20 PORT 3 DETECT DONE: STATUS: VALID - CC_DUAL_SIG",
                                      "I2C 0x20 PORT 3 CLASS DONE: STATUS: CLASS_4"));
    EXPECT_EQ(reads_of(*f.bus, 0x20, PROBE_EVENT_COR), 1);
    EXPECT_THAT(writes_to(*f.bus, PB_POWER), ElementsAre(std::pair{0x20, 0x0C}));
    // The detection status of every port of the quad is read, done or not.
    for (int q = 0; q < 4; ++q) EXPECT_EQ(reads_of(*f.bus, 0x20, PORT1_PROBE_STATUS + q), q >= 2 ? 2 : 1) << q;
    // The flag holds: the next pass sends nothing more.
    EXPECT_THAT(event_lines(f.pass()), ::testing::Not(::testing::Contains(::testing::HasSubstr("SENDING"))));
}

TEST(HostOnFiles, AClassDoneWithAnInvalidDetectionSendsNothing) {
    for (const auto* variant : {&fourpair, &twopair}) {
        HostFiles f(*variant);
        f.reg(0x20, INTERRUPT) = 0x10;
        f.reg(0x20, PROBE_EVENT_COR) = 0x40;         // class done on port 2 only
        f.reg(0x20, PORT1_PROBE_STATUS + 2) = 0x46;  // CLASS_4, OPEN_CIRCUIT
        const std::string class_line = variant == &fourpair ? "I2C 0x20 PORT 2 CLASS DONE: STATUS: CLASS_4"
                                                            : "I2C 0x20 PORT 2 CLASS DONE - STATUS: CLASS_4";
        std::vector<std::string> expected;
        if (variant == &twopair) expected.push_back("I2C 0x20 PORT 2 DETECT DONE: STATUS: OPEN_CIRCUIT");
        expected.push_back(class_line);
        EXPECT_THAT(event_lines(f.pass()), ElementsAreArray(expected));
        EXPECT_THAT(writes_to(*f.bus, PB_POWER), IsEmpty());
        EXPECT_THAT(f.host.powered(), ::testing::Each(false));
    }
}

TEST(HostOnFiles, TwopairIgnoresADetectionWithoutClass) {
    HostFiles f(twopair);
    f.reg(0x21, INTERRUPT) = 0x08;
    f.reg(0x21, PROBE_EVENT_COR) = 0x02;         // port 5: detection done, no class
    f.reg(0x21, PORT1_PROBE_STATUS + 1) = 0x04;  // VALID
    EXPECT_THAT(f.pass(), IsEmpty());
    EXPECT_EQ(reads_of(*f.bus, 0x21, PORT1_PROBE_STATUS + 1), 0);
    EXPECT_EQ(reads_of(*f.bus, 0x21, PROBE_EVENT_COR), 1) << "the events are still acknowledged";
}

TEST(HostOnFiles, TwopairLinesOfQuadOneCarryItsAddress) {
    HostFiles f(twopair);
    f.reg(0x21, INTERRUPT) = 0x18;
    f.reg(0x21, PROBE_EVENT_COR) = 0x44;         // port 6: detect and class done
    f.reg(0x21, PORT1_PROBE_STATUS + 2) = 0xB4;  // CLASS_8_4P_SS, VALID
    EXPECT_THAT(f.pass(), ElementsAre("I2C 0x21 PORT 6 DETECT DONE: STATUS: VALID",
                                      "I2C 0x21 PORT 6 CLASS DONE - STATUS: CLASS_8_4P_SS",
                                      "I2C 0x21 SENDING PUSH-BUTTON ON TO PORT 6"));
    EXPECT_THAT(writes_to(*f.bus, PB_POWER), ElementsAre(std::pair{0x21, 0x04}));
}

TEST(HostOnFiles, StatusCodesWithoutTextShowTheirValue) {
    HostFiles f(fourpair);
    f.reg(0x20, INTERRUPT) = 0x18;
    f.reg(0x20, PROBE_EVENT_COR) = 0x11;         // port 0
    f.reg(0x20, PORT1_PROBE_STATUS) = 0x4D;      // CLASS_4, detection code 13
    EXPECT_THAT(event_lines(f.pass()), ElementsAre("I2C 0x20 PORT 0 DETECT DONE: STATUS: 0xd - CC_UNKNOWN_INCOMPLETE",
                                                   "I2C 0x20 PORT 0 CLASS DONE: STATUS: CLASS_4"));
}

TEST(HostOnFiles, PowerEventsRebuildTheFlagsBeforeOrAfterTheReport) {
    for (const auto* variant : {&fourpair, &twopair}) {
        HostFiles f(*variant);
        f.reg(0x21, INTERRUPT) = 0x01;
        f.reg(0x21, POWER_STATUS) = 0x02;  // port 5 enabled
        f.pass();
        std::vector<int> regs;
        for (const auto& t : f.bus->log())
            if (t.address == 0x21 && (t.reg == POWER_STATUS || t.reg == POWER_EVENT_COR)) regs.push_back(t.reg);
        if (variant == &fourpair) {
            EXPECT_THAT(regs, ElementsAre(POWER_STATUS, POWER_STATUS, POWER_STATUS, POWER_STATUS, POWER_EVENT_COR));
            EXPECT_THAT(f.host.powered(), ElementsAre(false, false, true, false));
        } else {
            EXPECT_THAT(regs, ElementsAre(POWER_EVENT_COR, POWER_STATUS, POWER_STATUS, POWER_STATUS, POWER_STATUS));
            EXPECT_THAT(f.host.powered(), ElementsAre(false, false, false, false, false, true, false, false));
        }
        // A later power event that shows the port off clears the flag again.
        f.reg(0x21, POWER_STATUS) = 0x00;
        f.pass();
        EXPECT_THAT(f.host.powered(), ::testing::Each(false));
    }
}

TEST(HostOnFiles, AChipThatDoesNotAnswerEndsThePass) {
    auto owned = std::make_unique<SimBus>();  // no register files: every address NAKs
    PX8814 chip(0x20, std::move(owned));
    Host host(chip, fourpair);
    EXPECT_THROW(host.poll_pass(), NAKError);
}

}  // namespace
}  // namespace vantrel::programs_test
