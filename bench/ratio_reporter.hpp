#pragma once
// A console reporter that also keeps the counters driver_ns, raw_ns and allocs/op of each benchmark,
// so that a run ends with one table setting every measured operation beside its raw counterpart.

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace vantrel::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;

    // Prints the table to standard output; rows over `limit` or with allocations are marked.
    void print_ratios(double limit) const;

private:
    struct Figure {
        double driver_ns = 0;
        double raw_ns = 0;
        double allocs = 0;  // per operation
    };
    std::map<std::string, Figure> figures_;  // by benchmark name, in name order
};

}  // namespace vantrel::bench
