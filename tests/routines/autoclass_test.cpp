// Autoclass measurement routines: manual measurements on the virtual board, register edge cases
// on register files.

#include "routines_bench.hpp"

namespace vantrel::testing_routines {
namespace {

// The board chip takes this long for an autoclass measurement.
constexpr double kMeasurement = 2.5;

// A PX8814 whose 2-pair port `port` powers a class 4 PD that autoclass measures at 25 W.
struct PoweredTwoPairPort : LiveChip {
    explicit PoweredTwoPairPort(int p) : port(p) {
        exit_power_on_reset(pse(), 0, 3);
        model().plug(port, Pd::single(4, 20.0).with_autoclass(25.0));
        configure_port_2p_auto(pse(), port);
        EXPECT_TRUE(time_port_on(pse(), port).met);
    }
    int port;
};

// A PX8814 in 4-pair mode whose pair `pair` powers a class 6 PD that autoclass measures at 50 W
// (25 W on each port), with the automatic measurement after power-up finished.
struct PoweredFourPairPort : LiveChip {
    explicit PoweredFourPairPort(int pair) {
        exit_power_on_reset(pse(), 1, 7);
        model().plug(2 * pair, Pd::single(6, 40.0).with_autoclass(50.0));
        ::testing::internal::CaptureStdout();
        configure_port_pair_4p_auto(pse(), pair);
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(time_port_pair_on(pse(), pair).met);
        board->advance(kMeasurement + 0.1);
    }
};

TEST(ManualAutoclass, TwoPairMeasurementReturnsItsPowerWhenTheBitClears) {
    PoweredTwoPairPort b(5);
    b.pse().set_port_autoclass_manual_measurement(5);
    const auto r = poll_for_manual_2pp_autoclass_power_measurement(b.pse(), 5);
    ASSERT_TRUE(r.watts.has_value());
    EXPECT_EQ(*r.watts, 25.0);
    EXPECT_GE(r.seconds, kMeasurement);
    EXPECT_LT(r.seconds, kMeasurement + 0.01);
    EXPECT_EQ(b.pse().get_port_autoclass_manual_measurement(5), 0);
}

TEST(ManualAutoclass, ABitThatStaysSetGivesNoPowerEvenWithAStaleResult) {
    PoweredTwoPairPort b(1);
    b.board->advance(kMeasurement + 0.1);
    ASSERT_EQ(b.pse().get_port_calculated_autoclass_power(1), 25.0) << "the measurement after power-up";
    b.pse().set_port_autoclass_manual_measurement(1);
    const auto r = poll_for_manual_2pp_autoclass_power_measurement(b.pse(), 1, 1.0);
    EXPECT_FALSE(r.watts.has_value());
    EXPECT_GE(r.seconds, 1.0);
    EXPECT_LT(r.seconds, 1.01);
}

TEST(ManualAutoclass, ClearedPollsTheBitUntilTheChipEndsTheMeasurement) {
    PoweredTwoPairPort b(0);
    b.pse().set_port_autoclass_manual_measurement(0);
    auto r = poll_for_manual_autoclass_cleared(b.pse(), 0, 1.0);
    EXPECT_FALSE(r.met);
    r = poll_for_manual_autoclass_cleared(b.pse(), 0);
    EXPECT_TRUE(r.met);
    EXPECT_GE(r.seconds, kMeasurement - 1.0 - 0.01);
    EXPECT_LT(r.seconds, kMeasurement - 1.0 + 0.01);
}

TEST(ManualAutoclass, FourPairMeasurementOfBothPorts) {
    PoweredFourPairPort b(1);
    b.pse().set_port_pair_autoclass_manual_measurement(1);
    const auto r = poll_for_manual_4pp_autoclass_power_measurement(b.pse(), 1);
    EXPECT_EQ(r.even_watts, 25.0);
    EXPECT_EQ(r.odd_watts, 25.0);
    // The even port's wait covers the measurement; the odd port's bit has cleared with it.
    EXPECT_GE(r.seconds, kMeasurement);
    EXPECT_LT(r.seconds, kMeasurement + 0.01);
}

TEST(ManualAutoclass, FourPairEvenBitNeverClearsOddAtOnce) {
    PoweredFourPairPort b(3);
    b.pse().set_port_autoclass_manual_measurement(6);  // the even port only
    b.bus->clear_log();
    const auto r = poll_for_manual_4pp_autoclass_power_measurement(b.pse(), 3, 1.0);
    EXPECT_FALSE(r.even_watts.has_value());
    EXPECT_EQ(r.odd_watts, 25.0);
    EXPECT_GE(r.seconds, 1.0);
    EXPECT_LT(r.seconds, 1.01) << "about one time-out: the odd port's wait took one read";
    // The last transfers: the odd port's one bit read, then its power; the even port's power is not read.
    ASSERT_GE(b.log().size(), 2U);
    EXPECT_EQ(b.log()[b.log().size() - 2].reg, 0x50);
    EXPECT_EQ(b.log().back(), R(0x21, 0x54, 0x80 | 50));
}

TEST(AutoclassPower, PolledUntilNotZero) {
    PoweredTwoPairPort b(2);
    const auto r = poll_for_autoclass_power_measurement(b.pse(), 2);
    EXPECT_EQ(r.watts, 25.0);
    EXPECT_GE(r.seconds, kMeasurement - 0.1);
    EXPECT_LT(r.seconds, kMeasurement);
}

TEST(AutoclassPower, RegisterEdgeCases) {
    struct Case {
        int reg;
        bool met;
        double watts;
    };
    const Case cases[] = {
        {0x3C, true, 30.0},
        {0xBC, true, 30.0},   // done flag dropped
        {0x80, false, 0.0},   // done with power 0 is no measurement
        {0x00, false, 0.0},
        {0x01, true, 0.5},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.reg);
        FileChip c;
        c.reg(1, 0x53) = static_cast<std::uint8_t>(tc.reg);  // port 6
        const auto r = poll_for_autoclass_power_measurement(*c.chip, 6, 0.05);
        EXPECT_EQ(r.watts, tc.watts);
        if (tc.met) {
            EXPECT_EQ(c.log().size(), 1U);
        } else {
            EXPECT_GE(r.seconds, 0.05) << "kept polling to the time-out";
            EXPECT_GT(c.log().size(), 10U);
        }
    }
}

TEST(ManualAutoclassCleared, BitAlreadyZeroIsMetAfterOneRead) {
    FileChip c;
    c.reg(0, 0x50) = 0xEF;  // every bit but port 0's manual-measurement bit
    const auto r = poll_for_manual_autoclass_cleared(*c.chip, 0);
    EXPECT_TRUE(r.met);
    EXPECT_LT(r.seconds, 0.005);
    EXPECT_TRANSFERS(c, R(0x20, 0x50, 0xEF));
}

}  // namespace
}  // namespace vantrel::testing_routines
