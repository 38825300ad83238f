// A library with hidapi's C ABI that counts every report and hands each call on to another hidapi
// library: the one VANTREL_BENCH_HIDAPI_NEXT names, else the virtual board's hidapi beside this file.
// Point VANTREL_HIDAPI here. With VANTREL_BENCH_HID_COUNTS set to a file name, the counts are
// written there every 50 ms and when the process ends, for programs that cannot be asked in process.

#include <hidapi/hidapi.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hid_counts.h"

namespace {

// Entry points of the library behind this one. decltype ties each slot to the declaration in
// hidapi.h, so the signatures cannot drift apart. A null slot means the library or that symbol was
// not found, and the wrappers below test for it before each call.
struct Next {
    decltype(&::hid_init) init = nullptr;
    decltype(&::hid_exit) exit = nullptr;
    decltype(&::hid_enumerate) enumerate = nullptr;
    decltype(&::hid_free_enumeration) free_enumeration = nullptr;
    decltype(&::hid_open) open = nullptr;
    decltype(&::hid_open_path) open_path = nullptr;
    decltype(&::hid_write) write = nullptr;
    decltype(&::hid_read_timeout) read_timeout = nullptr;
    decltype(&::hid_read) read = nullptr;
    decltype(&::hid_set_nonblocking) set_nonblocking = nullptr;
    decltype(&::hid_send_feature_report) send_feature_report = nullptr;
    decltype(&::hid_get_feature_report) get_feature_report = nullptr;
    decltype(&::hid_close) close = nullptr;
    decltype(&::hid_error) error = nullptr;
    decltype(&::hid_get_manufacturer_string) get_manufacturer_string = nullptr;
    decltype(&::hid_get_product_string) get_product_string = nullptr;
    decltype(&::hid_get_serial_number_string) get_serial_number_string = nullptr;
    decltype(&::hid_get_indexed_string) get_indexed_string = nullptr;
};

// F is deduced from the slot, which gives dlsym's untyped result its proper function type. A
// missing symbol leaves the slot null and prints nothing.
template <typename F>
void resolve(void* handle, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(handle, name));
}

// dladdr maps the address of this very function to the file it was loaded from. "/opt/b/x.so"
// gives "/opt/b", a bare "x.so" gives ".", and "/x.so" gives an empty string, which still works
// because next() appends a name that begins with a slash.
std::string own_directory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_directory), &info) == 0 || info.dli_fname == nullptr) return ".";
    const std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Loads the library on first use and keeps the table for the life of the process; the static
// initialiser runs once even when several threads arrive together. A failed load is not retried:
// the empty table stays, and each wrapper answers with its own fallback value.
const Next& next() {
    static const Next n = [] {
        Next out;
        const char* named = std::getenv("VANTREL_BENCH_HIDAPI_NEXT");
        const std::string file =
            named != nullptr && *named != '\0' ? std::string(named) : own_directory() + "/libvantrel_vboard_hidapi.so";
        // RTLD_LOCAL keeps the loaded library's hid_* names out of the global scope, where they
        // would meet the same names exported here. RTLD_NOW makes unresolved functions fail at
        // this point instead of in the middle of a measurement. The handle is never closed, so the
        // pointers stay valid.
        void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "hid counter: cannot load %s: %s\n", file.c_str(), dlerror());
            return out;
        }
        resolve(handle, "hid_init", out.init);
        resolve(handle, "hid_exit", out.exit);
        resolve(handle, "hid_enumerate", out.enumerate);
        resolve(handle, "hid_free_enumeration", out.free_enumeration);
        resolve(handle, "hid_open", out.open);
        resolve(handle, "hid_open_path", out.open_path);
        resolve(handle, "hid_write", out.write);
        resolve(handle, "hid_read_timeout", out.read_timeout);
        resolve(handle, "hid_read", out.read);
        resolve(handle, "hid_set_nonblocking", out.set_nonblocking);
        resolve(handle, "hid_send_feature_report", out.send_feature_report);
        resolve(handle, "hid_get_feature_report", out.get_feature_report);
        resolve(handle, "hid_close", out.close);
        resolve(handle, "hid_error", out.error);
        resolve(handle, "hid_get_manufacturer_string", out.get_manufacturer_string);
        resolve(handle, "hid_get_product_string", out.get_product_string);
        resolve(handle, "hid_get_serial_number_string", out.get_serial_number_string);
        resolve(handle, "hid_get_indexed_string", out.get_indexed_string);
        return out;
    }();
    return n;
}

// Each table is indexed by report ID, one byte, so 256 entries cover every value. The counters are
// atomic because wrappers may run on several threads at once.
struct Counts {
    std::atomic<std::uint64_t> output[256];
    std::atomic<std::uint64_t> feature_set[256];
    std::atomic<std::uint64_t> feature_get[256];
    std::atomic<std::uint64_t> input[256];
    std::atomic<std::uint64_t> empty_reads;
    std::atomic<std::uint64_t> busy_status;
};
Counts g_counts{};

void maybe_publish();

// Counts one report under the ID in its first byte. Relaxed order is enough, since no other data
// is published through a counter. Null data counts nothing but still gives the counts file its
// chance to be refreshed.
void bump(std::atomic<std::uint64_t>* table, const unsigned char* data) {
    if (data != nullptr) table[data[0]].fetch_add(1, std::memory_order_relaxed);
    maybe_publish();
}

// Report IDs whose answers can say "busy". The first arrives as a feature report and is tested in
// hid_get_feature_report, the second as an input report and is tested in count_read.
constexpr unsigned char kFt260Status = 0xC0;
constexpr unsigned char kCp2112Status = 0x16;

// Sorts a read by its result: above zero is a report, zero is an empty read, and a negative result
// is an error that counts as neither. The bytes 0x16 0x01 raise both input[0x16] and busy_status;
// 0x16 0x02 raises input[0x16] alone. The test for n >= 2 keeps data[1] from being read when only
// one byte came.
void count_read(int n, const unsigned char* data) {
    if (n > 0) {
        bump(g_counts.input, data);
        if (n >= 2 && data[0] == kCp2112Status && data[1] == 0x01) g_counts.busy_status.fetch_add(1);
    } else if (n == 0) {
        g_counts.empty_reads.fetch_add(1, std::memory_order_relaxed);
    }
}

// The steady clock does not jump when the wall clock is set, so differences between two readings
// hold. Its zero point is arbitrary: compare a value only with other readings of the same clock.
double now_sec() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Empty reads are left out because no report moved, and busy answers because they already stand in
// feature_get or input. One write and one busy FT260 status answer make "reports 2 busy 1".
std::uint64_t total_reports() {
    std::uint64_t n = 0;
    for (int id = 0; id < 256; ++id) {
        n += g_counts.output[id].load() + g_counts.feature_set[id].load() + g_counts.feature_get[id].load() +
             g_counts.input[id].load();
    }
    return n;
}

// Written to a temporary name and renamed, so that a reader never sees half a file.
void write_counts_file() {
    const char* file = std::getenv("VANTREL_BENCH_HID_COUNTS");
    if (file == nullptr || *file == '\0') return;
    const std::string temporary = std::string(file) + ".tmp";
    std::FILE* f = std::fopen(temporary.c_str(), "w");
    // A file that cannot be opened is passed over silently, so the program being measured carries
    // on and any earlier counts file stays as it was.
    if (f == nullptr) return;
    // The first line is what a reader samples while the program runs: reports so far, busy status
    // answers, and the time (steady clock, seconds) of this snapshot.
    std::fprintf(f, "reports %llu busy %llu time %.6f\n", static_cast<unsigned long long>(total_reports()),
                 static_cast<unsigned long long>(g_counts.busy_status.load()), now_sec());
    const struct {
        const char* kind;
        std::atomic<std::uint64_t>* table;
    } kinds[] = {{"output", g_counts.output},
                 {"feature_set", g_counts.feature_set},
                 {"feature_get", g_counts.feature_get},
                 {"input", g_counts.input}};
    // IDs that never occurred are left out; three output reports with ID 0x14 become the line
    // "output 0x14 3".
    for (const auto& k : kinds) {
        for (int id = 0; id < 256; ++id) {
            const auto n = k.table[id].load();
            if (n != 0) std::fprintf(f, "%s 0x%02x %llu\n", k.kind, id, static_cast<unsigned long long>(n));
        }
    }
    std::fprintf(f, "empty_reads - %llu\n", static_cast<unsigned long long>(g_counts.empty_reads.load()));
    std::fprintf(f, "busy_status - %llu\n", static_cast<unsigned long long>(g_counts.busy_status.load()));
    std::fclose(f);
    std::rename(temporary.c_str(), file);
}

// Rewrites the counts file every 50 ms while reports flow, for a reader that samples a running program.
void maybe_publish() {
    // The variable is looked up once, on the first call, so the usual case without a counts file
    // costs little per report. Setting it later in the process does not start the periodic
    // writing.
    static const bool wanted = [] {
        const char* file = std::getenv("VANTREL_BENCH_HID_COUNTS");
        return file != nullptr && *file != '\0';
    }();
    if (!wanted) return;
    // There is no timer: the interval is checked only when a report passes. After a write at 10.00
    // s, a report at 10.03 s returns here and one at 10.06 s writes again. In a quiet program the
    // file keeps its last state until the next report or the end.
    static std::atomic<double> last{0.0};
    const double now = now_sec();
    if (now - last.load() < 0.05) return;
    // Stored before the write, so that calls on other threads during the file work already see a
    // new interval.
    last.store(now);
    write_counts_file();
}

// The virtual board behind this library stands for the bridge and the kernel: what it allocates is
// not the host's. A benchmark program that counts allocations exports these two functions, and the
// calls handed on to the board run between them (found once; absent in the programs themselves).
struct DeviceSide {
    using Hook = void (*)();
    // The hooks are looked up once, on first construction, among the symbols visible to the whole
    // process. They are used only as a pair: with just one present, neither is called, so an enter
    // is never left without its leave.
    DeviceSide() {
        static const Hook enter = reinterpret_cast<Hook>(dlsym(RTLD_DEFAULT, "vantrel_bench_uncounted_enter"));
        static const Hook leave = reinterpret_cast<Hook>(dlsym(RTLD_DEFAULT, "vantrel_bench_uncounted_leave"));
        leave_ = leave;
        if (enter != nullptr && leave != nullptr) enter();
        else leave_ = nullptr;
    }
    // Runs when the wrapper returns, after its counting. Allocations made by writing the counts
    // file or by the first load in next() therefore also fall between the hooks.
    ~DeviceSide() {
        if (leave_ != nullptr) leave_();
    }
    DeviceSide(const DeviceSide&) = delete;
    DeviceSide& operator=(const DeviceSide&) = delete;

private:
    Hook leave_ = nullptr;
};

// Writes the final counts when the library's static objects are destroyed, without the 50 ms
// check, so the last reports are included. An end that skips static destructors, such as abort,
// leaves the last periodic file.
struct AtExit {
    ~AtExit() { write_counts_file(); }
} g_at_exit;

}  // namespace

extern "C" {

// Copies the totals since loading or the last reset into the caller's struct, which must not be
// null. Each counter is loaded on its own, so take the snapshot while no HID calls are running if
// the figures must agree with one another.
__attribute__((visibility("default"))) void vantrel_bench_hid_snapshot(vantrel_bench_hid_counts* out) {
    for (int id = 0; id < 256; ++id) {
        out->output[id] = g_counts.output[id].load();
        out->feature_set[id] = g_counts.feature_set[id].load();
        out->feature_get[id] = g_counts.feature_get[id].load();
        out->input[id] = g_counts.input[id].load();
    }
    out->empty_reads = g_counts.empty_reads.load();
    out->busy_status = g_counts.busy_status.load();
}

// The counts file draws on the same counters, so its figures also start again from zero after
// this.
__attribute__((visibility("default"))) void vantrel_bench_hid_reset(void) {
    for (int id = 0; id < 256; ++id) {
        g_counts.output[id] = 0;
        g_counts.feature_set[id] = 0;
        g_counts.feature_get[id] = 0;
        g_counts.input[id] = 0;
    }
    g_counts.empty_reads = 0;
    g_counts.busy_status = 0;
}

// Without a library behind it, initialisation reports failure, while hid_exit reports success
// because there is nothing to shut down.
int HID_API_EXPORT HID_API_CALL hid_init(void) { return next().init ? next().init() : -1; }
int HID_API_EXPORT HID_API_CALL hid_exit(void) { return next().exit ? next().exit() : 0; }

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    return next().enumerate ? next().enumerate(vendor_id, product_id) : nullptr;
}
// The list was allocated by the next library and has to go back to that same library to be freed.
void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
    if (next().free_enumeration) next().free_enumeration(devs);
}
hid_device* HID_API_EXPORT HID_API_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                                 const wchar_t* serial_number) {
    return next().open ? next().open(vendor_id, product_id, serial_number) : nullptr;
}
// The handle belongs to the next library and is passed through unchanged; the other wrappers hand
// it back without looking inside.
hid_device* HID_API_EXPORT HID_API_CALL hid_open_path(const char* path) {
    return next().open_path ? next().open_path(path) : nullptr;
}
// Only a write that succeeded is counted, under the ID in data[0]. The guard is built before
// next() is called, so even the first load runs between the hooks.
int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length) {
    DeviceSide device;
    const int n = next().write ? next().write(dev, data, length) : -1;
    if (n >= 0) bump(g_counts.output, data);
    return n;
}
int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
    DeviceSide device;
    const int n = next().read_timeout ? next().read_timeout(dev, data, length, milliseconds) : -1;
    count_read(n, data);
    return n;
}
int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length) {
    DeviceSide device;
    const int n = next().read ? next().read(dev, data, length) : -1;
    count_read(n, data);
    return n;
}
int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device* dev, int nonblock) {
    return next().set_nonblocking ? next().set_nonblocking(dev, nonblock) : -1;
}
int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device* dev, const unsigned char* data, size_t length) {
    DeviceSide device;
    const int n = next().send_feature_report ? next().send_feature_report(dev, data, length) : -1;
    if (n >= 0) bump(g_counts.feature_set, data);
    return n;
}
int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device* dev, unsigned char* data, size_t length) {
    // The requested ID is taken before the call because the call fills the same buffer. A null or
    // empty buffer counts under ID 0.
    const unsigned char id = data != nullptr && length > 0 ? data[0] : 0;
    DeviceSide device;
    const int n = next().get_feature_report ? next().get_feature_report(dev, data, length) : -1;
    if (n >= 0) g_counts.feature_get[id].fetch_add(1, std::memory_order_relaxed);
    maybe_publish();
    // Bit 0 of the second byte is the controller-busy flag: 0x41 counts as busy, 0x20 does not. n
    // >= 2 makes sure that byte was filled in.
    if (n >= 2 && id == kFt260Status && (data[1] & 0x01) != 0) g_counts.busy_status.fetch_add(1);
    return n;
}
void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
    if (next().close) next().close(dev);
}
// The fallback is a string literal, so the caller gets a readable message that needs no freeing.
const wchar_t* HID_API_EXPORT_CALL hid_error(hid_device* dev) { return next().error ? next().error(dev) : L"no hidapi"; }
// The string requests are handed on without moving any counter; only the report calls above are
// counted.
int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    return next().get_manufacturer_string ? next().get_manufacturer_string(dev, string, maxlen) : -1;
}
int HID_API_EXPORT_CALL hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    return next().get_product_string ? next().get_product_string(dev, string, maxlen) : -1;
}
int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    return next().get_serial_number_string ? next().get_serial_number_string(dev, string, maxlen) : -1;
}
int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device* dev, int string_index, wchar_t* string, size_t maxlen) {
    return next().get_indexed_string ? next().get_indexed_string(dev, string_index, string, maxlen) : -1;
}

}  // extern "C"
