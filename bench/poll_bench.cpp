// Poll rate end to end: the monitor and host programs' poll passes over a virtual bridge that takes
// one millisecond per report, against the rate that latency alone permits, and the CPU time each
// pass costs. The passes are the programs' own (programs/common), on the programs' set-up.
//
//   bench_poll [--benchmark_filter=...]      ends with a table of rates against the bound

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include <vantrel/i2c_drivers/ft260.hpp>
#include <vantrel/px8814.hpp>
#include <vboard/board.hpp>
#include <vboard/ft260_model.hpp>
#include <vboard/usb_hid.hpp>

#include "common/console.hpp"
#include "common/host.hpp"
#include "common/monitor.hpp"
#include "common/setup.hpp"

#include "usb_rig.hpp"

namespace vantrel::bench {
namespace {

using programs::ScreenForm;

constexpr double kLatencySec = 0.001;
constexpr double kTarget = 0.9;  // at least 90 % of the bound

double process_cpu_sec() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double wall_sec() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// A screen that goes nowhere: the text is built and written as on a terminal, then dropped.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

enum class Program { WatchShort, WatchMeter, FourpairHost };

const char* program_name(Program p) {
    switch (p) {
        case Program::WatchShort: return "fourpair_watch";
        case Program::WatchMeter: return "fourpair_watch_meter";
        case Program::FourpairHost: return "fourpair_host";
    }
    return "?";
}

struct Result {
    double passes_per_sec = 0;
    double reports_per_pass = 0;
    double busy_per_pass = 0;
    double cpu_ms_per_pass = 0;
    double sleep_cpu_ms_per_pass = 0;  // of that, the kernel's cost of the virtual latency's sleeps
    double bound_nominal = 0;   // passes/s at exactly 1 ms per report
    double bound_measured = 0;  // passes/s at the measured time of one 1 ms sleep per report
    double sleep_ms = 0;        // that time
};
std::map<std::pair<Bridge, Program>, Result>& results() {
    static std::map<std::pair<Bridge, Program>, Result> r;
    return r;
}

void poll(benchmark::State& state, Bridge bridge, Program program) {
    std::unique_ptr<PX8814> pse = open_chip(bridge, /*one_ms=*/true);
    NullBuffer sink;
    std::ostream screen(&sink);
    programs::Console console(screen, "\f");
    std::shared_ptr<spdlog::logger> log;
    std::unique_ptr<programs::Monitor> monitor;
    std::unique_ptr<programs::Host> host;
    {
        QuietStdout quiet;
        if (program == Program::FourpairHost) {
            host = std::make_unique<programs::Host>(*pse, programs::fourpair_host_variant());
            host->start_up();
            host->poll_pass();  // serves the supply events latched at power-up
        } else {
            programs::power_on_setup(*pse, programs::PowerPlan::FourPair90W);
            programs::autonomous_port_setup(*pse);
            const bool meter = program == Program::WatchMeter;
            if (meter) log = programs::open_poll_log(fmt::format("/tmp/vantrel_bench_{}.log", ::getpid()));
            monitor = std::make_unique<programs::Monitor>(*pse, meter ? ScreenForm::Long : ScreenForm::Short, console,
                                                          log.get());
            monitor->start();
        }
    }

    WireCounter counter;
    counter.reset();
    const double cpu0 = process_cpu_sec();
    const double wall0 = wall_sec();
    {
        // The host prints the events it sees; the terminal is not what is measured.
        QuietStdout quiet;
        for (auto _ : state) {
            if (host) {
                host->poll_pass();
            } else {
                monitor->poll_once();
            }
        }
    }
    const double wall = wall_sec() - wall0;
    const double cpu = process_cpu_sec() - cpu0;
    const auto passes = static_cast<double>(state.iterations());
    // What one latency sleep takes right after the run, on the machine as it was.
    const SleepCost sleep = measured_report_latency();
    const WireCounts c = counter.read().per(passes);

    Result r;
    r.passes_per_sec = passes / wall;
    r.reports_per_pass = c.reports();
    r.busy_per_pass = c.busy_status;
    r.cpu_ms_per_pass = 1e3 * cpu / passes;
    r.sleep_cpu_ms_per_pass = 1e3 * c.reports() * sleep.cpu_sec;
    r.bound_nominal = 1.0 / (c.reports() * kLatencySec);
    r.bound_measured = 1.0 / (c.reports() * sleep.wall_sec);
    r.sleep_ms = 1e3 * sleep.wall_sec;
    // Of the repetitions, the fastest ran on the quietest machine: it is the one kept.
    auto& kept = results()[{bridge, program}];
    if (r.passes_per_sec > kept.passes_per_sec) kept = r;

    state.counters["passes/s"] = r.passes_per_sec;
    state.counters["bound/s"] = r.bound_nominal;
    state.counters["of_bound"] = r.passes_per_sec / r.bound_nominal;
    state.counters["reports"] = r.reports_per_pass;
    state.counters["cpu_ms"] = r.cpu_ms_per_pass;
    if (log) {
        spdlog::drop(log->name());
        std::remove(fmt::format("/tmp/vantrel_bench_{}.log", ::getpid()).c_str());
    }
}

// A status wait on a bridge that stays busy: the FT260 model answers "controller busy" to the first
// 20 status reads after each transfer, and each read takes the 1 ms of a real report. The wait must
// cost reports, not CPU.
void status_wait(benchmark::State& state) {
    auto board = std::make_shared<vboard::Board>();
    board->add_chip("PX8814", 0x20);
    auto model = std::make_shared<vboard::Ft260Model>(board);
    vboard::Ft260Faults faults;
    faults.busy_status_reads = 20;
    model->set_faults(faults);
    auto usb = std::make_shared<vboard::UsbAttachment>(model, kLatencySec);
    BusFT260EV1 bus(std::make_unique<vboard::AttachmentDevice>(usb));
    const double cpu0 = process_cpu_sec();
    const double wall0 = wall_sec();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bus.Read(0x20, 0x41));
        model->clear_log();
    }
    const double cpu = process_cpu_sec() - cpu0;
    const double wall = wall_sec() - wall0;
    const auto n = static_cast<double>(state.iterations());
    state.counters["wall_ms/read"] = 1e3 * wall / n;
    state.counters["cpu_ms/read"] = 1e3 * cpu / n;
    state.counters["cpu_share"] = cpu / wall;
}

void register_all() {
    for (Bridge bridge : {Bridge::Ft260, Bridge::Cp2112}) {
        for (Program program : {Program::WatchShort, Program::WatchMeter, Program::FourpairHost}) {
            const int passes = program == Program::FourpairHost ? 200 : (bridge == Bridge::Ft260 ? 8 : 5);
            benchmark::RegisterBenchmark(fmt::format("{}/{}", bridge_name(bridge), program_name(program)).c_str(),
                                         [bridge, program](benchmark::State& s) { poll(s, bridge, program); })
                ->Iterations(passes)
                ->Repetitions(3)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("ft260/status_wait_busy20", status_wait)
        ->Iterations(50)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

int print_table() {
    int misses = 0;
    fmt::print("\nbest of 3 runs, 1 ms latency per report\n");
    fmt::print("{:<7} {:<21} {:>8} {:>9} {:>8} {:>8} {:>9} {:>9} {:>8} {:>11}\n", "bridge", "program", "reports",
               "passes/s", "bound/s", "of bound", "sleep ms", "of bound*", "cpu ms", "less sleeps");
    for (const auto& [key, r] : results()) {
        const double of_bound = r.passes_per_sec / r.bound_nominal;
        const double of_measured = r.passes_per_sec / r.bound_measured;
        if (of_bound < kTarget) ++misses;
        fmt::print("{:<7} {:<21} {:>8.1f} {:>9.3f} {:>8.3f} {:>7.1f}% {:>9.3f} {:>8.1f}% {:>8.2f} {:>11.2f}{}\n",
                   bridge_name(key.first), program_name(key.second), r.reports_per_pass, r.passes_per_sec,
                   r.bound_nominal, 100 * of_bound, r.sleep_ms, 100 * of_measured, r.cpu_ms_per_pass,
                   std::max(0.0, r.cpu_ms_per_pass - r.sleep_cpu_ms_per_pass), of_bound < kTarget ? "  <-- under 90 %" : "");
    }
    fmt::print("bound = 1 / (reports per pass x 1 ms); bound* uses instead the time one 1 ms sleep took (sleep ms),\n"
               "measured right after the run.\n"
               "cpu ms: CPU time of the whole process per pass (driver, program and the virtual board); less sleeps:\n"
               "without the kernel's cost of one latency sleep per report, which stands in for the USB transfer.\n");
    return misses;
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
    // The virtual bridge waits for the next 1 ms frame per report. The kernel's default timer slack
    // (50 us) would wake each wait late, which a real bridge's frame does not do.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    vantrel::bench::use_virtual_usb("usb_bench.json");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    vantrel::bench::register_all();
    benchmark::RunSpecifiedBenchmarks();
    vantrel::bench::print_table();
    benchmark::Shutdown();
    return 0;
}
