/*
 * Sets environment variables that route hidapi and the CP2112 library through counting libraries,
 * opens bridges and chips on the virtual board, and turns the counters into WireCounts. The order
 * matters: use_virtual_usb first, then a bridge, then a WireCounter, which looks up libraries
 * already in the process instead of loading them. The counts live in those libraries; a
 * WireCounter holds only function pointers into them. The stdout guard and the sleep measurement
 * stand apart from this path.
 */
#include "usb_rig.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <thread>

#include <fmt/core.h>

#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/cp2112.hpp>
#include <vantrel/i2c_drivers/ft260.hpp>

#include "shims/hid_counts.h"
#include "shims/smbus_counts.h"

namespace vantrel::bench {

namespace {

// readlink does not terminate the buffer, so the string is built from the returned length.
// /opt/b/bench_wire gives /opt/b; a failed lookup gives the current directory.
std::string program_directory() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    const std::string path(buf, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

const std::string kBinDir = VANTREL_BENCH_BIN_DIR;

std::string hid_counter_file() { return kBinDir + "/libvantrel_bench_hidcount.so"; }
// Has the same file name as the library VANTREL_BENCH_SMBUS_NEXT points to in kBinDir, so only the
// directory tells the two apart.
std::string smbus_counter_file() { return program_directory() + "/libslabhidtosmbus.so.1.0"; }

void* loaded(const std::string& file) {
    // RTLD_NOLOAD yields a handle only if this file is already loaded, so the counters found are
    // those of the copy in use. The reference is kept, so the library stays mapped and the
    // pointers taken from it stay valid.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) throw RuntimeError(fmt::format("{} is not loaded: no bridge opened through it yet", file));
    return handle;
}

}  // namespace

void use_virtual_usb(const std::string& scenario) {
    ::setenv("VANTREL_HIDAPI", hid_counter_file().c_str(), 1);
    ::setenv("VANTREL_BENCH_HIDAPI_NEXT", (kBinDir + "/libvantrel_vboard_hidapi.so").c_str(), 1);
    ::setenv("VANTREL_BENCH_SMBUS_NEXT", (kBinDir + "/libslabhidtosmbus.so.1.0").c_str(), 1);
    ::setenv("VANTREL_VBOARD", (std::string(VANTREL_BENCH_SCENARIO_DIR) + "/" + scenario).c_str(), 1);
}

// Divides a copy, so the snapshot keeps its totals: 10000 output reports over 2000 operations
// become 5. n must not be zero, as the division would give infinities or NaN.
WireCounts WireCounts::per(double n) const {
    WireCounts out = *this;
    out.output /= n;
    out.feature_set /= n;
    out.feature_get /= n;
    out.input /= n;
    out.busy_status /= n;
    out.library_calls /= n;
    for (auto& [name, count] : out.calls) count /= n;
    return out;
}

WireCounter::WireCounter() {
    void* hid = loaded(hid_counter_file());
    hid_snapshot_ = reinterpret_cast<void (*)(void*)>(dlsym(hid, "vantrel_bench_hid_snapshot"));
    hid_reset_ = reinterpret_cast<void (*)()>(dlsym(hid, "vantrel_bench_hid_reset"));
    // The CP2112 library is loaded only once a CP2112 was opened.
    if (void* smbus = dlopen(smbus_counter_file().c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        // Without a loaded CP2112 library both pointers stay null, and reset and read pass over
        // them. They are looked up only here, so a counter built before the first CP2112 was
        // opened never reports its library calls.
        smbus_snapshot_ = reinterpret_cast<int (*)(std::uint64_t*, const char**)>(dlsym(smbus, "vantrel_bench_smbus_snapshot"));
        smbus_reset_ = reinterpret_cast<void (*)()>(dlsym(smbus, "vantrel_bench_smbus_reset"));
    }
    if (hid_snapshot_ == nullptr || hid_reset_ == nullptr) throw RuntimeError("the HID report counter has no counters");
}

void WireCounter::reset() {
    hid_reset_();
    if (smbus_reset_ != nullptr) smbus_reset_();
}

WireCounts WireCounter::read() const {
    auto hid = std::make_unique<vantrel_bench_hid_counts>();
    hid_snapshot_(hid.get());
    WireCounts out;
    // A HID report ID is one byte, so 256 slots cover every ID; the split by ID is dropped and
    // only the totals per direction are kept.
    for (int id = 0; id < 256; ++id) {
        out.output += static_cast<double>(hid->output[id]);
        out.feature_set += static_cast<double>(hid->feature_set[id]);
        out.feature_get += static_cast<double>(hid->feature_get[id]);
        out.input += static_cast<double>(hid->input[id]);
    }
    out.busy_status = static_cast<double>(hid->busy_status);
    if (smbus_snapshot_ != nullptr) {
        std::array<std::uint64_t, VANTREL_BENCH_SMBUS_FUNCTIONS> counts{};
        std::array<const char*, VANTREL_BENCH_SMBUS_FUNCTIONS> names{};
        // The two arrays run in parallel, a count and its function name at the same index, and n
        // says how many entries are filled. library_calls ends up as the sum of the counts listed
        // in calls.
        const int n = smbus_snapshot_(counts.data(), names.data());
        for (int i = 0; i < n; ++i) {
            if (counts[static_cast<std::size_t>(i)] == 0) continue;
            const auto c = static_cast<double>(counts[static_cast<std::size_t>(i)]);
            out.library_calls += c;
            out.calls.emplace_back(names[static_cast<std::size_t>(i)], c);
        }
    }
    return out;
}

QuietStdout::QuietStdout() {
    // Text buffered before the guard must leave now, or a later flush would send it to /dev/null.
    // Swapping the descriptor, not the stream, also silences code that writes to descriptor 1
    // directly.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
}

QuietStdout::~QuietStdout() {
    // Flushes while descriptor 1 still points to /dev/null; otherwise text buffered under the
    // guard would appear once the output is restored.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
}

const char* bridge_name(Bridge b) { return b == Bridge::Ft260 ? "ft260" : "cp2112"; }

std::unique_ptr<Bus> open_bridge(Bridge bridge, bool one_ms) {
    std::unique_ptr<Bus> bus;
    if (bridge == Bridge::Ft260) {
        bus = std::make_unique<BusFT260EV1>(
            BusOptions{{"identifier", std::string(one_ms ? "FT1MS" : "FTFAST")}});
    } else {
        // The two CP2112s differ in product ID, so each is the first of its kind.
        bus = std::make_unique<BusCP2112>(
            BusOptions{{"dev_pid", static_cast<long long>(one_ms ? BusCP2112::POE_PID : 0xEA90)}});
    }
    // Both kinds of bridge get the same 400 kHz bus clock, so their figures can be set side by
    // side.
    bus->update_baud(400000.0);
    return bus;
}

std::unique_ptr<PX8814> open_chip(Bridge bridge, bool one_ms) {
    return std::make_unique<PX8814>(0x20, open_bridge(bridge, one_ms));
}

SleepCost measured_report_latency() {
    // What the machine makes of a 1 ms wait: the virtual bridge waits for the next 1 ms frame per report.
    constexpr int kSamples = 200;
    // This clock adds up the CPU time of all threads in the process, so work on another thread
    // during the samples would count as sleep cost.
    auto cpu_now = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    };
    const double cpu0 = cpu_now();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSamples; ++i) std::this_thread::sleep_for(std::chrono::duration<double>(0.001));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Averages over the samples: 0.212 s of wall time for 200 sleeps gives 1.06 ms per report.
    // sleep_for waits at least the time asked, so the wall figure does not fall below 1 ms.
    return {wall / kSamples, (cpu_now() - cpu0) / kSamples};
}

}  // namespace vantrel::bench
