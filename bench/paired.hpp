#pragma once
// Times a driver operation against the same work written as raw Bus calls.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"

namespace vantrel::bench {

// Times `driver` and `raw` in alternating batches and keeps the fastest batch of each, so that both
// sides see the same machine: the ratio stays meaningful while other work shares the CPU. Counts the
// driver side's heap allocations.
template <typename Driver, typename Raw>
void paired(benchmark::State& state, int batch, Driver driver, Raw raw) {
    using Clock = std::chrono::steady_clock;
    double best_driver = 1e30;
    double best_raw = 1e30;
    std::uint64_t allocations = 0;
    std::uint64_t calls = 0;
    for (auto _ : state) {
        const auto a0 = allocation_count();
        const auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) driver();
        const auto t1 = Clock::now();
        allocations += allocation_count() - a0;
        calls += static_cast<std::uint64_t>(batch);
        for (int i = 0; i < batch; ++i) raw();
        const auto t2 = Clock::now();
        best_driver = std::min(best_driver, std::chrono::duration<double, std::nano>(t1 - t0).count() / batch);
        best_raw = std::min(best_raw, std::chrono::duration<double, std::nano>(t2 - t1).count() / batch);
    }
    state.counters["driver_ns"] = best_driver;
    state.counters["raw_ns"] = best_raw;
    state.counters["ratio"] = best_driver / best_raw;
    state.counters["allocs/op"] = static_cast<double>(allocations) / static_cast<double>(calls);
}

}  // namespace vantrel::bench
