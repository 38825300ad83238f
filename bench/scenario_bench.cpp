// bench_scenario: a scenario's events loaded and run, by their number. Every event stands at the
// board's start, where the timeline is longest when it runs; the time must grow linearly.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <vboard/scenario.hpp>

namespace {

void scenario_events(benchmark::State& state) {
    const auto events = static_cast<int>(state.range(0));
    std::string text = R"({"chips": [{"model": "PX8814", "address": 32}], "events": [)";
    for (int i = 0; i < events; ++i) {
        text += fmt::format(R"({}{{"at": 0, "temperature": {{"celsius": {}}}}})", i == 0 ? "" : ",", 20 + i % 50);
    }
    text += "]}";
    for (auto _ : state) {
        auto clock = std::make_shared<vantrel::vboard::ManualClock>();
        const auto scenario = vantrel::vboard::parse_scenario(text, "bench.json");
        auto board = vantrel::vboard::make_board(scenario, clock);
        clock->set(0.001);
        board->update();
        benchmark::DoNotOptimize(board->pending_actions());
    }
    state.SetComplexityN(events);
}

BENCHMARK(scenario_events)
    ->Name("vboard/scenario_events")
    ->RangeMultiplier(2)
    ->Range(25000, 200000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
