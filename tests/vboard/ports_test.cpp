// Ports that behave: detection, classification, power-up in each mode, faults, policing,
// disconnect, OSS, 4-pair PDs, the write-once registers, autoclass and measurements.

#include <cmath>
#include <vector>

#include "board_fixture.hpp"

namespace vboard_test {
namespace {

// Plugs simulated PDs into a chip, moves time forward and checks the registers a host would read.
// Most tests follow one path: set allocation, then mode, then detection and classification
// enables, plug a PD, advance past the probe and read status, events and measurements. Expected
// times come from the chip's own phases, about 300 ms for detection and 10 ms for a class event,
// often checked 1 ms to either side. Tests looping over cases reset the system first where
// write-once registers or old state would leak into the next case. The two helpers turn watts and
// volts into expected raw readings.
int amps_raw(double watts, double volts = 54.0) { return static_cast<int>(std::lround(watts / volts * 16384.0)); }
// Rounds to the nearest code: 54 V gives 54 * 4096 / 15 = 14745.6, which becomes 14746.
int volts_raw(double volts) { return static_cast<int>(std::lround(volts * 4096.0 / 15.0)); }

// The constructor clears the supply events latched at power-up in both quads. Without that, bit
// 0x80 would sit in INTERRUPT and the exact comparisons in the tests would fail.
class PortTest : public BoardTest {
protected:
    PortTest() : chip(board->add_chip("PX8814", 0x20)) {
        rd(Q0, SUPPLY_EVENT_COR);
        rd(Q1, SUPPLY_EVENT_COR);
    }

    Chip& chip;
};

// Follows one port through its whole life: probe, wait for the host, start, power good,
// measurement and disconnect. Each deadline is approached to 1 ms before and then crossed by 1 ms.
TEST_F(PortTest, ClassFourPdInSemiAutoComesUpOnPushButtonAndGoesWhenPulled) {
    // Each nibble serves two ports: the low one ports 0 and 1, the high one ports 2 and 3.
    wr(Q0, POWER_ALLOCATION, 0x33);             // 2-pair, 30 W per port
    wr(Q0, PORT_MODE, MODE_SEMI_AUTO << 4);     // port 2
    // The low nibble enables detection and the high one classification, one bit per port; 0x44 is
    // both for port 2.
    wr(Q0, DETECT_CLASS_ENABLE, 0x44);
    chip.plug(2, Pd::single(4, 20.0));

    advance(0.299);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x00);
    advance(0.002);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x08);         // DETECT_CC_DONE
    EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS + 2), DET_VALID);
    advance(0.030);                             // three class events
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x18);         // and CLASS_DONE
    EXPECT_EQ(rd(Q0, PROBE_EVENT_COR), 0x44);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x00);
    // The high nibble holds the class and the low nibble the detection result.
    EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS + 2), 0x44);            // CLASS_4, VALID
    // The high nibble is the assigned class and the low nibble the requested one, which matters
    // once they differ, as in 0x34 for a demoted class 4 PD.
    EXPECT_EQ(rd(Q0, PORT1_ASSIGNED_CLASS_RESULTS + 2), 0x44);  // requested 4, assigned 4
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x00);      // SEMI_AUTO waits for the host

    wr(Q0, PB_POWER, 0x04);
    // The low nibble shows ports switched on and the high nibble ports with power good, hence 0x04
    // during the start and 0x44 after it.
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x04);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x01);
    advance(0.059);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x04);
    advance(0.002);                             // TSTART 60 ms
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x44);
    EXPECT_EQ(rd(Q0, POWER_EVENT_COR), 0x44);
    // Current and voltage take two bytes each, four per port, which puts port 2 at offset 8. 20 W
    // at 54 V is 0.370 A, or 6068 raw.
    EXPECT_EQ(rd16(Q0, PORT1_CURRENT_LSB + 8), amps_raw(20.0));
    EXPECT_EQ(rd16(Q0, PORT1_VOLTAGE_LSB + 8), volts_raw(54.0));
    EXPECT_EQ(rd16(Q0, PORT1_CURRENT_LSB), 0);  // other ports draw nothing
    // Police registers count half watts.
    EXPECT_EQ(rd(Q0, PORT1_POLICE_2P + 2), 60);  // the firmware polices class 4 at 30 W

    chip.pull(2);
    advance(0.359);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x44);
    advance(0.002);                             // TMPDO 360 ms
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x00);
    // Three bits at once: power enable changed (0x01), power good changed (0x02) and disconnect
    // (0x04).
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x07);
    EXPECT_EQ(rd(Q0, DISCONNECT_PCUT_FAULT_COR), 0x40);
    EXPECT_EQ(rd(Q0, POWER_EVENT_COR), 0x44);
    EXPECT_EQ(rd16(Q0, PORT1_CURRENT_LSB + 8), 0);
}

TEST_F(PortTest, ClassFourPdComesUpByItselfInAuto) {
    wr(Q0, POWER_ALLOCATION, 0x33);
    wr(Q0, PORT_MODE, MODE_AUTO << 4);
    wr(Q0, DETECT_CLASS_ENABLE, 0x44);
    chip.plug(2, Pd::single(4, 20.0));
    // Detection and three class events end at 330 ms. AUTO then switches the port on with no push
    // button.
    advance(0.329);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x00);
    advance(0.002);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x04);
    advance(0.060);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x44);
    EXPECT_EQ(rd(Q0, PROBE_EVENT_RO), 0x44);
    EXPECT_EQ(rd(Q0, POWER_EVENT_RO), 0x44);
    EXPECT_EQ(rd16(Q0, PORT1_CURRENT_LSB + 8), amps_raw(20.0));
}

struct SignatureCase {
    const char* name;
    Signature signature;
    int code;
    int resistance;
    int capacitance;
};

// Runs detection without classification on port 1 and checks the result code with both measured
// values. The large-capacitance case keeps the resistance reading of a valid PD, 128, and differs
// only in its code and the capacitance reading of 0xFF.
TEST_F(PortTest, DetectionReportsTheSignatureItMeasures) {
    const std::vector<SignatureCase> cases = {
        {"valid", Signature::valid(), DET_VALID, 128, 2},  {"low", Signature::low(), DET_LOW, 61, 2},
        {"high", Signature::high(), DET_HIGH, 205, 2},     {"open", Signature::open(), DET_OPEN, 0xFF, 0},
        {"short", Signature::short_circuit(), DET_SHORT, 0, 0},
        {"large capacitance", Signature{25000.0, 20e-6}, 2, 128, 0xFF},
    };
    wr(Q0, POWER_ALLOCATION, 0x33);
    // Mode takes two bits per port; 0xAA is SEMI_AUTO on all four.
    wr(Q0, PORT_MODE, 0xAA);
    wr(Q0, DETECT_CLASS_ENABLE, 0x0F);  // detection only
    // The port keeps detecting by itself. With classification off, one 300 ms step gives each
    // newly plugged signature its own result without a reset in between.
    for (const auto& c : cases) {
        chip.plug(1, Pd::single(2, 5.0).with_signature(c.signature));
        advance(0.300);
        EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS + 1), c.code) << c.name;
        EXPECT_EQ(rd(Q0, PORT1_DETECT_RESISTANCE + 1), c.resistance) << c.name;
        EXPECT_EQ(rd(Q0, PORT1_DETECT_CAPACITANCE + 1), c.capacitance) << c.name;
    }
    EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS + 3), DET_OPEN);  // nothing plugged in
    EXPECT_EQ(rd(Q0, PORT1_DETECT_RESISTANCE + 3), 0xFF);
}

// One PD plugged into ports 2 and 3 as a 4-pair port, with the registers expected after the probe
// and after power-on.
struct FourPairCase {
    const char* name;
    Pd pd;
    int status;        // probe status of ports 2 and 3
    int status_odd;
    // Bits 2 and 3 belong to this pair: 0x04 for a single signature, 0x08 for a dual one and 0x0C
    // when the signature is low.
    int cc;            // AUTOCLASS_CONNECTION_CHECK
    // Class codes are not the class number above 4: class 5 reads 8, class 6 reads 9 and class 8
    // reads 0xB. Dual class 5 reads 0xD.
    int results;       // class results of port 2
    // A 2-pair PD gives 0x44 although both ports are told to turn on: the empty port 3 stays off
    // and reports no fault.
    int power_status;  // after push-button ON to the pair
    // Two bits per port; 0x50 is reason 1 on both port 2 and port 3.
    int fault;         // POWER_ON_FAULT
};

TEST_F(PortTest, FourPairPortPowersWhatItDetects) {
    const std::vector<FourPairCase> cases = {
        {"2-pair class 4", Pd::single(4, 20.0), 0x44, DET_OPEN, 0x04, 0x44, 0x44, 0x00},
        {"class 6", Pd::single(6, 50.0), 0x94, 0x94, 0x04, 0x99, 0xCC, 0x00},
        {"class 8", Pd::single(8, 70.0), 0xB4, 0xB4, 0x04, 0xBB, 0xCC, 0x00},
        {"class 3 with 4 pairs", Pd::single(3, 10.0).with_four_pairs(), 0x34, 0x34, 0x04, 0x33, 0xCC, 0x00},
        {"dual 5d", Pd::dual(5, 60.0), 0xD4, 0xD4, 0x08, 0xDD, 0xCC, 0x00},
        {"dual 3d/1d", Pd::dual(3, 1, 6.0), 0x34, 0x14, 0x08, 0x33, 0xCC, 0x00},
        {"low signature", Pd::single(6, 50.0).with_signature(Signature::low()), DET_LOW, DET_LOW, 0x0C, 0x00, 0x00,
         0x50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode bits of POWER_ALLOCATION take only their first write after a reset. Resetting
        // also keeps the last case's power and faults out of this one.
        bus.ResetSystem();
        wr(Q0, POWER_ALLOCATION, 0xFF);  // 4-pair, 90 W per pair
        wr(Q0, PORT_MODE, 0xA0);
        wr(Q0, DETECT_CLASS_ENABLE, 0xCC);
        chip.plug(2, c.pd);
        advance(0.36);
        EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS + 2), c.status);
        EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS + 3), c.status_odd);
        EXPECT_EQ(rd(Q0, AUTOCLASS_CONNECTION_CHECK), c.cc);
        EXPECT_EQ(rd(Q0, PORT1_ASSIGNED_CLASS_RESULTS + 2), c.results);
        wr(Q0, PB_POWER, 0x0C);
        advance(0.1);
        EXPECT_EQ(rd(Q0, POWER_STATUS), c.power_status);
        EXPECT_EQ(rd(Q0, POWER_ON_FAULT_RO), c.fault);
        chip.pull(2);
    }
}

// The class 6 PD is probed by 340 ms, when port 2 switches on; port 3 follows within the next 10
// ms. After the start time of both, POWER_STATUS has gone 0x04, 0x0C, 0xCC.
TEST_F(PortTest, OddChannelOfAFourPairPortStartsAfterTheEvenOne) {
    wr(Q0, POWER_ALLOCATION, 0xFF);
    wr(Q0, PORT_MODE, 0xF0);  // ports 2 and 3 in AUTO
    wr(Q0, DETECT_CLASS_ENABLE, 0xCC);
    chip.plug(3, Pd::single(6, 50.0));  // any port of the pair
    advance(0.341);                     // detection, four class events
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x04);
    advance(0.010);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x0C);
    advance(0.060);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0xCC);
    // The 50 W load is shared evenly, and each pairset measures 25 W.
    EXPECT_EQ(rd16(Q0, PORT1_CURRENT_LSB + 8), amps_raw(25.0));
    EXPECT_EQ(rd16(Q0, PORT1_CURRENT_LSB + 12), amps_raw(25.0));
    EXPECT_EQ(rd(Q0, PORT1_POLICE_2P + 2), 79);   // 39.5 W per pairset of a class 6 PD
    EXPECT_EQ(rd(Q0, PORT12_POLICE_4P + 1), 120);  // 60 W for the pair
}

// A port 1 setup that must refuse push-button ON, with the probe results and the reason expected.
struct FaultCase {
    const char* name;
    Pd pd;
    bool plugged;
    // The whole register is given, with the same code for both pairs.
    int allocation;
    int status;
    int results;
    // The two-bit reason before shifting to port 1: 1 for a bad detection, 2 for a bad
    // classification and 3 for too small an allocation.
    int fault;
};

// In the last two cases the class is recognised but no power is assigned, which leaves the high
// nibble of the results at 0: class 4 gives 0x04, and class 0, whose code is 6, gives 0x06.
TEST_F(PortTest, PushButtonOnRefusesWithTheReason) {
    const std::vector<FaultCase> cases = {
        {"nothing plugged", Pd::single(2, 5.0), false, 0x33, DET_OPEN, 0x00, 1},
        {"low signature", Pd::single(2, 5.0).with_signature(Signature::low()), true, 0x33, DET_LOW, 0x00, 1},
        {"class over-current", Pd::single(2, 5.0).with_class_fault(), true, 0x33, 0x74, 0x00, 2},
        {"class 4 on 4 W", Pd::single(4, 20.0), true, 0x11, 0xC4, 0x04, 3},
        {"class 0 on 7 W", Pd::single(0, 10.0), true, 0x22, 0x64, 0x06, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus.ResetSystem();
        rd(Q0, SUPPLY_EVENT_COR);
        wr(Q0, POWER_ALLOCATION, c.allocation);
        wr(Q0, PORT_MODE, MODE_SEMI_AUTO << 2);
        wr(Q0, DETECT_CLASS_ENABLE, 0x22);
        if (c.plugged) chip.plug(1, c.pd);
        advance(0.34);
        EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS + 1), c.status);
        EXPECT_EQ(rd(Q0, PORT1_ASSIGNED_CLASS_RESULTS + 1), c.results);
        // Together with the cleared supply event, this empties INTERRUPT, and the 0x40 below can
        // only come from the refused start.
        rd(Q0, PROBE_EVENT_COR);
        wr(Q0, PB_POWER, 0x02);
        EXPECT_EQ(rd(Q0, POWER_STATUS), 0x00);
        EXPECT_EQ(rd(Q0, INTERRUPT), 0x40);
        EXPECT_EQ(rd(Q0, ILIM_START_FAULT_RO), 0x02);
        // Port 1 owns bits 2 and 3: reason 3 reads 0x0C.
        EXPECT_EQ(rd(Q0, POWER_ON_FAULT_RO), c.fault << 2);
        chip.pull(1);
    }
}

// Shows the two sides of demotion: the chip assigns a lower class and polices at its level, and
// the PD, told of it, draws less than it asked for.
TEST_F(PortTest, PdAskingMoreThanTheAllocationIsDemotedAndKeepsWithinIt) {
    // Reset allocation: 4-pair mode, 15.5 W: a single class event, class 3 power.
    wr(Q0, PORT_MODE, MODE_SEMI_AUTO);
    wr(Q0, DETECT_CLASS_ENABLE, 0x11);
    chip.plug(0, Pd::single(4, 20.0));
    advance(0.32);
    EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS), 0xC4);            // CLASS_4+_TYPE_1_LIMITED
    EXPECT_EQ(rd(Q0, PORT1_ASSIGNED_CLASS_RESULTS), 0x34);  // requested 4, assigned 3
    wr(Q0, PB_POWER, 0x01);
    advance(0.1);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x11);
    EXPECT_EQ(rd(Q0, PORT1_POLICE_2P), 31);                 // class 3: 15.5 W
    EXPECT_EQ(rd16(Q0, PORT1_CURRENT_LSB), amps_raw(13.0)); // the PD keeps to class 3

    // A class 6 PD on a 45 W 4-pair port gets class 5.
    wr(Q1, POWER_ALLOCATION, 0xCC);
    wr(Q1, PORT_MODE, 0x0A);
    wr(Q1, DETECT_CLASS_ENABLE, 0x33);
    // Chip port 4 is port 0 of the second quad, which is why the results are read through Q1.
    chip.plug(4, Pd::single(6, 50.0));
    advance(0.35);
    EXPECT_EQ(rd(Q1, PORT1_PROBE_STATUS), 0x94);
    EXPECT_EQ(rd(Q1, PORT1_ASSIGNED_CLASS_RESULTS), 0x89);  // requested 6 (9), assigned 5 (8)
}

TEST_F(PortTest, PoweredPdDrawingOverItsPoliceThresholdIsCut) {
    wr(Q0, POWER_ALLOCATION, 0x33);
    wr(Q0, PORT_MODE, 0x0A);
    wr(Q0, DETECT_CLASS_ENABLE, 0x33);
    // The low nibble switches off the power cut per port, here for port 1. The high nibble of the
    // same register marks low-priority ports.
    wr(Q0, POWER_PRIORITY_PCUT_DISABLE, 0x02);  // no power cut on port 1
    chip.plug(0, Pd::single(4, 35.0)).plug(1, Pd::single(4, 35.0));
    advance(0.331);
    wr(Q0, PB_POWER, 0x03);
    advance(0.059);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x03);
    advance(0.002);  // TOVLD 60 ms over 30 W
    // Port 1 has just reached power good while port 0 is already cut. The overload time therefore
    // counts from switch-on, not from power good; otherwise port 0 would still be on here.
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x22);
    EXPECT_EQ(rd(Q0, DISCONNECT_PCUT_FAULT_RO), 0x01);
    EXPECT_EQ(rd(Q0, INTERRUPT) & 0x20, 0x20);
    // After the fault pause the port detects again, and the host may power it once more.
    rd(Q0, PROBE_EVENT_COR);
    // A one-second pause after the fault, then a full detection with three class events.
    advance(1.0 + 0.331);
    EXPECT_EQ(rd(Q0, PROBE_EVENT_COR) & 0x11, 0x11);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x22);  // SEMI_AUTO waits for the host
}

TEST_F(PortTest, ManualPoliceKeepsTheHostsThreshold) {
    wr(Q0, POWER_ALLOCATION, 0x33);
    wr(Q0, PORT_MODE, 0x0F);
    wr(Q0, DETECT_CLASS_ENABLE, 0x33);
    // Ports 0 and 1 keep the thresholds written below. Otherwise the firmware would set 60 for
    // class 4, as in the first test.
    wr(Q0, MAX_ILIM_MANUAL_POLICE, 0x03);
    wr(Q0, PORT1_POLICE_2P, 80);      // 40 W
    wr(Q0, PORT1_POLICE_2P + 1, 60);  // 30 W
    chip.plug(0, Pd::single(4, 35.0)).plug(1, Pd::single(4, 35.0));
    advance(0.5);
    EXPECT_EQ(rd(Q0, PORT1_POLICE_2P), 80);
    // Both PDs draw 35 W: below the 40 W of port 0 and above the 30 W of port 1. Port 1 is still
    // in its fault pause at 0.5 s and has not come back.
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x11);
    EXPECT_EQ(rd(Q0, DISCONNECT_PCUT_FAULT_RO), 0x02);
}

// Each pairset carries 35 W, below its own 39.5 W limit, and only the 60 W limit for the pair is
// exceeded. That cut happens only with bit 0x08 set.
TEST_F(PortTest, FourPairPoliceCutsBothPairsetsWhenEnabled) {
    for (int enable : {0x00, 0x08}) {
        SCOPED_TRACE(enable);
        bus.ResetSystem();
        rd(Q0, SUPPLY_EVENT_COR);
        wr(Q0, POWER_ALLOCATION, 0xFF);
        wr(Q0, PORT_MODE, 0xF0);
        wr(Q0, DETECT_CLASS_ENABLE, 0xCC);
        wr(Q0, ILIM_PCUT_DISCONNECT_4P, enable);
        chip.plug(2, Pd::single(6, 70.0));  // 70 W over the 60 W of class 6
        advance(0.5);
        EXPECT_EQ(rd(Q0, POWER_STATUS), enable ? 0x00 : 0xCC);
        // A 4-pair cut is reported here rather than in the per-port fault register, which stays 0,
        // yet it still raises the 0x20 summary bit.
        EXPECT_EQ(rd(Q0, SUPPLY_EVENT_RO), enable ? 0x08 : 0x00);
        EXPECT_EQ(rd(Q0, INTERRUPT) & 0x20, enable ? 0x20 : 0x00);
        EXPECT_EQ(rd(Q0, DISCONNECT_PCUT_FAULT_RO), 0x00);
    }
}

TEST_F(PortTest, PowerCutBehaviourDecidesWhetherThePartnerGoesToo) {
    for (int behaviour : {0x00, 0x20}) {
        SCOPED_TRACE(behaviour);
        bus.ResetSystem();
        wr(Q0, POWER_ALLOCATION, 0xFF);
        wr(Q0, PORT_MODE, 0xA0);
        wr(Q0, DETECT_CLASS_ENABLE, 0xCC);
        wr(Q0, ILIM_PCUT_DISCONNECT_4P, behaviour);
        // Manual police on port 2 alone. Its 15 W share exceeds the 10 W set below, while port 3
        // stays within its class 6 threshold.
        wr(Q0, MAX_ILIM_MANUAL_POLICE, 0x04);
        wr(Q0, PORT1_POLICE_2P + 2, 20);  // 10 W on port 2
        chip.plug(2, Pd::single(6, 30.0));  // 15 W per pairset
        advance(0.35);
        wr(Q0, PB_POWER, 0x0C);
        advance(0.2);
        EXPECT_EQ(rd(Q0, DISCONNECT_PCUT_FAULT_RO), 0x04);
        // Only port 2 has the fault in both runs. With bit 0x20 clear, port 3 stays powered
        // (0x88); with it set, both go off.
        EXPECT_EQ(rd(Q0, POWER_STATUS), behaviour ? 0x00 : 0x88);
    }
}

TEST_F(PortTest, DcDisconnectOnlyWhereEnabled) {
    wr(Q0, POWER_ALLOCATION, 0x33);
    wr(Q0, PORT_MODE, 0x0F);
    wr(Q0, DETECT_CLASS_ENABLE, 0x33);
    // Bit 0 is clear: port 0 has no DC disconnect and must stay powered with no PD on it, while
    // port 1 drops out.
    wr(Q0, DISCONNECT_ENABLE, 0x0E);
    chip.plug(0, Pd::single(2, 5.0)).plug(1, Pd::single(2, 5.0));
    advance(0.5);
    ASSERT_EQ(rd(Q0, POWER_STATUS), 0x33);
    chip.pull(0).pull(1);
    advance(1.0);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x11);
    EXPECT_EQ(rd(Q0, DISCONNECT_PCUT_FAULT_RO), 0x20);
    EXPECT_EQ(rd16(Q0, PORT1_CURRENT_LSB), 0);
}

TEST_F(PortTest, PdDrawingBelowTheHoldCurrentCountsAsGone) {
    wr(Q0, POWER_ALLOCATION, 0x33);
    wr(Q0, PORT_MODE, 0x03);
    wr(Q0, DETECT_CLASS_ENABLE, 0x11);
    chip.plug(0, Pd::single(1, 0.3));  // 5.6 mA at 54 V
    // Probe with one class event, then the dropout time and a margin. The 60 ms start time is not
    // added because the dropout count begins at switch-on.
    advance(0.31 + 0.36 + 0.01);
    EXPECT_EQ(rd(Q0, DISCONNECT_PCUT_FAULT_RO), 0x10);
}

TEST_F(PortTest, OssShutsDownLowPriorityPorts) {
    wr(Q0, POWER_ALLOCATION, 0x33);
    wr(Q0, PORT_MODE, 0x0F);
    wr(Q0, DETECT_CLASS_ENABLE, 0x33);
    // The high nibble marks low-priority ports, one bit each.
    wr(Q0, POWER_PRIORITY_PCUT_DISABLE, 0x10);  // port 0 is low priority
    chip.plug(0, Pd::single(2, 5.0)).plug(1, Pd::single(2, 5.0));
    advance(0.5);
    bus.ToggleOss();
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x22);
    EXPECT_EQ(rd(Q0, SUPPLY_EVENT_RO), 0x02);
    EXPECT_EQ(rd(Q1, SUPPLY_EVENT_RO), 0x02);
    bus.ToggleOss();  // back to idle: no second event
    // The event from the first toggle is still latched, and this read clears it.
    EXPECT_EQ(rd(Q0, SUPPLY_EVENT_COR), 0x02);
    EXPECT_EQ(rd(Q0, SUPPLY_EVENT_RO), 0x00);
    advance(1.5);  // AUTO brings the port back after the fault pause
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x33);
}

TEST_F(PortTest, OssWithMultiBitPriorityShedsTheLowestLevel) {
    wr(Q0, POWER_ALLOCATION, 0x33);
    // Bit 0x10 selects the multi-bit priorities; 0x80 keeps the interrupt pin enabled.
    wr(Q0, MISC, 0x90);
    wr(Q0, PORT1_PORT2_MULTIBIT_PRIORITY, 0x31);  // port 0: 1, port 1: 3
    // SEMI_AUTO rather than AUTO: a port that has been shed does not return by itself.
    wr(Q0, PORT_MODE, 0x0A);
    wr(Q0, DETECT_CLASS_ENABLE, 0x33);
    chip.plug(0, Pd::single(2, 5.0)).plug(1, Pd::single(2, 5.0));
    advance(0.32);
    wr(Q0, PB_POWER, 0x03);
    advance(0.1);
    bus.ToggleOss();
    // A higher number is shed first: port 1 with level 3 goes and port 0 with level 1 stays.
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x11);
}

TEST_F(PortTest, ManualModeProbesOnlyOnPushButtonAndPowersOnCommand) {
    wr(Q0, PORT_MODE, 0x05);  // ports 0 and 1 MANUAL
    // In MANUAL these enables start nothing by themselves, as the quiet second below shows.
    wr(Q0, DETECT_CLASS_ENABLE, 0x33);
    chip.plug(0, Pd::single(3, 8.0));
    advance(1.0);
    EXPECT_EQ(rd(Q0, PROBE_EVENT_RO), 0x00);
    // Same layout as DETECT_CLASS_ENABLE: detection and classification, once, on port 0.
    wr(Q0, PB_DETECT_CLASS, 0x11);
    advance(0.315);
    EXPECT_EQ(rd(Q0, PROBE_EVENT_COR), 0x11);
    EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS), 0x34);
    advance(1.0);
    EXPECT_EQ(rd(Q0, PROBE_EVENT_RO), 0x00);  // one shot
    // MANUAL powers whatever it is told to, and DC disconnect then finds nothing there.
    wr(Q0, PB_POWER, 0x02);
    // Port 1 is empty and was never probed. SEMI_AUTO would refuse it with a start fault.
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x02);
    EXPECT_EQ(rd(Q0, POWER_ON_FAULT_RO), 0x00);
    // The 360 ms dropout counts from switch-on here, since no current ever flows.
    advance(0.361);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x00);
    EXPECT_EQ(rd(Q0, DISCONNECT_PCUT_FAULT_RO), 0x20);
}

TEST_F(PortTest, PushButtonRestartClassOnlyReclassifies) {
    wr(Q0, POWER_ALLOCATION, 0x33);
    wr(Q0, PORT_MODE, 0x01);
    chip.plug(0, Pd::single(3, 8.0));
    wr(Q0, PB_DETECT_CLASS, 0x01);  // detection alone
    advance(0.31);
    EXPECT_EQ(rd(Q0, PROBE_EVENT_COR), 0x01);
    EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS), DET_VALID);
    wr(Q0, PB_DETECT_CLASS, 0x10);
    // One class event takes 10 ms. A repeated detection would need 300 ms more, which makes this
    // short step the proof that classification ran alone.
    advance(0.011);
    EXPECT_EQ(rd(Q0, PROBE_EVENT_COR), 0x10);
    // The valid detection result of the first push button is still there, with class 3 now added
    // to it.
    EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS), 0x34);
}

TEST_F(PortTest, OffModeTurnsThePortOffAndClearsItsRegisters) {
    wr(Q0, POWER_ALLOCATION, 0x33);
    wr(Q0, PORT_MODE, 0x03);
    wr(Q0, DETECT_CLASS_ENABLE, 0xFF);
    chip.plug(0, Pd::single(2, 5.0));
    advance(0.5);
    ASSERT_EQ(rd(Q0, POWER_STATUS), 0x11);
    // 7 W in half watts, the limit for class 2.
    ASSERT_EQ(rd(Q0, PORT1_POLICE_2P), 14);
    rd(Q0, POWER_EVENT_COR);
    wr(Q0, PORT_MODE, 0x00);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x00);
    // Switching the mode to OFF reports the lost power as events for enable and power good, unlike
    // a port reset through PB_RESET, which leaves none.
    EXPECT_EQ(rd(Q0, POWER_EVENT_RO), 0x11);
    EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS), 0x00);
    EXPECT_EQ(rd(Q0, PROBE_EVENT_RO), 0x00);
    // Only port 0 loses its detection and class bits, 0xFF becoming 0xEE; the other ports keep
    // theirs.
    EXPECT_EQ(rd(Q0, DETECT_CLASS_ENABLE), 0xEE);
    EXPECT_EQ(rd(Q0, PORT1_POLICE_2P), 0xFF);
    EXPECT_EQ(rd(Q0, PORT1_ASSIGNED_CLASS_RESULTS), 0x00);
    advance(1.0);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x00);
}

TEST_F(PortTest, PushButtonOffTurnsAPortOff) {
    wr(Q0, POWER_ALLOCATION, 0x33);
    wr(Q0, PORT_MODE, 0x02);
    wr(Q0, DETECT_CLASS_ENABLE, 0x11);
    chip.plug(0, Pd::single(2, 5.0));
    advance(0.31);
    wr(Q0, PB_POWER, 0x01);
    advance(0.1);
    rd(Q0, POWER_EVENT_COR);
    // The high nibble of PB_POWER turns ports off and the low nibble turns them on.
    wr(Q0, PB_POWER, 0x10);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x00);
    EXPECT_EQ(rd(Q0, POWER_EVENT_COR), 0x11);
    // Switching off by command counts neither as a disconnect nor as a power cut.
    EXPECT_EQ(rd(Q0, DISCONNECT_PCUT_FAULT_RO), 0x00);
}

// A TIMING value with the start and dropout times, in seconds, that it should give.
struct TimingCase {
    int timing;
    double start;
    double dropout;
};

TEST_F(PortTest, StartAndDropoutTimesComeFromTheTimingRegister) {
    const std::vector<TimingCase> cases = {{0x00, 0.06, 0.36}, {0x11, 0.03, 0.09}, {0x22, 0.12, 0.18},
                                           {0x33, 0.0, 0.72}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timing);
        bus.ResetSystem();
        wr(Q0, POWER_ALLOCATION, 0x33);
        wr(Q0, TIMING, c.timing);
        wr(Q0, PORT_MODE, 0x02);
        wr(Q0, DETECT_CLASS_ENABLE, 0x11);
        chip.plug(0, Pd::single(2, 5.0));
        advance(0.32);
        wr(Q0, PB_POWER, 0x01);
        // Code 3 has no start time: power good follows at once and there is no earlier state to
        // look at.
        if (c.start > 0.0) {
            advance(c.start - 0.001);
            EXPECT_EQ(rd(Q0, POWER_STATUS), 0x01);
        }
        advance(0.002);
        EXPECT_EQ(rd(Q0, POWER_STATUS), 0x11);
        chip.pull(0);
        // The dropout runs from the pull, when the current stops, because the PD was drawing until
        // then.
        advance(c.dropout - 0.001);
        EXPECT_EQ(rd(Q0, POWER_STATUS), 0x11);
        advance(0.002);
        EXPECT_EQ(rd(Q0, POWER_STATUS), 0x00);
    }
}

TEST_F(PortTest, PortRemapIsWrittenOnceAndMovesLogicalPorts) {
    // Two bits per logical port, port 0 lowest: 0xE1 is 3, 2, 0, 1 from the top, while the reset
    // value 0xE4 maps each port to itself.
    wr(Q0, PORT_REMAP, 0xE1);  // logical 0 on physical 1, logical 1 on physical 0
    wr(Q0, PORT_REMAP, 0xE4);
    EXPECT_EQ(rd(Q0, PORT_REMAP), 0xE1);
    // Here logical 0 and logical 1 both name physical 0. The register still reads back what was
    // written, but the mapping is not applied.
    wr(Q1, PORT_REMAP, 0xE0);  // not a permutation: the ports stay where they are
    EXPECT_EQ(rd(Q1, PORT_REMAP), 0xE0);
    // plug() takes physical ports. Port 1 therefore shows up as logical 0 in the remapped first
    // quad, while port 5 stays port 1 of the second.
    chip.plug(1, Pd::single(3, 8.0)).plug(5, Pd::single(3, 8.0));
    all_ports(MODE_SEMI_AUTO);
    advance(0.31);
    EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS), 0x34);
    EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS + 1), DET_OPEN);
    EXPECT_EQ(rd(Q1, PORT1_PROBE_STATUS + 1), 0x34);
    bus.ResetSystem();
    EXPECT_EQ(rd(Q0, PORT_REMAP), 0xE4);
    wr(Q0, PORT_REMAP, 0x1B);
    EXPECT_EQ(rd(Q0, PORT_REMAP), 0x1B);
}

TEST_F(PortTest, AllocationModeBitsAreWrittenOnceAndCodesWhileThePairIsOff) {
    wr(Q0, POWER_ALLOCATION, 0x33);
    // The top bit of each nibble was fixed at 0 by the first write; the codes still change, and
    // 0xF lands as 7.
    wr(Q0, POWER_ALLOCATION, 0xFF);
    EXPECT_EQ(rd(Q0, POWER_ALLOCATION), 0x77);
    bus.ResetSystem();
    EXPECT_EQ(rd(Q0, POWER_ALLOCATION), 0x88);
    wr(Q0, POWER_ALLOCATION, 0xFF);
    // The reverse case: the codes drop to 0 but the mode bits stay set, giving 0x88.
    wr(Q0, POWER_ALLOCATION, 0x00);
    EXPECT_EQ(rd(Q0, POWER_ALLOCATION), 0x88);

    bus.ResetSystem();
    wr(Q0, POWER_ALLOCATION, 0x33);
    wr(Q0, PORT_MODE, 0x30);
    wr(Q0, DETECT_CLASS_ENABLE, 0x44);
    chip.plug(2, Pd::single(4, 20.0));
    advance(0.4);
    ASSERT_EQ(rd(Q0, POWER_STATUS), 0x44);
    wr(Q0, POWER_ALLOCATION, 0x11);  // pair 1 is powered: its code stays
    EXPECT_EQ(rd(Q0, POWER_ALLOCATION), 0x31);
    // Turning port 2 off unlocks the code of its pair for the next write.
    wr(Q0, PORT_MODE, 0x00);
    wr(Q0, POWER_ALLOCATION, 0x11);
    EXPECT_EQ(rd(Q0, POWER_ALLOCATION), 0x11);
}

// Here both ports of the pair see the same PD, and each is classified, switched on and policed by
// itself at 45 W.
TEST_F(PortTest, TwoPairModelServesClassFiveOnOnePairset) {
    board->add_chip("PX8813", 0x22);
    wr(0x22, POWER_ALLOCATION, 0x88);  // no mode bits: nothing is written once
    wr(0x22, POWER_ALLOCATION, 0x44);  // 45 W, class 5
    EXPECT_EQ(rd(0x22, POWER_ALLOCATION), 0x44);
    wr(0x22, PORT_MODE, 0x0A);
    wr(0x22, DETECT_CLASS_ENABLE, 0x33);
    board->chip(0x22).plug(0, Pd::single(5, 40.0));  // a 4-pair PD: both ports see it
    advance(0.35);
    EXPECT_EQ(rd(0x22, PORT1_PROBE_STATUS), 0x84);  // CLASS_5_NORMAL
    EXPECT_EQ(rd(0x22, PORT1_ASSIGNED_CLASS_RESULTS), 0x88);
    EXPECT_EQ(rd(0x22, AUTOCLASS_CONNECTION_CHECK), 0x00);  // no connection check on this model
    wr(0x22, PB_POWER, 0x03);
    EXPECT_EQ(rd(0x22, POWER_STATUS), 0x03);
    EXPECT_EQ(rd(0x22, PORT1_POLICE_2P), 90);
    // The 40 W load is split between the two ports.
    EXPECT_EQ(rd16(0x22, PORT1_CURRENT_LSB), amps_raw(20.0));
}

TEST_F(PortTest, AutoclassManualMeasurementClearsItsBitAndGivesTheResult) {
    wr(Q0, POWER_ALLOCATION, 0x33);
    // Only port 2 is in AUTO. Port 3 stays in OFF although a PD is plugged in and its enables are
    // written.
    wr(Q0, PORT_MODE, 0x30);
    wr(Q0, DETECT_CLASS_ENABLE, 0xCC);
    chip.plug(2, Pd::single(4, 20.0).with_autoclass(18.5)).plug(3, Pd::single(4, 20.0));
    advance(0.331);
    ASSERT_EQ(rd(Q0, POWER_STATUS), 0x04);
    EXPECT_EQ(rd(Q0, AUTOCLASS_CONNECTION_CHECK), 0x40);  // autoclass detected on port 2 only
    EXPECT_EQ(rd(Q0, PORT1_AUTOCLASS_POWER + 2), 0x00);
    // The high nibble starts a measurement and the low nibble lets its result set the police
    // threshold, one bit per port.
    wr(Q0, AUTOCLASS_CONTROL, 0x44);  // manual measurement with automatic adjust
    EXPECT_EQ(rd(Q0, AUTOCLASS_CONTROL), 0x44);
    // Writing the start bit back as 0 does not cancel a running measurement; the bit clears when
    // the 2.5 s are over.
    wr(Q0, AUTOCLASS_CONTROL, 0x04);  // the chip, not the host, ends it
    EXPECT_EQ(rd(Q0, AUTOCLASS_CONTROL), 0x44);
    advance(2.49);
    EXPECT_EQ(rd(Q0, AUTOCLASS_CONTROL), 0x44);
    advance(0.02);
    EXPECT_EQ(rd(Q0, AUTOCLASS_CONTROL), 0x04);
    // Bit 7 marks the result as done and the rest counts half watts: 18.5 W is 37.
    EXPECT_EQ(rd(Q0, PORT1_AUTOCLASS_POWER + 2), 0x80 | 37);  // done, 18.5 W
    EXPECT_EQ(rd(Q0, PORT1_POLICE_2P + 2), 38);              // 18.5 W + 0.5 W margin
    // Without a PD in its autoclass phase the measurement ends with nothing measured.
    wr(Q0, AUTOCLASS_CONTROL, 0x84);
    EXPECT_EQ(rd(Q0, AUTOCLASS_CONTROL), 0x84);
    advance(2.51);
    EXPECT_EQ(rd(Q0, AUTOCLASS_CONTROL), 0x04);
    // Done, with zero power: port 3 was never powered, but its measurement still completes and
    // releases the start bit.
    EXPECT_EQ(rd(Q0, PORT1_AUTOCLASS_POWER + 3), 0x80);
}

TEST_F(PortTest, OverTemperatureAndSupplyUnderVoltageShutEveryPortDown) {
    wr(Q0, POWER_ALLOCATION, 0x33);
    wr(Q0, PORT_MODE, 0x03);
    wr(Q0, DETECT_CLASS_ENABLE, 0x11);
    chip.plug(0, Pd::single(2, 5.0));
    advance(0.5);
    ASSERT_EQ(rd(Q0, POWER_STATUS), 0x11);
    // One chip-wide fault is latched in both quads, and each needs its own read to clear it.
    chip.set_temperature(150.0);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x00);
    EXPECT_EQ(rd(Q0, SUPPLY_EVENT_COR), 0x80);
    EXPECT_EQ(rd(Q1, SUPPLY_EVENT_COR), 0x80);
    // AUTO must not restart the port while the chip is still hot; it comes back only after the
    // temperature drops.
    advance(2.0);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x00);
    chip.set_temperature(40.0);
    advance(0.5);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x11);

    chip.set_vpwr(20.0);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x00);
    EXPECT_EQ(rd(Q0, SUPPLY_EVENT_COR), 0x10);
    chip.set_vpwr(50.0);
    advance(1.5);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x11);
    EXPECT_EQ(rd16(Q0, PORT1_VOLTAGE_LSB), volts_raw(50.0));
    // The PD draws constant power: 5 W at 50 V is 0.1 A, or 1638 raw, against 1517 at 54 V.
    EXPECT_EQ(rd16(Q0, PORT1_CURRENT_LSB), amps_raw(5.0, 50.0));
}

TEST_F(PortTest, ChipWithTheAutoPinPowersPdsWithoutAHost) {
    ChipConfig cfg;
    cfg.address = 0x22;
    cfg.auto_pin = true;
    auto& auto_chip = board->add_chip(cfg);
    // The pin alone puts all ports in AUTO with detection and classification enabled, before the
    // host writes anything.
    EXPECT_EQ(rd(0x22, PORT_MODE), 0xFF);
    EXPECT_EQ(rd(0x23, DETECT_CLASS_ENABLE), 0xFF);
    // Port 6 is port 2 of the second quad, which answers at 0x23.
    auto_chip.plug(6, Pd::single(3, 9.0));
    advance(0.5);
    EXPECT_EQ(rd(0x23, POWER_STATUS), 0x44);
}

TEST_F(PortTest, PortsOutsideTheChipAreRefused) {
    EXPECT_THROW_MSG(chip.plug(8, Pd::single(2, 5.0)), vantrel::ValueError,
                     "Invalid port: 8 (PX8814 at 0x20 has ports 0 to 7)");
    // The port number is valid here; the refusal is about the empty port.
    EXPECT_THROW_MSG(chip.set_pd_power(3, 5.0), vantrel::ValueError, "No PD at port 3");
    auto& small = board->add_chip("PX8812", 0x22);
    EXPECT_THROW_MSG(small.pull(4), vantrel::ValueError, "Invalid port: 4 (PX8812 at 0x22 has ports 0 to 3)");
}

TEST_F(PortTest, PluggingAFourPairPdTakesThePairAndPullingFreesBoth) {
    chip.plug(4, Pd::single(2, 5.0));
    // The 4-pair PD takes both ports of the pair and replaces the 2-pair PD already on port 4.
    chip.plug(5, Pd::dual(4, 40.0));
    EXPECT_EQ(chip.pd(4), chip.pd(5));
    EXPECT_TRUE(chip.pd(4)->dual_signature());
    // Naming either port of the pair is enough to remove the shared PD from both.
    chip.pull(4);
    EXPECT_EQ(chip.pd(4), nullptr);
    EXPECT_EQ(chip.pd(5), nullptr);
}

}  // namespace
}  // namespace vboard_test
