#pragma once
// The benchmarks' virtual USB: the bridges of a bench scenario reached through hidapi's ABI exactly
// as the programs reach them, with the HID reports counted by libvantrel_bench_hidcount.so and the
// CP2112 library calls by the counting SLABHIDtoSMBus in the benchmark's directory.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vantrel/i2c.hpp>

#include "alloc_counter.hpp"
#include <vantrel/px8814.hpp>

namespace vantrel::bench {

// Points hidapi and the CP2112 library at the counters and the virtual board of `scenario` (a file
// under bench/scenarios). Call before anything opens a bridge.
void use_virtual_usb(const std::string& scenario);

// What crossed the USB, or was asked of the CP2112 library, between two snapshots.
struct WireCounts {
    double output = 0;       // output reports (I2C requests, CP2112 transfer-status requests, ...)
    double feature_set = 0;  // feature reports sent (GPIO, settings)
    double feature_get = 0;  // feature reports read (FT260 I2C status, GPIO)
    double input = 0;        // input reports received (read data, CP2112 transfer status)
    double busy_status = 0;  // status answers that said "still busy" (each cost one more status exchange)
    double library_calls = 0;                      // CP2112 library calls
    std::vector<std::pair<std::string, double>> calls;  // by function, those made
    double reports() const { return output + feature_set + feature_get + input; }
    WireCounts per(double n) const;
};

// Snapshots of the counters; the difference of two is the traffic between them.
class WireCounter {
public:
    WireCounter();
    void reset();
    WireCounts read() const;

private:
    void (*hid_snapshot_)(void*) = nullptr;
    void (*hid_reset_)() = nullptr;
    int (*smbus_snapshot_)(std::uint64_t*, const char**) = nullptr;
    void (*smbus_reset_)() = nullptr;
};

// What `times` calls of `op` cost on the wire and in host-side heap allocations, per call: for a
// benchmark that sets one way of reading the chip beside another on the same bridge.
struct CallCost {
    WireCounts wire;
    double allocations = 0;
};
template <typename Op>
CallCost cost_of(Op&& op, int times) {
    WireCounter counter;
    counter.reset();
    const std::uint64_t before = allocation_count();
    for (int i = 0; i < times; ++i) op();
    const auto n = static_cast<double>(times);
    return {counter.read().per(n), static_cast<double>(allocation_count() - before) / n};
}

// The bridges of bench/scenarios/usb_bench.json: each reaches a board of its own with one PX8814
// at 0x20. "fast" answers at once, "1ms" takes one millisecond per report as a real bridge does.
enum class Bridge { Ft260, Cp2112 };
const char* bridge_name(Bridge b);
std::unique_ptr<Bus> open_bridge(Bridge bridge, bool one_ms);

// Standard output to /dev/null while it lives: the programs' set-up and event handling print
// register lines that are not what a benchmark measures.
class QuietStdout {
public:
    QuietStdout();
    ~QuietStdout();
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

// A PX8814 at 0x20 on the bridge.
std::unique_ptr<PX8814> open_chip(Bridge bridge, bool one_ms);

// What the virtual bridge's 1 ms latency costs per report on this machine when nothing else
// happens: the wall time of one 1 ms sleep (the bound as the machine delivers it) and the CPU time
// the sleep itself takes in the kernel.
struct SleepCost {
    double wall_sec = 0;
    double cpu_sec = 0;
};
SleepCost measured_report_latency();

}  // namespace vantrel::bench
