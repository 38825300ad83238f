// Event polling and timing routines: against the virtual board's chip on its manual clock, and on
// register files where a register value alone decides.

#include <regex>

#include "routines_bench.hpp"

namespace vantrel::testing_routines {
namespace {

using ::testing::ElementsAre;

// A printed line with every decimal number (the times) replaced by "#".
std::vector<std::string> untimed(const std::string& text) {
    std::vector<std::string> out;
    static const std::regex number("[0-9]+\\.[0-9]+");
    for (const auto& line : lines_of(text)) out.push_back(std::regex_replace(line, number, "#"));
    return out;
}

// The virtual board's AUTO_MODE encodings as the driver names them.
int mode_code(PSE& pse, const char* id) { return pse.DEFS.REG.PORT_MODE.ENCODING().value(id); }

// ---- A time-out of zero (or less) runs no pass ----

struct ZeroCase {
    const char* name;
    std::function<TimedResult(PSE&)> call;  // timeout 0 where the routine has one, printing on
    std::vector<std::string> lines;         // times as "#"
    int report_reads = 0;                   // reads made only to print the NOT report
};

TimedResult met_of(const PinPollResult& r) { return {r.active.has_value(), r.seconds}; }

const ZeroCase kZeroCases[] = {
    {"poll_for_interrupt", [](PSE& p) { return poll_for_interrupt(p, 0, true); }, {"Interrupt NOT active (# sec)"}},
    {"poll_for_interrupt_pin", [](PSE& p) { return met_of(poll_for_interrupt_pin(p, 0, true, true)); },
     {"Interrupt NOT active (# sec)"}},
    {"poll_for_detect_class_events", [](PSE& p) { return poll_for_detect_class_events(p, 0, true, true); },
     {"DET/CLASS events did NOT occur in #s"}},
    {"time_port_detect_cc", [](PSE& p) { return time_port_detect_cc(p, 3, true, 0, true); },
     {"Port 3 detect/cc NOT done in #s"}},
    {"time_port_class_done", [](PSE& p) { return time_port_class_done(p, 3, true, 0, true); },
     {"Port 3 classification NOT done in #s"}},
    {"time_port_on", [](PSE& p) { return time_port_on(p, 3, 0, true); }, {"Port 3 did NOT turn on in #s"}},
    {"time_port_off", [](PSE& p) { return time_port_off(p, 3, 0, true); }, {"Port 3 did NOT turn off in #s"}},
    {"time_power_interrupt_bits",
     [](PSE& p) {
         const auto r = time_power_interrupt_bits(p, 0, 0, true);
         return TimedResult{r.power_enable == 1 || r.power_good == 1, r.seconds};
     },
     {}},
    {"time_port_pair_on", [](PSE& p) { return time_port_pair_on(p, 1, 0, true); },
     {"Ports 2+3 did NOT turn on in #s", "Port 2 on: 0", "Port 3 on: 0"}},
    {"time_port_pair_off", [](PSE& p) { return time_port_pair_off(p, 1, 0, true); },
     {"Ports 2+3 did NOT turn off in #s", "Port 2 off: False", "Port 3 off: False"}},
    {"poll_for_primary_secondary_turn_on",
     [](PSE& p) {
         const auto r = poll_for_primary_secondary_turn_on(p, 1, 0, true);
         EXPECT_FALSE(r.order_determined);
         EXPECT_EQ(r.first_port, 2);
         EXPECT_EQ(r.second_port, 3);
         return TimedResult{r.met(), r.seconds};
     },
     {"Ports never turned on one at a time, no order determined", "Ports 2+3 did NOT both turn on in #s",
      "Port 2 on: False", "Port 3 on: False"}},
    {"time_port_pair_detect_cc_done", [](PSE& p) { return time_port_pair_detect_cc_done(p, 1, true, 0, true); },
     {"Port pair 1 detect/cc NOT done in #s"}},
    {"time_port_pair_class_done", [](PSE& p) { return time_port_pair_class_done(p, 1, true, 0, true); },
     {"Port pair 1 classification NOT done in #s"}},
    {"handle_port_pair_class_done", [](PSE& p) { return handle_port_pair_class_done(p, 1, 0, true); },
     {"Port pair 1 classification NOT done in #s"}},
    {"time_all_ports_on", [](PSE& p) { return time_all_ports_on(p, 0, true); },
     {"All ports did NOT turn on in #s", "I2C 0x20 REG POWER_STATUS                   0x10 = 0xff",
      "I2C 0x21 REG POWER_STATUS                   0x10 = 0xff"},
     2},
    {"time_all_ports_off", [](PSE& p) { return time_all_ports_off(p, 0, true); },
     {"All ports did NOT turn off in #s", "Quad0 power status = not read", "Quad1 power status = not read"}},
    {"poll_for_manual_autoclass_cleared", [](PSE& p) { return poll_for_manual_autoclass_cleared(p, 3, 0); }, {}},
    {"poll_for_autoclass_power_measurement",
     [](PSE& p) {
         const auto r = poll_for_autoclass_power_measurement(p, 3, 0);
         return TimedResult{r.watts != 0.0, r.seconds};
     },
     {}},
    {"poll_for_manual_2pp_autoclass_power_measurement",
     [](PSE& p) {
         const auto r = poll_for_manual_2pp_autoclass_power_measurement(p, 3, 0);
         return TimedResult{r.watts.has_value(), r.seconds};
     },
     {}},
    {"poll_for_manual_4pp_autoclass_power_measurement",
     [](PSE& p) {
         const auto r = poll_for_manual_4pp_autoclass_power_measurement(p, 1, 0);
         return TimedResult{r.even_watts.has_value() || r.odd_watts.has_value(), r.seconds};
     },
     {}},
};

class ZeroTimeout : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(ZeroTimeout, ReturnsAtOnceUnmetWithoutAPass) {
    // Every register 0xFF: a single pass would meet every "on", "done" and "active" condition.
    FileChip c;
    c.bus->files().add(0x20, 0xFF);
    c.bus->files().add(0x21, 0xFF);
    TimedResult r;
    const auto out = printed([&] { r = GetParam().call(*c.chip); });
    EXPECT_FALSE(r.met);
    EXPECT_LT(r.seconds, 0.01);
    EXPECT_EQ(untimed(out), GetParam().lines);
    EXPECT_EQ(c.log().size(), static_cast<std::size_t>(GetParam().report_reads)) << describe(c.log());
}

INSTANTIATE_TEST_SUITE_P(Routines, ZeroTimeout, ::testing::ValuesIn(kZeroCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(NegativeTimeout, RunsNoPassEither) {
    FileChip c;
    c.bus->files().add(0x20, 0xFF);
    const auto r = time_port_on(*c.chip, 0, -1.0);
    EXPECT_FALSE(r.met);
    EXPECT_TRANSFERS(c, );
}

// ---- Arguments are checked before the first transfer ----

TEST(Arguments, BadPortPairOrQuadFailsBeforeAnyTransfer) {
    struct Case {
        const char* model;
        std::function<void(PSE&)> call;
        std::string message;
    };
    const Case cases[] = {
        {"PX8814", [](PSE& p) { time_port_on(p, 8); }, "Invalid port: 8"},
        {"PX8814", [](PSE& p) { time_port_off(p, -1, 0); }, "Invalid port: -1"},
        {"PX8814", [](PSE& p) { time_port_detect_cc(p, 9, true); }, "Invalid port: 9"},
        {"PX8814", [](PSE& p) { time_port_class_done(p, 8, true, 0); }, "Invalid port: 8"},
        {"PX8814", [](PSE& p) { time_power_interrupt_bits(p, 2); }, "Invalid quad: 2"},
        {"PX8812", [](PSE& p) { time_power_interrupt_bits(p, 1); }, "Invalid quad: 1"},
        {"PX8814", [](PSE& p) { time_port_pair_on(p, 4); }, "Invalid port pair: 4"},
        {"PX8814", [](PSE& p) { time_port_pair_off(p, 4); }, "Invalid port pair: 4"},
        {"PX8814", [](PSE& p) { poll_for_primary_secondary_turn_on(p, 4); }, "Invalid port pair: 4"},
        // With clear-on-read a read before the check would throw away the quad's events.
        {"PX8814", [](PSE& p) { time_port_pair_class_done(p, 4, true); }, "Invalid port pair: 4"},
        {"PX8814", [](PSE& p) { time_port_pair_detect_cc_done(p, 4, true); }, "Invalid port pair: 4"},
        {"PX8814", [](PSE& p) { handle_port_pair_class_done(p, 4); }, "Invalid port pair: 4"},
        {"PX8812", [](PSE& p) { time_port_pair_class_done(p, 2, true); }, "Invalid port pair: 2"},
        {"PX8812", [](PSE& p) { time_port_on(p, 4); }, "Invalid port: 4"},
        {"PX8814", [](PSE& p) { poll_for_manual_autoclass_cleared(p, 8); }, "Invalid port: 8"},
        {"PX8814", [](PSE& p) { poll_for_autoclass_power_measurement(p, 8); }, "Invalid port: 8"},
        {"PX8814", [](PSE& p) { poll_for_manual_2pp_autoclass_power_measurement(p, 8); }, "Invalid port: 8"},
        {"PX8812", [](PSE& p) { poll_for_manual_4pp_autoclass_power_measurement(p, 2); }, "Invalid port pair: 2"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.message + " on " + tc.model);
        FileChip c(tc.model);
        c.reg(0, 0x05) = 0xFF;
        EXPECT_TRUE(fails_with([&] { tc.call(*c.chip); }, tc.message));
        EXPECT_TRANSFERS(c, );
    }
}

// ---- Single ports on the board ----

// A chip in 2-pair mode, 30 W per port, its power-up supply events cleared.
struct TwoPairBoard : LiveChip {
    TwoPairBoard() : LiveChip("PX8814") { exit_power_on_reset(pse(), 0, 3); }
};

TEST(TimePort, OnIsMetWhenThePortComesUpAfterTheStart) {
    TwoPairBoard b;
    b.model().plug(2, Pd::single(2, 5.0));
    configure_port_2p_auto(b.pse(), 2);
    TimedResult r;
    const auto out = printed([&] { r = time_port_on(b.pse(), 2, 2, true); });
    ASSERT_TRUE(r.met);
    // Detection 0.3 s, one class event 10 ms, power good 60 ms after enable.
    EXPECT_GE(r.seconds, 0.37);
    EXPECT_LT(r.seconds, 0.375);
    EXPECT_THAT(untimed(out), ElementsAre("Port 2 turned on in #s"));
    EXPECT_TRUE(b.pse().get_port_power_enable_and_good(2));
}

TEST(TimePort, OnForAPortAlreadyOnTakesOnePass) {
    TwoPairBoard b;
    b.model().plug(2, Pd::single(2, 5.0));
    configure_port_2p_auto(b.pse(), 2);
    b.board->advance(1.0);
    b.bus->clear_log();
    const auto r = time_port_on(b.pse(), 2);
    EXPECT_TRUE(r.met);
    EXPECT_LT(r.seconds, 0.005);
    EXPECT_TRANSFERS(b, R(0x20, 0x10, 0x44), R(0x20, 0x10, 0x44));
}

TEST(TimePort, OffIsMetWhenThePdIsPulled) {
    TwoPairBoard b;
    b.model().plug(6, Pd::single(2, 5.0));
    configure_port_2p_auto(b.pse(), 6);
    ASSERT_TRUE(time_port_on(b.pse(), 6).met);
    b.model().pull(6);
    TimedResult r;
    const auto out = printed([&] { r = time_port_off(b.pse(), 6, 1, true); });
    ASSERT_TRUE(r.met);
    EXPECT_GE(r.seconds, 0.36) << "the chip waits TMPDO before it disconnects";
    EXPECT_LT(r.seconds, 0.37);
    EXPECT_THAT(untimed(out), ElementsAre("Port 6 turned off in #s"));
    EXPECT_EQ(b.pse().get_quad(), 1);
}

TEST(TimePort, OnTimesOutWithTheNotLine) {
    TwoPairBoard b;
    b.model().plug(2, Pd::single(2, 5.0).with_signature(vboard::Signature::low()));
    configure_port_2p_auto(b.pse(), 2);
    TimedResult r;
    const auto out = printed([&] { r = time_port_on(b.pse(), 2, 1.5, true); });
    EXPECT_FALSE(r.met);
    EXPECT_GE(r.seconds, 1.5);
    EXPECT_LT(r.seconds, 1.51);
    EXPECT_THAT(untimed(out), ElementsAre("Port 2 did NOT turn on in #s"));
}

TEST(TimePort, DetectAndClassDoneEvents) {
    for (bool cor : {false, true}) {
        SCOPED_TRACE(cor ? "clear on read" : "read only");
        TwoPairBoard b;
        b.model().plug(5, Pd::single(3, 5.0));
        b.pse().set_port_mode_semi_auto(5);
        b.pse().set_port_detection_connection_check_classification_enable(5);
        std::string out = printed([&] {
            const auto detect = time_port_detect_cc(b.pse(), 5, cor, 1, true);
            EXPECT_TRUE(detect.met);
            EXPECT_GE(detect.seconds, 0.30);
            EXPECT_LT(detect.seconds, 0.305);
            const auto cls = time_port_class_done(b.pse(), 5, cor, 1, true);
            EXPECT_TRUE(cls.met);
            EXPECT_GE(cls.seconds, 0.0);
            EXPECT_LT(cls.seconds, 0.012) << "timed from its own start";
        });
        EXPECT_THAT(untimed(out), ElementsAre("Port 5 detect/cc done in #s", "Port 5 classification done in #s"));
        EXPECT_EQ(b.pse().get_port_class_done(5), cor ? 0 : 1) << "only the _COR read consumes the event";
    }
}

TEST(PowerInterruptBits, EachLineOnceWhenItsBitIsFirstSeen) {
    TwoPairBoard b;
    b.model().plug(1, Pd::single(2, 5.0));
    configure_port_2p_auto(b.pse(), 1);
    PowerInterruptBitsResult r;
    const auto out = printed([&] { r = time_power_interrupt_bits(b.pse(), 0, 2, true); });
    EXPECT_EQ(r.power_enable, 1);
    EXPECT_EQ(r.power_good, 1);
    EXPECT_GE(r.seconds, 0.37);
    EXPECT_LT(r.seconds, 0.375);
    const auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), 2U) << out;
    EXPECT_EQ(untimed(out), (std::vector<std::string>{"QUAD 0 POWER_ENABLE interrupt bit: #s",
                                                       "QUAD 0 POWER_GOOD interrupt bit: #s"}));
    const double enable_at = std::stod(lines[0].substr(lines[0].rfind(' ') + 1));
    EXPECT_NEAR(enable_at, 0.31, 0.003);
}

// ---- Interrupt register and pin ----

TEST(PollForInterrupt, EventsOnlyInQuadOneShowQuadZeroAsZero) {
    TwoPairBoard b;
    b.model().plug(5, Pd::single(2, 5.0));
    b.pse().set_port_mode_semi_auto(5);
    b.pse().set_port_detection_connection_check_classification_enable(5);
    TimedResult r;
    const auto out = printed([&] { r = poll_for_interrupt(b.pse(), 1, true); });
    EXPECT_TRUE(r.met);
    EXPECT_EQ(out, "Interrupt active (0.3 sec): I2C 0x20 INT=0x00  I2C 0x21 INT=0x08\n");
    EXPECT_EQ(b.pse().get_quad(), 1);
}

TEST(PollForInterrupt, SingleQuadChipReadsAndPrintsItsOneQuad) {
    LiveChip b("PX8812");
    TimedResult r;
    const auto out = printed([&] { r = poll_for_interrupt(b.pse(), 1, true); });
    EXPECT_TRUE(r.met) << "the power-up supply events";
    EXPECT_EQ(out, "Interrupt active (0.0 sec): I2C 0x20 INT=0x80\n");
    for (const auto& t : b.log()) EXPECT_EQ(t.address, 0x20);
}

TEST(PollForInterruptPin, FollowsTheInterruptLine) {
    LiveChip b;
    // From power-up the latched supply events hold the pin active.
    PinPollResult r;
    std::string out = printed([&] { r = poll_for_interrupt_pin(b.pse(), 1, true, true); });
    EXPECT_EQ(r.active, true);
    EXPECT_LT(r.seconds, 0.005);
    EXPECT_EQ(out, "Interrupt active (0.0 sec)\n");

    exit_power_on_reset(b.pse(), 0, 3);
    out = printed([&] { r = poll_for_interrupt_pin(b.pse(), 1, false, true); });
    EXPECT_EQ(r.active, false) << "met at once: the result is the pin state, not the match";
    EXPECT_LT(r.seconds, 0.005);
    EXPECT_EQ(out, "Interrupt NOT active (0.0 sec)\n");

    // Class done raises the pin once its interrupt is enabled.
    b.pse().set_global_interrupt_mask(0x10, 0);
    b.model().plug(1, Pd::single(1, 3.0));
    b.pse().set_port_mode_semi_auto(1);
    b.pse().set_port_detection_connection_check_classification_enable(1);
    out = printed([&] { r = poll_for_interrupt_pin(b.pse(), 2, true, true); });
    EXPECT_EQ(r.active, true);
    EXPECT_GE(r.seconds, 0.31);
    EXPECT_LT(r.seconds, 0.315);
    EXPECT_EQ(out, "Interrupt active (0.3 sec)\n");

    b.pse().push_button_clear_interrupt_pin();
    out = printed([&] { r = poll_for_interrupt_pin(b.pse(), 0.2, true, true); });
    EXPECT_EQ(r.active, false);
    EXPECT_GE(r.seconds, 0.2);
    EXPECT_EQ(out, "Interrupt NOT active (0.2 sec)\n");
}

TEST(PollForInterruptPin, ABusWithoutThePinFails) {
    class NoPinBus : public SimBus {
    public:
        bool get_interrupt_active() override { throw RuntimeError("This bridge has no interrupt pin"); }
    };
    auto bus = std::make_unique<NoPinBus>();
    bus->files().add(0x20);
    PX8814 chip(0x20, std::move(bus));
    EXPECT_TRUE(fails_with<RuntimeError>([&] { poll_for_interrupt_pin(chip, 1); }, "This bridge has no interrupt pin"));
}

TEST(PollForInterruptPin, AClosedChipHasNoBusToAsk) {
    FileChip c;
    c.chip->close();
    EXPECT_TRUE(fails_with<ConnectionError>([&] { poll_for_interrupt_pin(*c.chip, 1); },
                                            "No I2C bus: no bridge was opened, or the chip object was closed"));
}

TEST(PollForDetectClassEvents, ClearOnReadConsumesTheEventsOfBothQuads) {
    for (bool cor : {true, false}) {
        SCOPED_TRACE(cor ? "clear on read" : "read only");
        TwoPairBoard b;
        for (int port : {1, 6}) {
            b.model().plug(port, Pd::single(2, 5.0));
            b.pse().set_port_mode_semi_auto(port);
            b.pse().set_port_detection_connection_check_classification_enable(port);
        }
        b.bus->clear_log();
        TimedResult r;
        const auto out = printed([&] { r = poll_for_detect_class_events(b.pse(), 2, cor, true); });
        EXPECT_TRUE(r.met);
        EXPECT_GE(r.seconds, 0.30);
        EXPECT_LT(r.seconds, 0.305);
        EXPECT_THAT(untimed(out), ElementsAre("DET/CLASS events occurred in #s"));
        // Every pass reads quad 0, then quad 1.
        ASSERT_EQ(b.log().size() % 2, 0U);
        for (std::size_t i = 0; i < b.log().size(); ++i) {
            EXPECT_EQ(b.log()[i].address, i % 2 == 0 ? 0x20 : 0x21);
            EXPECT_EQ(b.log()[i].reg, cor ? 0x05 : 0x04);
        }
        EXPECT_EQ(b.log()[b.log().size() - 2].data[0], 0x02);
        EXPECT_EQ(b.log().back().data[0], 0x04);
        EXPECT_EQ(b.model().peek(0, 0x04), cor ? 0x00 : 0x02);
        EXPECT_EQ(b.model().peek(1, 0x04), cor ? 0x00 : 0x04);
    }
}

// ---- Port pairs ----

// A chip with both quads in 4-pair mode at 90 W per pair.
struct FourPairBoard : LiveChip {
    FourPairBoard() : LiveChip("PX8814") { exit_power_on_reset(pse(), 1, 7); }
};

TEST(PortPairClassDone, PortsClassifiedInDifferentPassesMeetAtTheLaterRead) {
    FourPairBoard b;
    // A dual-signature PD: class 4 takes three class events on the even port, class 2 one on the odd.
    b.model().plug(2, Pd::dual(4, 2, 10.0));
    printed([&] { configure_port_pair_4p_auto(b.pse(), 1); });
    b.bus->clear_log();
    TimedResult r;
    const auto out = printed([&] { r = time_port_pair_class_done(b.pse(), 1, true, 2, true); });
    ASSERT_TRUE(r.met);
    EXPECT_GE(r.seconds, 0.33);
    EXPECT_LT(r.seconds, 0.335);
    EXPECT_THAT(untimed(out), ElementsAre("Port pair 1 classification done in #s"));

    bool odd_alone = false;
    for (const auto& t : b.log()) {
        ASSERT_EQ(t.reg, 0x05);
        EXPECT_NE(t.data[0] & 0xC0, 0xC0) << "no single read saw both ports done";
        if ((t.data[0] & 0xC0) == 0x80) odd_alone = true;
    }
    EXPECT_TRUE(odd_alone);
}

TEST(PortPairClassDone, ReadsAtTheQuadTheCallerLeftAddressed) {
    FourPairBoard b;
    b.model().plug(2, Pd::dual(4, 2, 10.0));
    printed([&] { configure_port_pair_4p_auto(b.pse(), 1); });
    b.pse().address_slave_quad1();
    b.bus->clear_log();
    const auto r = time_port_pair_class_done(b.pse(), 1, false, 0.5);
    EXPECT_FALSE(r.met) << "pair 1 is in quad 0, but quad 1 was addressed";
    for (const auto& t : b.log()) EXPECT_EQ(t.address, 0x21);
}

TEST(PortPairDetectDone, BothPortsOfAPairInTheSecondQuad) {
    FourPairBoard b;
    b.model().plug(4, Pd::single(6, 40.0));
    printed([&] { configure_port_pair_4p_auto(b.pse(), 2); });  // leaves quad 1 addressed
    TimedResult r;
    const auto out = printed([&] { r = time_port_pair_detect_cc_done(b.pse(), 2, true, 2, true); });
    ASSERT_TRUE(r.met);
    EXPECT_GE(r.seconds, 0.30);
    EXPECT_LT(r.seconds, 0.305);
    EXPECT_THAT(untimed(out), ElementsAre("Port pair 2 detect/cc done in #s"));
}

TEST(PortPairOnOff, FourPairPdComesUpAndGoesDown) {
    FourPairBoard b;
    b.model().plug(2, Pd::single(6, 40.0));
    printed([&] { configure_port_pair_4p_auto(b.pse(), 1); });
    TimedResult r;
    std::string out = printed([&] { r = time_port_pair_on(b.pse(), 1, 2, true); });
    ASSERT_TRUE(r.met);
    EXPECT_THAT(untimed(out), ElementsAre("Ports 2+3 turned on in #s"));
    EXPECT_TRUE(b.pse().get_port_power_enable_and_good(3));

    // Both ports still on when a short time-out ends.
    out = printed([&] { r = time_port_pair_off(b.pse(), 1, 0.05, true); });
    EXPECT_FALSE(r.met);
    EXPECT_THAT(untimed(out), ElementsAre("Ports 2+3 did NOT turn off in #s", "Port 2 off: False", "Port 3 off: False"));

    b.model().pull(2);
    out = printed([&] { r = time_port_pair_off(b.pse(), 1, 1, true); });
    EXPECT_TRUE(r.met);
    EXPECT_THAT(untimed(out), ElementsAre("Ports 2+3 turned off in #s"));
}

TEST(PortPairOnOff, OnlyTheEvenPortOnPrintsOneAndZero) {
    TwoPairBoard b;
    b.model().plug(2, Pd::single(2, 5.0));
    printed([&] { configure_port_pair_4p_auto(b.pse(), 1); });
    TimedResult r;
    const auto out = printed([&] { r = time_port_pair_on(b.pse(), 1, 1, true); });
    EXPECT_FALSE(r.met);
    EXPECT_THAT(untimed(out), ElementsAre("Ports 2+3 did NOT turn on in #s", "Port 2 on: 1", "Port 3 on: 0"));
}

TEST(PrimarySecondary, TheEvenChannelOfAFourPairPortComesFirst) {
    FourPairBoard b;
    b.model().plug(6, Pd::single(6, 40.0));
    printed([&] { configure_port_pair_4p_auto(b.pse(), 3); });
    TurnOnOrderResult r;
    const auto out = printed([&] { r = poll_for_primary_secondary_turn_on(b.pse(), 3, 3, true); });
    EXPECT_TRUE(r.met());
    EXPECT_TRUE(r.order_determined);
    EXPECT_EQ(r.first_port, 6);
    EXPECT_EQ(r.second_port, 7);
    EXPECT_TRUE(r.first_on && r.second_on);
    EXPECT_THAT(untimed(out), ElementsAre("Port 6 turned on first, assigning primary", "Ports 6+7 turned on in #s"));
}

TEST(PrimarySecondary, TheOddPortFirstBecomesPrimary) {
    TwoPairBoard b;
    b.model().plug(2, Pd::single(2, 5.0)).plug(3, Pd::single(2, 5.0));
    b.pse().set_port_pair_mode(1, mode_code(b.pse(), "SEMI_AUTO"));
    b.pse().set_port_pair_detection_connection_check_classification_enable(1);
    b.board->advance(0.5);
    b.pse().push_button_port_on(3);
    // The host powers port 2 a quarter second later.
    b.board->schedule(b.board->time() + 0.25, [](vboard::Board& board) {
        const std::uint8_t on_port_2 = 0x04;
        board.write(0x20, 0x19, &on_port_2, 1);
    });
    TurnOnOrderResult r;
    const auto out = printed([&] { r = poll_for_primary_secondary_turn_on(b.pse(), 1, 3, true); });
    EXPECT_TRUE(r.met());
    EXPECT_EQ(r.first_port, 3);
    EXPECT_EQ(r.second_port, 2);
    EXPECT_GE(r.seconds, 0.31);
    EXPECT_LT(r.seconds, 0.32);
    EXPECT_THAT(untimed(out), ElementsAre("Port 3 turned on first, assigning primary", "Ports 3+2 turned on in #s"));
}

TEST(PrimarySecondary, PortsFirstSeenOnTogetherSettleNoOrder) {
    FourPairBoard b;
    b.model().plug(2, Pd::single(6, 40.0));
    printed([&] { configure_port_pair_4p_auto(b.pse(), 1); });
    b.board->advance(1.0);
    TurnOnOrderResult r;
    const auto out = printed([&] { r = poll_for_primary_secondary_turn_on(b.pse(), 1, 0.1, true); });
    EXPECT_FALSE(r.order_determined);
    EXPECT_FALSE(r.met());
    EXPECT_TRUE(r.first_on && r.second_on);
    EXPECT_GE(r.seconds, 0.1) << "polls to the time-out";
    EXPECT_THAT(untimed(out), ElementsAre("Ports never turned on one at a time, no order determined",
                                          "Ports 2+3 did NOT both turn on in #s", "Port 2 on: True", "Port 3 on: True"));
}

TEST(HandlePortPairClassDone, SendsOnToEachPortAsItsClassIsDone) {
    FourPairBoard b;
    b.model().plug(2, Pd::dual(4, 2, 10.0));
    b.pse().set_port_pair_mode(1, mode_code(b.pse(), "SEMI_AUTO"));
    b.pse().set_port_pair_detection_connection_check_classification_enable(1);
    TimedResult r;
    const auto out = printed([&] { r = handle_port_pair_class_done(b.pse(), 1, 3, true); });
    ASSERT_TRUE(r.met);
    EXPECT_THAT(untimed(out), ElementsAre("CLASS_DONE on port 3 after # - Sending PB-ON",
                                          "CLASS_DONE on port 2 after # - Sending PB-ON",
                                          "Port pair 1 classification done in #s"));
    b.board->advance(0.2);
    EXPECT_TRUE(b.pse().get_port_pair_power_enable_and_good(1));
}

TEST(HandlePortPairClassDone, EvenPortIsPoweredEvenIfTheOddNeverClassifies) {
    TwoPairBoard b;
    b.model().plug(2, Pd::single(2, 5.0));
    b.pse().set_port_pair_mode(1, mode_code(b.pse(), "SEMI_AUTO"));
    b.pse().set_port_pair_detection_connection_check_classification_enable(1);
    b.bus->clear_log();
    TimedResult r;
    const auto out = printed([&] { r = handle_port_pair_class_done(b.pse(), 1, 1, true); });
    EXPECT_FALSE(r.met);
    EXPECT_GE(r.seconds, 1.0);
    EXPECT_THAT(untimed(out), ElementsAre("CLASS_DONE on port 2 after # - Sending PB-ON",
                                          "Port pair 1 classification NOT done in #s"));
    std::vector<Transfer> writes;
    for (const auto& t : b.log())
        if (t.op == Op::Write) writes.push_back(t);
    EXPECT_EQ(writes, (std::vector<Transfer>{W(0x20, 0x19, 0x04)}));
    EXPECT_TRUE(b.pse().get_port_power_enable_and_good(2));
}

// ---- All ports ----

TEST(AllPorts, EveryPortOfTheBoardOnThenOff) {
    TwoPairBoard b;
    for (int port = 0; port < 8; ++port) {
        b.model().plug(port, Pd::single(1 + port % 3, 3.0));
        configure_port_2p_auto(b.pse(), port);
    }
    TimedResult r;
    std::string out = printed([&] { r = time_all_ports_on(b.pse(), 5, true); });
    ASSERT_TRUE(r.met);
    EXPECT_THAT(untimed(out), ElementsAre("All ports turned on in #s"));

    for (int port = 0; port < 8; ++port) b.pse().set_port_mode_shutdown(port);
    out = printed([&] { r = time_all_ports_off(b.pse(), 1, true); });
    EXPECT_TRUE(r.met);
    EXPECT_LT(r.seconds, 0.005);
    EXPECT_THAT(untimed(out), ElementsAre("All ports turned off in #s"));
}

TEST(AllPorts, OffNotMetPrintsThePowerStatusOfEachQuadTheChipHas) {
    struct Case {
        const char* model;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"PX8814", {"All ports did NOT turn off in #s", "Quad0 power status = 0x11", "Quad1 power status = 0x00"}},
        {"PX8812", {"All ports did NOT turn off in #s", "Quad0 power status = 0x11"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.model);
        FileChip c(tc.model);
        c.reg(0, 0x10) = 0x11;
        TimedResult r;
        const auto out = printed([&] { r = time_all_ports_off(*c.chip, 0.01, true); });
        EXPECT_FALSE(r.met);
        EXPECT_EQ(untimed(out), tc.lines);
        for (const auto& t : c.log()) EXPECT_EQ(t.reg, 0x10);
    }
}

TEST(AllPorts, OnNotMetReportsThePowerStatusRegisters) {
    FileChip c;
    c.reg(0, 0x10) = 0xFF;
    c.reg(1, 0x10) = 0x7F;  // port 7 enabled but not good
    TimedResult r;
    const auto out = printed([&] { r = time_all_ports_on(*c.chip, 0.01, true); });
    EXPECT_FALSE(r.met);
    EXPECT_THAT(untimed(out), ElementsAre("All ports did NOT turn on in #s",
                                          "I2C 0x20 REG POWER_STATUS                   0x10 = 0xff",
                                          "I2C 0x21 REG POWER_STATUS                   0x10 = 0x7f"));
}

}  // namespace
}  // namespace vantrel::testing_routines
