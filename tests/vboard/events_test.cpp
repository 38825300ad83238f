// Events, the interrupt summary, its mask, the INTb line and the PB_RESET push buttons.

#include "board_fixture.hpp"

namespace vboard_test {
namespace {

class EventTest : public BoardTest {
protected:
    EventTest() : chip(board->add_chip("PX8814", 0x20)) {}

    // Both quads: 2-pair 30 W, SEMI_AUTO, detection and classification on, events only on change.
    void semi_auto_on_change() {
        for (int q : {Q0, Q1}) {
            wr(q, POWER_ALLOCATION, 0x33);
            wr(q, MISC, 0x8C);
        }
        all_ports(MODE_SEMI_AUTO);
    }

    Chip& chip;
};

TEST_F(EventTest, SupplyEventsLatchedAtPowerUpShowInEachQuadUntilRead) {
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x80);
    EXPECT_EQ(rd(Q1, INTERRUPT), 0x80);
    EXPECT_EQ(rd(Q0, SUPPLY_EVENT_RO) & 0xCF, 0x00);  // only the two under-voltage bits are set
    EXPECT_EQ(rd(Q0, SUPPLY_EVENT_RO), 0x30);
    EXPECT_EQ(rd(Q0, SUPPLY_EVENT_COR), 0x30);
    EXPECT_EQ(rd(Q0, SUPPLY_EVENT_RO), 0x00);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x00);
    EXPECT_EQ(rd(Q1, INTERRUPT), 0x80);
}

TEST_F(EventTest, ABlockReadIsOneTransferGivingWhatSingleReadsGiveAndClearsItsClearOnReadRegisters) {
    chip.plug(0, Pd::single(3, 8.0)).plug(2, Pd::single(2, 5.0));
    semi_auto_on_change();
    advance(0.310);
    wr(Q0, PB_POWER, 0x02);  // a start fault too: events in three registers

    // Registers without side effects read the same either way; POWER_ON_FAULT_COR inside the
    // block gives the fault reason and clears it, as its single read would.
    const int reason = rd(Q0, POWER_ON_FAULT_RO);
    ASSERT_NE(reason, 0);
    std::array<std::uint8_t, 0x4F - 0x0C + 1> block{};
    bus.clear_log();
    bus.ReadBlock(Q0, PORT1_PROBE_STATUS, block);
    ASSERT_EQ(bus.log().size(), 1u);
    EXPECT_EQ(bus.log()[0].op, Transfer::Op::ReadBlock);
    EXPECT_EQ(block[POWER_ON_FAULT_RO - 0x0C], reason);
    EXPECT_EQ(block[POWER_ON_FAULT_COR - 0x0C], reason);
    EXPECT_EQ(rd(Q0, POWER_ON_FAULT_RO), 0);
    for (std::size_t i = 0; i < block.size(); ++i) {
        const int reg = PORT1_PROBE_STATUS + static_cast<int>(i);
        if (reg == POWER_ON_FAULT_RO || reg == POWER_ON_FAULT_COR) continue;
        EXPECT_EQ(block[i], rd(Q0, reg)) << "register 0x" << std::hex << reg;
    }

    // Each event register's read-only view, then its clear-on-read view, as one block: the view
    // before the clearing address still shows the events, and after the block every one is gone.
    std::array<std::uint8_t, SUPPLY_EVENT_COR - POWER_EVENT_RO + 1> events{};
    const int probe_ro = rd(Q0, PROBE_EVENT_RO);
    const int start_ro = rd(Q0, ILIM_START_FAULT_RO);
    ASSERT_NE(probe_ro, 0);
    ASSERT_NE(start_ro, 0);
    bus.ReadBlock(Q0, POWER_EVENT_RO, events);
    EXPECT_EQ(events[PROBE_EVENT_RO - POWER_EVENT_RO], probe_ro);
    EXPECT_EQ(events[PROBE_EVENT_COR - POWER_EVENT_RO], probe_ro);
    EXPECT_EQ(events[ILIM_START_FAULT_COR - POWER_EVENT_RO], start_ro);
    for (int reg = POWER_EVENT_RO; reg <= SUPPLY_EVENT_RO; reg += 2) EXPECT_EQ(rd(Q0, reg), 0) << reg;
    EXPECT_EQ(rd(Q0, INTERRUPT) & 0x7F, 0x00);
}

TEST_F(EventTest, SummaryBitsFollowTheEventRegistersBehindThem) {
    chip.plug(0, Pd::single(3, 8.0)).plug(2, Pd::single(2, 5.0));
    semi_auto_on_change();

    // Detection, then classification: one bit per port in PROBE_EVENT, the whole register cleared by one read.
    advance(0.300);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x08);
    EXPECT_EQ(rd(Q0, PROBE_EVENT_RO), 0x0F);
    advance(0.010);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x18);
    EXPECT_EQ(rd(Q0, PROBE_EVENT_RO), 0x5F);
    EXPECT_EQ(rd(Q0, PROBE_EVENT_RO), 0x5F);  // the read-only view clears nothing
    EXPECT_EQ(rd(Q0, PROBE_EVENT_COR), 0x5F);
    EXPECT_EQ(rd(Q0, PROBE_EVENT_RO), 0x00);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x00);

    // Push-button ON on an empty port: a start fault with its reason.
    wr(Q0, PB_POWER, 0x02);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x40);
    EXPECT_EQ(rd(Q0, ILIM_START_FAULT_COR), 0x02);
    EXPECT_EQ(rd(Q0, POWER_ON_FAULT_COR), 0x04);  // INVALID_DETECT for quad port 1
    EXPECT_EQ(rd(Q0, POWER_ON_FAULT_RO), 0x00);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x00);

    // Power enable, then power good.
    wr(Q0, PB_POWER, 0x05);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x01);
    advance(0.060);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x03);
    EXPECT_EQ(rd(Q0, POWER_EVENT_COR), 0x55);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x00);

    // A PD drawing more than its police threshold: a power cut.
    chip.set_pd_power(0, 20.0);
    advance(0.060);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x23);
    EXPECT_EQ(rd(Q0, DISCONNECT_PCUT_FAULT_COR), 0x01);
    EXPECT_EQ(rd(Q0, POWER_EVENT_COR), 0x11);

    // A PD pulled out: a disconnect.
    chip.pull(2);
    advance(0.360);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x07);
    EXPECT_EQ(rd(Q0, DISCONNECT_PCUT_FAULT_COR), 0x40);
    EXPECT_EQ(rd(Q0, POWER_EVENT_COR), 0x44);

    // The OSS line: a supply event in every quad.
    bus.ToggleOss();
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x80);
    EXPECT_EQ(rd(Q0, SUPPLY_EVENT_COR), 0x02);
    EXPECT_EQ(rd(Q1, SUPPLY_EVENT_COR), 0x02);
}

TEST_F(EventTest, InterruptLineNeedsAnUnmaskedSummaryBitAndTheEnabledPin) {
    EXPECT_TRUE(bus.get_interrupt_active());  // the power-up supply events, mask 0x80
    for (int q : {Q0, Q1}) wr(q, MISC, 0x00);
    EXPECT_FALSE(bus.get_interrupt_active());
    for (int q : {Q0, Q1}) wr(q, MISC, 0x80);
    EXPECT_TRUE(bus.get_interrupt_active());

    for (int q : {Q0, Q1}) wr(q, INTERRUPT_MASK, 0x7F);
    EXPECT_FALSE(bus.get_interrupt_active());
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x80);  // the summary itself is not masked

    // Either quad pulls the shared line.
    wr(Q1, INTERRUPT_MASK, 0x80);
    EXPECT_TRUE(bus.get_interrupt_active());
    rd(Q1, SUPPLY_EVENT_COR);
    EXPECT_FALSE(bus.get_interrupt_active());
}

TEST_F(EventTest, ClearInterruptPinReleasesTheLineUntilTheNextEvent) {
    rd(Q1, SUPPLY_EVENT_COR);
    wr(Q0, INTERRUPT_MASK, 0x88);
    ASSERT_TRUE(bus.get_interrupt_active());
    wr(Q0, PB_RESET, 0x40);
    EXPECT_FALSE(bus.get_interrupt_active());
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x80);  // the events stay latched
    wr(Q0, PORT_MODE, MODE_SEMI_AUTO);
    wr(Q0, DETECT_CLASS_ENABLE, 0x01);
    advance(0.300);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x88);
    EXPECT_TRUE(bus.get_interrupt_active());
}

TEST_F(EventTest, ClearAllInterruptsEmptiesEveryEventRegisterOfTheQuad) {
    semi_auto_on_change();
    chip.plug(0, Pd::single(1, 2.0));
    advance(0.310);
    wr(Q0, PB_POWER, 0x02);  // a start fault on port 1
    bus.ToggleOss();
    ASSERT_EQ(rd(Q0, INTERRUPT), 0xD8);
    wr(Q0, PB_RESET, 0x80);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x00);
    for (int reg : {POWER_EVENT_RO, PROBE_EVENT_RO, DISCONNECT_PCUT_FAULT_RO, ILIM_START_FAULT_RO, SUPPLY_EVENT_RO,
                    POWER_ON_FAULT_RO}) {
        EXPECT_EQ(rd(Q0, reg), 0x00) << reg;
    }
    EXPECT_EQ(rd(Q1, INTERRUPT), 0x88);  // quad 1 keeps its own
}

TEST_F(EventTest, PortResetTurnsThePortOffAndClearsItsStateOnly) {
    chip.plug(0, Pd::single(2, 5.0)).plug(2, Pd::single(3, 9.0));
    wr(Q0, POWER_ALLOCATION, 0x33);
    all_ports(MODE_AUTO);
    advance(0.5);
    ASSERT_EQ(rd(Q0, POWER_STATUS), 0x55);
    rd(Q0, POWER_EVENT_COR);
    rd(Q0, PROBE_EVENT_COR);

    wr(Q0, PB_RESET, 0x04);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x11);
    EXPECT_EQ(rd(Q0, POWER_EVENT_RO), 0x00);
    EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS + 2), 0x00);
    EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS), 0x24);
    EXPECT_EQ(rd(Q0, DETECT_CLASS_ENABLE), 0xBB);
    EXPECT_EQ(rd(Q0, PORT_MODE), 0xFF);
    advance(2.0);  // detection is off on the port now: it stays dark
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x11);
}

TEST_F(EventTest, QuadResetRestoresOneQuadAndRearmsItsWriteOnceRegisters) {
    for (int q : {Q0, Q1}) {
        wr(q, TIMING, 0x55);
        wr(q, PORT_REMAP, 0xE1);
        wr(q, POWER_ALLOCATION, 0x33);
        rd(q, SUPPLY_EVENT_COR);
    }
    wr(Q0, PB_RESET, 0x10);
    EXPECT_EQ(rd(Q0, TIMING), 0x00);
    EXPECT_EQ(rd(Q0, PORT_REMAP), 0xE4);
    EXPECT_EQ(rd(Q0, POWER_ALLOCATION), 0x88);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x80);
    wr(Q0, PORT_REMAP, 0x1B);
    EXPECT_EQ(rd(Q0, PORT_REMAP), 0x1B);
    EXPECT_EQ(rd(Q1, TIMING), 0x55);
    EXPECT_EQ(rd(Q1, PORT_REMAP), 0xE1);
    EXPECT_EQ(rd(Q1, INTERRUPT), 0x00);
}

struct ChangeCase {
    int misc;
    int second_detect;  // PROBE_EVENT bits after a second cycle with the same PD
};

class ChangeTest : public EventTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeTest, DetectionAndClassEventsOnEveryUpdateOrOnlyOnChange) {
    chip.plug(0, Pd::single(2, 5.0));
    wr(Q0, POWER_ALLOCATION, 0x33);
    wr(Q0, MISC, GetParam().misc);
    wr(Q0, PORT_MODE, MODE_SEMI_AUTO);
    wr(Q0, DETECT_CLASS_ENABLE, 0x11);
    advance(0.315);
    EXPECT_EQ(rd(Q0, PROBE_EVENT_COR), 0x11);  // the first result is always news
    advance(0.315);
    EXPECT_EQ(rd(Q0, PROBE_EVENT_COR), GetParam().second_detect);
    chip.pull(0);
    advance(0.315);
    EXPECT_EQ(rd(Q0, PROBE_EVENT_COR), 0x01);  // open circuit: no classification follows
    EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS), DET_OPEN);
}

INSTANTIATE_TEST_SUITE_P(Misc, ChangeTest,
                         ::testing::Values(ChangeCase{0x80, 0x11}, ChangeCase{0x84, 0x10}, ChangeCase{0x88, 0x01},
                                           ChangeCase{0x8C, 0x00}));

}  // namespace
}  // namespace vboard_test
