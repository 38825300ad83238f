// The chip snapshot against the single operations on the virtual board with PDs of several classes
// plugged in and powered, for each model: the same values, read without touching any register a
// read would change; the latched events read once per pass; and the reads planned per use (status
// view, watch pass, dump, one register).

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <vantrel/utilities.hpp>
#include <vboard/board.hpp>

#include "driver_bench.hpp"

namespace vantrel::testing_driver {
namespace {

using vboard::ManualClock;
using vboard::Pd;
using vboard::Signature;

// SimBus that also keeps every block read asked of it, as (slave address, first register, count),
// and runs `after_block` once each has been read: the chip moving on while a pass is under way.
class BlockLoggingBus : public SimBus {
public:
    using SimBus::SimBus;
    void ReadBlock(int slave_address, int register_address, std::span<std::uint8_t> out) override {
        blocks.push_back({slave_address, register_address, static_cast<int>(out.size())});
        SimBus::ReadBlock(slave_address, register_address, out);
        if (after_block) after_block(slave_address, register_address);
    }
    std::vector<std::array<int, 3>> blocks;
    std::function<void(int, int)> after_block;
};

// The register addresses no snapshot may read, from the register tables: the clear-on-read event
// views, the push buttons and the flash programming registers.
const std::set<int> kClearOnRead = {0x03, 0x05, 0x07, 0x09, 0x0B, 0x25};
const std::set<int> kWriteOnly = {0x18, 0x19, 0x1A};
const std::set<int> kFlash = {0x5F, 0x60, 0x61, 0x62, 0x63};

std::unique_ptr<PSE> make_chip(Model m, std::unique_ptr<Bus> bus) {
    switch (m) {
        case Model::PX8814: return std::make_unique<PX8814>(0x20, std::move(bus));
        case Model::PX8813: return std::make_unique<PX8813>(0x20, std::move(bus));
        case Model::PX8812: return std::make_unique<PX8812>(0x20, std::move(bus));
    }
    return nullptr;
}

// A board whose ports show a bit of everything: PDs of several classes powered (four-pair and
// dual-signature ones on the PX8814), an invalid signature, an empty port, autoclass results, and
// every per-port setting different from port to port.
struct PoweredBoard {
    explicit PoweredBoard(Model m) : model(m) {
        clock = std::make_shared<ManualClock>();
        board = std::make_shared<vboard::Board>(clock);
        auto& c = board->add_chip(model_name(m), 0x20);
        auto owned = std::make_unique<BlockLoggingBus>(board);
        bus = owned.get();
        chip = make_chip(m, std::move(owned));

        if (m == Model::PX8814) {
            chip->set_power_config(0, 0, 3, 0, 6);  // 2-pair: 30 W each; 15.5 W and 30 W
            chip->set_power_config(1, 1, 7, 1, 5);  // 4-pair: 90 W, 60 W
            c.plug(0, Pd::single(2, 5.0));
            c.plug(1, Pd::single(4, 20.0).with_autoclass(22.5));
            c.plug(2, Pd::single(0, 6.0).with_signature(Signature::low()));
            c.plug(4, Pd::single(6, 40.0).with_autoclass(50.0));
            c.plug(6, Pd::dual(4, 3, 30.0));
        } else {
            chip->set_power_config(0, 0, 3, 0, 4);  // 30 W, 45 W
            c.plug(0, Pd::single(1, 2.0));
            c.plug(1, Pd::single(3, 10.0));
            c.plug(2, Pd::single(4, 20.0).with_autoclass(22.5));
            c.plug(3, Pd::single(0, 6.0).with_signature(Signature::high()));
            if (m == Model::PX8813) {
                c.plug(4, Pd::single(0, 8.0));
                c.plug(5, Pd::single(2, 5.0).with_autoclass(6.5));
                // Code 7 of the second pair is not one of the model's: its allocation has no power.
                chip->address_quad(1);
                chip->write(chip->DEFS.REG.POWER_ALLOCATION.ADDR, 0x72);
            }
        }
        for (int port : chip->DEFS.PORTS) {
            chip->set_port_detection_connection_check_classification_enable(port);
            chip->set_port_mode(port, port == 7 ? 1 : 2);
            chip->set_port_multi_bit_priority(port, 7 - port);
            chip->set_2p_port_police_power_w(port, 10.0 + 3.5 * port);
            chip->set_port_power_priority(port, port % 2);
            chip->set_port_disable_pcut(port, port % 3 == 0 ? 1 : 0);
            chip->set_port_dc_disconnect_enable(port, port == 3 ? 0 : 1);
        }
        for (int pair : chip->DEFS.PORT_PAIRS) chip->set_4p_police_power_w(pair, 40.0 + 10 * pair);
        for (int quad : chip->DEFS.QUADS) chip->set_global_interrupt_mask(0xA5 ^ quad, quad);
        chip->set_port_classification_enable(3, 0);
        board->advance(1.5);
        for (int port : chip->DEFS.PORTS) chip->push_button_port_on(port);
        board->advance(4.0);  // powered, and the autoclass measurements done
        bus->clear_log();
        bus->blocks.clear();
    }

    Model model;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<vboard::Board> board;
    BlockLoggingBus* bus = nullptr;
    std::unique_ptr<PSE> chip;
};

// Every value of the record against the operation that reads the same thing on its own.
void expect_single_operations_agree(PSE& chip, const ChipSnapshot& s) {
    const auto& D = chip.DEFS;
    ASSERT_EQ(s.num_quads, static_cast<int>(D.QUADS.size()));
    ASSERT_EQ(s.num_ports, static_cast<int>(D.PORTS.size()));
    for (int quad : D.QUADS) {
        SCOPED_TRACE(::testing::Message() << "quad " << quad);
        const QuadSnapshot& q = s.quads[static_cast<std::size_t>(quad)];
        EXPECT_EQ(q.interrupt, chip.get_global_interrupt_status(quad));
        EXPECT_EQ(q.interrupt_mask, chip.get_global_interrupt_mask(quad));
        EXPECT_EQ(q.events.supply_event, chip.get_supply_event(quad));
        chip.address_quad(quad);
        EXPECT_EQ(q.temperature, chip.get_global_temperature());
        EXPECT_EQ(q.vpwr, chip.get_vpwr_voltage());
        EXPECT_EQ(q.firmware_revision, chip.get_firmware_revision());
        EXPECT_EQ(q.id, chip.global_get_id());
    }
    for (int port : D.PORTS) {
        SCOPED_TRACE(::testing::Message() << "port " << port);
        const PortSnapshot& p = s.ports[static_cast<std::size_t>(port)];
        const int pair = chip.port_to_port_pair(port);
        EXPECT_EQ(p.port, port);
        EXPECT_EQ(p.detection_status, chip.get_probed_detection_status(port));
        EXPECT_EQ(p.class_status, chip.get_probed_class_status(port));
        EXPECT_EQ(p.power_enable, chip.get_port_power_enable(port));
        EXPECT_EQ(p.power_good, chip.get_port_power_good(port));
        EXPECT_EQ(p.mode, chip.get_port_mode(port));
        EXPECT_EQ(p.disconnect_enable, chip.get_port_disconnect_enable(port));
        EXPECT_EQ(p.detection_enable, chip.get_port_detection_connection_check_enable(port));
        EXPECT_EQ(p.classification_enable, chip.get_port_classification_enable(port));
        EXPECT_EQ(p.power_priority, chip.get_port_power_priority(port));
        EXPECT_EQ(p.disable_pcut, chip.get_port_disable_pcut(port));
        EXPECT_EQ(p.multi_bit_priority, chip.get_port_multi_bit_priority(port));
        EXPECT_EQ(p.police_2p_w, chip.get_2p_port_police_power_w(port));
        EXPECT_EQ(p.police_4p_w, chip.get_4p_police_power_w(pair));
        EXPECT_EQ(std::make_pair(p.power_allocation_code, p.power_2p4p_mode), chip.get_power_config(port));
        const auto allocation = [&]() -> std::optional<double> {
            try {
                return chip.get_power_allocation(port);
            } catch (const LookupError&) {
                return std::nullopt;  // a code the model does not define: the record has no power for it
            }
        };
        EXPECT_EQ(p.power_allocation_w, allocation());
        EXPECT_EQ(p.voltage, chip.get_port_voltage(port));
        EXPECT_EQ(p.current, chip.get_port_current(port));
        EXPECT_EQ(p.power, chip.get_port_voltage(port) * chip.get_port_current(port));
        EXPECT_EQ(p.resistance, chip.port_get_resistance(port));
        EXPECT_EQ(p.capacitance, chip.port_get_capacitance(port));
        EXPECT_EQ(p.class_requested, chip.get_port_class_requested(port));
        EXPECT_EQ(p.class_assigned, chip.get_port_class_assigned(port));
        EXPECT_EQ(p.autoclass_detected, chip.get_port_autoclass_detected(port));
        EXPECT_EQ(p.autoclass_power_raw, chip.get_raw_port_autoclass_power(port));
        EXPECT_EQ(p.autoclass_power_w, chip.get_port_calculated_autoclass_power(port));
        EXPECT_EQ(p.connection_check, chip.get_port_pair_connection_check(pair));
        EXPECT_EQ(p.events.power_enable_change, chip.get_port_power_enable_change(port));
        EXPECT_EQ(p.events.power_good_change, chip.get_port_power_good_change(port));
        EXPECT_EQ(p.events.detect_cc_done, chip.get_port_detect_connection_check_done(port));
        EXPECT_EQ(p.events.class_done, chip.get_port_class_done(port));
        EXPECT_EQ(p.events.pcut_fault, chip.get_port_2p_pcut_fault(port));
        EXPECT_EQ(p.events.disconnect, chip.get_port_disconnect_fault(port));
        EXPECT_EQ(p.events.start_fault, chip.get_port_start_fault(port));
        EXPECT_EQ(p.events.ilim_fault, chip.get_port_ilim_fault(port));
        EXPECT_EQ(p.events.power_on_fault, chip.get_port_power_on_fault(port));
    }
}

class Snapshot : public ::testing::TestWithParam<Model> {};

TEST_P(Snapshot, EveryValueIsWhatItsSingleOperationReads) {
    PoweredBoard b(GetParam());
    const ChipSnapshot s = b.chip->snapshot();
    expect_single_operations_agree(*b.chip, s);

    // The board is worth the comparison: powered PDs of several classes, measurements, autoclass.
    int powered = 0;
    std::set<int> classes;
    for (int port = 0; port < s.num_ports; ++port) {
        const PortSnapshot& p = s.ports[static_cast<std::size_t>(port)];
        if (p.power_good == 0) continue;
        ++powered;
        classes.insert(p.class_status);
        EXPECT_GT(p.voltage, 40.0);
        EXPECT_GT(p.power, 1.0);
    }
    EXPECT_GE(powered, 3);
    EXPECT_GE(classes.size(), 3u);
    EXPECT_TRUE(std::any_of(s.ports.begin(), s.ports.end(), [](const PortSnapshot& p) { return p.autoclass_power_raw > 0; }));
}

TEST_P(Snapshot, AFilledRecordIsFilledAgainWithTodaysValues) {
    PoweredBoard b(GetParam());
    ChipSnapshot s = b.chip->snapshot();
    b.chip->push_button_port_off(1);
    b.board->advance(0.5);
    b.chip->snapshot(s);
    EXPECT_EQ(s.ports[1].power_enable, 0);
    expect_single_operations_agree(*b.chip, s);
}

TEST_P(Snapshot, ReadsNoRegisterThatAReadWouldChangeAndLeavesTheAddressAlone) {
    PoweredBoard b(GetParam());
    b.chip->address_quad(b.chip->DEFS.QUADS.back());
    const int address = b.chip->slave_address();
    const QuadSnapshot before = b.chip->snapshot().quads[0];
    EXPECT_EQ(b.chip->slave_address(), address);

    ASSERT_FALSE(b.bus->log().empty());
    std::set<int> quads;
    for (const Transfer& t : b.bus->log()) {
        SCOPED_TRACE(vboard::to_string(t));
        EXPECT_TRUE(t.op == Op::Read || t.op == Op::Read16 || t.op == Op::ReadBlock) << "a snapshot only reads";
        quads.insert(t.address);
        for (int a = t.reg; a < t.reg + static_cast<int>(t.data.size()); ++a) {
            EXPECT_FALSE(kClearOnRead.count(a) || kWriteOnly.count(a) || kFlash.count(a)) << "register " << a;
            const RegisterDescriptor* r = reg_lookup(b.chip->DEFS, a);
            ASSERT_NE(r, nullptr) << "unnamed register " << a;
            EXPECT_NE(r->RW, "COR");
            EXPECT_NE(r->RW, "WO");
        }
    }
    EXPECT_EQ(quads.size(), b.chip->DEFS.QUADS.size());

    // Nothing latched was cleared: the next pass sees the same events.
    EXPECT_EQ(b.chip->snapshot().quads[0].events, before.events);
    EXPECT_NE(before.events, QuadEvents{});
}

TEST_P(Snapshot, ReadsEachQuadAsTheBlocksOfItsModelsMap) {
    PoweredBoard b(GetParam());
    b.chip->snapshot();
    // Event views between their clear-on-read twins, status up to the push buttons, identification
    // and connection check, the 2-pair police, the power-on faults, settings through autoclass
    // power (0x40 is named in every model's map), the micro version.
    const std::vector<std::pair<int, int>> expected = {{0x00, 3}, {0x04, 1},  {0x06, 1}, {0x08, 1},
                                                       {0x0A, 1}, {0x0C, 10}, {0x1B, 2}, {0x1E, 4},
                                                       {0x24, 1}, {0x27, 46}, {0x76, 1}};
    std::vector<std::array<int, 3>> want;
    for (int quad : b.chip->DEFS.QUADS)
        for (const auto& [first, count] : expected) want.push_back({0x20 + quad, first, count});
    EXPECT_EQ(b.bus->blocks, want);

    std::vector<std::pair<int, int>> listed;
    for (const auto& [first, count] : b.chip->snapshot_blocks()) listed.emplace_back(first, count);
    EXPECT_EQ(listed, expected);
}

INSTANTIATE_TEST_SUITE_P(Models, Snapshot, ::testing::ValuesIn(kAllModels), model_param_name);

TEST(SnapshotBlocks, FollowTheMapNotAFixedList) {
    // The base map does not name 0x40, so the settings block stops before it and resumes after it.
    auto owned = std::make_unique<BlockLoggingBus>();
    owned->files().add(0x20);
    owned->files().add(0x21);
    PSE chip(0x20, std::move(owned));
    std::vector<std::pair<int, int>> listed;
    for (const auto& [first, count] : chip.snapshot_blocks()) listed.emplace_back(first, count);
    EXPECT_THAT(listed, ::testing::Contains(std::make_pair(0x27, 0x40 - 0x27)));
    EXPECT_THAT(listed, ::testing::Contains(std::make_pair(0x41, 0x55 - 0x41)));
}

class ReadEvents : public ::testing::TestWithParam<Model> {};

TEST_P(ReadEvents, ReadsEachClearOnReadRegisterOnceAndServesEveryPortFromIt) {
    PoweredBoard b(GetParam());
    const ChipSnapshot before = b.chip->snapshot();
    b.bus->clear_log();

    const ChipEvents e = b.chip->read_events();
    std::vector<std::pair<int, int>> read;
    for (const Transfer& t : b.bus->log()) {
        EXPECT_EQ(t.op, Op::Read);
        read.emplace_back(t.address, t.reg);
    }
    std::vector<std::pair<int, int>> want;
    for (int quad : b.chip->DEFS.QUADS)
        for (int reg : kClearOnRead) want.emplace_back(0x20 + quad, reg);
    EXPECT_EQ(read, want);

    ASSERT_EQ(e.num_quads, before.num_quads);
    ASSERT_EQ(e.num_ports, before.num_ports);
    for (int quad = 0; quad < e.num_quads; ++quad) EXPECT_EQ(e.quads[quad], before.quads[quad].events);
    for (int port = 0; port < e.num_ports; ++port) EXPECT_EQ(e.ports[port], before.ports[port].events) << port;

    // Read once, cleared: the next pass finds nothing new on a quiet board.
    const ChipEvents again = b.chip->read_events();
    for (int quad = 0; quad < again.num_quads; ++quad) {
        EXPECT_EQ(again.quads[quad].power_event, 0);
        EXPECT_EQ(again.quads[quad].probe_event, 0);
    }
    EXPECT_EQ(b.chip->snapshot().quads[0].events.power_event, 0);
}

INSTANTIATE_TEST_SUITE_P(Models, ReadEvents, ::testing::ValuesIn(kAllModels), model_param_name);

// Every register a transfer of the log touched, by (slave address, register).
std::set<std::pair<int, int>> touched(const SimBus& bus) {
    std::set<std::pair<int, int>> out;
    for (const Transfer& t : bus.log())
        for (int a = t.reg; a < t.reg + static_cast<int>(std::max<std::size_t>(t.data.size(), 1)); ++a) out.emplace(t.address, a);
    return out;
}

// The [status] values of a record, those read_status and read_pass fill.
void expect_status_values_equal(const ChipSnapshot& got, const ChipSnapshot& full) {
    ASSERT_EQ(got.num_quads, full.num_quads);
    ASSERT_EQ(got.num_ports, full.num_ports);
    EXPECT_TRUE(got.status_only);
    for (int q = 0; q < got.num_quads; ++q) {
        SCOPED_TRACE(::testing::Message() << "quad " << q);
        const auto& a = got.quads[static_cast<std::size_t>(q)];
        const auto& b = full.quads[static_cast<std::size_t>(q)];
        EXPECT_EQ(a.temperature, b.temperature);
        EXPECT_EQ(a.vpwr, b.vpwr);
        EXPECT_EQ(a.firmware_revision, b.firmware_revision);
        EXPECT_EQ(a.registers[0x43], b.registers[0x43]) << "CHIP_REVISION, for identification";
    }
    for (int port = 0; port < got.num_ports; ++port) {
        SCOPED_TRACE(::testing::Message() << "port " << port);
        const auto& a = got.ports[static_cast<std::size_t>(port)];
        const auto& b = full.ports[static_cast<std::size_t>(port)];
        EXPECT_EQ(a.port, b.port);
        EXPECT_EQ(a.detection_status, b.detection_status);
        EXPECT_EQ(a.class_status, b.class_status);
        EXPECT_EQ(a.power_enable, b.power_enable);
        EXPECT_EQ(a.power_good, b.power_good);
        EXPECT_EQ(a.mode, b.mode);
        EXPECT_EQ(a.power_allocation_code, b.power_allocation_code);
        EXPECT_EQ(a.power_2p4p_mode, b.power_2p4p_mode);
        EXPECT_EQ(a.power_allocation_w, b.power_allocation_w);
        EXPECT_EQ(a.voltage, b.voltage);
        EXPECT_EQ(a.current, b.current);
        EXPECT_EQ(a.power, b.power);
        EXPECT_EQ(a.class_assigned, b.class_assigned);
        // Not part of the view: left at the default, never a stale value of an earlier fill.
        EXPECT_EQ(a.police_2p_w, 0.0);
        EXPECT_EQ(a.resistance, 0.0);
    }
}

class ReadPlans : public ::testing::TestWithParam<Model> {};

TEST_P(ReadPlans, StatusReadsTwoBlocksAQuadAndNeverAClearOnReadRegister) {
    PoweredBoard b(GetParam());
    ChipSnapshot full = b.chip->snapshot();
    ASSERT_NE(full.quads[0].events, QuadEvents{}) << "the board has events latched";
    b.bus->clear_log();
    b.bus->blocks.clear();
    b.chip->address_quad(b.chip->DEFS.QUADS.back());
    const int address = b.chip->slave_address();

    // Filled over a record a full snapshot filled, so a value the view does not read would show.
    ChipSnapshot status = full;
    b.chip->read_status(status);
    EXPECT_EQ(b.chip->slave_address(), address);

    std::vector<std::array<int, 3>> want;
    for (int quad : b.chip->DEFS.QUADS) {
        want.push_back({0x20 + quad, 0x0C, 0x12 - 0x0C + 1});
        want.push_back({0x20 + quad, 0x29, 0x4F - 0x29 + 1});
    }
    EXPECT_EQ(b.bus->blocks, want);
    for (const Transfer& t : b.bus->log()) EXPECT_EQ(t.op, Op::ReadBlock) << vboard::to_string(t);
    for (const auto& [slave, a] : touched(*b.bus)) {
        SCOPED_TRACE(::testing::Message() << "register 0x" << std::hex << a);
        const RegisterDescriptor* r = reg_lookup(b.chip->DEFS, a);
        ASSERT_NE(r, nullptr) << "unnamed";
        EXPECT_NE(r->RW, "COR");
        EXPECT_NE(r->RW, "WO");
        EXPECT_FALSE(kClearOnRead.count(a) || kWriteOnly.count(a) || kFlash.count(a));
    }
    expect_status_values_equal(status, full);
    // Nothing latched was cleared.
    EXPECT_EQ(b.chip->snapshot().quads[0].events, full.quads[0].events);
}

TEST_P(ReadPlans, APassIsOneSweepOfTwoBlocksAQuadWithTheEventsAndTheStatusView) {
    PoweredBoard b(GetParam());
    const ChipSnapshot full = b.chip->snapshot();
    ChipPass pass;
    b.bus->clear_log();
    b.bus->blocks.clear();
    b.chip->read_pass(pass);

    std::vector<std::array<int, 3>> want;
    for (int quad : b.chip->DEFS.QUADS) {
        want.push_back({0x20 + quad, 0x03, 0x12 - 0x03 + 1});
        want.push_back({0x20 + quad, 0x25, 0x4F - 0x25 + 1});
    }
    EXPECT_EQ(b.bus->blocks, want);
    EXPECT_EQ(b.bus->log().size(), want.size());
    expect_status_values_equal(pass.state, full);
    // The latched events, as read_events would have read them one register at a time.
    ASSERT_EQ(pass.events.num_quads, full.num_quads);
    ASSERT_EQ(pass.events.num_ports, full.num_ports);
    for (int q = 0; q < full.num_quads; ++q) EXPECT_EQ(pass.events.quads[q], full.quads[q].events) << q;
    for (int port = 0; port < full.num_ports; ++port) EXPECT_EQ(pass.events.ports[port], full.ports[port].events) << port;
    // Cleared by the pass.
    EXPECT_EQ(b.chip->read_events().quads[0], QuadEvents{});
}

// Ports turned off at known moments: each power-enable change must come out of exactly one pass.
TEST_P(ReadPlans, APassReportsEachLatchedEventExactlyOnce) {
    PoweredBoard b(GetParam());
    ChipPass pass;
    b.chip->read_pass(pass);  // what the power-up latched
    std::map<int, std::vector<int>> on_by_quad;
    for (int port = 0; port < pass.state.num_ports; ++port) {
        if (pass.state.ports[static_cast<std::size_t>(port)].power_enable != 0) {
            on_by_quad[b.chip->port_to_quad(port)].push_back(port);
        }
    }
    ASSERT_GE(on_by_quad[0].size(), 2u) << "two powered ports of quad 0 are needed";
    const bool two_quads = b.chip->DEFS.QUADS.size() > 1;
    if (two_quads) {
        ASSERT_FALSE(on_by_quad[1].empty());
    }

    const auto power_off = [&](int port) {
        const int quad = b.chip->port_to_quad(port);
        const auto bit = static_cast<std::uint8_t>(0x10 << b.chip->port_to_quad_port(port));
        ASSERT_TRUE(b.board->write(0x20 + quad, b.chip->DEFS.REG.PB_POWER.ADDR, &bit, 1));
    };
    // Between passes.
    const int between = on_by_quad[0][0];
    power_off(between);
    // Within the first pass: once quad 0's events are read (its first block), a port of quad 0 goes
    // off, which only the next pass can see, and a port of quad 1, whose events are still to come.
    const int within_read = on_by_quad[0][1];
    const int within_unread = two_quads ? on_by_quad[1][0] : -1;
    bool armed = true;
    b.bus->after_block = [&](int slave, int) {
        if (!armed || slave != 0x20) return;
        armed = false;
        power_off(within_read);
        if (within_unread >= 0) power_off(within_unread);
    };

    std::map<int, std::vector<int>> reported;  // port: the passes reporting its change
    for (int n = 1; n <= 3; ++n) {
        b.chip->read_pass(pass);
        for (int port = 0; port < pass.events.num_ports; ++port) {
            if (pass.events.ports[static_cast<std::size_t>(port)].power_enable_change != 0) reported[port].push_back(n);
        }
    }
    EXPECT_FALSE(armed);
    std::map<int, std::vector<int>> want = {{between, {1}}, {within_read, {2}}};
    if (within_unread >= 0) want[within_unread] = {1};
    EXPECT_EQ(reported, want);
    // The third pass found nothing at all: no event was left behind or reported again.
    for (int q = 0; q < pass.events.num_quads; ++q) EXPECT_EQ(pass.events.quads[q], QuadEvents{}) << q;
    for (const auto& [port, passes] : want) EXPECT_EQ(pass.state.ports[static_cast<std::size_t>(port)].power_enable, 0) << port;
}

TEST_P(ReadPlans, ADumpReadsEveryReadableRegisterInBlocksAsSingleReadsGiveThem) {
    PoweredBoard b(GetParam());
    const auto& D = b.chip->DEFS;
    const ReadPlan& plan = b.chip->read_plan(ReadUse::dump);
    const ReadPlan& clearing = b.chip->read_plan(ReadUse::dump_clearing);
    for (const auto* r : D.REG.registers()) {
        SCOPED_TRACE(r->ident);
        const bool command = r->RW == "WO" || r->ident.starts_with("FLASH_");
        EXPECT_EQ(plan.reads(r->ADDR), !command && r->RW != "COR");
        EXPECT_EQ(clearing.reads(r->ADDR), !command);
    }
    EXPECT_LT(plan.blocks().size(), 16u) << "blocks, not registers";
    const int address = b.chip->slave_address();
    for (int quad : D.QUADS) {
        b.bus->clear_log();
        const QuadRegisters got = b.chip->read_registers(plan, quad);
        EXPECT_EQ(b.bus->log().size(), plan.blocks().size());
        EXPECT_EQ(got.quad, quad);
        EXPECT_EQ(got.i2c_address, 0x20 + quad);
        EXPECT_EQ(got.read, plan.addresses());
        for (int a = 0; a < 256; ++a) {
            if (!got.read[static_cast<std::size_t>(a)]) continue;
            EXPECT_EQ(got.values[static_cast<std::size_t>(a)], b.board->chip(0x20).peek(quad, a)) << "register " << a;
        }
        EXPECT_EQ(b.chip->slave_address(), address);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ReadPlans, ::testing::ValuesIn(kAllModels), model_param_name);

TEST(ReadPlan, JoinsNeighboursOnlyOverRegistersThatMayBeRead) {
    std::bitset<256> may;
    for (int a : {0x10, 0x11, 0x12, 0x13, 0x20, 0x22}) may.set(static_cast<std::size_t>(a));
    std::bitset<256> wanted;
    for (int a : {0x10, 0x13, 0x20, 0x22}) wanted.set(static_cast<std::size_t>(a));
    const ReadPlan plan = ReadPlan::covering(wanted, may);
    const std::vector<RegisterBlock> want = {{0x10, 4}, {0x20, 1}, {0x22, 1}};
    EXPECT_EQ(std::vector<RegisterBlock>(plan.blocks().begin(), plan.blocks().end()), want);
    EXPECT_TRUE(plan.reads(0x11));
    EXPECT_FALSE(plan.reads(0x21));
    wanted.set(0x21);
    EXPECT_THROW(ReadPlan::covering(wanted, may), ValueError);
}

TEST(ReadPlan, OneRegisterIsOneTransferAndACommandRegisterIsRefused) {
    PoweredBoard b(Model::PX8814);
    const auto& R = b.chip->DEFS.REG;
    b.chip->address_quad(0);
    b.bus->clear_log();
    const int expected = b.board->chip(0x20).peek(1, R.CHIP_REVISION.ADDR);
    EXPECT_EQ(b.chip->read_register(R.CHIP_REVISION, 1), expected);
    ASSERT_EQ(b.bus->log().size(), 1u);
    EXPECT_EQ(b.bus->log()[0].address, 0x21);
    EXPECT_EQ(b.chip->slave_address(), 0x20);
    EXPECT_THROW(b.chip->read_register(R.PB_POWER), ValueError);
    EXPECT_THROW(b.chip->read_register(R.CHIP_REVISION, 2), ValueError);
    EXPECT_EQ(b.bus->log().size(), 1u) << "refused before any transfer";

    // A plan for a few registers: the fewest blocks, a clear-on-read one only when asked.
    const int identification[] = {R.FIRMWARE_REVISION.ADDR, R.CHIP_REVISION.ADDR};
    const ReadPlan id = b.chip->plan_for(identification);
    ASSERT_EQ(id.blocks().size(), 1u);
    EXPECT_EQ(id.blocks()[0], (RegisterBlock{0x41, 3}));
    const int latched[] = {R.POWER_EVENT_COR.ADDR};
    EXPECT_THROW(b.chip->plan_for(latched), ValueError);
    EXPECT_EQ(b.chip->plan_for(latched, true).blocks().size(), 1u);
}

}  // namespace
}  // namespace vantrel::testing_driver
