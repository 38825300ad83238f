// Interrupt summary and mask, event and fault reads, clear-on-read views and the bit_ decoders.

#include "driver_bench.hpp"

namespace vantrel::testing_driver {
namespace {

// Start away from the quad an operation must reach, so that the addressing is observed.
int start_address_away_from(Model m, int quad) { return (quad == 0 && m != Model::PX8812) ? 0x21 : 0x20; }

class Events : public ::testing::TestWithParam<Model> {};

// One getter with the place of its bit. The call takes the port and the clear-on-read choice, in
// that order.
struct PortEventOp {
    const char* name;
    std::function<int(PSE&, int, int)> call;
    int ro_addr;  // the _RO view; the _COR view is the next address
    int base;     // 0: low half, 4: high half
};

// Two events share each register, one bit per port in each half. Class done on port 5 is quad 1,
// position 1, high half: bit 1 << (4 + 1), or 0x20, of register 0x04.
const PortEventOp kPortEventOps[] = {
    {"power enable change", [](PSE& p, int port, int c) { return p.get_port_power_enable_change(port, c); }, 0x02, 0},
    {"power good change", [](PSE& p, int port, int c) { return p.get_port_power_good_change(port, c); }, 0x02, 4},
    {"detect cc done", [](PSE& p, int port, int c) { return p.get_port_detect_connection_check_done(port, c); }, 0x04, 0},
    {"class done", [](PSE& p, int port, int c) { return p.get_port_class_done(port, c); }, 0x04, 4},
    {"2p pcut fault", [](PSE& p, int port, int c) { return p.get_port_2p_pcut_fault(port, c); }, 0x06, 0},
    {"disconnect fault", [](PSE& p, int port, int c) { return p.get_port_disconnect_fault(port, c); }, 0x06, 4},
    {"start fault", [](PSE& p, int port, int c) { return p.get_port_start_fault(port, c); }, 0x08, 0},
    {"ilim fault", [](PSE& p, int port, int c) { return p.get_port_ilim_fault(port, c); }, 0x08, 4},
};

TEST_P(Events, PortEventReadsOneBitOfTheChosenViewInThePortsQuad) {
    const Model m = GetParam();
    for (const auto& op : kPortEventOps) {
        for (int port : defs_of(m).PORTS) {
            // The same 0 or 1 is both the argument and the offset from the _RO register to the
            // _COR one.
            for (int cor : {0, 1}) {
                SCOPED_TRACE(::testing::Message() << op.name << ", port " << port << ", clear_on_read " << cor);
                // For the start fault of port 6 with clear on read: quad 1, position 2, address
                // 0x21, register 0x09 and bit 0x04.
                const int quad = port / 4, q = port % 4, addr = 0x20 + quad, reg = op.ro_addr + cor;
                const int bit = 1 << (op.base + q);
                // First only the wanted bit is set, then every bit but that one. A getter looking
                // at a wrong bit fails both times, and one returning the masked value instead of 1
                // fails for bits above bit 0.
                for (int value : {bit, 0xFF & ~bit}) {
                    // A fresh board for each value gives an empty log and an address that again
                    // starts away from the wanted quad where the model has two.
                    Board<> b(m, start_address_away_from(m, quad));
                    b.reg(quad, reg) = static_cast<std::uint8_t>(value);
                    EXPECT_EQ(op.call(*b.chip, port, cor), value == bit ? 1 : 0);
                    // The whole log is compared, so a second read or a touch of the other view
                    // fails too. On a chip an extra read of the _COR view could lose events.
                    EXPECT_TRANSFERS(b, R(addr, reg, value));
                    EXPECT_EQ(b.quad(), quad);
                }
            }
        }
    }
}

TEST_P(Events, PowerEnableGoodChangeTakesBothBitsFromOneRead) {
    Board<> b(GetParam());
    b.reg(0, 0x03) = 0x22;  // port 1: enable change (bit 1) and good change (bit 5)
    EXPECT_EQ(b.chip->get_port_power_enable_good_change(1, true), std::make_pair(1, 1));
    EXPECT_TRANSFERS(b, R(0x20, 0x03, 0x22));
    // The transfer check compares everything logged since the last clear, so the first read has to
    // be dropped.
    b.bus->clear_log();
    b.reg(0, 0x02) = 0x42;  // port 2: good change only (bit 6); bit 1 is port 1's
    // The pair is ordered enable change, then good change. Port 2's bits are 2 and 6, and 0x42 has
    // only bit 6 of these.
    EXPECT_EQ(b.chip->get_port_power_enable_good_change(2), std::make_pair(0, 1));
    EXPECT_TRANSFERS(b, R(0x20, 0x02, 0x42));
}

TEST_P(Events, PowerOnFaultIsTheTwoBitCodeOfThePort) {
    const Model m = GetParam();
    for (int port : defs_of(m).PORTS) {
        SCOPED_TRACE(::testing::Message() << "port " << port);
        const int quad = port / 4;
        Board<> b(m, start_address_away_from(m, quad));
        b.reg(quad, 0x25) = 0x1B;  // codes 3, 2, 1, 0 for quad ports 0 to 3
        // Two bits per port, starting from the low end: for port 6, position 2, (0x1B >> 4) & 3 is
        // 1, which equals 3 - 2.
        EXPECT_EQ(b.chip->get_port_power_on_fault(port, true), 3 - port % 4);
        EXPECT_TRANSFERS(b, R(0x20 + quad, 0x25, 0x1B));
        EXPECT_EQ(b.quad(), quad);
    }
}

// A register byte, a pair and what the two pair getters must say about it.
struct PairDoneCase {
    int data;
    int port_pair;
    bool detect_done;
    bool class_done;
};

TEST(EventsPairs, PairIsDoneOnlyWhenBothItsPortsAreDone) {
    // Detection is in the low half and classification in the high half, two neighbouring bits for
    // a pair. For pair 0, 0x30 sets both class bits and counts as done, while 0x10 sets one and
    // does not. 0x5A gives pair 0 one bit of each kind, so neither is done.
    const PairDoneCase cases[] = {
        {0xC0, 1, false, true},  {0xC0, 0, false, false}, {0xC0, 3, false, true},  {0x10, 0, false, false},
        {0x30, 0, false, true},  {0x04, 1, false, false}, {0x0C, 1, true, false},  {0x03, 2, true, false},
        {0xFF, 3, true, true},   {0x5A, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "data 0x" << std::hex << c.data << std::dec << ", pair " << c.port_pair);
        for (int cor : {0, 1}) {
            const int quad = c.port_pair / 2, reg = 0x04 + cor;
            // Starts on the other quad, so the getter has to move to the one holding the pair.
            Board<> b(Model::PX8814, quad == 0 ? 0x21 : 0x20);
            b.reg(quad, reg) = static_cast<std::uint8_t>(c.data);
            EXPECT_EQ(b.chip->get_port_pair_detect_cc_done(c.port_pair, cor), c.detect_done);
            EXPECT_EQ(b.chip->get_port_pair_class_done(c.port_pair, cor), c.class_done);
            // Each getter does a read of its own. These plain register files keep their value even
            // when the _COR address is read, so both calls see the same byte, unlike on the
            // board's chip model.
            EXPECT_TRANSFERS(b, R(0x20 + quad, reg, c.data), R(0x20 + quad, reg, c.data));
            EXPECT_EQ(b.quad(), quad);
        }
    }
}

// Here the expected results are the raw two bits, 0 to 3, with the lower port of the pair in bit
// 0.
struct DecodeCase {
    int data;
    int port_pair;
    int detect_bits;
    int class_bits;
};

TEST_P(Events, PairDecodersGiveTheTwoBitsWithoutTouchingTheBus) {
    // For pair 0 in 0x21 the detection bits are 0x21 & 3 = 1 and the class bits (0x21 >> 4) & 3 =
    // 2. Pair 2 decodes the same byte alike, as it has the same position in its own quad.
    const DecodeCase cases[] = {
        {0xC0, 1, 0, 3}, {0xC0, 0, 0, 0}, {0xC0, 3, 0, 3}, {0x04, 1, 1, 0},
        {0x08, 1, 2, 0}, {0x21, 0, 1, 2}, {0x21, 2, 1, 2}, {0xFF, 1, 3, 3},
    };
    Board<> b(GetParam());
    for (const auto& c : cases) {
        // The single-quad model has no pairs 2 and 3; that it refuses them is checked in the
        // refusal tests.
        if (c.port_pair >= 2 && GetParam() == Model::PX8812) continue;
        SCOPED_TRACE(::testing::Message() << "data 0x" << std::hex << c.data << std::dec << ", pair " << c.port_pair);
        // Unlike the get_ methods, the decoders do not reduce the pair to one yes or no. A result
        // of 1 or 2 means that one port is done, so a caller wanting both must compare with 3.
        EXPECT_EQ(b.chip->bit_port_pair_detect_cc_done(c.data, c.port_pair), c.detect_bits);
        EXPECT_EQ(b.chip->bit_port_pair_class_done(c.data, c.port_pair), c.class_bits);
    }
    EXPECT_TRUE(b.log().empty());
    // The pair decoders also leave the address where it was, even for pairs of the second quad.
    EXPECT_EQ(b.quad(), 0);
}

TEST(EventsDecoders, OnePortDecodersAndTheAddressTheyLeave) {
    Board<> b;
    // Port 5's bits: detection done bit 1, class done bit 5, power cut bit 1.
    EXPECT_EQ(b.chip->bit_port_class_done(0x20, 5), 1);
    EXPECT_EQ(b.quad(), 1) << "the class-done decoder moves to the port's quad";
    // Goes back to quad 0, as the next decoder's move to quad 1 could not be seen otherwise.
    b.chip->address_slave_quad0();
    EXPECT_EQ(b.chip->bit_port_detect_connection_check_done(0x02, 5), 1);
    EXPECT_EQ(b.quad(), 1) << "the detection decoder moves to the port's quad";
    EXPECT_EQ(b.chip->bit_port_detect_connection_check_done(0xFD, 5), 0);
    // Port 0 brings the address back to quad 0. The power-cut checks for port 5 below then start
    // away from that port's quad and show that they do not move.
    EXPECT_EQ(b.chip->bit_port_class_done(0x20, 0), 0);
    EXPECT_EQ(b.quad(), 0);
    EXPECT_EQ(b.chip->bit_port_2p_pcut_fault(0x02, 5), 1);
    EXPECT_EQ(b.chip->bit_port_2p_pcut_fault(0xFD, 5), 0);
    EXPECT_EQ(b.quad(), 0) << "the power-cut decoder leaves the address alone";
    EXPECT_TRUE(b.log().empty());
}

TEST(EventsDecoders, OneClearOnReadServesEveryPortOfTheQuad) {
    Board<> b;
    b.reg(1, 0x05) = 0xA0;  // class done on quad ports 1 and 3 (system ports 5 and 7)
    // The plain read goes to whichever quad is addressed, so the quad has to be chosen first.
    b.chip->address_slave_quad1();
    // One read serves four ports because reading this view clears the whole register on a chip. A
    // read per port would find the later ports' events already gone.
    const int value = b.chip->read(0x05);
    std::vector<int> done;
    // The decoders take system port numbers: ports 5 and 7 match bits 5 and 7 of 0xA0, the class
    // bits of quad ports 1 and 3.
    for (int port = 4; port < 8; ++port) done.push_back(b.chip->bit_port_class_done(value, port));
    EXPECT_EQ(done, (std::vector<int>{0, 1, 0, 1}));
    // Only the one read is logged, so decoding adds no traffic.
    EXPECT_TRANSFERS(b, R(0x21, 0x05, 0xA0));
}

// A getter of the interrupt summary, called with the quad, and the bit it must return.
struct InterruptBit {
    const char* name;
    std::function<int(PSE&, int)> call;
    int bit;
};

// The rows run through all eight bits of register 0x00, from 7 down to 0.
const InterruptBit kInterruptBits[] = {
    {"supply event", [](PSE& p, int q) { return p.get_supply_event_interrupt(q); }, 7},
    {"start fault", [](PSE& p, int q) { return p.get_start_fault_interrupt(q); }, 6},
    {"power/current fault", [](PSE& p, int q) { return p.get_power_current_fault_interrupt(q); }, 5},
    {"class done", [](PSE& p, int q) { return p.get_class_done_interrupt(q); }, 4},
    {"detect cc done", [](PSE& p, int q) { return p.get_detect_cc_done_interrupt(q); }, 3},
    {"disconnect", [](PSE& p, int q) { return p.get_disconnect_interrupt(q); }, 2},
    {"power good event", [](PSE& p, int q) { return p.get_power_good_event_interrupt(q); }, 1},
    {"power enable event", [](PSE& p, int q) { return p.get_power_enable_event_interrupt(q); }, 0},
};

TEST_P(Events, InterruptGettersReadOneBitOfTheGivenQuadsSummary) {
    const Model m = GetParam();
    for (const auto& op : kInterruptBits) {
        for (int quad : defs_of(m).QUADS) {
            SCOPED_TRACE(::testing::Message() << op.name << ", quad " << quad);
            // As with the port events, the wanted bit alone and then its complement. For bit 4 the
            // values are 0x10 and 0xEF.
            for (int value : {1 << op.bit, 0xFF & ~(1 << op.bit)}) {
                Board<> b(m, start_address_away_from(m, quad));
                b.reg(quad, 0x00) = static_cast<std::uint8_t>(value);
                EXPECT_EQ(op.call(*b.chip, quad), value == 1 << op.bit ? 1 : 0);
                EXPECT_TRANSFERS(b, R(0x20 + quad, 0x00, value));
                EXPECT_EQ(b.quad(), quad);
            }
        }
    }
}

TEST(EventsSummary, StatusDefaultsToQuadZeroAndMovesThere) {
    // The driver starts on quad 1, which shows that a call without a quad means quad 0 and not the
    // quad in use.
    Board<> b(Model::PX8814, 0x21);
    b.reg(0, 0x00) = 0x90;
    EXPECT_EQ(b.chip->get_global_interrupt_status(), 0x90);
    EXPECT_EQ(b.quad(), 0);
    // 0x90 has bits 7 and 4 set, and the supply event is bit 7. The address is already on quad 0
    // and stays there.
    EXPECT_EQ(b.chip->get_supply_event_interrupt(), 1);
    EXPECT_TRANSFERS(b, R(0x20, 0x00, 0x90), R(0x20, 0x00, 0x90));
}

TEST(EventsMask, SetWritesTheGivenQuadAndClearKeepsTheOtherBits) {
    Board<> b;
    b.chip->set_global_interrupt_mask(0x5A, 1);
    EXPECT_EQ(b.quad(), 1);
    // Set directly in the register file, so it leaves no transfer in the log. With all bits on,
    // the clearer's effect on the others can be seen.
    b.reg(1, 0x01) = 0xFF;
    // This call takes no quad and uses the one the setter left addressed. It reads the mask, drops
    // the given bits and writes the rest back: 0xFF without 0x81 is 0x7E.
    b.chip->clear_global_interrupt_mask_bits(0x81);
    EXPECT_EQ(b.reg(1, 0x01), 0x7E);
    EXPECT_EQ(b.quad(), 1) << "the clearer works on the current quad";
    EXPECT_TRANSFERS(b, W(0x21, 0x01, 0x5A), R(0x21, 0x01, 0xFF), W(0x21, 0x01, 0x7E));
}

// A supply event getter, called with the quad first and the clear-on-read choice second.
struct SupplyBit {
    const char* name;
    std::function<int(PSE&, int, int)> call;
    int bit;
};

// Bits 3 and 2 are not listed: they are the 4-pair power-cut faults, which are read by pair and
// tested separately below.
const SupplyBit kSupplyBits[] = {
    {"over temperature", [](PSE& p, int q, int c) { return p.get_over_temperature_event(q, c); }, 7},
    {"vdd uvlo failure", [](PSE& p, int q, int c) { return p.get_vdd_uvlo_failure_event(q, c); }, 6},
    {"vdd uvlo warning", [](PSE& p, int q, int c) { return p.get_vdd_uvlo_warning_event(q, c); }, 5},
    {"vpwr uvlo", [](PSE& p, int q, int c) { return p.get_vpwr_uvlo_event(q, c); }, 4},
    {"oss", [](PSE& p, int q, int c) { return p.get_oss_event(q, c); }, 1},
};

TEST_P(Events, SupplyEventBitsReadTheChosenViewOfTheGivenQuad) {
    const Model m = GetParam();
    for (const auto& op : kSupplyBits) {
        for (int quad : defs_of(m).QUADS) {
            for (int cor : {0, 1}) {
                SCOPED_TRACE(::testing::Message() << op.name << ", quad " << quad << ", clear_on_read " << cor);
                // 0x0A is the view that keeps the events and 0x0B the one that clears them.
                const int reg = 0x0A + cor;
                for (int value : {1 << op.bit, 0xFF & ~(1 << op.bit)}) {
                    Board<> b(m, start_address_away_from(m, quad));
                    b.reg(quad, reg) = static_cast<std::uint8_t>(value);
                    EXPECT_EQ(op.call(*b.chip, quad, cor), value == 1 << op.bit ? 1 : 0);
                    EXPECT_TRANSFERS(b, R(0x20 + quad, reg, value));
                    EXPECT_EQ(b.quad(), quad);
                }
            }
        }
    }
}

TEST(EventsSupply, WholeByteAndThe4PairPowerCutOfEachPair) {
    Board<> b;
    b.reg(1, 0x0B) = 0x90;
    EXPECT_EQ(b.chip->get_supply_event(1, true), 0x90);
    EXPECT_EQ(b.chip->get_over_temperature_event(1, true), 1);
    // The fault bit is 2 plus the pair's position in its quad. 0x08 in quad 1 is therefore pair 3
    // and not pair 2, and 0x04 in quad 0 is pair 0.
    b.reg(1, 0x0A) = 0x08;
    b.reg(0, 0x0A) = 0x04;
    EXPECT_EQ(b.chip->get_4p_pcut_fault(3), 1);
    EXPECT_EQ(b.quad(), 1);
    EXPECT_EQ(b.chip->get_4p_pcut_fault(2), 0);
    EXPECT_EQ(b.chip->get_4p_pcut_fault(0), 1);
    EXPECT_EQ(b.quad(), 0);
    // This asks for the clear-on-read view of quad 0, register 0x0B, which was not set and reads
    // 0.
    EXPECT_EQ(b.chip->get_4p_pcut_fault(1, 1), 0);
    EXPECT_TRANSFERS(b, R(0x21, 0x0B, 0x90), R(0x21, 0x0B, 0x90), R(0x21, 0x0A, 0x08), R(0x21, 0x0A, 0x08),
                     R(0x20, 0x0A, 0x04), R(0x20, 0x0B, 0x00));
}

// Each case pairs a model with one refused call, so the same list can run against several models.
class EventRefusals : public ::testing::TestWithParam<std::tuple<Model, Refusal>> {};

TEST_P(EventRefusals, BeforeAnyTransferWithTheirMessage) {
    const auto& [model, refusal] = GetParam();
    Board<> b(model);
    EXPECT_TRUE(fails_with([&] { refusal.call(*b.chip); }, refusal.message));
    // With no transfers listed, the log must be empty: arguments are checked before the bus is
    // used.
    EXPECT_TRANSFERS(b);
    // The address has not moved either, so the check also comes before the driver selects a quad.
    EXPECT_EQ(b.quad(), 0);
}

// The rows with two bad arguments fix which one is reported. Port and pair getters check the port
// or pair before clear_on_read: (9, 2) names port 9. The supply getters check clear_on_read before
// the quad: (2, 2) names clear_on_read. The mask setter checks the mask before the quad.
const Refusal kEventRefusalsEveryModel[] = {
    {"port 8", [](PSE& p) { p.get_port_class_done(8); }, "Invalid port: 8"},
    {"port -1", [](PSE& p) { p.get_port_ilim_fault(-1); }, "Invalid port: -1"},
    {"port before clear_on_read", [](PSE& p) { p.get_port_start_fault(9, 2); }, "Invalid port: 9"},
    {"clear_on_read 2", [](PSE& p) { p.get_port_power_good_change(1, 2); }, "Invalid clear on read: 2"},
    {"clear_on_read -1", [](PSE& p) { p.get_port_power_on_fault(1, -1); }, "Invalid clear on read: -1"},
    {"enable/good change", [](PSE& p) { p.get_port_power_enable_good_change(1, 2); }, "Invalid clear on read: 2"},
    {"pair 4", [](PSE& p) { p.get_port_pair_class_done(4); }, "Invalid port pair: 4"},
    {"pair before clear_on_read", [](PSE& p) { p.get_port_pair_detect_cc_done(-1, 5); }, "Invalid port pair: -1"},
    {"pair clear_on_read", [](PSE& p) { p.get_port_pair_detect_cc_done(0, 5); }, "Invalid clear on read: 5"},
    {"4p pcut pair", [](PSE& p) { p.get_4p_pcut_fault(4); }, "Invalid port pair: 4"},
    {"4p pcut clear_on_read", [](PSE& p) { p.get_4p_pcut_fault(0, 2); }, "Invalid clear on read: 2"},
    {"supply quad", [](PSE& p) { p.get_supply_event(2); }, "Invalid quad: 2"},
    {"supply clear_on_read before quad", [](PSE& p) { p.get_vpwr_uvlo_event(2, 2); }, "Invalid clear on read: 2"},
    {"oss quad", [](PSE& p) { p.get_oss_event(-1); }, "Invalid quad: -1"},
    {"interrupt quad", [](PSE& p) { p.get_class_done_interrupt(2); }, "Invalid quad: 2"},
    {"mask 256", [](PSE& p) { p.set_global_interrupt_mask(256); }, "Invalid bit mask: 256"},
    {"mask before quad", [](PSE& p) { p.set_global_interrupt_mask(-1, 5); }, "Invalid bit mask: -1"},
    {"mask quad", [](PSE& p) { p.set_global_interrupt_mask(1, 5); }, "Invalid quad: 5"},
    {"clear mask", [](PSE& p) { p.clear_global_interrupt_mask_bits(300); }, "Invalid bit mask: 300"},
    {"one-port decoder", [](PSE& p) { p.bit_port_class_done(0xFF, 8); }, "Invalid port: 8"},
    {"power-cut decoder", [](PSE& p) { p.bit_port_2p_pcut_fault(0xFF, 8); }, "Invalid port: 8"},
    {"pair decoder", [](PSE& p) { p.bit_port_pair_detect_cc_done(0xFF, 4); }, "Invalid port pair: 4"},
};

// These numbers are valid on the models with two quads and refused where only ports 0 to 3, pairs
// 0 and 1 and quad 0 exist, so they cannot join the list for every model.
const Refusal kEventRefusalsSingleQuad[] = {
    {"port 4", [](PSE& p) { p.get_port_class_done(4); }, "Invalid port: 4"},
    {"pair 2", [](PSE& p) { p.get_port_pair_class_done(2, 1); }, "Invalid port pair: 2"},
    {"4p pcut pair 3", [](PSE& p) { p.get_4p_pcut_fault(3); }, "Invalid port pair: 3"},
    {"quad 1", [](PSE& p) { p.get_over_temperature_event(1, 1); }, "Invalid quad: 1"},
    {"interrupt quad 1", [](PSE& p) { p.get_global_interrupt_status(1); }, "Invalid quad: 1"},
    {"decoder port 5", [](PSE& p) { p.bit_port_detect_connection_check_done(0xFF, 5); }, "Invalid port: 5"},
    {"decoder pair 3", [](PSE& p) { p.bit_port_pair_class_done(0xFF, 3); }, "Invalid port pair: 3"},
};

// Combine crosses the lists: 3 models with 22 refusals make 66 tests.
INSTANTIATE_TEST_SUITE_P(EveryModel, EventRefusals,
                         ::testing::Combine(::testing::ValuesIn(kAllModels), ::testing::ValuesIn(kEventRefusalsEveryModel)));
// The single model is still wrapped in Values and combined, because the fixture expects a tuple of
// model and refusal.
INSTANTIATE_TEST_SUITE_P(SingleQuad, EventRefusals,
                         ::testing::Combine(::testing::Values(Model::PX8812), ::testing::ValuesIn(kEventRefusalsSingleQuad)));

// The name function puts the model into the test name instead of an index, so a failure shows at
// once which chip it concerns.
INSTANTIATE_TEST_SUITE_P(Models, Events, ::testing::ValuesIn(kAllModels), model_param_name);

}  // namespace
}  // namespace vantrel::testing_driver
