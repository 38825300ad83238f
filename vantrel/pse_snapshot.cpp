// The whole chip in one pass: register blocks derived from the model's map, decoded as the single
// operations decode them; and the latched events from one read of each clear-on-read register.

#include <vantrel/pse.hpp>

#include <bitset>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include <vantrel/errors.hpp>
#include <vantrel/pse_decode.hpp>

namespace vantrel {

namespace detail {

struct SnapshotPlan {
    // A quad has fewer than 256 registers, so a block per register would still fit.
    std::array<std::pair<std::uint8_t, std::uint8_t>, 128> blocks{};
    std::size_t count = 0;
};

}  // namespace detail

namespace {

using detail::ImageRegs;

// A register the snapshot may read: named in the map, and reading it changes nothing. A
// clear-on-read view clears its events, a write-only register is a command, and the flash
// registers belong to the bootloader's image stream.
bool readable(const RegisterDescriptor& r) {
    if (r.RW == "WO" || r.RW == "COR") return false;
    return !r.ident.starts_with("FLASH_");
}

int quad_index(int quad) { return quad == 0 ? 0 : 1; }

void decode_quad(const detail::QuadFields& F, const DefinitionsSet& D, const ImageRegs& s, QuadSnapshot& out) {
    const auto& R = D.REG;
    out.interrupt = s.read(R.INTERRUPT.ADDR);
    out.interrupt_mask = s.read(R.INTERRUPT_MASK.ADDR);
    out.events.power_event = s.read(R.POWER_EVENT_RO.ADDR);
    out.events.probe_event = s.read(R.PROBE_EVENT_RO.ADDR);
    out.events.disconnect_pcut_fault = s.read(R.DISCONNECT_PCUT_FAULT_RO.ADDR);
    out.events.ilim_start_fault = s.read(R.ILIM_START_FAULT_RO.ADDR);
    out.events.supply_event = s.read(R.SUPPLY_EVENT_RO.ADDR);
    out.events.power_on_fault = s.read(R.POWER_ON_FAULT_RO.ADDR);
    out.temperature = detail::temperature(F, s);
    out.vpwr = detail::vpwr_voltage(F, s);
    out.firmware_revision = s.read(F.firmware_revision);
    out.id = detail::chip_id(F, s);
}

// Quad port `q` of the quad the image holds; `port` is its system port.
void decode_port(const PSE& pse, const detail::QuadFields& F, const ImageRegs& s, const QuadEvents& events, int port,
                 int q, PortSnapshot& out) {
    const int k = q / 2;
    out.port = port;
    out.detection_status = detail::detection_status(F, s, q);
    out.class_status = detail::class_status(F, s, q);
    out.power_enable = detail::power_enable(F, s, q);
    out.power_good = detail::power_good(F, s, q);
    out.mode = detail::port_mode(F, s, q);
    out.disconnect_enable = detail::disconnect_enable(F, s, q);
    out.detection_enable = detail::detection_enable(F, s, q);
    out.classification_enable = detail::classification_enable(F, s, q);
    out.power_priority = detail::power_priority(F, s, q);
    out.disable_pcut = detail::disable_pcut(F, s, q);
    out.multi_bit_priority = detail::multi_bit_priority(F, s, q);
    out.police_2p_w = detail::police_w_of(F.conversion, s.read(detail::police_2p_addr(F, q)));
    out.police_4p_w = detail::police_w_of(F.conversion, s.read(detail::police_4p_addr(F, k)));
    const auto [code, mode] = detail::power_config_of(F, s.read(F.power_allocation), q);
    out.power_allocation_code = code;
    out.power_2p4p_mode = mode;
    out.power_allocation_w = pse._allocation_w_of(port, code, mode);
    out.voltage = detail::port_voltage(F, s, q);
    out.current = detail::port_current(F, s, q);
    out.power = out.voltage * out.current;
    out.resistance = detail::resistance(F, s, q);
    out.capacitance = detail::capacitance(F, s, q);
    out.class_requested = detail::class_requested(F, s, q);
    out.class_assigned = detail::class_assigned(F, s, q);
    out.autoclass_detected = detail::autoclass_detected(F, s, q);
    out.autoclass_power_raw = detail::autoclass_power_raw(F, s, q);
    out.autoclass_power_w = detail::autoclass_power_w(F, out.autoclass_power_raw);
    out.connection_check = detail::connection_check(F, s, k);
    out.events = detail::port_events(F, events, q);
}

// Decodes the record from its register images; with `asked`, marks every address decoded.
void decode(const PSE& pse, ChipSnapshot& out, std::bitset<256>* asked) {
    const DefinitionsSet& D = pse.DEFS;
    const detail::QuadFields& F = pse._fields();
    // By quad and quad port, as the model's topology lists them: no division per port.
    for (const auto& [quad, ports] : D.QUAD_PORTS) {
        auto& qs = out.quads[static_cast<std::size_t>(quad_index(quad))];
        const ImageRegs s{qs.registers.data(), asked};
        decode_quad(F, D, s, qs);
        for (std::size_t q = 0; q < ports.size(); ++q) {
            const int port = ports[q];
            decode_port(pse, F, s, qs.events, port, static_cast<int>(q), out.ports[static_cast<std::size_t>(port)]);
        }
    }
}

// The fewest blocks holding every address the decoding asks for: two neighbours share a block
// whenever every register between them may be read too, since a byte more costs far less than
// another transaction.
std::unique_ptr<detail::SnapshotPlan> make_plan(const PSE& pse) {
    const DefinitionsSet& D = pse.DEFS;
    auto scratch = std::make_unique<ChipSnapshot>();
    std::bitset<256> asked;
    decode(pse, *scratch, &asked);

    std::bitset<256> ok;
    for (const auto* r : D.REG.registers())
        if (readable(*r)) ok.set(r->ADDR);

    auto plan = std::make_unique<detail::SnapshotPlan>();
    auto add = [&](int first, int last) {
        plan->blocks[plan->count++] = {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(last - first + 1)};
    };
    int first = -1;
    int last = -1;
    for (int a = 0; a < 256; ++a) {
        const auto i = static_cast<std::size_t>(a);
        if (!asked[i]) continue;
        if (!ok[i])
            throw RuntimeError(fmt::format("{}: the snapshot decodes register 0x{:02x}, which is not a register it may read",
                                           D.name, a));
        bool join = first >= 0;
        for (int b = last + 1; join && b < a; ++b) join = ok[static_cast<std::size_t>(b)];
        if (join) {
            last = a;
            continue;
        }
        if (first >= 0) add(first, last);
        first = last = a;
    }
    if (first >= 0) add(first, last);
    return plan;
}

}  // namespace

const detail::SnapshotPlan& PSE::snapshot_plan() const {
    if (snapshot_plan_) return *snapshot_plan_;
    // One plan per definitions set, made on first use and kept for the life of the process.
    static std::mutex lock;
    static std::vector<std::pair<const DefinitionsSet*, std::unique_ptr<detail::SnapshotPlan>>> plans;
    const std::lock_guard<std::mutex> hold(lock);
    for (const auto& [defs, plan] : plans) {
        if (defs == &DEFS) return *(snapshot_plan_ = plan.get());
    }
    plans.emplace_back(&DEFS, make_plan(*this));
    return *(snapshot_plan_ = plans.back().second.get());
}

std::span<const std::pair<std::uint8_t, std::uint8_t>> PSE::snapshot_blocks() const {
    const auto& plan = snapshot_plan();
    return {plan.blocks.data(), plan.count};
}

ChipSnapshot PSE::snapshot() {
    ChipSnapshot out;
    snapshot(out);
    return out;
}

void PSE::snapshot(ChipSnapshot& out) {
    const auto& plan = snapshot_plan();
    Bus& b = bus();
    out.num_quads = static_cast<int>(DEFS.QUADS.size());
    out.num_ports = static_cast<int>(DEFS.PORTS.size());
    for (int quad : DEFS.QUADS) {
        auto& regs = out.quads[static_cast<std::size_t>(quad_index(quad))].registers;
        regs.fill(0);
        const int address = quad == 0 ? get_slave_address_quad0() : get_slave_address_quad1();
        for (std::size_t i = 0; i < plan.count; ++i) {
            const auto [first, count] = plan.blocks[i];
            b.ReadBlock(address, first, std::span<std::uint8_t>(regs.data() + first, count));
        }
    }
    decode(*this, out, nullptr);
}

ChipEvents PSE::read_events() {
    ChipEvents out;
    read_events(out);
    return out;
}

void PSE::read_events(ChipEvents& out) {
    const auto& R = DEFS.REG;
    Bus& b = bus();
    out.num_quads = static_cast<int>(DEFS.QUADS.size());
    out.num_ports = static_cast<int>(DEFS.PORTS.size());
    for (int quad : DEFS.QUADS) {
        const int address = quad == 0 ? get_slave_address_quad0() : get_slave_address_quad1();
        auto& e = out.quads[static_cast<std::size_t>(quad_index(quad))];
        e.power_event = b.Read(address, R.POWER_EVENT_COR.ADDR).second;
        e.probe_event = b.Read(address, R.PROBE_EVENT_COR.ADDR).second;
        e.disconnect_pcut_fault = b.Read(address, R.DISCONNECT_PCUT_FAULT_COR.ADDR).second;
        e.ilim_start_fault = b.Read(address, R.ILIM_START_FAULT_COR.ADDR).second;
        e.supply_event = b.Read(address, R.SUPPLY_EVENT_COR.ADDR).second;
        e.power_on_fault = b.Read(address, R.POWER_ON_FAULT_COR.ADDR).second;
    }
    for (int port : DEFS.PORTS) {
        const auto& e = out.quads[static_cast<std::size_t>(quad_index(port_to_quad(port)))];
        out.ports[static_cast<std::size_t>(port)] = detail::port_events(_fields(), e, port_to_quad_port(port));
    }
}

}  // namespace vantrel
