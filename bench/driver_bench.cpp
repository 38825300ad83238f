// Driver overhead: typical chip-object operations over SimBus (plain register files, transfer log
// off) beside the same transfers issued as raw Bus calls, timed in alternating batches in one run,
// with the heap allocations of the driver side.
//
//   bench_driver [--benchmark_filter=...]      ends with a table of driver/raw ratios

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <vantrel/px8814.hpp>
#include <vboard/sim_bus.hpp>

#include "common/host.hpp"
#include "common/monitor.hpp"

#include "alloc_counter.hpp"
#include "paired.hpp"
#include "ratio_reporter.hpp"

namespace vantrel::bench {
namespace {

using programs::PortRecord;
using programs::ScreenForm;

constexpr int kPort = 5;  // quad 1, so every operation moves the address
constexpr double kRatioTarget = 1.5;

// One PX8814 at 0x20 on SimBus register files, and the same bus for raw calls.
struct Rig {
    Rig() {
        auto sim = std::make_unique<vboard::SimBus>();
        sim->set_logging(false);
        sim->files().add(0x20);
        sim->files().add(0x21);
        pse = std::make_unique<PX8814>(0x20, std::move(sim));
    }
    Bus& bus() { return *pse->device(); }
    std::unique_ptr<PX8814> pse;
};

// Register addresses, positions and conversions the raw side uses, taken from the map once.
struct Layout {
    explicit Layout(const DefinitionsSet& d)
        : power_status(d.REG.POWER_STATUS.ADDR),
          power_good_pos(d.REG.POWER_STATUS.POS("POWER_GOOD")),
          port_mode(d.REG.PORT_MODE.ADDR),
          probe_status(d.REG.PORT1_PROBE_STATUS.ADDR),
          detect_pos(d.REG.PORT1_PROBE_STATUS.POS("DETECTION_STATUS")),
          class_pos(d.REG.PORT1_PROBE_STATUS.POS("PROBED_CLASS")),
          cc(d.REG.AUTOCLASS_CONNECTION_CHECK.ADDR),
          cc_pos(d.REG.AUTOCLASS_CONNECTION_CHECK.POS("CONNECTION_CHECK_RESULTS")),
          resistance(d.REG.PORT1_DETECT_RESISTANCE.ADDR),
          capacitance(d.REG.PORT1_DETECT_CAPACITANCE.ADDR),
          class_results(d.REG.PORT1_ASSIGNED_CLASS_RESULTS.ADDR),
          requested_mask(d.REG.PORT1_ASSIGNED_CLASS_RESULTS.FIELD("REQUESTED")),
          requested_pos(d.REG.PORT1_ASSIGNED_CLASS_RESULTS.POS("REQUESTED")),
          assigned_mask(d.REG.PORT1_ASSIGNED_CLASS_RESULTS.FIELD("ASSIGNED")),
          assigned_pos(d.REG.PORT1_ASSIGNED_CLASS_RESULTS.POS("ASSIGNED")),
          voltage(d.REG.PORT1_VOLTAGE_LSB.ADDR),
          current(d.REG.PORT1_CURRENT_LSB.ADDR),
          temperature(d.REG.TEMPERATURE.ADDR),
          vpwr(d.REG.VPWR_LSB.ADDR),
          interrupt(d.REG.INTERRUPT.ADDR),
          c(d.CONVERSION) {}

    int power_status, power_good_pos, port_mode, probe_status, detect_pos, class_pos, cc, cc_pos, resistance,
        capacitance, class_results, requested_mask, requested_pos, assigned_mask, assigned_pos, voltage, current,
        temperature, vpwr, interrupt;
    Conversion c;
};

int quad_address(int port) { return 0x20 | (port / 4); }

// ---- get_port_power_good ----

void get_port_power_good(benchmark::State& state) {
    Rig rig;
    const Layout l(rig.pse->DEFS);
    Bus& bus = rig.bus();
    paired(
        state, 256, [&] { benchmark::DoNotOptimize(rig.pse->get_port_power_good(kPort)); },
        [&] {
            const int v = bus.Read(quad_address(kPort), l.power_status).second;
            benchmark::DoNotOptimize((v >> (l.power_good_pos + kPort % 4)) & 1);
        });
}

// ---- set_port_mode ----

void set_port_mode(benchmark::State& state) {
    Rig rig;
    const Layout l(rig.pse->DEFS);
    const int mode = rig.pse->DEFS.REG.PORT_MODE.ENCODING().value("AUTO");
    Bus& bus = rig.bus();
    const int shift = 2 * (kPort % 4);
    paired(
        state, 256, [&] { rig.pse->set_port_mode(kPort, mode); },
        [&] {
            const int old = bus.Read(quad_address(kPort), l.port_mode).second;
            bus.Write(quad_address(kPort), l.port_mode, (old & ~(3 << shift)) | (mode << shift));
        });
}

// ---- get_port_voltage ----

void get_port_voltage(benchmark::State& state) {
    Rig rig;
    const Layout l(rig.pse->DEFS);
    Bus& bus = rig.bus();
    paired(
        state, 256, [&] { benchmark::DoNotOptimize(rig.pse->get_port_voltage(kPort)); },
        [&] {
            const int raw = bus.Read16(quad_address(kPort), l.voltage + 4 * (kPort % 4)).second;
            benchmark::DoNotOptimize(raw * l.c.VOLTAGE_SLOPE + l.c.VOLTAGE_OFFSET);
        });
}

// ---- a monitor poll: temperature, VPWR, then every port's items as the monitor programs read them ----

struct Poll {
    double temperature = 0;
    double vpwr = 0;
    std::array<PortRecord, 8> ports{};
};

// The same transfers as raw bus calls, with the same bit extraction and conversions.
void raw_poll(Bus& bus, const Layout& l, ScreenForm form, Poll& poll) {
    // After a poll the chip object is addressed at quad 1, where the next one reads the chip values.
    poll.temperature = bus.Read(0x21, l.temperature).second * l.c.TEMPERATURE_SLOPE + l.c.TEMPERATURE_OFFSET;
    poll.vpwr = bus.Read16(0x21, l.vpwr).second * l.c.VOLTAGE_SLOPE + l.c.VOLTAGE_OFFSET;
    for (int port = 0; port < 8; ++port) {
        const int a = quad_address(port);
        const int q = port % 4;
        PortRecord& r = poll.ports[static_cast<std::size_t>(port)];
        r.port = port;
        r.on = ((bus.Read(a, l.power_status).second >> (l.power_good_pos + q)) & 1) != 0;
        r.detection = (bus.Read(a, l.probe_status + q).second >> l.detect_pos) & 0xF;
        if (form == ScreenForm::Long) {
            r.resistance = bus.Read(a, l.resistance + q).second * l.c.RESISTANCE_SLOPE + l.c.RESISTANCE_OFFSET;
            r.capacitance = bus.Read(a, l.capacitance + q).second * l.c.CAPACITANCE_SLOPE + l.c.CAPACITANCE_OFFSET;
        }
        r.connection_check = (bus.Read(a, l.cc).second >> (l.cc_pos + 2 * ((port / 2) % 2))) & 3;
        r.probed_class = (bus.Read(a, l.probe_status + q).second >> l.class_pos) & 0xF;
        r.requested_class = (bus.Read(a, l.class_results + q).second & l.requested_mask) >> l.requested_pos;
        r.assigned_class = (bus.Read(a, l.class_results + q).second & l.assigned_mask) >> l.assigned_pos;
        const double volts = bus.Read16(a, l.voltage + 4 * q).second * l.c.VOLTAGE_SLOPE + l.c.VOLTAGE_OFFSET;
        r.power = volts * (bus.Read16(a, l.current + 4 * q).second * l.c.CURRENT_SLOPE + l.c.CURRENT_OFFSET);
    }
}

// The driver operations of a poll, as programs/common's read_port makes them, into a fixed record.
void driver_monitor_poll(benchmark::State& state, ScreenForm form) {
    Rig rig;
    const Layout l(rig.pse->DEFS);
    PX8814& pse = *rig.pse;
    Poll poll;
    Poll raw;
    paired(
        state, 16,
        [&] {
            poll.temperature = pse.get_global_temperature();
            poll.vpwr = pse.get_vpwr_voltage();
            for (int port : pse.DEFS.PORTS)
                poll.ports[static_cast<std::size_t>(port)] = programs::read_port(pse, port, form);
            benchmark::DoNotOptimize(poll);
        },
        [&] {
            raw_poll(rig.bus(), l, form, raw);
            benchmark::DoNotOptimize(raw);
        });
}

// The programs' own read_poll, with the record it builds for the screen.
void program_monitor_poll(benchmark::State& state, ScreenForm form) {
    Rig rig;
    const Layout l(rig.pse->DEFS);
    Poll raw;
    paired(
        state, 16, [&] { benchmark::DoNotOptimize(programs::read_poll(*rig.pse, form)); },
        [&] {
            raw_poll(rig.bus(), l, form, raw);
            benchmark::DoNotOptimize(raw);
        });
}

// ---- a host pass without events: INTERRUPT of each quad ----

void raw_host_pass(Bus& bus, const Layout& l) {
    benchmark::DoNotOptimize(bus.Read(0x20, l.interrupt).second);
    benchmark::DoNotOptimize(bus.Read(0x21, l.interrupt).second);
}

void driver_host_pass(benchmark::State& state) {
    Rig rig;
    const Layout l(rig.pse->DEFS);
    paired(
        state, 128,
        [&] {
            for (int quad : rig.pse->DEFS.QUADS) benchmark::DoNotOptimize(rig.pse->get_global_interrupt_status(quad));
        },
        [&] { raw_host_pass(rig.bus(), l); });
}

void program_host_pass(benchmark::State& state) {
    Rig rig;
    const Layout l(rig.pse->DEFS);
    programs::Host host(*rig.pse, programs::fourpair_host_variant());
    paired(state, 128, [&] { host.poll_pass(); }, [&] { raw_host_pass(rig.bus(), l); });
}

BENCHMARK(get_port_power_good)->Name("driver/get_port_power_good");
BENCHMARK(set_port_mode)->Name("driver/set_port_mode");
BENCHMARK(get_port_voltage)->Name("driver/get_port_voltage");
BENCHMARK_CAPTURE(driver_monitor_poll, short, ScreenForm::Short)->Name("driver/monitor_poll_short");
BENCHMARK_CAPTURE(driver_monitor_poll, long, ScreenForm::Long)->Name("driver/monitor_poll_long");
BENCHMARK(driver_host_pass)->Name("driver/host_pass_idle");
BENCHMARK_CAPTURE(program_monitor_poll, short, ScreenForm::Short)->Name("program/monitor_poll_short");
BENCHMARK_CAPTURE(program_monitor_poll, long, ScreenForm::Long)->Name("program/monitor_poll_long");
BENCHMARK(program_host_pass)->Name("program/host_pass_idle");

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    vantrel::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios(vantrel::bench::kRatioTarget);
    benchmark::Shutdown();
    return 0;
}
