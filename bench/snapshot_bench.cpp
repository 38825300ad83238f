// The chip snapshot: its CPU cost over SimBus beside the same block transfers made as raw Bus calls,
// its heap allocations once the record exists, the HID reports it costs on both bridges beside the
// register-by-register ways of reading the same values, and snapshots per second at 1 ms per report.
//
//   bench_snapshot [--benchmark_filter=...]      ends with a ratio table and a reports table
//
// The report counts follow whatever ReadBlock the bridge drivers have: where a driver still reads
// a block register by register (Bus's fallback), the snapshot costs as many reads as registers, and
// the "floor" column shows what one transaction per block would cost.

#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <vantrel/errors.hpp>
#include <vantrel/px8814.hpp>
#include <vboard/sim_bus.hpp>

#include "alloc_counter.hpp"
#include "paired.hpp"
#include "ratio_reporter.hpp"
#include "usb_rig.hpp"

namespace vantrel::bench {
namespace {

// Passed to RatioReporter::print_ratios in main, after the runs; the cpu/ benchmarks are the ones
// here that measure two sides through paired().
constexpr double kRatioTarget = 1.5;
// Seconds per HID report, which has to match the 1 ms that open_chip(bridge, true) stands for,
// because the rate bound is derived from it: 40 reports per snapshot give 40 * 0.001 = 0.04 s, so
// at most 25 snapshots/s.
constexpr double kLatencySec = 0.001;

using Blocks = std::vector<std::pair<int, int>>;  // (first register, count)

// Takes the block list from the chip's own snapshot plan, so that the hand-written side transfers
// exactly the registers the snapshot does. If the plan changes, both sides of the comparison
// change with it.
Blocks blocks_of(const PSE& pse) {
    Blocks out;
    for (const auto& [first, count] : pse.snapshot_blocks()) out.emplace_back(first, count);
    return out;
}

// SimBus answering a block read as one transfer, as a bus whose ReadBlock is its own does; SimBus
// itself may still read a block register by register (Bus's fallback).
class WholeBlockSimBus : public vboard::SimBus {
public:
    // The whole span goes to the register files in one call, its length taken from out.size(). A
    // refused read becomes an exception, so a wrong address ends the run instead of being timed as
    // a fast transfer.
    void ReadBlock(int slave_address, int register_address, std::span<std::uint8_t> out) override {
        if (!target().read(slave_address, register_address, out.data(), out.size()))
            throw RuntimeError("no register file at the address");
    }
};

// A PX8814 at 0x20 on SimBus register files (transfer log off) with some life in its registers.
struct Rig {
    // The bus has to be fully set up before it is moved into the PX8814: after the move sim is
    // empty, and the bus is reached through bus() instead.
    explicit Rig(bool whole_blocks = false) {
        auto sim = whole_blocks ? std::make_unique<WholeBlockSimBus>() : std::make_unique<vboard::SimBus>();
        sim->set_logging(false);
        for (int quad = 0; quad < 2; ++quad) {
            auto& file = sim->files().add(0x20 + quad);
            // Keeps the low 8 bits, which gives neighbouring registers and the two quads different
            // contents. Register 10 of quad 1 holds 10 * 37 + 11 = 381, stored as 381 - 256 = 125.
            for (std::size_t r = 0; r < file.size(); ++r) file[r] = static_cast<std::uint8_t>(r * 37 + quad * 11);
        }
        pse = std::make_unique<PX8814>(0x20, std::move(sim));
    }
    // The bus the PX8814 itself reads through, so the raw side pays the same bus cost as the
    // snapshot it is compared with.
    Bus& bus() { return *pse->device(); }
    std::unique_ptr<PX8814> pse;
};

// Addresses, fields and conversions the raw side uses, taken from the map once.
struct Layout {
    // Does the lookups by field name once, outside the measured loop, so that raw_snapshot works
    // with plain integers. The fields of a PORT1 register serve all four ports of a quad, because
    // raw_snapshot adds the port's offset to the address and keeps mask and shift.
    explicit Layout(const DefinitionsSet& d) : D(d), R(d.REG), c(d.CONVERSION) {
        auto f = [](const RegisterDescriptor& reg, const char* name) { return Field{reg.FIELD(name), reg.POS(name)}; };
        detect_pos = R.PORT1_PROBE_STATUS.POS("DETECTION_STATUS");
        class_pos = R.PORT1_PROBE_STATUS.POS("PROBED_CLASS");
        // For a register with one bit per port this is the bit of the quad's first port;
        // raw_snapshot adds q (0 to 3) to reach the others.
        enable_pos = R.POWER_STATUS.POS("POWER_ENABLE");
        good_pos = R.POWER_STATUS.POS("POWER_GOOD");
        det_en_pos = R.DETECT_CLASS_ENABLE.POS("DET_CC_ENABLE");
        cls_en_pos = R.DETECT_CLASS_ENABLE.POS("CLASS_ENABLE");
        prio_pos = R.POWER_PRIORITY_PCUT_DISABLE.POS("PORT_POWER_PRIORITY");
        pcut_pos = R.POWER_PRIORITY_PCUT_DISABLE.POS("DISABLE_PCUT");
        lower = f(R.PORT1_PORT2_MULTIBIT_PRIORITY, "LOWER_PORT");
        upper = f(R.PORT1_PORT2_MULTIBIT_PRIORITY, "UPPER_PORT");
        for (int q = 0; q < 4; ++q) {
            const auto& a = R.POWER_ALLOCATION;
            // These fields depend on the port, so mask and shift are stored per port index within
            // the quad instead of being derived from the first port's.
            alloc[q] = {a.FIELD("POWER_ALLOCATION_FROM_PORT", q), a.POS("POWER_ALLOCATION_FROM_PORT", q)};
            mode4p[q] = {a.FIELD("MODE_2P4P_FROM_PORT", q), a.POS("MODE_2P4P_FROM_PORT", q)};
            on_fault[q] = {R.POWER_ON_FAULT_RO.FIELD("FROM_PORT", q), R.POWER_ON_FAULT_RO.POS("FROM_PORT", q)};
        }
        requested = f(R.PORT1_ASSIGNED_CLASS_RESULTS, "REQUESTED");
        assigned = f(R.PORT1_ASSIGNED_CLASS_RESULTS, "ASSIGNED");
        autoclass = f(R.PORT1_AUTOCLASS_POWER, "POWER");
        cc_pos = R.AUTOCLASS_CONNECTION_CHECK.POS("CONNECTION_CHECK_RESULTS");
        ac_det_pos = R.AUTOCLASS_CONNECTION_CHECK.POS("AUTOCLASS_DETECTED");
        // The order is fixed: raw_snapshot uses ev[0] and ev[1] on the power event byte, ev[2] and
        // ev[3] on the probe event byte, ev[4] and ev[5] on the disconnect/PCUT byte, and ev[6]
        // and ev[7] on the ILIM/start byte. Reordering here without changing the indices there
        // mixes up the events.
        ev = {R.POWER_EVENT_RO.POS("POWER_ENABLE_CHANGE"), R.POWER_EVENT_RO.POS("POWER_GOOD_CHANGE"),
              R.PROBE_EVENT_RO.POS("DETECT_CC_DONE"),      R.PROBE_EVENT_RO.POS("CLASS_DONE"),
              R.DISCONNECT_PCUT_FAULT_RO.POS("PCUT_FAULT"), R.DISCONNECT_PCUT_FAULT_RO.POS("DISCONNECT"),
              R.ILIM_START_FAULT_RO.POS("START_FAULT"),     R.ILIM_START_FAULT_RO.POS("ILIM_FAULT")};
        // Indexed by position in raw_snapshot: 0 and 1 apply to the vendor byte, 2 and 3 to the
        // firmware byte, 4 to 6 to the chip byte.
        id_masks = {R.VENDOR_ID.FIELD("MANUFACTURE_ID"),    R.VENDOR_ID.FIELD("IC_ID"),
                    R.FIRMWARE_REVISION.FIELD("MAJOR_REVISION"), R.FIRMWARE_REVISION.FIELD("MINOR_REVISION"),
                    R.CHIP_REVISION.FIELD("DEVICE_ID"),      R.CHIP_REVISION.FIELD("SILICON_REV"),
                    R.CHIP_REVISION.FIELD("SENSE_RESISTOR")};
    }
    // The mask covers the field where it sits in the register byte, not shifted down; pos is the
    // shift that brings the masked value to bit 0.
    struct Field {
        int mask = 0;
        int pos = 0;
    };
    // D and R are references into the chip's definitions, so the PX8814 that owns them has to
    // outlive the Layout; in snapshot_cpu the Rig is declared first for that. The conversion
    // factors in c are a copy.
    const DefinitionsSet& D;
    const RegisterMap& R;
    Conversion c;
    int detect_pos, class_pos, enable_pos, good_pos, det_en_pos, cls_en_pos, prio_pos, pcut_pos, cc_pos, ac_det_pos;
    Field lower, upper, requested, assigned, autoclass;
    std::array<Field, 4> alloc{}, mode4p{}, on_fault{};
    std::array<int, 8> ev{};
    std::array<int, 7> id_masks{};
};

// Masks first and shifts afterwards, as the mask is in register position: v = 0xB4 with mask 0x70
// and pos 4 gives 0x30 >> 4 = 3.
int fv(int v, Layout::Field f) { return (v & f.mask) >> f.pos; }
int bit(int v, int pos) { return (v >> pos) & 1; }

// The same blocks as raw bus calls, decoded by hand into the same record.
void raw_snapshot(Bus& bus, const Layout& l, const Blocks& blocks, ChipSnapshot& s) {
    const auto& R = l.R;
    s.num_quads = 2;
    s.num_ports = 8;
    // All quads are read and decoded before the port loop starts, because that loop takes its
    // register bytes and event bytes from s.quads.
    for (int quad = 0; quad < 2; ++quad) {
        QuadSnapshot& qs = s.quads[static_cast<std::size_t>(quad)];
        auto& g = qs.registers;
        // Registers that no block covers therefore read as 0 in the record, whatever it held
        // before.
        g.fill(0);
        // Each block is stored at its own register address, so the decoding below can index g by
        // ADDR. A block starting at 0x10 with 4 registers fills g[0x10] to g[0x13]; first + count
        // must stay within the array.
        for (const auto& [first, count] : blocks)
            bus.ReadBlock(0x20 + quad, first, std::span<std::uint8_t>(g.data() + first, static_cast<std::size_t>(count)));
        qs.interrupt = g[R.INTERRUPT.ADDR];
        qs.interrupt_mask = g[R.INTERRUPT_MASK.ADDR];
        // Filled by position, so this order has to follow the members of the events struct, which
        // the port loop then reads by name.
        qs.events = {g[R.POWER_EVENT_RO.ADDR],   g[R.PROBE_EVENT_RO.ADDR],  g[R.DISCONNECT_PCUT_FAULT_RO.ADDR],
                     g[R.ILIM_START_FAULT_RO.ADDR], g[R.SUPPLY_EVENT_RO.ADDR], g[R.POWER_ON_FAULT_RO.ADDR]};
        qs.temperature = g[R.TEMPERATURE.ADDR] * l.c.TEMPERATURE_SLOPE + l.c.TEMPERATURE_OFFSET;
        // The low byte comes first and the shift binds tighter than the OR: LSB 0x34 and MSB 0x12
        // give 0x1234 = 4660 counts before slope and offset are applied.
        qs.vpwr = (g[R.VPWR_LSB.ADDR] | g[R.VPWR_MSB.ADDR] << 8) * l.c.VOLTAGE_SLOPE + l.c.VOLTAGE_OFFSET;
        const int vendor = g[R.VENDOR_ID.ADDR], fw = g[R.FIRMWARE_REVISION.ADDR], chip = g[R.CHIP_REVISION.ADDR];
        qs.firmware_revision = fw;
        const auto& m = l.id_masks;
        // The identity fields are masked but not shifted down, so they keep their place in the
        // byte: 0xE5 under a mask of 0xE0 is stored as 0xE0, not as 7.
        qs.id = {vendor & m[0], vendor & m[1], fw & m[2], fw & m[3], g[R.FIRMWARE_MICRO_VERSION.ADDR],
                 chip & m[4],   chip & m[5],   chip & m[6]};
    }
    // Ports are numbered across the chip, four to a quad. Port 6 is in quad 1 with q = 2, and
    // belongs to that quad's second pair, k = 1.
    for (int port = 0; port < 8; ++port) {
        const auto& g = s.quads[static_cast<std::size_t>(port / 4)].registers;
        const QuadEvents& e = s.quads[static_cast<std::size_t>(port / 4)].events;
        const int q = port % 4;
        const int k = q / 2;
        PortSnapshot& p = s.ports[static_cast<std::size_t>(port)];
        const int status = g[R.PORT1_PROBE_STATUS.ADDR + q];
        const int power = g[R.POWER_STATUS.ADDR];
        p.port = port;
        p.detection_status = (status >> l.detect_pos) & 0xF;
        p.class_status = (status >> l.class_pos) & 0xF;
        p.power_enable = bit(power, l.enable_pos + q);
        p.power_good = bit(power, l.good_pos + q);
        // Two bits per port, the first port lowest: q = 2 takes bits 4 and 5.
        p.mode = (g[R.PORT_MODE.ADDR] >> (2 * q)) & 3;
        p.disconnect_enable = bit(g[R.DISCONNECT_ENABLE.ADDR], q);
        p.detection_enable = bit(g[R.DETECT_CLASS_ENABLE.ADDR], l.det_en_pos + q);
        p.classification_enable = bit(g[R.DETECT_CLASS_ENABLE.ADDR], l.cls_en_pos + q);
        p.power_priority = bit(g[R.POWER_PRIORITY_PCUT_DISABLE.ADDR], l.prio_pos + q);
        p.disable_pcut = bit(g[R.POWER_PRIORITY_PCUT_DISABLE.ADDR], l.pcut_pos + q);
        // Each priority register holds two ports: q picks the register, and whether q is even
        // picks the lower or upper field. Port index 3 uses the PORT3_PORT4 register and the upper
        // field.
        const int prio = g[(q < 2 ? R.PORT1_PORT2_MULTIBIT_PRIORITY : R.PORT3_PORT4_MULTIBIT_PRIORITY).ADDR];
        p.multi_bit_priority = fv(prio, q % 2 == 0 ? l.lower : l.upper);
        p.police_2p_w = g[R.PORT1_POLICE_2P.ADDR + q] / l.c.POLICE_TO_WATTS;
        // There is one 4-pair limit per port pair, so both ports of a pair get the same value.
        p.police_4p_w = g[R.PORT12_POLICE_4P.ADDR + k] / l.c.POLICE_TO_WATTS;
        // One register byte gives the code, the mode and, through the tables below, the watts, so
        // all three belong to the same reading.
        const int alloc = g[R.POWER_ALLOCATION.ADDR];
        p.power_allocation_code = fv(alloc, l.alloc[static_cast<std::size_t>(q)]);
        p.power_2p4p_mode = fv(alloc, l.mode4p[static_cast<std::size_t>(q)]);
        // The mode decides which table the code is looked up in, so it has to be decoded first. A
        // code that is not in the chosen table leaves the watts empty instead of 0.
        if (p.power_2p4p_mode == 1) {
            const auto it = R.POWER_ALLOCATION.ALLOCATION_POWER_4P.find(p.power_allocation_code);
            p.power_allocation_w = it == R.POWER_ALLOCATION.ALLOCATION_POWER_4P.end() ? std::nullopt : it->second;
        } else {
            const auto it = R.POWER_ALLOCATION.ALLOCATION_POWER_2P.find(p.power_allocation_code);
            // A 2-pair entry holds two wattages, the first for the even port of the pair and the
            // second for the odd one. The explicit optional is needed because std::nullopt and a
            // plain double have no common type for the conditional.
            p.power_allocation_w = it == R.POWER_ALLOCATION.ALLOCATION_POWER_2P.end()
                                       ? std::nullopt
                                       : std::optional<double>(q % 2 == 0 ? it->second.first : it->second.second);
        }
        // Voltage and current registers repeat every 4 addresses per port, so q = 2 is 8 addresses
        // after port 1's. The high byte follows directly at +1.
        const int v = R.PORT1_VOLTAGE_LSB.ADDR + 4 * q, i = R.PORT1_CURRENT_LSB.ADDR + 4 * q;
        p.voltage = (g[v] | g[v + 1] << 8) * l.c.VOLTAGE_SLOPE + l.c.VOLTAGE_OFFSET;
        p.current = (g[i] | g[i + 1] << 8) * l.c.CURRENT_SLOPE + l.c.CURRENT_OFFSET;
        // Computed from the two converted values, so the order matters: voltage and current have
        // to be set before this line.
        p.power = p.voltage * p.current;
        p.resistance = g[R.PORT1_DETECT_RESISTANCE.ADDR + q] * l.c.RESISTANCE_SLOPE + l.c.RESISTANCE_OFFSET;
        p.capacitance = g[R.PORT1_DETECT_CAPACITANCE.ADDR + q] * l.c.CAPACITANCE_SLOPE + l.c.CAPACITANCE_OFFSET;
        const int classes = g[R.PORT1_ASSIGNED_CLASS_RESULTS.ADDR + q];
        p.class_requested = fv(classes, l.requested);
        p.class_assigned = fv(classes, l.assigned);
        const int cc = g[R.AUTOCLASS_CONNECTION_CHECK.ADDR];
        p.autoclass_detected = bit(cc, l.ac_det_pos + q);
        p.autoclass_power_raw = fv(g[R.PORT1_AUTOCLASS_POWER.ADDR + q], l.autoclass);
        // Half a watt per count: a raw value of 51 becomes 25.5 W.
        p.autoclass_power_w = p.autoclass_power_raw * 0.5;
        // Two bits per pair, in the same byte as the autoclass flags; the second pair (k = 1) is
        // found two bits above cc_pos.
        p.connection_check = (cc >> (l.cc_pos + 2 * k)) & 3;
        const auto& ev = l.ev;
        // The first eight values are single bits, found at the first port's position plus q. The
        // power-on fault is a field of its own for each port, so it goes through fv with the
        // port's mask.
        p.events = {bit(e.power_event, ev[0] + q),           bit(e.power_event, ev[1] + q),
                    bit(e.probe_event, ev[2] + q),           bit(e.probe_event, ev[3] + q),
                    bit(e.disconnect_pcut_fault, ev[4] + q), bit(e.disconnect_pcut_fault, ev[5] + q),
                    bit(e.ilim_start_fault, ev[6] + q),      bit(e.ilim_start_fault, ev[7] + q),
                    fv(e.power_on_fault, l.on_fault[static_cast<std::size_t>(q)])};
    }
}

// The snapshot against the same blocks decoded by hand into the same record.
void snapshot_cpu(benchmark::State& state, bool whole_blocks) {
    // Both sides run on this one rig, so the difference between them is the library's work and not
    // a different bus or different register contents.
    Rig rig(whole_blocks);
    const Layout l(rig.pse->DEFS);
    const Blocks blocks = blocks_of(*rig.pse);
    // Each side fills its own record, so neither one reads or overwrites what the other produced.
    ChipSnapshot mine;
    ChipSnapshot raw;
    rig.pse->snapshot(mine);  // the record exists before the measured loop
    paired(
        state, 64,
        [&] {
            rig.pse->snapshot(mine);
            // Makes the compiler treat the record as used, so that the stores into it cannot be
            // dropped from the timed code.
            benchmark::DoNotOptimize(mine);
        },
        [&] {
            raw_snapshot(rig.bus(), l, blocks, raw);
            benchmark::DoNotOptimize(raw);
        });
}

// The snapshot against the block transfers alone, without any decoding on the raw side.
void snapshot_vs_blocks(benchmark::State& state, bool whole_blocks) {
    Rig rig(whole_blocks);
    const Blocks blocks = blocks_of(*rig.pse);
    ChipSnapshot mine;
    // Sized for every 8-bit register address, so a block can be stored at its own address as in
    // raw_snapshot. It is allocated once outside the loop and never cleared between passes, which
    // keeps the raw side down to the transfers.
    std::array<std::array<std::uint8_t, 256>, 2> image{};
    rig.pse->snapshot(mine);
    paired(
        state, 64,
        [&] {
            rig.pse->snapshot(mine);
            benchmark::DoNotOptimize(mine);
        },
        [&] {
            // Makes the same ReadBlock calls as raw_snapshot but decodes nothing, so this ratio
            // includes the cost of decoding, which snapshot_cpu has on both sides.
            for (int quad = 0; quad < 2; ++quad) {
                auto& g = image[static_cast<std::size_t>(quad)];
                for (const auto& [first, count] : blocks)
                    rig.bus().ReadBlock(0x20 + quad, first,
                                        std::span<std::uint8_t>(g.data() + first, static_cast<std::size_t>(count)));
            }
            benchmark::DoNotOptimize(image);
        });
}

// ---- Reports per pass over the bridges ----

enum class Way { Snapshot, SingleOperations, RegisterByRegister };

// These words also become part of the wire/ benchmark names, so changing one changes what a
// --benchmark_filter has to match.
const char* way_name(Way w) {
    switch (w) {
        case Way::Snapshot: return "snapshot";
        case Way::SingleOperations: return "single operations";
        case Way::RegisterByRegister: return "register by register";
    }
    return "?";
}

// Every value of the record through the operation that reads it alone: what a program reading the
// same values costs with the single operations.
void single_operations(PSE& pse) {
    for (int quad : pse.DEFS.QUADS) {
        benchmark::DoNotOptimize(pse.get_global_interrupt_status(quad));
        benchmark::DoNotOptimize(pse.get_global_interrupt_mask(quad));
        benchmark::DoNotOptimize(pse.get_supply_event(quad));
        // The next four getters take no quad argument and use the quad selected here, so this call
        // has to come before them in each pass.
        pse.address_quad(quad);
        benchmark::DoNotOptimize(pse.get_global_temperature());
        benchmark::DoNotOptimize(pse.get_vpwr_voltage());
        benchmark::DoNotOptimize(pse.get_firmware_revision());
        benchmark::DoNotOptimize(pse.global_get_id());
    }
    for (int port : pse.DEFS.PORTS) {
        // Pair values are asked for once per port because the record keeps them per port, so a
        // pair's value is paid for again with its other port.
        const int pair = pse.port_to_port_pair(port);
        benchmark::DoNotOptimize(pse.get_probed_detection_status(port));
        benchmark::DoNotOptimize(pse.get_probed_class_status(port));
        benchmark::DoNotOptimize(pse.get_port_power_enable(port));
        benchmark::DoNotOptimize(pse.get_port_power_good(port));
        benchmark::DoNotOptimize(pse.get_port_mode(port));
        benchmark::DoNotOptimize(pse.get_port_disconnect_enable(port));
        benchmark::DoNotOptimize(pse.get_port_detection_connection_check_enable(port));
        benchmark::DoNotOptimize(pse.get_port_classification_enable(port));
        benchmark::DoNotOptimize(pse.get_port_power_priority(port));
        benchmark::DoNotOptimize(pse.get_port_disable_pcut(port));
        benchmark::DoNotOptimize(pse.get_port_multi_bit_priority(port));
        benchmark::DoNotOptimize(pse.get_2p_port_police_power_w(port));
        benchmark::DoNotOptimize(pse.get_4p_police_power_w(pair));
        benchmark::DoNotOptimize(pse.get_power_allocation(port));  // reads the config once
        benchmark::DoNotOptimize(pse.get_port_voltage(port));
        benchmark::DoNotOptimize(pse.get_port_current(port));
        benchmark::DoNotOptimize(pse.port_get_resistance(port));
        benchmark::DoNotOptimize(pse.port_get_capacitance(port));
        benchmark::DoNotOptimize(pse.get_port_class_requested(port));
        benchmark::DoNotOptimize(pse.get_port_class_assigned(port));
        benchmark::DoNotOptimize(pse.get_port_autoclass_detected(port));
        benchmark::DoNotOptimize(pse.get_raw_port_autoclass_power(port));
        benchmark::DoNotOptimize(pse.get_port_pair_connection_check(pair));
        benchmark::DoNotOptimize(pse.get_port_power_enable_good_change(port));
        benchmark::DoNotOptimize(pse.get_port_detect_connection_check_done(port));
        benchmark::DoNotOptimize(pse.get_port_class_done(port));
        benchmark::DoNotOptimize(pse.get_port_2p_pcut_fault(port));
        benchmark::DoNotOptimize(pse.get_port_disconnect_fault(port));
        benchmark::DoNotOptimize(pse.get_port_start_fault(port));
        benchmark::DoNotOptimize(pse.get_port_ilim_fault(port));
        benchmark::DoNotOptimize(pse.get_port_power_on_fault(port));
    }
}

// Each register of the snapshot's blocks read once, a 16-bit measurement as one two-byte read.
void register_by_register(Bus& bus, const PSE& pse, const Blocks& blocks) {
    const auto& R = pse.DEFS.REG;
    // Marks the addresses where a two-byte value starts. Addresses left false are read as single
    // bytes.
    std::array<bool, 256> low{};
    low[R.VPWR_LSB.ADDR] = true;
    for (int q = 0; q < 4; ++q) {
        low[static_cast<std::size_t>(R.PORT1_CURRENT_LSB.ADDR + 4 * q)] = true;
        low[static_cast<std::size_t>(R.PORT1_VOLTAGE_LSB.ADDR + 4 * q)] = true;
    }
    for (int quad : pse.DEFS.QUADS) {
        for (const auto& [first, count] : blocks) {
            for (int a = first; a < first + count; ++a) {
                if (low[static_cast<std::size_t>(a)]) {
                    benchmark::DoNotOptimize(bus.Read16(0x20 + quad, a));
                    // Skips the high byte that Read16 has already fetched; the loop's own
                    // increment then moves to the next register. This relies on the high byte
                    // following the low one within the same block. A block of four registers
                    // holding two such values costs two reads.
                    ++a;
                } else {
                    benchmark::DoNotOptimize(bus.Read(0x20 + quad, a));
                }
            }
        }
    }
}

// The fewest reports one block read of `n` registers costs. FT260: write request, status, read
// request, an input report per 60 bytes, status. CP2112: address-read request, a status exchange
// that answers complete, a Force Send per four read responses and a read response per 61 bytes (a
// status exchange before the request only answers "idle" after a completed transfer).
double block_floor(Bridge bridge, int n) {
    // The 4 stands for the two requests and the two status reports. A block of 60 registers costs
    // 4 + 1 = 5, and one of 61 needs a second input report and costs 6.
    if (bridge == Bridge::Ft260) return 4.0 + std::ceil(n / 60.0);
    // The 3 is the request plus a status exchange of two reports, and 244 is four responses of 61
    // bytes. For 250 registers this gives 3 + 2 + 5 = 10.
    return 3.0 + std::ceil(n / 244.0) + std::ceil(n / 61.0);
}

// The floor of a plan read in every quad.
double plan_floor(Bridge bridge, const ReadPlan& plan, int quads) {
    // Blocks are summed one by one because each is its own transaction with its own fixed cost. On
    // the FT260 two blocks of 30 registers cost 5 + 5 = 10, while one block of 60 costs 5; with
    // two quads the 10 becomes 20.
    double n = 0;
    for (const auto& [first, count] : plan.blocks()) n += block_floor(bridge, count);
    return n * quads;
}

// Averages per pass over the whole chip, not totals for the run.
struct WireRow {
    double reports = 0;
    double busy = 0;
    double transfers_floor = 0;  // snapshot only: one transaction per block
};
// Filled by wire() while the benchmarks run and read by print_wire_table afterwards. The map sorts
// by bridge and then by Way, which also fixes the order of the printed rows.
std::map<std::pair<Bridge, Way>, WireRow>& wire_rows() {
    static std::map<std::pair<Bridge, Way>, WireRow> r;
    return r;
}

// One chip per bridge, opened without the 1 ms latency by whichever benchmark needs it first and
// then shared by wire() and use_reports(). Its register state therefore carries over from one
// benchmark to the next.
std::map<Bridge, std::unique_ptr<PX8814>>& fast_chips() {
    static std::map<Bridge, std::unique_ptr<PX8814>> c;
    return c;
}

void wire(benchmark::State& state, Bridge bridge, Way way) {
    auto& pse_ptr = fast_chips()[bridge];
    if (!pse_ptr) pse_ptr = open_chip(bridge, /*one_ms=*/false);
    PX8814& pse = *pse_ptr;
    const Blocks blocks = blocks_of(pse);
    ChipSnapshot record;
    // Done before counting starts, so that the cost of a first snapshot does not enter the
    // average.
    pse.snapshot(record);
    pse.read_events();  // the events latched at power-up, so that every pass reads a quiet chip

    // Counting starts only after the chip is open and its events are read, so the setup reports
    // are left out.
    WireCounter counter;
    counter.reset();
    for (auto _ : state) {
        switch (way) {
            case Way::Snapshot: pse.snapshot(record); break;
            case Way::SingleOperations: single_operations(pse); break;
            case Way::RegisterByRegister: register_by_register(*pse.device(), pse, blocks); break;
        }
    }
    const WireCounts c = counter.read().per(static_cast<double>(state.iterations()));
    // A busy answer costs one report on the FT260, but a request and a response on the CP2112,
    // hence the factor of 2 there.
    WireRow row{c.reports(), c.busy_status * (bridge == Bridge::Ft260 ? 1 : 2), 0};
    // Summed for one quad and then multiplied by the number of quads. It is stored for each Way,
    // but the table prints it under the snapshot row alone.
    for (const auto& [first, count] : blocks) row.transfers_floor += block_floor(bridge, count);
    row.transfers_floor *= static_cast<double>(pse.DEFS.QUADS.size());
    state.counters["reports"] = row.reports;
    wire_rows()[{bridge, way}] = row;
}

// Declared ahead because use_time needs it before its definition in the section on rates.
double wall_sec();

// ---- Reports per use: each planned read against its floor ----

enum class Use { Snapshot, Status, Pass, Dump, Get };

const char* use_name(Use u) {
    switch (u) {
        case Use::Snapshot: return "snapshot()";
        case Use::Status: return "read_status()";
        case Use::Pass: return "read_pass()";
        case Use::Dump: return "dump, every quad";
        case Use::Get: return "read_register()";
    }
    return "?";
}

// The reports a use may cost on real hardware by the targets set for the commands built on it
// (the chip's opening, one report more, left out); none for the snapshot, kept for callers who
// want everything.
std::optional<double> use_target(Bridge bridge, Use u) {
    switch (u) {
        case Use::Status: return bridge == Bridge::Ft260 ? 24 : 29;
        case Use::Pass: return bridge == Bridge::Ft260 ? 24 : 28;
        case Use::Get: return 7;
        // The snapshot and the dump have no report target, and the table shows "-" for them; the
        // dump is held to a time instead, as the note under the table says.
        default: return std::nullopt;
    }
}

// One row is filled by two benchmarks: use_reports sets the report figures and use_time sets the
// milliseconds. A member left at 0 means that its benchmark did not run.
struct UseRow {
    double reports = 0;
    double busy = 0;
    double floor = 0;
    double ms_at_1ms = 0;  // wall time of one use with the bridge at 1 ms per report
};
std::map<std::pair<Bridge, Use>, UseRow>& use_rows() {
    static std::map<std::pair<Bridge, Use>, UseRow> r;
    return r;
}

// One use on the chip; returns the floor of what it read.
double run_use(PX8814& pse, Bridge bridge, Use u, ChipSnapshot& record, ChipPass& pass, QuadRegisters& regs) {
    const int quads = static_cast<int>(pse.DEFS.QUADS.size());
    switch (u) {
        case Use::Snapshot: pse.snapshot(record); return plan_floor(bridge, pse.read_plan(ReadUse::snapshot), quads);
        case Use::Status: pse.read_status(record); return plan_floor(bridge, pse.read_plan(ReadUse::status), quads);
        case Use::Pass: pse.read_pass(pass); return plan_floor(bridge, pse.read_plan(ReadUse::pass), quads);
        case Use::Dump: {
            const ReadPlan& plan = pse.read_plan(ReadUse::dump);
            // One buffer serves the quads in turn, because the benchmark needs the cost of the
            // reads and not their contents.
            for (int quad : pse.DEFS.QUADS) pse.read_registers(plan, quad, regs);
            return plan_floor(bridge, plan, quads);
        }
        case Use::Get:
            benchmark::DoNotOptimize(pse.read_register(pse.DEFS.REG.POWER_STATUS, 1));
            // One register is a block of one: 4 + 1 = 5 reports on the FT260 and 3 + 1 + 1 = 5 on
            // the CP2112.
            return block_floor(bridge, 1);
    }
    return 0;
}

void use_reports(benchmark::State& state, Bridge bridge, Use u) {
    auto& pse_ptr = fast_chips()[bridge];
    if (!pse_ptr) pse_ptr = open_chip(bridge, /*one_ms=*/false);
    PX8814& pse = *pse_ptr;
    ChipSnapshot record;
    ChipPass pass;
    QuadRegisters regs;
    run_use(pse, bridge, u, record, pass, regs);  // plans made, a write's status exchange paid
    pse.read_events();
    WireCounter counter;
    counter.reset();
    double floor = 0;
    for (auto _ : state) floor = run_use(pse, bridge, u, record, pass, regs);
    const WireCounts c = counter.read().per(static_cast<double>(state.iterations()));
    // Sets single members instead of replacing the row, so a time already stored there by use_time
    // is kept, whichever of the two runs first.
    auto& row = use_rows()[{bridge, u}];
    row.reports = c.reports();
    row.busy = c.busy_status * (bridge == Bridge::Ft260 ? 1 : 2);
    row.floor = floor;
    state.counters["reports"] = row.reports;
    state.counters["floor"] = row.floor;
}

void use_time(benchmark::State& state, Bridge bridge, Use u) {
    // Opens its own chip because the shared ones in fast_chips run without the latency. It closes
    // again when the function returns.
    std::unique_ptr<PX8814> pse = open_chip(bridge, /*one_ms=*/true);
    ChipSnapshot record;
    ChipPass pass;
    QuadRegisters regs;
    // An unmeasured first pass, so that work done only once does not count towards the time.
    run_use(*pse, bridge, u, record, pass, regs);
    const double t0 = wall_sec();
    for (auto _ : state) run_use(*pse, bridge, u, record, pass, regs);
    const double ms = 1000 * (wall_sec() - t0) / static_cast<double>(state.iterations());
    auto& row = use_rows()[{bridge, u}];
    // Keeps the fastest run if the benchmark is repeated; 0 stands for "not measured yet" and is
    // always replaced.
    if (row.ms_at_1ms == 0 || ms < row.ms_at_1ms) row.ms_at_1ms = ms;
    state.counters["ms"] = ms;
}

void print_use_table() {
    // Nothing to print when the filter selected neither a use/ nor a use_time/ benchmark.
    if (use_rows().empty()) return;
    fmt::print("\n{:<7} {:<18} {:>8} {:>7} {:>7} {:>7} {:>8} {:>12}\n", "bridge", "use", "reports", "busy", "floor",
               "ratio", "target", "ms at 1 ms");
    for (const auto& [key, row] : use_rows()) {
        const auto target = use_target(key.first, key.second);
        // The floor is 0 if only use_time ran for this row; the ratio is then printed as 0.00
        // instead of dividing by zero.
        fmt::print("{:<7} {:<18} {:>8.1f} {:>7.1f} {:>7.0f} {:>7.2f} {:>8} {:>12}\n", bridge_name(key.first),
                   use_name(key.second), row.reports, row.busy, row.floor, row.floor > 0 ? row.reports / row.floor : 0.0,
                   target ? fmt::format("{:.0f}", *target) : std::string("-"),
                   row.ms_at_1ms > 0 ? fmt::format("{:.1f}", row.ms_at_1ms) : std::string("-"));
    }
    fmt::print("floor: the fewest reports the bridge's protocol allows for the blocks the use's plan reads, one "
               "transaction each.\nratio: reports / floor. target: what the command built on the use may cost, "
               "less the one report of opening the chip.\nms at 1 ms: wall time of one use with the bridge at 1 ms "
               "per report (dump: the target is under 200 ms).\n");
}

// ---- Snapshots per second at 1 ms per report ----

struct RateRow {
    double per_sec = 0;
    double reports = 0;
};
std::map<Bridge, RateRow>& rate_rows() {
    static std::map<Bridge, RateRow> r;
    return r;
}

double wall_sec() {
    // The monotonic clock does not jump when the system time is set. Its starting point is
    // arbitrary, so only the difference between two calls has a meaning.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void rate(benchmark::State& state, Bridge bridge) {
    std::unique_ptr<PX8814> pse = open_chip(bridge, /*one_ms=*/true);
    ChipSnapshot record;
    pse->snapshot(record);
    pse->read_events();
    WireCounter counter;
    counter.reset();
    const double t0 = wall_sec();
    for (auto _ : state) pse->snapshot(record);
    // Taken before the counter is read, so reading and averaging the counts does not add to the
    // time.
    const double wall = wall_sec() - t0;
    const auto n = static_cast<double>(state.iterations());
    RateRow r{n / wall, counter.read().per(n).reports()};
    auto& kept = rate_rows()[bridge];
    // Of the repetitions the fastest is kept as a whole, so that the report count printed beside
    // the rate comes from the same run.
    if (r.per_sec > kept.per_sec) kept = r;
    state.counters["snapshots/s"] = r.per_sec;
    // The share of the latency bound that was reached, as a fraction: 20 snapshots/s at 40 reports
    // each give 20 * 40 * 0.001 = 0.8.
    state.counters["of_bound"] = r.per_sec * r.reports * kLatencySec;
}

void register_all() {
    benchmark::RegisterBenchmark("cpu/snapshot", snapshot_cpu, false);
    benchmark::RegisterBenchmark("cpu/snapshot_vs_blocks_only", snapshot_vs_blocks, false);
    // The same two comparisons with ReadBlock answered as one transfer, which takes the cost of a
    // register-by-register fallback in the bus out of both sides.
    benchmark::RegisterBenchmark("cpu/whole_blocks/snapshot", snapshot_cpu, true);
    benchmark::RegisterBenchmark("cpu/whole_blocks/snapshot_vs_blocks_only", snapshot_vs_blocks, true);
    for (Bridge bridge : {Bridge::Ft260, Bridge::Cp2112}) {
        for (Way way : {Way::Snapshot, Way::SingleOperations, Way::RegisterByRegister}) {
            // The lambda copies bridge and way because it runs from main, after this loop has
            // ended. The fixed iteration count stops the library from searching for one by calling
            // wire() repeatedly.
            benchmark::RegisterBenchmark(fmt::format("wire/{}/{}", bridge_name(bridge), way_name(way)).c_str(),
                                         [bridge, way](benchmark::State& s) { wire(s, bridge, way); })
                ->Iterations(20)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    for (Bridge bridge : {Bridge::Ft260, Bridge::Cp2112}) {
        for (Use u : {Use::Snapshot, Use::Status, Use::Pass, Use::Dump, Use::Get}) {
            benchmark::RegisterBenchmark(fmt::format("use/{}/{}", bridge_name(bridge), use_name(u)).c_str(),
                                         [bridge, u](benchmark::State& s) { use_reports(s, bridge, u); })
                ->Iterations(20)
                ->Unit(benchmark::kMicrosecond);
            // Real time is used because the latency is spent sleeping, which hardly shows in CPU
            // time.
            benchmark::RegisterBenchmark(fmt::format("use_time/{}/{}", bridge_name(bridge), use_name(u)).c_str(),
                                         [bridge, u](benchmark::State& s) { use_time(s, bridge, u); })
                ->Iterations(5)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (Bridge bridge : {Bridge::Ft260, Bridge::Cp2112}) {
        // Runs twice with three snapshots each; rate() keeps the faster of the two.
        benchmark::RegisterBenchmark(fmt::format("rate/{}/snapshot", bridge_name(bridge)).c_str(),
                                     [bridge](benchmark::State& s) { rate(s, bridge); })
            ->Iterations(3)
            ->Repetitions(2)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

void print_wire_table() {
    if (wire_rows().empty()) return;
    fmt::print("\n{:<7} {:<21} {:>8} {:>7} {:>13} {:>13}\n", "bridge", "way", "reports", "busy", "of single ops",
               "of reg by reg");
    for (const auto& [key, row] : wire_rows()) {
        // Either reference row may be absent when a filter left its benchmark out; find then
        // returns end(), and the column shows "-".
        const auto single = wire_rows().find({key.first, Way::SingleOperations});
        const auto regs = wire_rows().find({key.first, Way::RegisterByRegister});
        // This row's reports as a percentage of the reference row's: 12 reports against 120 print
        // as 10.0 %. The reference row compared with itself prints 100.0 %.
        auto share = [&](auto it) {
            return it == wire_rows().end() ? std::string("-") : fmt::format("{:.1f} %", 100 * row.reports / it->second.reports);
        };
        fmt::print("{:<7} {:<21} {:>8.1f} {:>7.1f} {:>13} {:>13}\n", bridge_name(key.first), way_name(key.second),
                   row.reports, row.busy, share(single), share(regs));
        if (key.second == Way::Snapshot) {
            auto floor_share = [&](auto it) {
                return it == wire_rows().end() ? std::string("-")
                                               : fmt::format("{:.1f} %", 100 * row.transfers_floor / it->second.reports);
            };
            fmt::print("{:<7} {:<21} {:>8.1f} {:>7} {:>13} {:>13}\n", "", "  floor: one per block", row.transfers_floor,
                       "", floor_share(single), floor_share(regs));
        }
    }
    fmt::print("busy: reports spent on \"busy\" status answers (the CP2112 model answers busy while a transfer is on "
               "the wire at the bridge's clock).\n"
               "floor: the fewest reports the bridge's protocol allows for the snapshot's blocks, one transaction each.\n"
               "target: a snapshot at most 10 % of the reports of reading the same values register by register.\n");
    for (const auto& [bridge, r] : rate_rows()) {
        // The rate if the time went into nothing but the reports, one after another at 1 ms each:
        // 50 reports allow 20 snapshots/s.
        const double bound = 1.0 / (r.reports * kLatencySec);
        fmt::print("{}: {:.2f} snapshots/s at 1 ms per report, {:.0f} reports each, bound {:.2f}/s: {:.1f} % of bound\n",
                   bridge_name(bridge), r.per_sec, r.reports, bound, 100 * r.per_sec / bound);
    }
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
    // As in bench_poll: no timer slack on the sleeps that stand in for the USB latency.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Has to come before the benchmarks run, since they open their chips through open_chip.
    vantrel::bench::use_virtual_usb("usb_bench.json");
    // Removes the flags the library knows from argv, so whatever is left for the next check is a
    // mistyped or unsupported option and ends the program before anything is measured.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    vantrel::bench::register_all();
    vantrel::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios(vantrel::bench::kRatioTarget);
    // Both tables are printed after the runs because the benchmarks fill their rows as a side
    // effect.
    vantrel::bench::print_wire_table();
    vantrel::bench::print_use_table();
    // Closes the shared chips while main is still running; left in the static map, they would be
    // destroyed during static destruction, when other static objects they use may already be gone.
    vantrel::bench::fast_chips().clear();
    benchmark::Shutdown();
    return 0;
}
