// SLABHIDtoSMBus under its own file name, counting each call and handing it on to the real library
// (VANTREL_BENCH_SMBUS_NEXT, else the one the build put beside the programs). The binding loads it
// from the benchmark's directory as it loads the real one from a program's.

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "slab_hid_to_smbus.h"
#include "smbus_counts.h"

#ifndef VANTREL_BENCH_SMBUS_DEFAULT
// A bare name without a slash makes dlopen search the loader's usual places. The build can define
// the macro to give a path instead.
#define VANTREL_BENCH_SMBUS_DEFAULT "libslabhidtosmbus.so.1.0"
#endif

namespace {

// The one list from which the index, the names, the pointer table and the symbol lookups are all
// generated, so their order cannot differ. A new function needs an entry here, a wrapper below and
// a matching VANTREL_BENCH_SMBUS_FUNCTIONS in the header.
#define VANTREL_SMBUS_FUNCTIONS(X)                                                                          \
    X(GetNumDevices) X(GetString) X(GetAttributes) X(GetLibraryVersion) X(GetHidLibraryVersion) X(Open)     \
    X(Close) X(IsOpened) X(GetOpenedAttributes) X(GetOpenedString) X(GetPartNumber) X(Reset) X(ReadRequest) \
    X(AddressReadRequest) X(ForceReadResponse) X(GetReadResponse) X(WriteRequest) X(TransferStatusRequest)  \
    X(GetTransferStatusResponse) X(CancelTransfer) X(SetTimeouts) X(GetTimeouts) X(SetSmbusConfig)          \
    X(GetSmbusConfig) X(SetGpioConfig) X(GetGpioConfig) X(ReadLatch) X(WriteLatch)

// Positions follow the list from zero: kGetNumDevices is 0, kGetString 1, kOpen 5. kCount comes
// last and so equals the number of functions.
enum Index {
#define VANTREL_INDEX(name) k##name,
    VANTREL_SMBUS_FUNCTIONS(VANTREL_INDEX)
#undef VANTREL_INDEX
        kCount
};

// Names stand without the HidSmbus_ prefix, in index order: kNames[kOpen] is "Open". They are
// string literals, so a pointer handed out by the snapshot needs no freeing.
const char* const kNames[] = {
#define VANTREL_NAME(name) #name,
    VANTREL_SMBUS_FUNCTIONS(VANTREL_NAME)
#undef VANTREL_NAME
};

// One counter per function, indexed by Index and zero at start. They are atomic so that calls from
// several threads are not lost.
std::array<std::atomic<std::uint64_t>, kCount> g_calls{};

// One pointer per function, typed from the library's own header. Null means that the loaded
// library lacks the symbol, which call() turns into an error status.
struct Real {
#define VANTREL_SLOT(name) decltype(&::HidSmbus_##name) name = nullptr;
    VANTREL_SMBUS_FUNCTIONS(VANTREL_SLOT)
#undef VANTREL_SLOT
};

// Loads the real library at the first wrapper call and keeps it for the life of the process. An
// unset or empty variable selects the default. Without a library the process is aborted, as there
// would be nothing to measure; a single missing function only leaves its slot null.
const Real& real() {
    static const Real r = [] {
        Real out;
        const char* named = std::getenv("VANTREL_BENCH_SMBUS_NEXT");
        const char* file = named != nullptr && *named != '\0' ? named : VANTREL_BENCH_SMBUS_DEFAULT;
        // RTLD_LOCAL keeps the real HidSmbus_* functions out of the global scope, since this
        // library exports the same names. The lookups below go through the handle and so begin in
        // the real library.
        void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "SMBus call counter: cannot load %s: %s\n", file, dlerror());
            std::abort();
        }
// For Open this looks up "HidSmbus_Open", joined from two adjacent literals, and casts the result
// to the type of the slot out.Open.
#define VANTREL_RESOLVE(name) out.name = reinterpret_cast<decltype(out.name)>(dlsym(handle, "HidSmbus_" #name));
        VANTREL_SMBUS_FUNCTIONS(VANTREL_RESOLVE)
#undef VANTREL_RESOLVE
        return out;
    }();
    return r;
}

// Counts the call, then makes it with the same arguments.
template <typename... Args>
HID_SMBUS_STATUS call(Index i, HID_SMBUS_STATUS (*fn)(Args...), Args... args) {
    // Counted before the call and whatever its outcome, so failed calls and calls to a missing
    // function are included. Args is deduced both from the function pointer and from the
    // arguments, and the two must agree exactly: a wrapper whose parameter types differ from the
    // header's does not compile.
    g_calls[static_cast<std::size_t>(i)].fetch_add(1, std::memory_order_relaxed);
    return fn != nullptr ? fn(args...) : HID_SMBUS_UNKNOWN_ERROR;
}

}  // namespace

// The snapshot below writes kCount entries, so arrays sized by the header's constant must match
// this number.
static_assert(kCount == VANTREL_BENCH_SMBUS_FUNCTIONS, "function list and header disagree");

extern "C" {

// Fills counts and names in index order; both arrays need room for kCount entries. Either pointer
// may be null to skip that part, and with both null the call just returns the number of functions.
__attribute__((visibility("default"))) int vantrel_bench_smbus_snapshot(uint64_t* counts, const char** names) {
    for (int i = 0; i < kCount; ++i) {
        if (counts != nullptr) counts[i] = g_calls[static_cast<std::size_t>(i)].load();
        if (names != nullptr) names[i] = kNames[i];
    }
    return kCount;
}

// Clears the counts only; the real library and its open devices are not touched.
__attribute__((visibility("default"))) void vantrel_bench_smbus_reset(void) {
    for (auto& c : g_calls) c = 0;
}

// This and the following wrappers name their function twice, as index and as slot. The compiler
// does not tie the two together, so a wrong index would compile and book the call under another
// function.
HID_SMBUS_STATUS HidSmbus_GetNumDevices(uint32_t* n, uint16_t vid, uint16_t pid) {
    return call(kGetNumDevices, real().GetNumDevices, n, vid, pid);
}
HID_SMBUS_STATUS HidSmbus_GetString(uint32_t num, uint16_t vid, uint16_t pid, char* s, uint32_t options) {
    return call(kGetString, real().GetString, num, vid, pid, s, options);
}
HID_SMBUS_STATUS HidSmbus_GetAttributes(uint32_t num, uint16_t vid, uint16_t pid, uint16_t* dvid, uint16_t* dpid,
                                        uint16_t* release) {
    return call(kGetAttributes, real().GetAttributes, num, vid, pid, dvid, dpid, release);
}
HID_SMBUS_STATUS HidSmbus_GetLibraryVersion(uint8_t* major, uint8_t* minor, int* release) {
    return call(kGetLibraryVersion, real().GetLibraryVersion, major, minor, release);
}
HID_SMBUS_STATUS HidSmbus_GetHidLibraryVersion(uint8_t* major, uint8_t* minor, int* release) {
    return call(kGetHidLibraryVersion, real().GetHidLibraryVersion, major, minor, release);
}
// The real library writes its own handle through device. The later wrappers pass that handle back
// unchanged, so nothing has to be tracked per device here.
HID_SMBUS_STATUS HidSmbus_Open(HID_SMBUS_DEVICE* device, uint32_t num, uint16_t vid, uint16_t pid) {
    return call(kOpen, real().Open, device, num, vid, pid);
}
HID_SMBUS_STATUS HidSmbus_Close(HID_SMBUS_DEVICE device) { return call(kClose, real().Close, device); }
HID_SMBUS_STATUS HidSmbus_IsOpened(HID_SMBUS_DEVICE device, int* opened) {
    return call(kIsOpened, real().IsOpened, device, opened);
}
HID_SMBUS_STATUS HidSmbus_GetOpenedAttributes(HID_SMBUS_DEVICE device, uint16_t* vid, uint16_t* pid,
                                              uint16_t* release) {
    return call(kGetOpenedAttributes, real().GetOpenedAttributes, device, vid, pid, release);
}
HID_SMBUS_STATUS HidSmbus_GetOpenedString(HID_SMBUS_DEVICE device, char* s, uint32_t options) {
    return call(kGetOpenedString, real().GetOpenedString, device, s, options);
}
HID_SMBUS_STATUS HidSmbus_GetPartNumber(HID_SMBUS_DEVICE device, uint8_t* part, uint8_t* version) {
    return call(kGetPartNumber, real().GetPartNumber, device, part, version);
}
HID_SMBUS_STATUS HidSmbus_Reset(HID_SMBUS_DEVICE device) { return call(kReset, real().Reset, device); }
// Requests and responses are counted apart: a read made of one ReadRequest and three
// GetReadResponse calls adds 1 and 3.
HID_SMBUS_STATUS HidSmbus_ReadRequest(HID_SMBUS_DEVICE device, uint8_t slave, uint16_t count) {
    return call(kReadRequest, real().ReadRequest, device, slave, count);
}
// As a parameter, target[16] is just a pointer, so the 16 is not checked and the pointer goes on
// as it came.
HID_SMBUS_STATUS HidSmbus_AddressReadRequest(HID_SMBUS_DEVICE device, uint8_t slave, uint16_t count,
                                             uint8_t target_size, uint8_t target[16]) {
    return call(kAddressReadRequest, real().AddressReadRequest, device, slave, count, target_size, target);
}
HID_SMBUS_STATUS HidSmbus_ForceReadResponse(HID_SMBUS_DEVICE device, uint16_t count) {
    return call(kForceReadResponse, real().ForceReadResponse, device, count);
}
// The results are written by the real library straight into the caller's variables. If the
// function is missing there, they stay untouched and only the returned status tells.
HID_SMBUS_STATUS HidSmbus_GetReadResponse(HID_SMBUS_DEVICE device, uint8_t* status, uint8_t* buffer, uint8_t size,
                                          uint8_t* got) {
    return call(kGetReadResponse, real().GetReadResponse, device, status, buffer, size, got);
}
HID_SMBUS_STATUS HidSmbus_WriteRequest(HID_SMBUS_DEVICE device, uint8_t slave, uint8_t* buffer, uint8_t count) {
    return call(kWriteRequest, real().WriteRequest, device, slave, buffer, count);
}
// Close, Reset, CancelTransfer and this function share one signature, so a mixed-up slot among
// them would compile and call the wrong one.
HID_SMBUS_STATUS HidSmbus_TransferStatusRequest(HID_SMBUS_DEVICE device) {
    return call(kTransferStatusRequest, real().TransferStatusRequest, device);
}
HID_SMBUS_STATUS HidSmbus_GetTransferStatusResponse(HID_SMBUS_DEVICE device, uint8_t* status, uint8_t* detail,
                                                    uint16_t* retries, uint16_t* bytes_read) {
    return call(kGetTransferStatusResponse, real().GetTransferStatusResponse, device, status, detail, retries,
                bytes_read);
}
HID_SMBUS_STATUS HidSmbus_CancelTransfer(HID_SMBUS_DEVICE device) {
    return call(kCancelTransfer, real().CancelTransfer, device);
}
HID_SMBUS_STATUS HidSmbus_SetTimeouts(HID_SMBUS_DEVICE device, uint32_t timeout) {
    return call(kSetTimeouts, real().SetTimeouts, device, timeout);
}
HID_SMBUS_STATUS HidSmbus_GetTimeouts(HID_SMBUS_DEVICE device, uint32_t* timeout) {
    return call(kGetTimeouts, real().GetTimeouts, device, timeout);
}
// Several neighbours share a type, such as the two uint16_t timeouts, so the compiler would accept
// them swapped. Keep the order of the header.
HID_SMBUS_STATUS HidSmbus_SetSmbusConfig(HID_SMBUS_DEVICE device, uint32_t rate, uint8_t address, int auto_read,
                                         uint16_t write_timeout, uint16_t read_timeout, int scl_low_timeout,
                                         uint16_t retries) {
    return call(kSetSmbusConfig, real().SetSmbusConfig, device, rate, address, auto_read, write_timeout, read_timeout,
                scl_low_timeout, retries);
}
HID_SMBUS_STATUS HidSmbus_GetSmbusConfig(HID_SMBUS_DEVICE device, uint32_t* rate, uint8_t* address, int* auto_read,
                                         uint16_t* write_timeout, uint16_t* read_timeout, int* scl_low_timeout,
                                         uint16_t* retries) {
    return call(kGetSmbusConfig, real().GetSmbusConfig, device, rate, address, auto_read, write_timeout, read_timeout,
                scl_low_timeout, retries);
}
// All four settings are uint8_t, so here too only their order tells them apart.
HID_SMBUS_STATUS HidSmbus_SetGpioConfig(HID_SMBUS_DEVICE device, uint8_t direction, uint8_t mode, uint8_t function,
                                        uint8_t divider) {
    return call(kSetGpioConfig, real().SetGpioConfig, device, direction, mode, function, divider);
}
HID_SMBUS_STATUS HidSmbus_GetGpioConfig(HID_SMBUS_DEVICE device, uint8_t* direction, uint8_t* mode, uint8_t* function,
                                        uint8_t* divider) {
    return call(kGetGpioConfig, real().GetGpioConfig, device, direction, mode, function, divider);
}
HID_SMBUS_STATUS HidSmbus_ReadLatch(HID_SMBUS_DEVICE device, uint8_t* latch) {
    return call(kReadLatch, real().ReadLatch, device, latch);
}
// The value comes first and the mask second, both uint8_t; swapping them would go unnoticed by the
// compiler.
HID_SMBUS_STATUS HidSmbus_WriteLatch(HID_SMBUS_DEVICE device, uint8_t latch, uint8_t mask) {
    return call(kWriteLatch, real().WriteLatch, device, latch, mask);
}

}  // extern "C"
