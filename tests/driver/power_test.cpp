// Police thresholds, power allocation and configuration, 4-pair fault behaviour and pcut offset.

#include "driver_bench.hpp"

namespace vantrel::testing_driver {
namespace {

// Starts the chip in the quad that is not under test, so the address switch has to happen. Being
// in the unnamed namespace, it has internal linkage and does not clash with a function of the same
// name in another test source.
int start_address_away_from(Model m, int quad) { return (quad == 0 && m != Model::PX8812) ? 0x21 : 0x20; }

class Power : public ::testing::TestWithParam<Model> {};

// ---- Police thresholds ----

struct PoliceCase {
    double watts;
    // The raw register value expected, which is twice the watts with the fraction dropped.
    int count;
};

TEST_P(Power, PolicePowerIsWrittenInHalfWattCountsTruncated) {
    const Model m = GetParam();
    // 15.3 W is 30.6 steps and becomes 30, 0.49 W is 0.98 and becomes 0, and 64.99 W becomes 129,
    // so nothing is rounded up. 127.5 W is 255, the most that one byte holds.
    const PoliceCase cases[] = {{30, 0x3C}, {127.5, 0xFF}, {15.3, 30}, {0, 0}, {0.49, 0}, {64.99, 129}};
    for (const auto& c : cases) {
        for (int port : defs_of(m).PORTS) {
            SCOPED_TRACE(::testing::Message() << c.watts << " W, port " << port);
            const int quad = port / 4;
            Board<> b(m, start_address_away_from(m, quad));
            b.chip->set_2p_port_police_power_w(port, c.watts);
            // The threshold fills its register, so a single write is enough and no read comes
            // first. Port 5 goes to address 0x21, register 0x1E + 1 = 0x1F.
            EXPECT_TRANSFERS(b, W(0x20 + quad, 0x1E + port % 4, c.count));
            EXPECT_EQ(b.quad(), quad);
            // Reading back gives the truncated value, not the one requested: 15.3 W comes back as
            // 15.0 W. Dividing by 2.0 keeps the half watt that an integer division would lose.
            EXPECT_DOUBLE_EQ(b.chip->get_2p_port_police_power_w(port), c.count / 2.0);
        }
        for (int pair : defs_of(m).PORT_PAIRS) {
            SCOPED_TRACE(::testing::Message() << c.watts << " W, pair " << pair);
            const int quad = pair / 2;
            Board<> b(m, start_address_away_from(m, quad));
            b.chip->set_4p_police_power_w(pair, c.watts);
            EXPECT_TRANSFERS(b, W(0x20 + quad, 0x2A + pair % 2, c.count));
            EXPECT_EQ(b.quad(), quad);
            EXPECT_DOUBLE_EQ(b.chip->get_4p_police_power_w(pair), c.count / 2.0);
        }
    }
}

TEST(PowerPolice, PrintedLinesNameTheQuadPortOrPairAndTheQuadLocalRegister) {
    Board<> b;
    b.reg(1, 0x1F) = 0x3C;
    // Port 5 is printed as port 1, its index within quad 1, and the register is the quad's own
    // number. A printed line alone therefore does not tell which quad was read.
    EXPECT_EQ(printed([&] { EXPECT_DOUBLE_EQ(b.chip->get_2p_port_police_power_w(5, true), 30.0); }),
              "Port 1 2P police (reg 0x1f) = 0x3c = 30.0 W\n");
    b.reg(1, 0x2B) = 0xFF;
    EXPECT_EQ(printed([&] { EXPECT_DOUBLE_EQ(b.chip->get_4p_police_power_w(3, true), 127.5); }),
              "Port pair 1 4P police (reg 0x2b) = 0xff = 127.5 W\n");
    EXPECT_TRANSFERS(b, R(0x21, 0x1F, 0x3C), R(0x21, 0x2B, 0xFF));
    EXPECT_EQ(printed([&] { b.chip->get_2p_port_police_power_w(0); }), "");
}

TEST(PowerPolice, ConversionsUseTheHalfWattStep) {
    Board<> b;
    EXPECT_DOUBLE_EQ(b.chip->police_to_power_w(0xFF), 127.5);
    EXPECT_DOUBLE_EQ(b.chip->police_to_power_w(61), 30.5);
    // The conversion returns a double with its fraction, so the truncation seen in the register
    // belongs to the setters. A caller that uses the conversion directly has to turn it into a
    // whole count itself.
    EXPECT_DOUBLE_EQ(b.chip->power_to_police(15.3), 30.6) << "not truncated";
    EXPECT_TRUE(b.log().empty());
}

// ---- Power configuration (the 4-pair-capable map) ----

struct AllocationCase {
    int reg;
    int port;
    int code;
    int mode;
    // Empty for a reserved code, which keeps "no power defined" apart from an allocation in watts.
    std::optional<double> watts;
    const char* line;
};

TEST(PowerAllocation, CodeModeAndWattsOfEachPort) {
    // Each nibble describes one pair: three code bits and, above them, the mode bit. 0xF3 gives
    // pair 0 code 3 in 2P and pair 1 code 7 in 4P. In 2P the two ports of a pair can differ: code
    // 4 is 7 W for port 0 but 15.5 W for port 1. Code 2 with the 4P bit, 0xA, is reserved.
    const AllocationCase cases[] = {
        {0xF3, 0, 3, 0, 30.0, "Port 0 (2P) allocation = 0x3 = 30 W\n"},
        {0xF3, 1, 3, 0, 30.0, "Port 1 (2P) allocation = 0x3 = 30 W\n"},
        {0xF3, 2, 7, 1, 90.0, "Port 2 (4P) allocation = 0x7 = 90 W\n"},
        {0xF3, 3, 7, 1, 90.0, "Port 3 (4P) allocation = 0x7 = 90 W\n"},
        {0x04, 0, 4, 0, 7.0, "Port 0 (2P) allocation = 0x4 = 7 W\n"},
        {0x04, 1, 4, 0, 15.5, "Port 1 (2P) allocation = 0x4 = 15.5 W\n"},
        {0x70, 3, 7, 0, 15.5, "Port 3 (2P) allocation = 0x7 = 15.5 W\n"},
        {0x88, 6, 0, 1, 15.5, "Port 6 (4P) allocation = 0x0 = 15.5 W\n"},
        {0x0A, 0, 2, 1, std::nullopt, "Port 0 (4P) allocation = 0x2 = RESERVED_0X2 (no power)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "register 0x" << std::hex << c.reg << std::dec << ", port " << c.port);
        const int quad = c.port / 4;
        Board<> b(Model::PX8814, quad == 0 ? 0x21 : 0x20);
        b.reg(quad, 0x29) = static_cast<std::uint8_t>(c.reg);
        EXPECT_EQ(b.chip->get_power_config(c.port), std::make_pair(c.code, c.mode));
        EXPECT_EQ(b.chip->get_power_allocation_bits(c.port), c.code);
        EXPECT_EQ(b.chip->get_power_2p4p_mode(c.port), c.mode);
        EXPECT_EQ(b.chip->get_power_allocation(c.port), c.watts);
        EXPECT_EQ(printed([&] { b.chip->get_power_allocation(c.port, true); }), c.line);
        // Five getter calls, one read each. Code and mode always come from the same read, even
        // where the getter returns both.
        EXPECT_EQ(b.log().size(), 5u);
        for (const auto& t : b.log()) EXPECT_EQ(t, R(0x20 + quad, 0x29, c.reg));
        EXPECT_EQ(b.quad(), quad);
    }
}

TEST(PowerAllocation, SetPowerConfigWritesTheWholeRegisterOfTheGivenQuadOnly) {
    struct ConfigCase {
        int quad, mode0, code0, mode1, code1, value;
    };
    // The value is mode1, code1, mode0, code0 from the top bit down. With mode0 1, code0 5, mode1
    // 0 and code1 6, the low nibble is 0b1101 and the high one 0b0110, so 0x6D. The bools show
    // that true and false work as modes.
    const ConfigCase cases[] = {{1, 1, 7, 1, 7, 0xFF}, {0, 0, 3, 0, 3, 0x33}, {0, true, 5, false, 6, 0x6D},
                                {1, 0, 0, 1, 2, 0xA0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "value 0x" << std::hex << c.value);
        Board<> b(Model::PX8814, 0x20 + (1 - c.quad));
        b.reg(c.quad, 0x29) = 0x5A;  // not read first
        b.chip->set_power_config(c.quad, c.mode0, c.code0, c.mode1, c.code1);
        EXPECT_TRANSFERS(b, W(0x20 + c.quad, 0x29, c.value));
        EXPECT_EQ(b.quad(), c.quad);
    }
}

TEST(PowerAllocation, SetPowerAllocationChangesOnlyThePairsCode) {
    Board<> b;
    b.reg(0, 0x29) = 0x8F;
    b.chip->set_power_allocation(1, 4);
    // Only the three code bits change and the mode bit stays. Pair 1 is the high nibble: 0x8 is 4P
    // with code 0, and code 4 makes it 0xC.
    EXPECT_EQ(b.reg(0, 0x29), 0xCF);
    b.reg(1, 0x29) = 0xFF;
    b.chip->set_power_allocation(2, 1);
    // Pair 2 is the low nibble of quad 1. 0xF with code 1 becomes 0b1001, so the 4P bit survives
    // here too.
    EXPECT_EQ(b.reg(1, 0x29), 0xF9);
    EXPECT_TRANSFERS(b, R(0x20, 0x29, 0x8F), W(0x20, 0x29, 0xCF), R(0x21, 0x29, 0xFF), W(0x21, 0x29, 0xF9));
    EXPECT_EQ(b.quad(), 1);
}

// ---- 4-pair fault behaviour ----

struct PairBitGetter {
    const char* name;
    std::function<int(PSE&, int)> get;
    // Bit for the first pair of a quad; the second pair uses the next higher one.
    int pos;
};

const PairBitGetter kPairBitGetters[] = {
    {"dc disconnect", [](PSE& p, int n) { return p.get_pair_dc_disconnect(n); }, 0},
    {"pcut enable", [](PSE& p, int n) { return p.get_pair_pcut_enable(n); }, 2},
    {"pcut behavior", [](PSE& p, int n) { return p.get_pair_pcut_behavior(n); }, 4},
    {"ilim behavior", [](PSE& p, int n) { return p.get_pair_ilim_behavior(n); }, 6},
};

TEST_P(Power, FaultBehaviourGettersReadThePairsBitInItsQuad) {
    const Model m = GetParam();
    for (const auto& g : kPairBitGetters) {
        for (int pair : defs_of(m).PORT_PAIRS) {
            SCOPED_TRACE(::testing::Message() << g.name << ", pair " << pair);
            const int quad = pair / 2, bit = 1 << (g.pos + pair % 2);
            // The first value has only the wanted bit set and the second all others, so a getter
            // that looks at a neighbour fails one of them. For pair 3 and ilim behavior the bit is
            // 1 << 7.
            for (int value : {bit, 0xFF & ~bit}) {
                Board<> b(m, start_address_away_from(m, quad));
                b.reg(quad, 0x2D) = static_cast<std::uint8_t>(value);
                EXPECT_EQ(g.get(*b.chip, pair), value == bit ? 1 : 0);
                EXPECT_TRANSFERS(b, R(0x20 + quad, 0x2D, value));
                EXPECT_EQ(b.quad(), quad);
            }
        }
    }
}

TEST_P(Power, FaultBehaviourSettersWriteOneBitAndEndAtQuadZero) {
    const Model m = GetParam();
    struct Setter {
        std::function<void(PSE&, int, int)> set;
        int pos;
    };
    const Setter setters[] = {{[](PSE& p, int n, int v) { p.set_pair_pcut_behavior(n, v); }, 4},
                              {[](PSE& p, int n, int v) { p.set_pair_ilim_behavior(n, v); }, 6}};
    for (const auto& s : setters) {
        for (int pair : defs_of(m).PORT_PAIRS) {
            SCOPED_TRACE(::testing::Message() << "position " << s.pos << ", pair " << pair);
            const int quad = pair / 2, addr = 0x20 + quad, bit = 1 << (s.pos + pair % 2);
            Board<> b(m, start_address_away_from(m, quad));
            b.reg(quad, 0x2D) = 0x00;
            s.set(*b.chip, pair, 1);
            // The setters go back to quad 0, while the getters above stay at the pair's quad. The
            // second call therefore has to select the quad again before its read.
            EXPECT_EQ(b.quad(), 0);
            b.reg(quad, 0x2D) = 0xFF;
            s.set(*b.chip, pair, false);
            EXPECT_TRANSFERS(b, R(addr, 0x2D, 0x00), W(addr, 0x2D, bit), R(addr, 0x2D, 0xFF), W(addr, 0x2D, 0xFF & ~bit));
            EXPECT_EQ(b.quad(), 0);
        }
    }
}

// ---- Pcut offset ----

// The base map with the pcut offset register added at a free address, as a model map that names
// it would have.
const DefinitionsSet& defs_with_pcut_offset() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for each chip made from it.
    static const DefinitionsSet defs = [] {
        std::vector<RegisterPtr> regs;
        // Every descriptor is copied, so the extra register goes into a separate list and the
        // shared base map used by other tests stays as it is.
        for (const auto* r : base_defs().REG.registers()) regs.push_back(std::make_shared<RegisterDescriptor>(*r));
        auto offset = std::make_shared<RegisterDescriptor>();
        offset->ident = offset->NAME = "PCUT_OFFSET_PORT1_PORT2";
        offset->ADDR = 0x22;
        regs.push_back(offset);
        auto map = std::make_shared<RegisterMap>(std::move(regs), &base_defs().REG);
        // The cast passes just the constants part of the base set, which is then combined with the
        // extended map instead of the base one.
        return DefinitionsSet("TESTDEFS", static_cast<const DefsConstants&>(base_defs()), map);
    }();
    return defs;
}

class OffsetChip : public PSE {
public:
    explicit OffsetChip(std::unique_ptr<Bus> bus) : PSE(defs_with_pcut_offset(), 0x20, std::move(bus), {}) {}
};

struct OffsetBoard {
    OffsetBoard() {
        auto owned = std::make_unique<SimBus>();
        // The raw pointer must be taken before the move below, because the unique_ptr is null
        // afterwards.
        bus = owned.get();
        bus->files().add(0x20);
        bus->files().add(0x21);
        chip = std::make_unique<OffsetChip>(std::move(owned));
    }
    std::uint8_t& reg(int quad, int r) { return bus->files().at(0x20 + quad)[static_cast<std::size_t>(r)]; }
    const std::vector<Transfer>& log() const { return bus->log(); }
    // Not owned: the bus is handed to the chip, so this pointer is usable for as long as the chip
    // exists.
    SimBus* bus;
    std::unique_ptr<OffsetChip> chip;
};

TEST(PowerPcutOffset, ReadsTheEnableBitInPlaceAndWholeWatts) {
    OffsetBoard b;
    b.reg(1, 0x23) = 0x80 | 127;
    // The enable flag comes back as the masked bit, 0x80 or 0, not as 1 or 0. A step is 0.75 W, so
    // 127 steps are 95.25 W and the whole part is 95.
    EXPECT_EQ(b.chip->get_pair_pcut_offset(3), std::make_pair(0x80, 95));  // 95.25 W truncated
    EXPECT_EQ(b.chip->get_quad(), 1);
    b.reg(0, 0x22) = 3;
    EXPECT_EQ(b.chip->get_pair_pcut_offset(0), std::make_pair(0, 2));  // 2.25 W
    EXPECT_EQ(b.log(), (std::vector<Transfer>{R(0x21, 0x23, 0xFF), R(0x20, 0x22, 3)}));
}

TEST(PowerPcutOffset, WritersChangeTheirBitsAndEndAtQuadZero) {
    OffsetBoard b;
    b.reg(1, 0x22) = 0x05;
    b.chip->pair_pcut_offset_enable(2, 1);
    EXPECT_EQ(b.reg(1, 0x22), 0x85);
    EXPECT_EQ(b.chip->get_quad(), 0);
    b.chip->set_pair_pcut_offset(2, 95.25);
    // 95.25 / 0.75 is 127, which fills the seven offset bits. The enable bit set before is kept,
    // so the register reads 0x80 | 0x7F = 0xFF.
    EXPECT_EQ(b.reg(1, 0x22), 0xFF);
    b.chip->set_pair_pcut_offset(2, 1.6);  // 2 steps, truncated
    // 1.6 / 0.75 is about 2.13, so 2 steps are stored. The old 127 is fully replaced and the
    // enable bit stays, giving 0x82.
    EXPECT_EQ(b.reg(1, 0x22), 0x82);
    EXPECT_EQ(b.chip->get_quad(), 0);
    b.bus->clear_log();
    // The largest offset is 95.25 W, as 96 W would need 128 steps and run into the enable bit.
    // Negative values are refused with the same message, and none of these four calls reaches the
    // bus.
    EXPECT_TRUE(fails_with([&] { b.chip->set_pair_pcut_offset(1, 96); }, "Invalid power offset given."));
    EXPECT_TRUE(fails_with([&] { b.chip->set_pair_pcut_offset(1, -0.5); }, "Invalid power offset given."));
    EXPECT_TRUE(fails_with([&] { b.chip->set_pair_pcut_offset(4, 1); }, "Invalid port pair: 4"));
    EXPECT_TRUE(fails_with([&] { b.chip->pair_pcut_offset_enable(0, 2); }, "Invalid enable: 2"));
    EXPECT_TRUE(b.log().empty());
}

TEST_P(Power, PcutOffsetIsRefusedWhereTheMapHasNoRegisterForIt) {
    Board<> b(GetParam());
    const std::string message = fmt::format(
        "{} has no pcut offset register: PCUT_OFFSET_PORT1_PORT2 is not in its register map", model_name(GetParam()));
    // The arguments are valid, so the error is about the register alone. Its type differs from
    // that of a bad argument, and the text names the model, so a caller can tell an unsupported
    // function from a wrong call.
    EXPECT_TRUE(fails_with<AttributeError>([&] { b.chip->get_pair_pcut_offset(0); }, message));
    EXPECT_TRUE(fails_with<AttributeError>([&] { b.chip->pair_pcut_offset_enable(1, 1); }, message));
    EXPECT_TRUE(fails_with<AttributeError>([&] { b.chip->set_pair_pcut_offset(1, 10); }, message));
    EXPECT_TRANSFERS(b);
}

// ---- Refusals ----

class PowerRefusals : public ::testing::TestWithParam<std::tuple<Model, Refusal>> {};

TEST_P(PowerRefusals, BeforeAnyTransferWithTheirMessage) {
    const auto& [model, refusal] = GetParam();
    Board<> b(model);
    ::testing::internal::CaptureStdout();
    // Stored first and asserted once the capture has ended, so that a failure message is not
    // swallowed by the captured stdout.
    const auto result = fails_with([&] { refusal.call(*b.chip); }, refusal.message);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(result);
    EXPECT_TRANSFERS(b);
    EXPECT_EQ(b.quad(), 0);
}

// The order of checks differs between the two setters: the 2P one reports the power before the
// port, the 4P one the pair before the power. NaN has its own row because every ordered comparison
// with it is false, so a plain "below 0 or above the limit" test would let it through.
const Refusal kPowerRefusalsEveryModel[] = {
    {"2p power above", [](PSE& p) { p.set_2p_port_police_power_w(1, 127.6); }, "Invalid pcut police power: 127.6"},
    {"2p power negative", [](PSE& p) { p.set_2p_port_police_power_w(1, -1); }, "Invalid pcut police power: -1"},
    {"2p power before port", [](PSE& p) { p.set_2p_port_police_power_w(9, 200); }, "Invalid pcut police power: 200"},
    {"2p port", [](PSE& p) { p.set_2p_port_police_power_w(9, 20); }, "Invalid port: 9"},
    {"2p get port", [](PSE& p) { p.get_2p_port_police_power_w(8, true); }, "Invalid port: 8"},
    {"4p pair before power", [](PSE& p) { p.set_4p_police_power_w(9, 200); }, "Invalid port pair: 9"},
    {"4p power", [](PSE& p) { p.set_4p_police_power_w(1, 128); }, "Invalid pcut police power: 128"},
    {"4p power NaN", [](PSE& p) { p.set_4p_police_power_w(1, std::nan("")); }, "Invalid pcut police power: nan"},
    {"4p get pair", [](PSE& p) { p.get_4p_police_power_w(4, true); }, "Invalid port pair: 4"},
    {"config port", [](PSE& p) { p.get_power_config(8); }, "Invalid port: 8"},
    {"allocation port", [](PSE& p) { p.get_power_allocation(-1, true); }, "Invalid port: -1"},
    {"allocation bits port", [](PSE& p) { p.get_power_allocation_bits(9); }, "Invalid port: 9"},
    {"set allocation pair", [](PSE& p) { p.set_power_allocation(4, 0); }, "Invalid port pair: 4"},
    {"fault getter pair", [](PSE& p) { p.get_pair_pcut_enable(4); }, "Invalid port pair: 4"},
    {"fault setter pair first", [](PSE& p) { p.set_pair_pcut_behavior(4, 2); }, "Invalid port pair: 4"},
    {"fault setter enable", [](PSE& p) { p.set_pair_ilim_behavior(1, 2); }, "Invalid enable: 2"},
    {"offset pair first", [](PSE& p) { p.get_pair_pcut_offset(4); }, "Invalid port pair: 4"},
};

// Codes run from 0 to 7, and an 8 would spill into the mode bit. set_power_config checks modes and
// codes before the quad: with quad 2 and code 9 the message is about the code, and the quad is
// reported only when the rest is valid.
const Refusal kPowerRefusalsPX8814[] = {
    {"config mode", [](PSE& p) { p.set_power_config(0, 2, 0, 0, 0); }, "Invalid power_4p mode: 2 (expecting one of [0, 1])"},
    {"config 2p code", [](PSE& p) { p.set_power_config(0, 0, 8, 0, 0); },
     "Invalid power allocation: 8 (expecting one of [0, 1, 2, 3, 4, 5, 6, 7])"},
    {"config pair 1 code", [](PSE& p) { p.set_power_config(0, 1, 7, 1, -1); },
     "Invalid power allocation: -1 (expecting one of [0, 1, 2, 3, 4, 5, 6, 7])"},
    {"config quad after the arguments", [](PSE& p) { p.set_power_config(2, 1, 7, 1, 9); },
     "Invalid power allocation: 9 (expecting one of [0, 1, 2, 3, 4, 5, 6, 7])"},
    {"config quad", [](PSE& p) { p.set_power_config(2, 1, 7, 1, 7); }, "Invalid quad: 2"},
    {"set allocation code", [](PSE& p) { p.set_power_allocation(1, 8); },
     "Invalid power allocation: 8 (expecting one of [0, 1, 2, 3, 4, 5, 6, 7])"},
};

INSTANTIATE_TEST_SUITE_P(EveryModel, PowerRefusals,
                         ::testing::Combine(::testing::ValuesIn(kAllModels), ::testing::ValuesIn(kPowerRefusalsEveryModel)));
// These rows run on PX8814 alone, the model whose power configuration the allocation tests above
// also use.
INSTANTIATE_TEST_SUITE_P(FourPair, PowerRefusals,
                         ::testing::Combine(::testing::Values(Model::PX8814), ::testing::ValuesIn(kPowerRefusalsPX8814)));

INSTANTIATE_TEST_SUITE_P(Models, Power, ::testing::ValuesIn(kAllModels), model_param_name);

}  // namespace
}  // namespace vantrel::testing_driver
