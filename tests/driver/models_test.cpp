// The chip models: PX8814's own operations, the 2-pair power configuration of PX8813 and PX8812,
// and what each class binds.

#include "driver_bench.hpp"

namespace vantrel::testing_driver {
namespace {

class Models : public ::testing::TestWithParam<Model> {};

// Other tests call PX8814 operations on every model through px8814(), which relies on the
// inheritance checked here. The definitions set's name is the model name plus DEFS, such as
// PX8812DEFS.
TEST_P(Models, EachClassNamesItselfAndBindsItsDefinitionsSet) {
    Board<> b(GetParam());
    EXPECT_STREQ(b.chip->class_name(), model_name(GetParam()));
    EXPECT_EQ(b.chip->DEFS.name, std::string(model_name(GetParam())) + "DEFS");
    EXPECT_NE(dynamic_cast<PX8814*>(b.chip.get()), nullptr) << "every model is a PX8814";
}

TEST(ModelsConstruction, DefaultsToAddress0x20) {
    auto bus = std::make_unique<SimBus>();
    // The register file is added while the test still owns the bus; after the move into the chip,
    // the local pointer must not be relied on.
    bus->files().add(0x20);
    PX8812 chip(0x20, std::move(bus));
    EXPECT_EQ(chip.slave_address(), 0x20);
    PX8814 other(0x21, std::make_unique<SimBus>());
    // The quad follows from the constructor's address, with no port operation needed first: 0x21
    // means quad 1.
    EXPECT_EQ(other.get_quad(), 1);
}

// ---- PX8814 operations (inherited by both 2-pair models) ----

struct MaskCase {
    // The first flag is bit 7 and the last is bit 0, so the array reads like the binary value.
    std::array<int, 8> flags;  // supply, start, pi, class, detect, disconnect, good, enable
    int value;
};

// The register is written without being read, so all eight flags must be given each time. The rows
// 0x54 and 0x2A alternate the middle bits and 0x81 sets the outer two, which exposes swapped
// flags.
TEST_P(Models, InterruptMaskFromFlagsIsWrittenWholeToTheCurrentQuad) {
    const MaskCase cases[] = {{{1, 1, 1, 1, 1, 1, 1, 1}, 0xFF},
                              {{1, 0, 0, 0, 0, 0, 0, 1}, 0x81},
                              {{0, 0, 0, 0, 0, 0, 0, 0}, 0x00},
                              {{0, 1, 0, 1, 0, 1, 0, 0}, 0x54},
                              {{0, 0, 1, 0, 1, 0, 1, 0}, 0x2A}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "0x" << std::hex << c.value);
        // Starting at 0x21 where a second quad exists shows that the write goes to the current
        // quad instead of a fixed 0x20.
        Board<> b(GetParam(), GetParam() == Model::PX8812 ? 0x20 : 0x21);
        const auto& f = c.flags;
        b.px8814().config_global_interrupt_mask(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
        EXPECT_TRANSFERS(b, W(b.chip->slave_address(), 0x01, c.value));
    }
}

TEST(ModelsInterruptMask, FirstBadFlagIsReportedAndNothingIsWritten) {
    Board<> b;
    EXPECT_TRUE(fails_with([&] { b.px8814().config_global_interrupt_mask(1, 1, 1, 1, 1, 2, 1, 1); }, "Invalid enable: 2"));
    // With two bad flags the leftmost is reported, -1 before 3.
    EXPECT_TRUE(fails_with([&] { b.px8814().config_global_interrupt_mask(1, -1, 1, 1, 1, 3, 1, 1); }, "Invalid enable: -1"));
    // Even the last flag is checked before the write, so a bad one cannot leave a partly built
    // mask in the chip.
    EXPECT_TRUE(fails_with([&] { b.px8814().config_global_interrupt_mask(0, 0, 0, 0, 0, 0, 0, 7); }, "Invalid enable: 7"));
    EXPECT_TRANSFERS(b);
}

// The police bits are the low nibble of 0x40, one per channel, and each setter changes them by
// read and write back. For port 5 that is 0xF0 to 0xF2 at 0x21, then 0xF0 again. Leaving out the
// enable argument means on.
TEST_P(Models, ManualPoliceBitsOfAPortAndAPair) {
    const Model m = GetParam();
    for (int port : defs_of(m).PORTS) {
        SCOPED_TRACE(::testing::Message() << "port " << port);
        const int quad = port / 4, addr = 0x20 + quad, bit = 1 << (port % 4);
        Board<> b(m);
        b.reg(quad, 0x40) = 0xF0;  // the MAX_ILIM bits are never touched
        b.px8814().set_port_manual_police(port);
        EXPECT_EQ(b.quad(), quad);
        EXPECT_EQ(b.px8814().get_port_manual_police(port), 1);
        b.px8814().set_port_manual_police(port, false);
        EXPECT_TRANSFERS(b, R(addr, 0x40, 0xF0), W(addr, 0x40, 0xF0 | bit), R(addr, 0x40, 0xF0 | bit),
                         R(addr, 0x40, 0xF0 | bit), W(addr, 0x40, 0xF0));
        EXPECT_EQ(b.quad(), quad);
    }
    for (int pair : defs_of(m).PORT_PAIRS) {
        SCOPED_TRACE(::testing::Message() << "pair " << pair);
        // The multiplication binds tighter than the shift: pair 3 gives 3 << 2, or 0x0C, in quad
        // 1.
        const int quad = pair / 2, addr = 0x20 + quad, bits = 3 << 2 * (pair % 2);
        Board<> b(m);
        b.reg(quad, 0x40) = 0x00;
        b.px8814().set_port_pair_manual_police(pair);
        // The getter shifts the pair's two bits down, so both on reads as 3 for either pair of a
        // quad, not as 0x0C.
        EXPECT_EQ(b.px8814().get_port_pair_manual_police(pair), 3);
        b.px8814().set_port_pair_manual_police(pair, 0);
        EXPECT_TRANSFERS(b, R(addr, 0x40, 0x00), W(addr, 0x40, bits), R(addr, 0x40, bits), R(addr, 0x40, bits),
                         W(addr, 0x40, 0x00));
        EXPECT_EQ(b.quad(), quad);
    }
}

TEST(ModelsManualPolice, OddPortOnlyReadsAsTwoAndPrintsTheRegisterLine) {
    Board<> b;
    // Bit 3 is the upper bit of pair 3's field, so 0x08 >> 2 gives 2, while pair 2, in bits 0 and
    // 1, reads 0. The printed line shows the whole register, not the extracted bits.
    b.reg(1, 0x40) = 0x08;  // port 7, the odd port of pair 3
    EXPECT_EQ(printed([&] { EXPECT_EQ(b.px8814().get_port_pair_manual_police(3, true), 2); }),
              "I2C 0x21 REG MAX_ILIM_MANUAL_POLICE         0x40 = 0x08\n");
    EXPECT_EQ(b.px8814().get_port_pair_manual_police(2), 0);
    EXPECT_EQ(printed([&] { EXPECT_EQ(b.px8814().get_port_manual_police(7, true), 1); }),
              "I2C 0x21 REG MAX_ILIM_MANUAL_POLICE         0x40 = 0x08\n");
    b.reg(1, 0x40) = 0x00;
    b.px8814().set_port_manual_police(5);
    EXPECT_EQ(b.reg(1, 0x40), 0x02) << "port 5 is bit 1 of quad 1";
}

// Foldback and inrush share register 0x55, with foldback in the high nibble and inrush in the low
// one. Port 6 is 0x40 for foldback and 0x04 for inrush, both at 0x21.
TEST_P(Models, FoldbackAndInrushBitsEndAtQuadZero) {
    const Model m = GetParam();
    // Setter, getter and first bit position are bundled so that one loop can drive both options
    // through the same expectations.
    struct Option {
        std::function<void(PX8814&, int, int)> set;
        std::function<int(PX8814&, int)> get;
        int pos;
    };
    const Option options[] = {{[](PX8814& c, int p, int v) { c.set_port_foldback(p, v); },
                               [](PX8814& c, int p) { return c.get_port_foldback(p); }, 4},
                              {[](PX8814& c, int p, int v) { c.set_port_inrush(p, v); },
                               [](PX8814& c, int p) { return c.get_port_inrush(p); }, 0}};
    for (const auto& o : options) {
        for (int port : defs_of(m).PORTS) {
            SCOPED_TRACE(::testing::Message() << "position " << o.pos << ", port " << port);
            const int quad = port / 4, addr = 0x20 + quad, bit = 1 << (o.pos + port % 4);
            Board<> b(m);
            o.set(b.px8814(), port, 1);
            // The setter goes back to quad 0 even after writing to quad 1, and the getter does
            // not. The manual police setters also stay in the port's quad, so the two groups are
            // not interchangeable for code that relies on the current quad.
            EXPECT_EQ(b.quad(), 0);
            EXPECT_EQ(o.get(b.px8814(), port), 1);
            EXPECT_EQ(b.quad(), quad);
            EXPECT_TRANSFERS(b, R(addr, 0x55, 0), W(addr, 0x55, bit), R(addr, 0x55, bit));
        }
    }
}

class ModelRefusals : public ::testing::TestWithParam<std::tuple<Model, Refusal>> {};

// A refused call must leave the bus unused and the chip in its starting quad, so checks have to
// come before the quad switch as well as before the first transfer.
TEST_P(ModelRefusals, BeforeAnyTransferWithTheirMessage) {
    const auto& [model, refusal] = GetParam();
    Board<> b(model);
    EXPECT_TRUE(fails_with([&] { refusal.call(*b.chip); }, refusal.message));
    EXPECT_TRANSFERS(b);
    EXPECT_EQ(b.quad(), 0);
}

// The refusal table passes a PSE reference, but these operations belong to PX8814. A reference
// cast throws std::bad_cast on a mismatch, so a wrong type cannot go unnoticed.
PX8814& as_px8814(PSE& p) { return dynamic_cast<PX8814&>(p); }

// The row with pair 4 and enable 2 fixes the order of checks: the pair is reported first. Rows
// that test only the enable use ports 0 and 1 and pair 1, which every model has.
const Refusal kModelRefusals[] = {
    {"manual police port", [](PSE& p) { as_px8814(p).set_port_manual_police(8); }, "Invalid port: 8"},
    {"manual police enable", [](PSE& p) { as_px8814(p).set_port_manual_police(1, 2); }, "Invalid enable: 2"},
    {"pair manual police pair", [](PSE& p) { as_px8814(p).set_port_pair_manual_police(4, 2); }, "Invalid port pair: 4"},
    {"pair manual police enable", [](PSE& p) { as_px8814(p).set_port_pair_manual_police(1, 2); }, "Invalid enable: 2"},
    {"get manual police", [](PSE& p) { as_px8814(p).get_port_manual_police(8, true); }, "Invalid port: 8"},
    {"get pair manual police", [](PSE& p) { as_px8814(p).get_port_pair_manual_police(-1); }, "Invalid port pair: -1"},
    {"foldback port", [](PSE& p) { as_px8814(p).set_port_foldback(8, 1); }, "Invalid port: 8"},
    {"foldback enable", [](PSE& p) { as_px8814(p).set_port_foldback(1, 2); }, "Invalid enable: 2"},
    {"inrush enable", [](PSE& p) { as_px8814(p).set_port_inrush(0, -1); }, "Invalid enable: -1"},
    {"get inrush", [](PSE& p) { as_px8814(p).get_port_inrush(8); }, "Invalid port: 8"},
    {"get foldback", [](PSE& p) { as_px8814(p).get_port_foldback(8); }, "Invalid port: 8"},
};

INSTANTIATE_TEST_SUITE_P(EveryModel, ModelRefusals,
                         ::testing::Combine(::testing::ValuesIn(kAllModels), ::testing::ValuesIn(kModelRefusals)));

// ---- The 2-pair power configuration ----

const Model kTwoPairModels[] = {Model::PX8813, Model::PX8812};

class TwoPair : public ::testing::TestWithParam<Model> {};

// The first code goes into the low nibble and the second into the high one: 4 and 6 make 0x64. The
// preset 0xFF leaves no trace because the register is written without a read, so bits 3 and 7 end
// up clear.
TEST_P(TwoPair, SetPowerConfigWritesBothCodesAndNoModeBits) {
    Board<> b(GetParam());
    b.reg(0, 0x29) = 0xFF;
    b.chip->set_power_config(0, 0, 4, 0, 6);
    b.chip->set_power_config(0, false, 3, false, 0);
    EXPECT_TRANSFERS(b, W(0x20, 0x29, 0x64), W(0x20, 0x29, 0x03));
    EXPECT_EQ(b.quad(), 0);
}

// Any mode other than 0 is refused, in either position, and true is reported as 1. Codes 0 to 6
// are accepted.
TEST_P(TwoPair, PowerArgumentsAreCheckedWithTheModelsMessages) {
    const Model m = GetParam();
    Board<> b(m);
    const std::string mode_message = fmt::format("Invalid power_4p mode: 1 (Must be 0 = 2P for {})", model_name(m));
    EXPECT_TRUE(fails_with([&] { b.chip->set_power_config(0, 1, 3, 0, 3); }, mode_message));
    EXPECT_TRUE(fails_with([&] { b.chip->set_power_config(0, 0, 3, true, 3); }, mode_message));
    EXPECT_TRUE(fails_with([&] { b.chip->set_power_config(0, 0, 7, 0, 3); },
                           "Invalid power_allocation setting: 7 (expecting one of [0, 1, 2, 3, 4, 5, 6])"));
    // Both the quad and the second code are bad here, and the code is reported, so the quad is
    // checked last. The next call, with valid codes, reaches the quad check.
    EXPECT_TRUE(fails_with([&] { b.chip->set_power_config(5, 0, 3, 0, -1); },
                           "Invalid power_allocation setting: -1 (expecting one of [0, 1, 2, 3, 4, 5, 6])"));
    EXPECT_TRUE(fails_with([&] { b.chip->set_power_config(5, 0, 3, 0, 3); }, "Invalid quad: 5"));
    EXPECT_TRUE(fails_with([&] { b.chip->set_power_allocation(1, 7); },
                           "Invalid power_allocation setting: 7 (expecting one of [0, 1, 2, 3, 4, 5, 6])"));
    EXPECT_TRANSFERS(b);
}

// PX8812 has only quad 0. Code 9 hides the bad quad in the first call; with valid codes the same
// quad 1 is refused.
TEST(TwoPairSingleQuad, QuadOneIsRefusedAfterTheAllocationChecks) {
    Board<> b(Model::PX8812);
    EXPECT_TRUE(fails_with([&] { b.chip->set_power_config(1, 0, 9, 0, 3); },
                           "Invalid power_allocation setting: 9 (expecting one of [0, 1, 2, 3, 4, 5, 6])"));
    EXPECT_TRUE(fails_with([&] { b.chip->set_power_config(1, 0, 3, 0, 3); }, "Invalid quad: 1"));
    EXPECT_TRANSFERS(b);
}

// Only the three code bits of the pair change: pair 1 takes bits 4 to 6, so 0x88 with code 6
// becomes 0xE8. Bit 7 and the whole low nibble are carried over from the read.
TEST_P(TwoPair, SetPowerAllocationUsesTheModelsCodes) {
    Board<> b(GetParam());
    b.reg(0, 0x29) = 0x88;
    b.chip->set_power_allocation(1, 6);
    EXPECT_TRANSFERS(b, R(0x20, 0x29, 0x88), W(0x20, 0x29, 0xE8));
}

struct TwoPairAllocation {
    int reg;
    int port;
    int code;
    double watts;
};

TEST_P(TwoPair, AllocationIsTheCodesPowerWhateverTheHighBits) {
    // Ports 0 and 1 use the low nibble, ports 2 and 3 the high one. In 0x8D the low nibble 0xD
    // loses its top bit and gives code 5, 45 W; the high nibble 8 gives code 0, 15.5 W.
    const TwoPairAllocation cases[] = {{0x05, 0, 5, 45}, {0x05, 1, 5, 45}, {0x05, 2, 0, 15.5}, {0x8D, 0, 5, 45},
                                       {0x8D, 3, 0, 15.5}, {0x31, 1, 1, 4},  {0x31, 3, 3, 30},  {0x26, 2, 2, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "register 0x" << std::hex << c.reg << std::dec << ", port " << c.port);
        Board<> b(GetParam());
        b.reg(0, 0x29) = static_cast<std::uint8_t>(c.reg);
        EXPECT_EQ(b.chip->get_power_config(c.port), std::make_pair(c.code, 0));
        EXPECT_EQ(b.chip->get_power_2p4p_mode(c.port), 0);
        EXPECT_EQ(b.chip->get_power_allocation_bits(c.port), c.code);
        EXPECT_EQ(b.chip->get_power_allocation(c.port), c.watts);
        // Each of the four getters costs one transfer; none reuses what an earlier one read.
        EXPECT_EQ(b.log().size(), 4u);
    }
}

TEST(TwoPairAllocation, PrintsTheSystemPortAndShortestWatts) {
    Board<> b(Model::PX8813);
    // Port 5 uses the low nibble of quad 1 and port 6 the high one, so 0x05 gives them 45 and
    // 15.5. The text must keep the system port number and drop needless decimals.
    b.reg(1, 0x29) = 0x05;
    std::optional<double> watts;
    EXPECT_EQ(printed([&] { watts = b.chip->get_power_allocation(5, true); }), "Port 5 (2P) allocation = 0x5 = 45 W\n");
    EXPECT_EQ(watts, 45.0);
    EXPECT_EQ(b.chip->get_power_allocation(6), 15.5);
    EXPECT_EQ(printed([&] { b.chip->get_power_allocation(6, true); }), "Port 6 (2P) allocation = 0x0 = 15.5 W\n");
    EXPECT_EQ(b.quad(), 1);
}

// The setters refuse code 7, so the test puts it straight into the register: 0x70 gives port 2 the
// code 7. The power must be looked up before the line is printed, or half a report would appear.
TEST_P(TwoPair, UndefinedCodeSevenIsALookupErrorThatPrintsNothing) {
    Board<> b(GetParam());
    b.reg(0, 0x29) = 0x70;
    std::string out = "unset";
    ::testing::internal::CaptureStdout();
    const auto result = fails_with<LookupError>([&] { b.chip->get_power_allocation(2, true); },
                                                fmt::format("No 2P power allocation for code 0x7 on {}", model_name(GetParam())));
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(result);
    EXPECT_EQ(out, "");
    // The lookup uses the port's own nibble alone, so port 0, with code 0, still works beside the
    // undefined code.
    EXPECT_EQ(b.chip->get_power_allocation(0), 15.5) << "the other pair is fine";
}

TEST_P(TwoPair, TwoPairModelsKeepTheBaseOperationsOnTheirMap) {
    Board<> b(GetParam());
    // The probe status class codes are this model's own; the driver returns the code unchanged.
    b.reg(0, 0x0C) = 0xD4;
    // 0xD4 carries both results for port 0: the class code is the high nibble, 13, and the
    // detection code the low nibble, 4.
    EXPECT_EQ(b.chip->get_probed_class_status(0), 13);
    EXPECT_EQ(b.chip->get_probed_detection_status(0), 4);
    // get_port_pair_connection_check reads the base layout on every model.
    b.reg(0, 0x1C) = 0x04;
    // Only bit 2 is set and pair 1 reads 1, so its field is shifted down before being returned.
    EXPECT_EQ(b.chip->get_port_pair_connection_check(1), 1);
}

INSTANTIATE_TEST_SUITE_P(Models, Models, ::testing::ValuesIn(kAllModels), model_param_name);
// The prefix Models can be used twice because the suites differ. TwoPair gets its own model list
// since its messages and codes apply to PX8813 and PX8812.
INSTANTIATE_TEST_SUITE_P(Models, TwoPair, ::testing::ValuesIn(kTwoPairModels), model_param_name);

}  // namespace
}  // namespace vantrel::testing_driver
