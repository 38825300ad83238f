/*
 * Gathers one figure per benchmark name while Google Benchmark reports its runs, then sets them
 * out as a table of ratios. ReportRuns fills figures_ and still passes all runs to the console
 * reporter. print_ratios only reads figures_, so call it after the last run.
 */
#include "ratio_reporter.hpp"

#include <fmt/core.h>

namespace vantrel::bench {

namespace {

double counter(const benchmark::BenchmarkReporter::Run& run, const char* name) {
    const auto it = run.counters.find(name);
    // -1 marks an absent counter: a missing time drops the run in ReportRuns, a missing allocation
    // count prints as -1.00 and is no miss.
    return it == run.counters.end() ? -1.0 : it->second.value;
}

}  // namespace

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const auto& run : runs) {
        if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
        const Figure f{counter(run, "driver_ns"), counter(run, "raw_ns"), counter(run, "allocs/op")};
        if (f.driver_ns <= 0 || f.raw_ns <= 0) continue;
        // Of several repetitions the one with the fastest raw side saw the quietest machine.
        const std::string name = run.run_name.function_name;
        const auto seen = figures_.find(name);
        if (seen == figures_.end() || f.raw_ns < seen->second.raw_ns) figures_[name] = f;
    }
    ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::print_ratios(double limit) const {
    fmt::print("\n{:<30} {:>10} {:>10} {:>7} {:>10}\n", "operation", "ns", "raw ns", "ratio", "allocs/op");
    for (const auto& [name, f] : figures_) {
        const double ratio = f.driver_ns / f.raw_ns;
        // With a limit of 1.10, 120 ns against 100 ns gives 1.20 and is marked.
        const bool miss = ratio > limit || f.allocs > 0;
        fmt::print("{:<30} {:>10.1f} {:>10.1f} {:>7.2f} {:>10.2f}{}\n", name, f.driver_ns, f.raw_ns, ratio, f.allocs,
                   miss ? "  <-- over target" : "");
    }
    fmt::print("ns: fastest batch per operation, measured side and raw Bus calls timed alternately in one run.\n"
               "target: ratio <= {:.2f} and 0 allocs/op for driver/ rows; program/ rows add programs/common's "
               "record for the screen.\n",
               limit);
}

}  // namespace vantrel::bench
