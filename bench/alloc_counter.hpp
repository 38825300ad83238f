#pragma once
// Heap allocations of this process, counted by the replacement of the global operator new that
// alloc_counter.cpp puts into each benchmark program.

#include <cstdint>

#include <benchmark/benchmark.h>

namespace vantrel::bench {

// Allocations made through operator new since the program started (all threads), except those of
// the virtual board while it answers a USB report: the board stands for the bridge and the kernel.
std::uint64_t allocation_count();

// Counts the allocations of the measured loop of one benchmark and reports them per iteration.
class AllocationScope {
public:
    explicit AllocationScope(benchmark::State& state) : state_(state), start_(allocation_count()) {}
    ~AllocationScope() {
        const auto made = static_cast<double>(allocation_count() - start_);
        state_.counters["allocs/op"] = benchmark::Counter(made, benchmark::Counter::kAvgIterations);
    }
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

private:
    benchmark::State& state_;
    std::uint64_t start_;
};

}  // namespace vantrel::bench
