// Wire cost: the HID reports (and for the CP2112, the library calls) each operation sends over a
// virtual bridge, against what its transfers cost by the bridge's protocol. The bridges answer at
// once here; the counts do not depend on time, the times are the CPU cost of the whole stack per
// operation.
//
//   bench_wire [--benchmark_filter=...]      ends with a table of counts against the protocol's cost

#include <array>
#include <cmath>
#include <span>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <vantrel/px8814.hpp>

#include "common/host.hpp"
#include "common/monitor.hpp"

#include "alloc_counter.hpp"
#include "usb_rig.hpp"

namespace vantrel::bench {
namespace {

using programs::ScreenForm;

// Register transfers an operation makes.
struct Transfers {
    int reads = 0;
    int writes = 0;
    int reads16 = 0;
    int blocks = 0;           // block reads ...
    int block_registers = 0;  // ... of this many registers each
};

// The reports and library calls the operation's transfers cost by the bridge's protocol, each as
// the driver sends it: the floor of that sequence of transfers (fewer transfers are the business of
// the read plans, measured by bench_snapshot).
// FT260: a read is a write request, a read request, an input report and two status reads; a write is
// one write request and one status read.
// CP2112: a read is the address-read request, a status exchange (request and response), the forced
// read response and its data report; in library calls it adds the two read-response fetches, which
// send nothing. A write is the write request, and the status exchange the next transfer makes to
// learn that the write is done (after a read that completed none is needed).
// A block read is one transfer whatever its length: on the FT260 the write request, the read
// request, two status reads and one input report per 60 bytes; on the CP2112 the same exchanges as
// a read with one data report per 61 bytes, and one read-response fetch.
struct ProtocolCost {
    double reports = 0;
    double calls = 0;
};

ProtocolCost protocol_cost(Bridge bridge, const Transfers& t) {
    const int reads = t.reads + t.reads16;
    const auto data_reports = [&](int per_report) { return t.blocks * std::ceil(t.block_registers / double(per_report)); };
    if (bridge == Bridge::Ft260) return {5.0 * reads + 2.0 * t.writes + 4.0 * t.blocks + data_reports(60), 0};
    return {5.0 * reads + 3.0 * t.writes + 4.0 * t.blocks + data_reports(61),
            6.0 * reads + 3.0 * t.writes + 5.0 * t.blocks};
}

// Reports one "still busy" status answer costs: a status read on the FT260, a request and its
// response on the CP2112 (and there two library calls).
double reports_per_busy(Bridge bridge) { return bridge == Bridge::Ft260 ? 1 : 2; }

// Library calls that answer from the library's own state and send nothing: the open check the
// driver makes before each transfer.
double local_calls(const WireCounts& c) {
    double n = 0;
    for (const auto& [name, count] : c.calls)
        if (name == "IsOpened") n += count;
    return n;
}

enum class Op {
    Read, Write, Read16, PowerGood, SetPortMode, PortVoltage, MonitorShort, MonitorLong, HostIdle,
    Registers36, Block36, Block17
};

// The blocks of a monitor screen, neither with a clear-on-read register: 0x2C-0x4F (temperature,
// VPWR, the measurements, identification and classification results) and 0x0C-0x1C (status,
// modes, enables, priority, timing).
constexpr int kBlockFirst = 0x2C;
constexpr int kBlockLast = 0x4F;
constexpr int kStatusFirst = 0x0C;
constexpr int kStatusLast = 0x1C;

struct OpInfo {
    const char* name;
    Transfers transfers;
    int iterations;
};

OpInfo info(Op op) {
    switch (op) {
        case Op::Read: return {"Read", {1, 0, 0}, 2000};
        case Op::Write: return {"Write", {0, 1, 0}, 2000};
        case Op::Read16: return {"Read16", {0, 0, 1}, 2000};
        case Op::PowerGood: return {"get_port_power_good", {1, 0, 0}, 2000};
        case Op::SetPortMode: return {"set_port_mode", {1, 1, 0}, 2000};
        case Op::PortVoltage: return {"get_port_voltage", {0, 0, 1}, 2000};
        // Temperature and VPWR, then per port six reads and two 16-bit reads (eight in the long form).
        case Op::MonitorShort: return {"monitor_poll_short", {1 + 8 * 6, 0, 1 + 8 * 2}, 50};
        case Op::MonitorLong: return {"monitor_poll_long", {1 + 8 * 8, 0, 1 + 8 * 2}, 50};
        case Op::HostIdle: return {"host_pass_idle", {2, 0, 0}, 1000};
        case Op::Registers36: return {"0x2c-0x4f_by_register", {36, 0, 0}, 100};
        case Op::Block36: return {"0x2c-0x4f_block", {0, 0, 0, 1, 36}, 1000};
        case Op::Block17: return {"0x0c-0x1c_block", {0, 0, 0, 1, 17}, 1000};
    }
    return {"?", {}, 1};
}

// One chip per bridge for the whole run, closed before main returns: the CP2112 library must still
// be there when its bridge is closed.
std::map<Bridge, std::unique_ptr<PX8814>>& chips() {
    static std::map<Bridge, std::unique_ptr<PX8814>> c;
    return c;
}

PX8814& chip(Bridge bridge) {
    auto& c = chips()[bridge];
    if (!c) c = open_chip(bridge, /*one_ms=*/false);
    return *c;
}

struct Row {
    WireCounts per_op;
    ProtocolCost min;
    double allocs = 0;  // host-side heap allocations per operation
};
std::map<std::pair<Bridge, Op>, Row>& rows() {
    static std::map<std::pair<Bridge, Op>, Row> r;
    return r;
}

void wire(benchmark::State& state, Bridge bridge, Op op) {
    PX8814& pse = chip(bridge);
    Bus& bus = *pse.device();
    programs::Host host(pse, programs::fourpair_host_variant());
    const int mode = pse.DEFS.REG.PORT_MODE.ENCODING().value("AUTO");
    const int firmware = pse.DEFS.REG.FIRMWARE_REVISION.ADDR;
    const int mask = pse.DEFS.REG.INTERRUPT_MASK.ADDR;
    const int vpwr = pse.DEFS.REG.VPWR_LSB.ADDR;
    // The chip starts with its supply events latched; the host's first pass would serve them.
    {
        QuietStdout quiet;
        host.poll_pass();
    }

    std::array<std::uint8_t, kBlockLast - kBlockFirst + 1> block{};
    WireCounter counter;
    counter.reset();
    const std::uint64_t allocations_before = allocation_count();
    for (auto _ : state) {
        switch (op) {
            case Op::Read: benchmark::DoNotOptimize(bus.Read(0x20, firmware)); break;
            case Op::Write: bus.Write(0x20, mask, 0xFF); break;
            case Op::Read16: benchmark::DoNotOptimize(bus.Read16(0x20, vpwr)); break;
            case Op::PowerGood: benchmark::DoNotOptimize(pse.get_port_power_good(5)); break;
            case Op::SetPortMode: pse.set_port_mode(5, mode); break;
            case Op::PortVoltage: benchmark::DoNotOptimize(pse.get_port_voltage(5)); break;
            case Op::MonitorShort: benchmark::DoNotOptimize(programs::read_poll(pse, ScreenForm::Short)); break;
            case Op::MonitorLong: benchmark::DoNotOptimize(programs::read_poll(pse, ScreenForm::Long)); break;
            case Op::HostIdle: host.poll_pass(); break;
            case Op::Registers36:
                for (int reg = kBlockFirst; reg <= kBlockLast; ++reg) benchmark::DoNotOptimize(bus.Read(0x20, reg));
                break;
            case Op::Block36:
                bus.ReadBlock(0x20, kBlockFirst, block);
                benchmark::DoNotOptimize(block);
                break;
            case Op::Block17:
                bus.ReadBlock(0x20, kStatusFirst, std::span(block.data(), kStatusLast - kStatusFirst + 1));
                benchmark::DoNotOptimize(block);
                break;
        }
    }
    const double allocs =
        static_cast<double>(allocation_count() - allocations_before) / static_cast<double>(state.iterations());
    state.counters["allocs/op"] = allocs;
    const WireCounts c = counter.read().per(static_cast<double>(state.iterations()));
    const ProtocolCost min = protocol_cost(bridge, info(op).transfers);
    const double busy = c.busy_status * reports_per_busy(bridge);
    state.counters["reports"] = c.reports();
    state.counters["protocol"] = min.reports;
    state.counters["busy_waits"] = busy;
    const double excess = c.reports() - busy - min.reports;
    state.counters["excess"] = std::abs(excess) < 1e-9 ? 0.0 : excess;
    if (bridge == Bridge::Cp2112) {
        state.counters["lib_calls"] = c.library_calls;
        state.counters["protocol_calls"] = min.calls;
        const double call_excess = c.library_calls - local_calls(c) - 2 * c.busy_status - min.calls;
        state.counters["call_excess"] = std::abs(call_excess) < 1e-9 ? 0.0 : call_excess;
    }
    rows()[{bridge, op}] = Row{c, min, allocs};
}

void register_all() {
    for (Bridge bridge : {Bridge::Ft260, Bridge::Cp2112}) {
        for (Op op : {Op::Read, Op::Write, Op::Read16, Op::PowerGood, Op::SetPortMode, Op::PortVoltage,
                      Op::MonitorShort, Op::MonitorLong, Op::HostIdle, Op::Registers36, Op::Block36, Op::Block17}) {
            const OpInfo i = info(op);
            benchmark::RegisterBenchmark(fmt::format("{}/{}", bridge_name(bridge), i.name).c_str(),
                                         [bridge, op](benchmark::State& s) { wire(s, bridge, op); })
                ->Iterations(i.iterations)
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

std::string by_function(const WireCounts& c) {
    std::string out;
    for (const auto& [name, n] : c.calls) out += fmt::format("{}{} {:g}", out.empty() ? "" : ", ", name, n);
    return out;
}

// The table of the README: per operation the reports sent, what its transfers cost by the
// protocol, the reports spent on busy answers, and what is left over (a driver excess when not 0).
int print_table() {
    int excess_rows = 0;
    auto zero = [](double x) { return std::abs(x) < 0.005 ? 0.0 : x; };
    fmt::print("\n{:<7} {:<22} {:>8} {:>8} {:>7} {:>7} {:>10} {:>8} {:>7} {:>7} {:>7}\n", "bridge", "operation",
               "reports", "protocol", "busy", "excess", "lib calls", "protocol", "local", "excess", "allocs");
    for (const auto& [key, row] : rows()) {
        const auto [bridge, op] = key;
        const WireCounts& c = row.per_op;
        const double busy = c.busy_status * reports_per_busy(bridge);
        const double excess = zero(c.reports() - busy - row.min.reports);
        if (excess > 0) ++excess_rows;
        if (bridge == Bridge::Ft260) {
            fmt::print("{:<7} {:<22} {:>8.2f} {:>8.0f} {:>7.2f} {:>7.2f} {:>10} {:>8} {:>7} {:>7} {:>7.2f}\n",
                       bridge_name(bridge), info(op).name, c.reports(), row.min.reports, busy, excess, "-", "-", "-", "-",
                       row.allocs);
            continue;
        }
        const double local = local_calls(c);
        const double call_excess = zero(c.library_calls - local - 2 * c.busy_status - row.min.calls);
        if (call_excess > 0) ++excess_rows;
        fmt::print("{:<7} {:<22} {:>8.2f} {:>8.0f} {:>7.2f} {:>7.2f} {:>10.2f} {:>8.0f} {:>7.2f} {:>7.2f} {:>7.2f}\n",
                   bridge_name(bridge), info(op).name, c.reports(), row.min.reports, busy, excess, c.library_calls,
                   row.min.calls, local, call_excess, row.allocs);
    }
    for (const auto& [key, row] : rows()) {
        if (key.first == Bridge::Cp2112 && (key.second == Op::Read || key.second == Op::Write))
            fmt::print("cp2112 {} calls: {}\n", info(key.second).name, by_function(row.per_op));
    }
    fmt::print("protocol: the reports (library calls) the operation's transfers cost by the bridge's protocol, "
               "each transfer at its floor.\nbusy: reports spent asking again because the bridge answered \"busy\" "
               "(the CP2112 model answers busy while a transfer is on the wire at the bridge's clock; each costs two "
               "library calls).\nlocal: library calls that send nothing (IsOpened before each transfer).\nexcess: "
               "what is left over the protocol's cost; 0 means the driver sends no more than its protocol needs.\n"
               "allocs: heap allocations per operation on the host's side (driver, binding, CP2112 libraries), the "
               "virtual board's own left out.\n");
    return excess_rows;
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
    vantrel::bench::use_virtual_usb("usb_bench.json");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    vantrel::bench::register_all();
    benchmark::RunSpecifiedBenchmarks();
    vantrel::bench::print_table();
    vantrel::bench::chips().clear();
    benchmark::Shutdown();
    return 0;
}
