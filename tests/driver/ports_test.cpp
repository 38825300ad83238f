// Port status, modes, enables, multi-bit priority, quad-wide settings and push buttons.

#include <concepts>

#include "driver_bench.hpp"

namespace vantrel::testing_driver {
namespace {

using ::testing::HasSubstr;

// Picks a starting address in the other quad, so a test passes only if the driver really moves to
// the port's quad. For quad 0 it gives 0x21, for quad 1 it gives 0x20. PX8812 has just quad 0, so
// it starts at 0x20 and the move cannot be shown there.
int start_address_away_from(Model m, int quad) { return (quad == 0 && m != Model::PX8812) ? 0x21 : 0x20; }

// The fixture holds no state, only the model parameter. Each test builds its own Board, often a
// new one per port, so register contents, the transfer log and the current quad do not carry over
// between cases.
class Ports : public ::testing::TestWithParam<Model> {};

TEST_P(Ports, ProbeStatusNibblesOfThePortsRegister) {
    const Model m = GetParam();
    for (int port : defs_of(m).PORTS) {
        SCOPED_TRACE(::testing::Message() << "port " << port);
        // Each port has its own status register, four in a row per quad. Port 6 gives quad 1 and
        // register 0x0C + 2 = 0x0E.
        const int quad = port / 4, reg = 0x0C + port % 4;
        Board<> b(m, start_address_away_from(m, quad));
        b.reg(quad, reg) = 0x64;  // class 6, detection 4
        EXPECT_EQ(b.chip->get_probed_detection_status(port), 4);
        EXPECT_EQ(b.chip->get_probed_class_status(port), 6);
        // Two identical reads are expected because each getter does its own transfer: neither
        // reuses the value the other has just read.
        EXPECT_TRANSFERS(b, R(0x20 + quad, reg, 0x64), R(0x20 + quad, reg, 0x64));
        EXPECT_EQ(b.quad(), quad);
    }
}

TEST_P(Ports, PowerStatusBitsOfEachPort) {
    const Model m = GetParam();
    for (int port : defs_of(m).PORTS) {
        SCOPED_TRACE(::testing::Message() << "port " << port);
        const int quad = port / 4, q = port % 4;
        Board<> b(m, start_address_away_from(m, quad));
        // The low nibble holds the enable bits and the high nibble the good bits, both indexed by
        // the port within its quad. For port 6, q is 2, so this writes 0x04, and 0x11 << 2 = 0x44
        // further down sets both bits.
        b.reg(quad, 0x10) = static_cast<std::uint8_t>(1 << q);  // enabled, not good
        EXPECT_EQ(b.chip->get_port_power_enable(port), 1);
        EXPECT_EQ(b.chip->get_port_power_good(port), 0);
        EXPECT_FALSE(b.chip->get_port_power_enable_and_good(port));
        b.reg(quad, 0x10) = static_cast<std::uint8_t>(0x11 << q);
        EXPECT_TRUE(b.chip->get_port_power_enable_and_good(port));
        EXPECT_EQ(b.quad(), quad);
        EXPECT_EQ(b.chip->get_power_status(quad), 0x11 << q);
        // Five calls above touch the bus, one read each. The combined enable-and-good query must
        // therefore take both bits from a single read, so they describe the same moment.
        EXPECT_EQ(b.log().size(), 5u);
        EXPECT_EQ(b.chip->bit_port_power_enable(0x11 << q, port), 1);
        // 0x0F has all four enable bits set and no good bit, so a result of 0 for each port shows
        // that the extractor looks in the upper nibble.
        EXPECT_EQ(b.chip->bit_port_power_good(0x0F, port), 0);
        EXPECT_EQ(b.log().size(), 5u) << "the bit extractors make no transfer";
    }
}

struct PairPowerCase {
    int status;
    int port_pair;
    bool expected;
};

TEST(PortsStatus, PairIsPoweredOnlyWhenBothPortsAreEnabledAndGood) {
    // Pair 0 needs the bits 0x33 and pair 1 the bits 0xCC. In 0x31 port 1 is good but not enabled,
    // in 0x13 it is enabled but not good, and in 0x4C port 3 is enabled but not good. Pair 3 is
    // the second pair of quad 1, so it uses 0xCC again.
    const PairPowerCase cases[] = {{0x33, 0, true}, {0x31, 0, false}, {0x13, 0, false}, {0xFF, 0, true},
                                   {0xCC, 1, true}, {0xCC, 0, false}, {0x4C, 1, false}, {0xCC, 3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "status 0x" << std::hex << c.status << std::dec << ", pair " << c.port_pair);
        const int quad = c.port_pair / 2;
        Board<> b;
        b.reg(quad, 0x10) = static_cast<std::uint8_t>(c.status);
        EXPECT_EQ(b.chip->get_port_pair_power_enable_and_good(c.port_pair), c.expected);
        // The pair query reads the register twice, even when the first port already decides the
        // answer: with 0xCC and pair 0 neither port is powered, yet both reads are still expected.
        EXPECT_TRANSFERS(b, R(0x20 + quad, 0x10, c.status), R(0x20 + quad, 0x10, c.status));
        EXPECT_EQ(b.quad(), quad);
    }
}

TEST(PortsStatus, PinStatusAtTheCurrentQuad) {
    Board<> b(Model::PX8814, 0x21);
    // The value is 0x87. Bit 7 is the AUTO flag and bits 6 to 2 are the address setting, so (0x87
    // >> 2) & 0x1F gives 1. The two lowest bits are set to show that they do not reach the result.
    b.reg(1, 0x11) = 0x80 | (0x01 << 2) | 0x03;  // AUTO pin, address setting 1 (0x21), low bits unnamed
    EXPECT_EQ(b.chip->get_global_auto_mode_status(), 1);
    EXPECT_EQ(b.chip->get_global_slave_address(), 1);
    // All five address bits are set and bit 7 is clear, so the address reads 0x1F while the AUTO
    // flag reads 0. This fixes the width of the field from both sides.
    b.reg(1, 0x11) = 0x7C;
    EXPECT_EQ(b.chip->get_global_auto_mode_status(), 0);
    EXPECT_EQ(b.chip->get_global_slave_address(), 0x1F);
    // These getters take no port or quad, so they read at the address the board started with and
    // leave it there.
    EXPECT_EQ(b.quad(), 1);
    EXPECT_EQ(b.log().size(), 4u);
}

TEST_P(Ports, AutoclassDetectedAndConnectionCheck) {
    Board<> b(GetParam());
    // The low nibble holds two bits per pair and the high nibble one autoclass bit per port. 0x49
    // is 0b0100'1001: bit 6 is port 2, bits 1-0 are 1 and bits 3-2 are 2.
    b.reg(0, 0x1C) = 0x49;  // autoclass on quad port 2; pair 0: 1 (single), pair 1: 2 (dual)
    EXPECT_EQ(b.chip->get_port_autoclass_detected(2), 1);
    EXPECT_EQ(b.chip->get_port_autoclass_detected(1), 0);
    EXPECT_EQ(b.chip->get_port_pair_connection_check(0), 1);
    const std::string out = printed([&] { EXPECT_EQ(b.chip->get_port_pair_connection_check(1, true), 2); });
    EXPECT_EQ(out, "I2C 0x20 Pair 1 connection check = 0b10 = CC_DUAL_SIG\n");
}

TEST(PortsStatus, ConnectionCheckLineNamesThePairAsGivenAndItsQuad) {
    Board<> b;
    // Pair 3 is the second pair of quad 1, hence the shift by 2. The two autoclass bits in 0xC0
    // are set as well and must not show up in the pair's value.
    b.reg(1, 0x1C) = 0xC0 | (3 << 2);
    const std::string out = printed([&] { EXPECT_EQ(b.chip->get_port_pair_connection_check(3, true), 3); });
    EXPECT_EQ(out, "I2C 0x21 Pair 3 connection check = 0b11 = CC_FAULT_INVALID\n");
    // With a value of 0 the line still prints both binary digits, 0b00, and the quad is named by
    // its address, 0x21, while the pair keeps the number the caller gave.
    b.reg(1, 0x1C) = 0;
    EXPECT_EQ(printed([&] { b.chip->get_port_pair_connection_check(2, true); }),
              "I2C 0x21 Pair 2 connection check = 0b00 = CC_UNKNOWN_INCOMPLETE\n");
    EXPECT_EQ(b.quad(), 1);
}

// ---- Modes ----

TEST_P(Ports, SetPortModeWritesTwoBitsOfThePortsQuadAndEndsAtQuadZero) {
    const Model m = GetParam();
    for (int port : defs_of(m).PORTS) {
        for (int mode : {0, 1, 2, 3}) {
            SCOPED_TRACE(::testing::Message() << "port " << port << ", mode " << mode);
            const int quad = port / 4, q = port % 4;
            // The board starts in the opposite quad where there is one: 1 - quad turns quad 0 into
            // 0x21 and quad 1 into 0x20.
            Board<> b(m, 0x20 + (m == Model::PX8812 ? 0 : 1 - quad));
            // 0xA5 gives the four ports the modes 1, 1, 2 and 2 from the lowest bits up, so a
            // write that disturbs a neighbour changes the expected value.
            b.reg(quad, 0x12) = 0xA5;
            b.chip->set_port_mode(port, mode);
            // Each port owns two bits, and the shift count is 2 * q because * binds tighter than
            // <<. For port 6 with mode 3, q is 2: 0xA5 & ~0x30 is 0x85, and adding 0x30 gives
            // 0xB5.
            const int expected = (0xA5 & ~(3 << 2 * q)) | (mode << 2 * q);
            EXPECT_TRANSFERS(b, R(0x20 + quad, 0x12, 0xA5), W(0x20 + quad, 0x12, expected));
            // The setter returns to quad 0 after its write, while the getter below stays at the
            // port's quad. Calls that work on the current quad depend on this difference.
            EXPECT_EQ(b.quad(), 0);
            b.bus->clear_log();
            EXPECT_EQ(b.chip->get_port_mode(port), mode);
            EXPECT_EQ(b.quad(), quad);
        }
    }
}

TEST(PortsModes, ShortcutsWriteTheirModeAndPrintItsText) {
    struct Shortcut {
        // Arguments are the chip, the port and whether to print. Wrapping each shortcut in the
        // same signature lets one loop run them all.
        std::function<void(PSE&, int, bool)> call;
        int mode;
        const char* text;
    };
    const Shortcut shortcuts[] = {
        {[](PSE& p, int port, bool pr) { p.set_port_mode_shutdown(port, pr); }, 0, "OFF"},
        {[](PSE& p, int port, bool pr) { p.set_port_mode_manual(port, pr); }, 1, "MANUAL"},
        {[](PSE& p, int port, bool pr) { p.set_port_mode_semi_auto(port, pr); }, 2, "SEMI_AUTO"},
        {[](PSE& p, int port, bool pr) { p.set_port_mode_auto(port, pr); }, 3, "AUTO"},
    };
    for (const auto& s : shortcuts) {
        SCOPED_TRACE(s.text);
        // MarkingBus puts a <write> line into the captured output for each write, which makes the
        // order of message and transfer visible in one string.
        Board<MarkingBus> b;
        b.reg(1, 0x12) = 0xFF;
        const std::string out = printed([&] { s.call(*b.chip, 5, true); });
        EXPECT_EQ(out, fmt::format("Setting port 5 to {} mode\n<write>\n", s.text)) << "printed before the write";
        // Port 5 is port 1 of quad 1 and owns bits 3-2. From 0xFF, shutdown leaves 0xF3 and
        // semi-auto gives 0xF3 | 0x08 = 0xFB. Starting with all bits set makes the zero mode
        // visible and shows that the other ports keep theirs.
        EXPECT_EQ(b.reg(1, 0x12), (0xF3 | (s.mode << 2)));
        EXPECT_EQ(b.quad(), 0);
        EXPECT_EQ(printed([&] { s.call(*b.chip, 5, false); }), "<write>\n");
    }
}

TEST(PortsModes, PairModeSetsBothPortsInOneWrite) {
    Board<MarkingBus> b;
    b.reg(1, 0x12) = 0x0F;
    const std::string out = printed([&] { b.chip->set_port_pair_mode(3, 2, true); });
    EXPECT_EQ(out, "Setting port pair 3 to SEMI_AUTO mode\n<write>\n");
    // Pair 3 is ports 6 and 7, the upper four bits of quad 1. Mode 2 in both fields is 0b1010, so
    // the high nibble becomes 0xA while the low 0xF stays.
    EXPECT_EQ(b.reg(1, 0x12), 0xAF);
    // One read and one write cover both ports, so there is no state on the bus in which just one
    // port of the pair has the new mode.
    EXPECT_TRANSFERS(b, R(0x21, 0x12, 0x0F), W(0x21, 0x12, 0xAF));
    EXPECT_EQ(b.quad(), 0);
    b.bus->clear_log();
    b.chip->set_port_pair_mode(0, 3);
    EXPECT_TRANSFERS(b, R(0x20, 0x12, 0x00), W(0x20, 0x12, 0x0F));
}

TEST_P(Ports, AllPortsModeWritesEveryPortInOrderWithOneLine) {
    const Model m = GetParam();
    Board<> b(m);
    const std::string out = printed([&] { b.chip->set_all_ports_mode(3, true); });
    EXPECT_EQ(out, "Setting ALL ports to AUTO mode\n");
    std::vector<Transfer> expected;
    // Running register value for each quad, starting at 0 like the board's registers. On the
    // single-quad model the second entry stays unused.
    int value[2] = {0, 0};
    for (int port : b.chip->DEFS.PORTS) {
        const int quad = port / 4, addr = 0x20 + quad;
        // Each port gets its own read-modify-write, so every read must return what the previous
        // port left. In quad 0 the writes are 0x03, 0x0F, 0x3F and 0xFF.
        expected.push_back(R(addr, 0x12, value[quad]));
        value[quad] |= 3 << 2 * (port % 4);
        expected.push_back(W(addr, 0x12, value[quad]));
    }
    EXPECT_EQ(b.log(), expected) << describe(b.log());
    EXPECT_EQ(b.quad(), 0);
}

TEST(PortsModes, SetOtherSkipsTheGivenPort) {
    Board<> b;
    b.chip->port_mode_set_other(2, 1);
    // Mode 1 in all four fields would be 0x55. Port 2 owns bits 5-4, which keep their 0, so quad 0
    // ends at 0x45 and quad 1 gets the full 0x55.
    EXPECT_EQ(b.reg(0, 0x12), 0x45);
    EXPECT_EQ(b.reg(1, 0x12), 0x55);
    // Seven ports are changed, with one read and one write each. The skipped port causes no
    // transfer at all.
    EXPECT_EQ(b.log().size(), 14u);
    EXPECT_EQ(b.quad(), 0);
}

// ---- Per-port enables ----

struct PortEnable {
    const char* name;
    std::function<void(PSE&, int, int)> set;
    std::function<int(PSE&, int)> get;  // null where there is no getter
    int reg;
    // More than one position means the setter changes several bits in one write. The port's index
    // within its quad is added to each position.
    std::vector<int> positions;  // bit positions for quad port 0
};

// One row for each setter, with its matching getter where there is one. A new per-port enable
// needs only a row here to run through the whole test below.
const PortEnable kPortEnables[] = {
    {"dc disconnect", [](PSE& p, int port, int v) { p.set_port_dc_disconnect_enable(port, v); },
     [](PSE& p, int port) { return p.get_port_disconnect_enable(port); }, 0x13, {0}},
    {"detection", [](PSE& p, int port, int v) { p.set_port_detection_connection_check_enable(port, v); },
     [](PSE& p, int port) { return p.get_port_detection_connection_check_enable(port); }, 0x14, {0}},
    {"classification", [](PSE& p, int port, int v) { p.set_port_classification_enable(port, v); },
     [](PSE& p, int port) { return p.get_port_classification_enable(port); }, 0x14, {4}},
    {"power priority", [](PSE& p, int port, int v) { p.set_port_power_priority(port, v); },
     [](PSE& p, int port) { return p.get_port_power_priority(port); }, 0x15, {4}},
    {"disable pcut", [](PSE& p, int port, int v) { p.set_port_disable_pcut(port, v); },
     [](PSE& p, int port) { return p.get_port_disable_pcut(port); }, 0x15, {0}},
    {"detection and classification",
     [](PSE& p, int port, int v) { p.set_port_detection_connection_check_classification_enable(port, v); }, nullptr,
     0x14, {0, 4}},
};

TEST_P(Ports, PortEnableSettersWriteOnlyThePortsBitsAndKeepItsQuad) {
    const Model m = GetParam();
    for (const auto& e : kPortEnables) {
        for (int port : defs_of(m).PORTS) {
            SCOPED_TRACE(::testing::Message() << e.name << ", port " << port);
            const int quad = port / 4, addr = 0x20 + quad;
            int mask = 0;
            // For port 6 the positions 0 and 4 become bits 2 and 6, so the mask is 0x44.
            for (int pos : e.positions) mask |= 1 << (pos + port % 4);
            Board<> b(m, start_address_away_from(m, quad));
            // Setting from 0x00 and then clearing from 0xFF covers both directions: the first
            // write shows that no extra bit is set, the second that no extra bit is cleared.
            b.reg(quad, e.reg) = 0x00;
            e.set(*b.chip, port, 1);
            b.reg(quad, e.reg) = 0xFF;
            e.set(*b.chip, port, false);
            EXPECT_TRANSFERS(b, R(addr, e.reg, 0x00), W(addr, e.reg, mask), R(addr, e.reg, 0xFF),
                             W(addr, e.reg, 0xFF & ~mask));
            // Unlike the mode setters, these stay at the port's quad after the write instead of
            // returning to quad 0.
            EXPECT_EQ(b.quad(), quad);
            // The combined setter has no getter, so its std::function is empty, and calling an
            // empty one would throw std::bad_function_call.
            if (e.get) {
                // The getter sees its own bit alone and then every bit except its own, so reading
                // a neighbouring bit fails one of the two checks.
                b.reg(quad, e.reg) = static_cast<std::uint8_t>(mask);
                EXPECT_EQ(e.get(*b.chip, port), 1);
                b.reg(quad, e.reg) = static_cast<std::uint8_t>(0xFF & ~mask);
                EXPECT_EQ(e.get(*b.chip, port), 0);
                EXPECT_EQ(b.quad(), quad);
            }
        }
    }
}

// This setter is the exception among the per-port enables: it masks the value where the others
// refuse anything but 0 and 1. So 3 enables, 2 disables and -1, with all bits set, enables. Port 7
// is bit 4 + 3 of quad 1, which is 0x80.
TEST(PortsEnables, ClassificationEnableTakesTheLowestBitWithoutCheckingIt) {
    Board<> b;
    b.chip->set_port_classification_enable(7, 3);
    EXPECT_EQ(b.reg(1, 0x14), 0x80);
    b.chip->set_port_classification_enable(7, 2);
    EXPECT_EQ(b.reg(1, 0x14), 0x00);
    b.chip->set_port_classification_enable(3, -1);
    EXPECT_EQ(b.reg(0, 0x14), 0x80);
}

struct PairEnable {
    const char* name;
    std::function<void(PSE&, int, int, bool)> set;
    std::function<void(PSE&, int)> set_default;  // with the default value and do_print
    // Shifted left by two for the second pair of a quad: 0x33 for both functions becomes 0xCC.
    int low_bits;                                // bits for quad pair 0
    const char* message;
    // True for classification alone, so its call without a print argument still writes a line,
    // while the other two stay silent.
    bool prints_by_default;
};

const PairEnable kPairEnables[] = {
    {"detection", [](PSE& p, int n, int v, bool pr) { p.set_port_pair_detection_connection_check_enable(n, v, pr); },
     [](PSE& p, int n) { p.set_port_pair_detection_connection_check_enable(n); }, 0x03,
     "Enable detection connection check to port pair", false},
    {"classification", [](PSE& p, int n, int v, bool pr) { p.set_port_pair_classification_enable(n, v, pr); },
     [](PSE& p, int n) { p.set_port_pair_classification_enable(n); }, 0x30, "Enable classification to port pair", true},
    {"both",
     [](PSE& p, int n, int v, bool pr) { p.set_port_pair_detection_connection_check_classification_enable(n, v, pr); },
     [](PSE& p, int n) { p.set_port_pair_detection_connection_check_classification_enable(n); }, 0x33,
     "Enable detection connection check and classification to port pair", false},
};

TEST_P(Ports, PairEnablesWriteBothBitsOfThePairAndPrintAfterTheWrite) {
    const Model m = GetParam();
    for (const auto& e : kPairEnables) {
        for (int pair : defs_of(m).PORT_PAIRS) {
            SCOPED_TRACE(::testing::Message() << e.name << ", pair " << pair);
            // For pair 3 and the classification row this gives quad 1, address 0x21 and 0x30 << 2
            // = 0xC0.
            const int quad = pair / 2, addr = 0x20 + quad, bits = e.low_bits << 2 * (pair % 2);
            Board<MarkingBus> b(m, start_address_away_from(m, quad));
            b.reg(quad, 0x14) = 0x00;
            const std::string out = printed([&] { e.set(*b.chip, pair, 1, true); });
            // The message comes after the write here, the reverse of the mode setters and the push
            // buttons. The pair is printed as the caller gave it, not as its index within the
            // quad.
            EXPECT_EQ(out, fmt::format("<write>\n{} {}\n", e.message, pair));
            b.reg(quad, 0x14) = 0xFF;
            EXPECT_EQ(printed([&] { e.set(*b.chip, pair, 0, false); }), "<write>\n");
            EXPECT_TRANSFERS(b, R(addr, 0x14, 0x00), W(addr, 0x14, bits), R(addr, 0x14, 0xFF), W(addr, 0x14, 0xFF & ~bits));
            EXPECT_EQ(b.quad(), quad);
            // The default call is checked by its output alone. It still has to write once, whether
            // or not a message follows.
            const std::string by_default = printed([&] { e.set_default(*b.chip, pair); });
            EXPECT_EQ(by_default, e.prints_by_default ? fmt::format("<write>\n{} {}\n", e.message, pair) : "<write>\n");
        }
    }
}

TEST(PortsEnables, PairTwoBothEnablesAreBitsZeroOneFourFiveOfQuadOne) {
    Board<> b;
    // 0x88 belongs to the last port of the quad. Pair 2 is the first pair of quad 1 with the bits
    // 0x33, so enabling gives 0x88 | 0x33 = 0xBB and disabling brings back exactly 0x88.
    b.reg(1, 0x14) = 0x88;
    b.chip->set_port_pair_detection_connection_check_classification_enable(2, true);
    EXPECT_EQ(b.reg(1, 0x14), 0xBB);
    b.chip->set_port_pair_detection_connection_check_classification_enable(2, false);
    EXPECT_EQ(b.reg(1, 0x14), 0x88);
    EXPECT_EQ(b.reg(0, 0x14), 0x00);
}

// ---- Multi-bit priority ----

template <typename P>
concept takes_bool_priority = requires(P& p) { p.set_port_multi_bit_priority(0, true); };
// The negative check goes through a concept template because an invalid expression in a
// requires-expression outside a template is a compile error, not false. Without this rule a bool
// would convert silently to priority 0 or 1.
static_assert(!takes_bool_priority<PSE>, "a bool priority must not compile");
// The counterpart of the line above: an int must still be accepted. Otherwise the negative check
// would also hold if the method were renamed or lost its int overload.
static_assert(requires(PSE& p) { p.set_port_multi_bit_priority(0, 7); });

TEST_P(Ports, MultiBitPriorityIsThePortsThreeBitField) {
    const Model m = GetParam();
    for (int port : defs_of(m).PORTS) {
        SCOPED_TRACE(::testing::Message() << "port " << port);
        // Two ports share a register, with the odd one in the upper nibble. Port 6 uses register
        // 0x28 with shift 0, port 7 the same register with shift 4.
        const int quad = port / 4, q = port % 4, reg = 0x27 + q / 2, shift = q % 2 ? 4 : 0;
        Board<> b(m, start_address_away_from(m, quad));
        b.reg(quad, reg) = 0xFF;
        b.chip->set_port_multi_bit_priority(port, 2);
        // Writing 2 (0b010) over 7 (0b111) clears the field's bits 0 and 2, hence the 5. Port 7
        // gives 0xFF & ~0x50 = 0xAF. The fourth bit of each nibble is outside the field and stays
        // set.
        EXPECT_TRANSFERS(b, R(0x20 + quad, reg, 0xFF), W(0x20 + quad, reg, 0xFF & ~(5 << shift)));
        EXPECT_EQ(b.quad(), 0);
        EXPECT_EQ(b.chip->get_port_multi_bit_priority(port), 2);
        EXPECT_EQ(b.quad(), quad);
    }
}

TEST(PortsPriority, PortThreeIsTheUpperFieldOfTheSecondRegister) {
    Board<> b;
    b.chip->set_port_multi_bit_priority(3, 7);
    EXPECT_EQ(b.reg(0, 0x28), 0x70);
    EXPECT_EQ(b.reg(0, 0x27), 0x00);
}

// ---- Quad-wide settings ----

TEST(PortsTiming, TimingConfigOfTheGivenQuad) {
    Board<> b;
    // The sum is 0xB6, four two-bit fields. From the top they read 2, 3, 1 and 2, which is the
    // order of the TimingConfig members in the expected value.
    b.reg(1, 0x16) = 0x80 | 0x30 | 0x04 | 0x02;
    EXPECT_EQ(b.chip->get_timing_config(1), (TimingConfig{2, 3, 1, 2}));
    EXPECT_TRANSFERS(b, R(0x21, 0x16, 0xB6));
    EXPECT_EQ(b.quad(), 1);
}

TEST(PortsTiming, EachSetterWritesTheWholeRegisterOfTheCurrentQuad) {
    struct Setter {
        std::function<void(PSE&, int)> call;
        int shift;
    };
    const Setter setters[] = {{[](PSE& p, int v) { p.set_timing_tlim(v); }, 6},
                              {[](PSE& p, int v) { p.set_timing_tstart(v); }, 4},
                              {[](PSE& p, int v) { p.set_timing_tovld(v); }, 2},
                              {[](PSE& p, int v) { p.set_timing_tmpdo(v); }, 0}};
    for (const auto& s : setters) {
        SCOPED_TRACE(s.shift);
        Board<> b(Model::PX8814, 0x21);
        b.reg(1, 0x16) = 0xFF;
        s.call(*b.chip, 2);
        // There is a write but no read, so the fields not named become 0: from 0xFF, a tlim of 2
        // leaves 0x80. Calling two of these setters in turn keeps only the second one's value.
        EXPECT_TRANSFERS(b, W(0x21, 0x16, 2 << s.shift));
        EXPECT_EQ(b.quad(), 1);
        // A field has two bits, so 0 to 3 are accepted. Both 4 and -1 are refused before the bus
        // is used, which is why the log still holds the single earlier write.
        EXPECT_TRUE(fails_with([&] { s.call(*b.chip, 4); }, "Invalid timing arg: 4"));
        EXPECT_TRUE(fails_with([&] { s.call(*b.chip, -1); }, "Invalid timing arg: -1"));
        EXPECT_EQ(b.log().size(), 1u);
    }
}

struct QuadBit {
    const char* name;
    std::function<void(PSE&, int)> set;  // at quad 1 where the operation takes a quad
    std::function<int(PSE&)> get;        // null where there is no getter
    int reg;
    int bit;
    // Decides where the board starts and whether the test must go back to quad 1 by hand between
    // the two writes.
    bool takes_quad;
};

TEST(PortsQuadSettings, OneBitReadModifyWritesEndAtQuadZero) {
    const QuadBit cases[] = {
        {"class change", [](PSE& p, int v) { p.set_class_change(v, 1); }, [](PSE& p) { return p.get_class_change(1); },
         0x17, 3, true},
        {"detection change", [](PSE& p, int v) { p.set_detection_change(v, 1); },
         [](PSE& p) { return p.get_detection_change(1); }, 0x17, 2, true},
        {"multi-bit priority", [](PSE& p, int v) { p.set_global_multi_bit_priority(v); }, nullptr, 0x17, 4, false},
        {"interrupt pin", [](PSE& p, int v) { p.set_global_interrupt_hw_pin(v); }, nullptr, 0x17, 7, false},
        {"watchdog", [](PSE& p, int v) { p.set_global_watchdog_i2c(v); }, nullptr, 0x42, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Those without a quad work on the current one: reach quad 1 through a port read first.
        Board<> b(Model::PX8814, c.takes_quad ? 0x20 : 0x21);
        // 0x16 has bits 1, 2 and 4 set, so some rows start with their bit clear and others with it
        // set. Class change goes 0x16, 0x1E, 0x16, while detection change goes 0x16, 0x16, 0x12.
        b.reg(1, c.reg) = 0x16;
        c.set(*b.chip, 1);
        const int set_value = 0x16 | (1 << c.bit);
        EXPECT_EQ(b.reg(1, c.reg), set_value);
        EXPECT_EQ(b.quad(), 0);
        // The first call ended at quad 0, so without this the next setter that follows the current
        // quad would change quad 0 instead. Selecting the quad adds no transfer to the log, as the
        // list below shows.
        if (!c.takes_quad) b.chip->address_slave_quad1();
        c.set(*b.chip, 0);
        EXPECT_EQ(b.reg(1, c.reg), 0x16 & ~(1 << c.bit));
        EXPECT_TRANSFERS(b, R(0x21, c.reg, 0x16), W(0x21, c.reg, set_value), R(0x21, c.reg, set_value),
                         W(0x21, c.reg, 0x16 & ~(1 << c.bit)));
        EXPECT_EQ(b.reg(0, c.reg), 0) << "quad 0 untouched";
        if (c.get) {
            b.reg(1, c.reg) = static_cast<std::uint8_t>(1 << c.bit);
            EXPECT_EQ(c.get(*b.chip), 1);
            EXPECT_EQ(b.quad(), 1);
        }
        // The value is checked against 0 and 1 before it is shifted into place. Unchecked, a 2
        // would reach the neighbouring bit.
        EXPECT_TRUE(fails_with([&] { c.set(*b.chip, 2); }, "Invalid enable: 2"));
    }
}

TEST(PortsQuadSettings, CurrentQuadSettersFollowTheLastPortOperation) {
    Board<> b;
    // Port 6 lies in quad 1, and the getter leaves the chip addressed there. The next call has no
    // quad argument, so its bit 7 lands in quad 1 and not in quad 0.
    b.chip->get_probed_class_status(6);
    b.chip->set_global_interrupt_hw_pin(1);
    EXPECT_EQ(b.reg(1, 0x17), 0x80);
    EXPECT_EQ(b.reg(0, 0x17), 0x00);
    // The setter returns to quad 0, so a second such call without a port operation in between
    // would work on quad 0.
    EXPECT_EQ(b.quad(), 0);
}

// ---- Push buttons ----

struct PushButton {
    const char* name;
    std::function<void(PSE&)> call;
    int address;
    int reg;
    // The complete byte written. Command bits of other ports are 0 in it.
    int data;
};

// Detect, on and reset use the low nibble, class and off the high one. Port 7 with both restarts
// is 0x08 | 0x80 = 0x88, and port 1 off is 0x10 << 1 = 0x20. Bits 4 and 7 of register 0x1A act on
// the whole quad.
TEST(PortsPushButtons, EachIsOneWriteOfItsCommandBitsToTheRightQuad) {
    const PushButton cases[] = {
        {"restart detect 5", [](PSE& p) { p.push_button_port_restart_detect(5); }, 0x21, 0x18, 0x02},
        {"restart class 2", [](PSE& p) { p.push_button_port_restart_class(2); }, 0x20, 0x18, 0x40},
        {"restart both 7", [](PSE& p) { p.push_button_port_restart_detect_and_class(7); }, 0x21, 0x18, 0x88},
        {"pair restart detect 1", [](PSE& p) { p.push_button_port_pair_restart_detect(1); }, 0x20, 0x18, 0x0C},
        {"pair restart class 2", [](PSE& p) { p.push_button_port_pair_restart_class(2); }, 0x21, 0x18, 0x30},
        {"pair restart both 3", [](PSE& p) { p.push_button_port_pair_restart_detect_and_class(3); }, 0x21, 0x18, 0xCC},
        {"on 6", [](PSE& p) { p.push_button_port_on(6); }, 0x21, 0x19, 0x04},
        {"pair on 1", [](PSE& p) { p.push_button_port_pair_on(1); }, 0x20, 0x19, 0x0C},
        {"off 1", [](PSE& p) { p.push_button_port_off(1); }, 0x20, 0x19, 0x20},
        {"pair off 2", [](PSE& p) { p.push_button_port_pair_off(2); }, 0x21, 0x19, 0x30},
        {"reset port 4", [](PSE& p) { p.push_button_reset_port(4); }, 0x21, 0x1A, 0x01},
        {"reset port 3", [](PSE& p) { p.push_button_reset_port(3); }, 0x20, 0x1A, 0x08},
        {"reset quad 1", [](PSE& p) { p.push_button_reset_quad(1); }, 0x21, 0x1A, 0x10},
        {"clear all interrupts 1", [](PSE& p) { p.push_button_clear_all_interrupts(1); }, 0x21, 0x1A, 0x80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board<> b(Model::PX8814, c.address == 0x20 ? 0x21 : 0x20);
        // A read-modify-write would carry these bits into the written byte, and the comparison
        // with the plain command bits would fail.
        b.reg(c.address - 0x20, c.reg) = 0xFF;  // never read back
        c.call(*b.chip);
        EXPECT_TRANSFERS(b, W(c.address, c.reg, c.data));
        // A push button leaves the chip at the address it wrote to, so later calls on the current
        // quad go there.
        EXPECT_EQ(b.chip->slave_address(), c.address);
    }
}

TEST(PortsPushButtons, CurrentQuadCommandsAndDefaults) {
    Board<> b(Model::PX8814, 0x21);
    b.chip->push_button_clear_interrupt_pin();
    b.chip->push_button_reset_ic();
    EXPECT_EQ(b.quad(), 1);
    // Without an argument this goes to quad 0, not to the current quad: the write is at 0x20
    // although the two commands before it went to 0x21.
    b.chip->push_button_clear_all_interrupts();
    EXPECT_EQ(b.quad(), 0);
    EXPECT_TRANSFERS(b, W(0x21, 0x1A, 0x40), W(0x21, 0x1A, 0x10), W(0x20, 0x1A, 0x80));
}

TEST(PortsPushButtons, PairCommandsPrintThePairAsGivenBeforeTheWrite) {
    struct Printing {
        std::function<void(PSE&, int)> call;
        const char* message;
    };
    const Printing cases[] = {
        {[](PSE& p, int n) { p.push_button_port_pair_restart_detect(n, true); },
         "Sending push-button restart detect to port pair"},
        {[](PSE& p, int n) { p.push_button_port_pair_restart_class(n, true); },
         "Sending push-button restart class to port pair"},
        {[](PSE& p, int n) { p.push_button_port_pair_restart_detect_and_class(n, true); },
         "Sending push-button restart detect and class to port pair"},
        {[](PSE& p, int n) { p.push_button_port_pair_on(n, true); }, "Sending PB-ON to port pair"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Board<MarkingBus> b;
        // The line must come before the write mark. Pair 3 is printed as 3, although in its quad
        // it is the second pair.
        EXPECT_EQ(printed([&] { c.call(*b.chip, 3); }), fmt::format("{} 3\n<write>\n", c.message));
    }
}

TEST_P(Ports, AllPortsOnAndOffWriteEachQuadTheModelHas) {
    const Model m = GetParam();
    Board<> b(m);
    b.chip->push_button_all_ports_on();
    b.chip->push_button_all_ports_off();
    if (m == Model::PX8812) {
        // No quad 1 to write: the board has no file there and would not acknowledge it.
        EXPECT_TRANSFERS(b, W(0x20, 0x19, 0x0F), W(0x20, 0x19, 0xF0));
        EXPECT_EQ(b.quad(), 0);
    } else {
        // All on is the low nibble and all off the high one, each written to quad 0 and then to
        // quad 1. There is no return to quad 0, so the chip ends at quad 1.
        EXPECT_TRANSFERS(b, W(0x20, 0x19, 0x0F), W(0x21, 0x19, 0x0F), W(0x20, 0x19, 0xF0), W(0x21, 0x19, 0xF0));
        EXPECT_EQ(b.quad(), 1);
    }
}

// ---- Refusals ----

class PortRefusals : public ::testing::TestWithParam<std::tuple<Model, Refusal>> {};

// Runs one row on one model. The bad argument must be found before anything is printed, sent or
// readdressed, so a caller can catch the error and carry on with an unchanged device.
TEST_P(PortRefusals, BeforeAnyTransferWithTheirMessage) {
    const auto& [model, refusal] = GetParam();
    Board<> b(model);
    ::testing::internal::CaptureStdout();
    // The result is kept and asserted later because stdout is still being captured here. A failure
    // reported now would end up in the captured text instead of the test output.
    const auto result = fails_with([&] { refusal.call(*b.chip); }, refusal.message);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "a refused operation prints nothing";
    EXPECT_TRUE(result);
    // With no transfers listed, the log must be empty.
    EXPECT_TRANSFERS(b);
    EXPECT_EQ(b.quad(), 0);
}

// These values are outside the range of each model. Rows with two bad arguments fix the order of
// the checks: set_port_mode(8, 9) reports the port, set_class_change(2, 5) reports the enable
// before the quad. Rows that ask for printing show that the message waits for the checks.
const Refusal kPortRefusalsEveryModel[] = {
    {"status port", [](PSE& p) { p.get_probed_detection_status(8); }, "Invalid port: 8"},
    {"class status port", [](PSE& p) { p.get_probed_class_status(-1); }, "Invalid port: -1"},
    {"power status quad", [](PSE& p) { p.get_power_status(2); }, "Invalid quad: 2"},
    {"power enable port", [](PSE& p) { p.get_port_power_enable(8); }, "Invalid port: 8"},
    {"enable and good port", [](PSE& p) { p.get_port_power_enable_and_good(8); }, "Invalid port: 8"},
    {"pair enable and good", [](PSE& p) { p.get_port_pair_power_enable_and_good(4); }, "Invalid port pair: 4"},
    {"bit power good port", [](PSE& p) { p.bit_port_power_good(0xFF, 8); }, "Invalid port: 8"},
    {"connection check pair", [](PSE& p) { p.get_port_pair_connection_check(-1, true); }, "Invalid port pair: -1"},
    {"mode port first", [](PSE& p) { p.set_port_mode(8, 9, true); }, "Invalid port: 8"},
    {"mode value", [](PSE& p) { p.set_port_mode(1, 4, true); }, "Invalid mode: 4"},
    {"mode negative", [](PSE& p) { p.set_port_mode(1, -1); }, "Invalid mode: -1"},
    {"shortcut port", [](PSE& p) { p.set_port_mode_auto(8, true); }, "Invalid port: 8"},
    {"pair mode pair", [](PSE& p) { p.set_port_pair_mode(4, 1, true); }, "Invalid port pair: 4"},
    {"pair mode mode", [](PSE& p) { p.set_port_pair_mode(1, 5, true); }, "Invalid mode: 5"},
    {"all ports mode", [](PSE& p) { p.set_all_ports_mode(4, true); }, "Invalid mode: 4"},
    {"set other port", [](PSE& p) { p.port_mode_set_other(8, 1); }, "Invalid port: 8"},
    {"set other mode", [](PSE& p) { p.port_mode_set_other(1, 7); }, "Invalid mode: 7"},
    {"get mode port", [](PSE& p) { p.get_port_mode(8); }, "Invalid port: 8"},
    {"dc disconnect value", [](PSE& p) { p.set_port_dc_disconnect_enable(1, 2); }, "Invalid enable: 2"},
    {"dc disconnect port first", [](PSE& p) { p.set_port_dc_disconnect_enable(8, 2); }, "Invalid port: 8"},
    {"detection value", [](PSE& p) { p.set_port_detection_connection_check_enable(1, -1); }, "Invalid enable: -1"},
    {"classification port", [](PSE& p) { p.set_port_classification_enable(8, 1); }, "Invalid port: 8"},
    {"priority value", [](PSE& p) { p.set_port_power_priority(0, 3); }, "Invalid enable: 3"},
    {"disable pcut value", [](PSE& p) { p.set_port_disable_pcut(0, 3); }, "Invalid enable: 3"},
    {"both enables value", [](PSE& p) { p.set_port_detection_connection_check_classification_enable(0, 2); },
     "Invalid enable: 2"},
    {"getter port", [](PSE& p) { p.get_port_disable_pcut(8); }, "Invalid port: 8"},
    {"pair enable pair", [](PSE& p) { p.set_port_pair_classification_enable(4); }, "Invalid port pair: 4"},
    {"pair enable value", [](PSE& p) { p.set_port_pair_classification_enable(0, 2); }, "Invalid enable: 2"},
    {"pair both value", [](PSE& p) { p.set_port_pair_detection_connection_check_classification_enable(1, 2, true); },
     "Invalid enable: 2"},
    {"priority 8", [](PSE& p) { p.set_port_multi_bit_priority(1, 8); }, "Invalid priority: 8"},
    {"priority -1", [](PSE& p) { p.set_port_multi_bit_priority(1, -1); }, "Invalid priority: -1"},
    {"priority port first", [](PSE& p) { p.set_port_multi_bit_priority(8, 8); }, "Invalid port: 8"},
    {"timing quad", [](PSE& p) { p.get_timing_config(2); }, "Invalid quad: 2"},
    {"class change enable before quad", [](PSE& p) { p.set_class_change(2, 5); }, "Invalid enable: 2"},
    {"class change quad", [](PSE& p) { p.set_class_change(1, 5); }, "Invalid quad: 5"},
    {"detection change quad", [](PSE& p) { p.get_detection_change(-1); }, "Invalid quad: -1"},
    {"multi-bit priority enable", [](PSE& p) { p.set_global_multi_bit_priority(2); }, "Invalid enable: 2"},
    {"watchdog enable", [](PSE& p) { p.set_global_watchdog_i2c(-1); }, "Invalid enable: -1"},
    {"push port", [](PSE& p) { p.push_button_port_on(8); }, "Invalid port: 8"},
    {"push pair", [](PSE& p) { p.push_button_port_pair_on(4, true); }, "Invalid port pair: 4"},
    {"push pair off", [](PSE& p) { p.push_button_port_pair_off(-1); }, "Invalid port pair: -1"},
    {"reset quad 2", [](PSE& p) { p.push_button_reset_quad(2); }, "Invalid quad: 2"},
    {"clear interrupts quad", [](PSE& p) { p.push_button_clear_all_interrupts(2); }, "Invalid quad: 2"},
};

// These numbers are valid on a two-quad model and are the first ones past the end, or close to it,
// on a single quad. They show that the limits come from the model's definitions and not from a
// fixed count of eight ports.
const Refusal kPortRefusalsSingleQuad[] = {
    {"port 4", [](PSE& p) { p.set_port_mode(4, 1); }, "Invalid port: 4"},
    {"pair 2", [](PSE& p) { p.set_port_pair_mode(2, 1); }, "Invalid port pair: 2"},
    {"push pair 3", [](PSE& p) { p.push_button_port_pair_restart_class(3, true); }, "Invalid port pair: 3"},
    {"reset quad 1", [](PSE& p) { p.push_button_reset_quad(1); }, "Invalid quad: 1"},
    {"timing quad 1", [](PSE& p) { p.get_timing_config(1); }, "Invalid quad: 1"},
    {"pair enable 2", [](PSE& p) { p.set_port_pair_detection_connection_check_enable(2, 1, true); },
     "Invalid port pair: 2"},
};

// Combine builds the full product, so each row runs once on each model. A row added to the table
// must therefore be refused with the same message everywhere.
INSTANTIATE_TEST_SUITE_P(EveryModel, PortRefusals,
                         ::testing::Combine(::testing::ValuesIn(kAllModels), ::testing::ValuesIn(kPortRefusalsEveryModel)));
INSTANTIATE_TEST_SUITE_P(SingleQuad, PortRefusals,
                         ::testing::Combine(::testing::Values(Model::PX8812), ::testing::ValuesIn(kPortRefusalsSingleQuad)));

// The name function puts the model into the test name. The refusal suites above pass none, so
// GoogleTest numbers their cases instead.
INSTANTIATE_TEST_SUITE_P(Models, Ports, ::testing::ValuesIn(kAllModels), model_param_name);

}  // namespace
}  // namespace vantrel::testing_driver
