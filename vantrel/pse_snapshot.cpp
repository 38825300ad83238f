// The chip read as register blocks planned per use from the model's map (the whole snapshot, the
// status view, a watch pass with its events, a dump), decoded as the single operations decode
// them; and the latched events from one read of each clear-on-read register.

#include <vantrel/pse.hpp>

#include <bitset>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include <vantrel/errors.hpp>
#include <vantrel/pse_decode.hpp>

namespace vantrel {

namespace {

using detail::ImageRegs;

// A plan reads only registers of the map that safe_to_read lets it: a clear-on-read view clears its
// events, so only the uses that report the events may read it.
std::bitset<256> readable(const DefinitionsSet& D, bool clear_on_read) {
    // One bit per register address. An address without a descriptor stays clear, and covering also
    // uses these bits to decide which gaps a block may span, so holes in the map are not read
    // either.
    std::bitset<256> ok;
    for (const auto* r : D.REG.registers())
        if (safe_to_read(*r, clear_on_read)) ok.set(r->ADDR);
    return ok;
}

// Slot of a quad in the two-entry arrays of the records. Quad 0 takes slot 0 and any other number
// slot 1, so callers pass quads from the definitions set.
int quad_index(int quad) { return quad == 0 ? 0 : 1; }

// Fills the quad's part of a full snapshot. The events come from the read-only views, which leaves
// the latches set for read_events or a watch pass. It has to run before decode_port, which derives
// the port events from out.events.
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
    // Pair within the quad: quad ports 0 and 1 give 0, 2 and 3 give 1. The 4-pair police limit and
    // the connection check are held per pair, so both ports of a pair report the same value.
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
    // The watts are looked up by system port, while the register decoders around it take the quad
    // port q.
    out.power_allocation_w = pse._allocation_w_of(port, code, mode);
    out.voltage = detail::port_voltage(F, s, q);
    out.current = detail::port_current(F, s, q);
    // Uses the two values just decoded from the same image, so the power agrees with the voltage
    // and current reported beside it.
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
    // Needs the images filled by read_quads first, since the values come out of qs.registers. The
    // caller sets num_quads, num_ports and status_only.
    const DefinitionsSet& D = pse.DEFS;
    const detail::QuadFields& F = pse._fields();
    // By quad and quad port, as the model's topology lists them: no division per port.
    for (const auto& [quad, ports] : D.QUAD_PORTS) {
        auto& qs = out.quads[static_cast<std::size_t>(quad_index(quad))];
        const ImageRegs s{qs.registers.data(), asked};
        decode_quad(F, D, s, qs);
        for (std::size_t q = 0; q < ports.size(); ++q) {
            const int port = ports[q];
            // Ports are stored by system port but decoded by quad port: port 5 is quad port 1 of
            // quad 1 and goes to out.ports[5].
            decode_port(pse, F, s, qs.events, port, static_cast<int>(q), out.ports[static_cast<std::size_t>(port)]);
        }
    }
}

// The status view of a quad: what a status line shows, and CHIP_REVISION, which its blocks hold
// anyway, for the caller's identification.
void decode_quad_status(const detail::QuadFields& F, const ImageRegs& s, QuadSnapshot& out) {
    out.temperature = detail::temperature(F, s);
    out.vpwr = detail::vpwr_voltage(F, s);
    out.firmware_revision = s.read(F.firmware_revision);
    // The value is dropped. The read marks the address in `asked`, which puts CHIP_REVISION into
    // the status plan and so keeps its byte in the image.
    s.read(F.chip_revision);
}

// The part of decode_port that a status view needs. Each register asked for here joins the status
// plan, so an added field lengthens every status read and watch pass. Fields not set here keep the
// defaults status_only gave them.
void decode_port_status(const PSE& pse, const detail::QuadFields& F, const ImageRegs& s, int port, int q,
                        PortSnapshot& out) {
    out.port = port;
    out.detection_status = detail::detection_status(F, s, q);
    out.class_status = detail::class_status(F, s, q);
    out.power_enable = detail::power_enable(F, s, q);
    out.power_good = detail::power_good(F, s, q);
    out.mode = detail::port_mode(F, s, q);
    const auto [code, mode] = detail::power_config_of(F, s.read(F.power_allocation), q);
    out.power_allocation_code = code;
    out.power_2p4p_mode = mode;
    out.power_allocation_w = pse._allocation_w_of(port, code, mode);
    out.voltage = detail::port_voltage(F, s, q);
    out.current = detail::port_current(F, s, q);
    out.power = out.voltage * out.current;
    out.class_assigned = detail::class_assigned(F, s, q);
}

// Walks the quads as decode does, with the shorter decoders. It sets no port events; a watch pass
// gets those from its latched views instead.
void decode_status(const PSE& pse, ChipSnapshot& out, std::bitset<256>* asked) {
    const DefinitionsSet& D = pse.DEFS;
    const detail::QuadFields& F = pse._fields();
    for (const auto& [quad, ports] : D.QUAD_PORTS) {
        auto& qs = out.quads[static_cast<std::size_t>(quad_index(quad))];
        const ImageRegs s{qs.registers.data(), asked};
        decode_quad_status(F, s, qs);
        for (std::size_t q = 0; q < ports.size(); ++q) {
            const int port = ports[q];
            decode_port_status(pse, F, s, port, static_cast<int>(q), out.ports[static_cast<std::size_t>(port)]);
        }
    }
}

// The clear-on-read views of a quad's image, as read_events reads them one by one.
void decode_latched(const DefinitionsSet& D, const ImageRegs& s, QuadEvents& e) {
    // These reads touch the image, not the chip. The latches were cleared when the block was
    // fetched, so the image holds the one copy of those events.
    const auto& R = D.REG;
    e.power_event = s.read(R.POWER_EVENT_COR.ADDR);
    e.probe_event = s.read(R.PROBE_EVENT_COR.ADDR);
    e.disconnect_pcut_fault = s.read(R.DISCONNECT_PCUT_FAULT_COR.ADDR);
    e.ilim_start_fault = s.read(R.ILIM_START_FAULT_COR.ADDR);
    e.supply_event = s.read(R.SUPPLY_EVENT_COR.ADDR);
    e.power_on_fault = s.read(R.POWER_ON_FAULT_COR.ADDR);
}

// Spreads the quad event bytes over the ports. Shared by read_events and decode_pass, and run
// after all quads are filled, because it looks each port's quad up in out.quads.
void port_events_of(const PSE& pse, ChipEvents& out) {
    for (int port : pse.DEFS.PORTS) {
        const auto& e = out.quads[static_cast<std::size_t>(quad_index(pse.port_to_quad(port)))];
        out.ports[static_cast<std::size_t>(port)] = detail::port_events(pse._fields(), e, pse.port_to_quad_port(port));
    }
}

// State and events are decoded from one image per quad, so a pass needs no second bus read for its
// events. The port events come last because they are built from the quad events.
void decode_pass(const PSE& pse, ChipPass& out, std::bitset<256>* asked) {
    decode_status(pse, out.state, asked);
    for (int quad : pse.DEFS.QUADS) {
        const auto i = static_cast<std::size_t>(quad_index(quad));
        decode_latched(pse.DEFS, ImageRegs{out.state.quads[i].registers.data(), asked}, out.events.quads[i]);
    }
    port_events_of(pse, out.events);
}

// The addresses a use decodes, learnt by decoding a scratch record once with an image that marks
// every address asked for, so the values and the registers read cannot drift apart.
std::bitset<256> decoded_addresses(const PSE& pse, ReadUse use) {
    // The scratch image holds no chip data, so an address asked for only at certain register
    // values would be missed here. Decoders must ask for the same addresses whatever the image
    // holds.
    std::bitset<256> asked;
    switch (use) {
        case ReadUse::snapshot: {
            auto scratch = std::make_unique<ChipSnapshot>();
            decode(pse, *scratch, &asked);
            break;
        }
        case ReadUse::status: {
            auto scratch = std::make_unique<ChipSnapshot>();
            decode_status(pse, *scratch, &asked);
            break;
        }
        case ReadUse::pass: {
            auto scratch = std::make_unique<ChipPass>();
            decode_pass(pse, *scratch, &asked);
            break;
        }
        // A dump decodes nothing; it wants every address it may read, with the clear-on-read views
        // added for the clearing one.
        case ReadUse::dump: return readable(pse.DEFS, false);
        case ReadUse::dump_clearing: return readable(pse.DEFS, true);
    }
    return asked;
}

// The uses whose plans may hold clear-on-read registers. This has to agree with the decoders: if a
// status decoder asked for such a register, make_plan would throw instead of clearing events
// behind the caller's back.
bool clears(ReadUse use) { return use == ReadUse::pass || use == ReadUse::dump_clearing; }

const char* use_name(ReadUse use) {
    switch (use) {
        case ReadUse::snapshot: return "snapshot";
        case ReadUse::status: return "status view";
        case ReadUse::pass: return "watch pass";
        case ReadUse::dump: return "dump";
        case ReadUse::dump_clearing: return "clearing dump";
    }
    return "?";
}

std::unique_ptr<ReadPlan> make_plan(const PSE& pse, ReadUse use) {
    const auto wanted = decoded_addresses(pse, use);
    const auto ok = readable(pse.DEFS, clears(use));
    // Catches a decoder that asks for a register missing from this model's map or barred for this
    // use. covering would refuse it as well, but without naming the model and the use.
    if ((wanted & ~ok).any()) {
        for (std::size_t a = 0; a < 256; ++a) {
            if (wanted[a] && !ok[a])
                throw RuntimeError(fmt::format("{}: the {} decodes register 0x{:02x}, which is not a register it may read",
                                               pse.DEFS.name, use_name(use), a));
        }
    }
    return std::make_unique<ReadPlan>(ReadPlan::covering(wanted, ok));
}

// Leaves only the register images of an earlier fill: its other values would pass for this one's.
void status_only(ChipSnapshot& out) {
    // Runs before decode_status, which sets only some of the fields. Without the reset, a record
    // reused after a full snapshot would still show its old police limits or events.
    for (auto& p : out.ports) p = PortSnapshot{};
    for (auto& q : out.quads) {
        // Copied out first, because assigning a fresh QuadSnapshot also wipes the image that
        // read_quads has just filled.
        const auto registers = q.registers;
        q = QuadSnapshot{};
        q.registers = registers;
    }
    out.status_only = true;
}

void read_quads(PSE& pse, Bus& b, const ReadPlan& plan, ChipSnapshot& out) {
    out.num_quads = static_cast<int>(pse.DEFS.QUADS.size());
    out.num_ports = static_cast<int>(pse.DEFS.PORTS.size());
    for (int quad : pse.DEFS.QUADS) {
        auto& regs = out.quads[static_cast<std::size_t>(quad_index(quad))].registers;
        // An address outside the plan then holds 0, not a byte left from an earlier fill with
        // another plan.
        regs.fill(0);
        const int address = quad == 0 ? pse.get_slave_address_quad0() : pse.get_slave_address_quad1();
        // The image is indexed by register address, so a block starting at 0x30 with count 3 fills
        // regs[0x30] to regs[0x32].
        for (const auto& [first, count] : plan.blocks())
            b.ReadBlock(address, first, std::span<std::uint8_t>(regs.data() + first, count));
    }
}

}  // namespace

// Joins wanted addresses into blocks, reading across a gap when each register in it may be read.
// Wanting 0x10, 0x11 and 0x14 gives one block of 5 from 0x10 if 0x12 and 0x13 are readable; if
// 0x13 is not, it gives 2 from 0x10 and 1 from 0x14.
ReadPlan ReadPlan::covering(const std::bitset<256>& wanted, const std::bitset<256>& may_read) {
    ReadPlan plan;
    auto add = [&](int first, int last) {
        plan.blocks_[plan.count_++] = {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(last - first + 1)};
        // Records the gap registers too, so addresses() tells what is really read and can hold
        // more than was wanted.
        for (int a = first; a <= last; ++a) plan.addresses_.set(static_cast<std::size_t>(a));
    };
    int first = -1;
    int last = -1;
    for (int a = 0; a < 256; ++a) {
        const auto i = static_cast<std::size_t>(a);
        if (!wanted[i]) continue;
        if (!may_read[i]) throw ValueError(fmt::format("register 0x{:02x} may not be read", a));
        // False for the first wanted address, which has no block to join. For direct neighbours
        // the gap loop does not run and join stays true.
        bool join = first >= 0;
        for (int b = last + 1; join && b < a; ++b) join = may_read[static_cast<std::size_t>(b)];
        if (join) {
            last = a;
            continue;
        }
        if (first >= 0) add(first, last);
        first = last = a;
    }
    // The loop closes a block only when the next one starts, so the last is added here. With
    // nothing wanted, first is still -1 and the plan has no blocks.
    if (first >= 0) add(first, last);
    return plan;
}

const ReadPlan& PSE::read_plan(ReadUse use) const {
    const auto u = static_cast<std::size_t>(use);
    // The object's own pointer, set on the first call for a use, saves the lock and the search on
    // later ones.
    if (plans_[u] != nullptr) return *plans_[u];
    // One plan per definitions set and use, made on first use and kept for the life of the process.
    static std::mutex lock;
    // Each plan sits behind its own pointer, so growth of the vector does not move it and the
    // pointers kept in plans_ stay valid. The key is the address of the definitions set, which
    // therefore has to outlive its entry, as the function-local static sets do.
    static std::vector<std::tuple<const DefinitionsSet*, ReadUse, std::unique_ptr<ReadPlan>>> plans;
    const std::lock_guard<std::mutex> hold(lock);
    for (const auto& [defs, kind, plan] : plans) {
        if (defs == &DEFS && kind == use) return *(plans_[u] = plan.get());
    }
    // The plan is built with the lock held, so nothing under make_plan may call read_plan: the
    // mutex is not recursive. If make_plan throws, no entry is added and the next call tries
    // again.
    plans.emplace_back(&DEFS, use, make_plan(*this, use));
    return *(plans_[u] = std::get<2>(plans.back()).get());
}

// The order of the addresses and any duplicates have no effect, since they are gathered in a
// bitset. An empty list gives a plan without blocks.
ReadPlan PSE::plan_for(std::span<const int> addresses, bool clear_on_read) const {
    const auto ok = readable(DEFS, clear_on_read);
    std::bitset<256> wanted;
    for (const int a : addresses) {
        // The range test comes first because the bitset must not be indexed outside 0 to 255.
        if (a < 0 || a > 255 || !ok[static_cast<std::size_t>(a)])
            throw ValueError(fmt::format("{}: 0x{:02x} is not a register that may be read{}", DEFS.name, a,
                                         clear_on_read ? "" : " without clearing it"));
        wanted.set(static_cast<std::size_t>(a));
    }
    return ReadPlan::covering(wanted, ok);
}

ChipSnapshot PSE::snapshot() {
    ChipSnapshot out;
    snapshot(out);
    return out;
}

void PSE::snapshot(ChipSnapshot& out) {
    read_quads(*this, bus(), read_plan(ReadUse::snapshot), out);
    // The caller may hand in a record last filled by read_status, so the flag is reset explicitly.
    out.status_only = false;
    decode(*this, out, nullptr);
}

ChipSnapshot PSE::read_status() {
    ChipSnapshot out;
    read_status(out);
    return out;
}

void PSE::read_status(ChipSnapshot& out) {
    read_quads(*this, bus(), read_plan(ReadUse::status), out);
    status_only(out);
    decode_status(*this, out, nullptr);
}

ChipPass PSE::read_pass() {
    ChipPass out;
    read_pass(out);
    return out;
}

// Reading the blocks clears the latched events on the chip, so the caller must use or keep
// out.events before passing the same record again.
void PSE::read_pass(ChipPass& out) {
    read_quads(*this, bus(), read_plan(ReadUse::pass), out.state);
    status_only(out.state);
    // read_quads sets the counts of the state alone; the events carry their own copy.
    out.events.num_quads = out.state.num_quads;
    out.events.num_ports = out.state.num_ports;
    decode_pass(*this, out, nullptr);
}

void PSE::read_registers(const ReadPlan& plan, int quad, QuadRegisters& out) {
    _validate_quad_arg(quad);
    Bus& b = bus();
    out.quad = quad;
    out.i2c_address = quad_address(quad);
    out.values.fill(0);
    // Emptied before the first block and set after the last, so if a block read throws, the record
    // does not claim registers that were not fetched.
    out.read.reset();
    for (const auto& [first, count] : plan.blocks())
        b.ReadBlock(out.i2c_address, first, std::span<std::uint8_t>(out.values.data() + first, count));
    out.read = plan.addresses();
}

QuadRegisters PSE::read_registers(const ReadPlan& plan, int quad) {
    QuadRegisters out;
    read_registers(plan, quad, out);
    return out;
}

int PSE::read_register(const RegisterDescriptor& reg, int quad) {
    _validate_quad_arg(quad);
    // Passing true admits clear-on-read registers, so reading one here clears its events. What is
    // left to refuse is a write-only or a flash programming register, and the message tells them
    // apart by readable().
    if (!safe_to_read(reg, true))
        throw ValueError(fmt::format("{} is {}: it cannot be read", reg.ident,
                                     reg.readable() ? "a flash programming register" : "write-only"));
    return bus().Read(quad_address(quad), reg.ADDR).second;
}

ChipEvents PSE::read_events() {
    ChipEvents out;
    read_events(out);
    return out;
}

// Makes one bus read per register, where read_pass fetches blocks and decodes the status as well.
// Use one or the other for a given set of events: whichever reads first clears them.
void PSE::read_events(ChipEvents& out) {
    const auto& R = DEFS.REG;
    Bus& b = bus();
    out.num_quads = static_cast<int>(DEFS.QUADS.size());
    out.num_ports = static_cast<int>(DEFS.PORTS.size());
    for (int quad : DEFS.QUADS) {
        const int address = quad == 0 ? get_slave_address_quad0() : get_slave_address_quad1();
        auto& e = out.quads[static_cast<std::size_t>(quad_index(quad))];
        // Each view is read once per quad and its byte kept, because a second read would no longer
        // show the events that the first one cleared.
        e.power_event = b.Read(address, R.POWER_EVENT_COR.ADDR).second;
        e.probe_event = b.Read(address, R.PROBE_EVENT_COR.ADDR).second;
        e.disconnect_pcut_fault = b.Read(address, R.DISCONNECT_PCUT_FAULT_COR.ADDR).second;
        e.ilim_start_fault = b.Read(address, R.ILIM_START_FAULT_COR.ADDR).second;
        e.supply_event = b.Read(address, R.SUPPLY_EVENT_COR.ADDR).second;
        e.power_on_fault = b.Read(address, R.POWER_ON_FAULT_COR.ADDR).second;
    }
    port_events_of(*this, out);
}

}  // namespace vantrel
