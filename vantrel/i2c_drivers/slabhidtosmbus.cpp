// Loading of the CP2112 libraries, the status check, and one thin call per library function.

#include <vantrel/i2c_drivers/slabhidtosmbus.hpp>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include <vantrel/i2c_drivers/slab_paths.hpp>
#include <vantrel/platform/dynlib.hpp>

namespace vantrel {

namespace {

// Out-cells are at least as wide as the library writes and start at zero, so a narrower write
// (the maker's header has one-byte cells for the latch and the read count) reads back right.
static_assert(std::endian::native == std::endian::little, "the out-cells rely on a little-endian host");

using slab_paths::kHidDeviceFile;
using slab_paths::kSmbusFile;
constexpr std::size_t kStringBufferSize = 512;
constexpr int kSuccess = 0;

using Handle = void*;

struct Api {
    int (*GetNumDevices)(std::uint32_t*, std::uint16_t, std::uint16_t);
    int (*GetAttributes)(std::uint32_t, std::uint16_t, std::uint16_t, std::uint16_t*, std::uint16_t*, std::uint16_t*);
    int (*GetString)(std::uint32_t, std::uint16_t, std::uint16_t, char*, std::uint32_t);
    int (*GetLibraryVersion)(std::uint8_t*, std::uint8_t*, std::uint32_t*);
    int (*GetHidLibraryVersion)(std::uint8_t*, std::uint8_t*, std::uint32_t*);
    int (*Open)(Handle*, std::uint32_t, std::uint16_t, std::uint16_t);
    int (*Close)(Handle);
    int (*IsOpened)(Handle, std::uint32_t*);
    int (*GetOpenedAttributes)(Handle, std::uint16_t*, std::uint16_t*, std::uint16_t*);
    int (*GetPartNumber)(Handle, std::uint8_t*, std::uint8_t*);
    int (*GetOpenedString)(Handle, char*, std::uint32_t);
    int (*CancelTransfer)(Handle);
    int (*Reset)(Handle);
    int (*ReadRequest)(Handle, std::uint8_t, std::uint16_t);
    int (*AddressReadRequest)(Handle, std::uint8_t, std::uint16_t, std::uint8_t, std::uint8_t*);
    int (*ForceReadResponse)(Handle, std::uint16_t);
    int (*GetReadResponse)(Handle, std::uint8_t*, std::uint8_t*, std::uint8_t, std::uint32_t*);
    int (*WriteRequest)(Handle, std::uint8_t, std::uint8_t*, std::uint8_t);
    int (*TransferStatusRequest)(Handle);
    int (*GetTransferStatusResponse)(Handle, std::uint8_t*, std::uint8_t*, std::uint16_t*, std::uint16_t*);
    int (*SetTimeouts)(Handle, std::uint32_t);
    int (*GetTimeouts)(Handle, std::uint32_t*);
    int (*SetSmbusConfig)(Handle, std::uint32_t, std::uint8_t, int, std::uint16_t, std::uint16_t, int, std::uint16_t);
    int (*GetSmbusConfig)(Handle, std::uint32_t*, std::uint8_t*, int*, std::uint16_t*, std::uint16_t*, int*,
                          std::uint16_t*);
    int (*SetGpioConfig)(Handle, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t);
    int (*GetGpioConfig)(Handle, std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*);
    int (*ReadLatch)(Handle, std::uint16_t*);
    int (*WriteLatch)(Handle, std::uint8_t, std::uint8_t);
};

struct Loaded {
    std::unique_ptr<Api> api;
    std::string path;
    std::string error;
};

template <typename F>
bool resolve(void* handle, const char* name, F& slot) {
    slot = reinterpret_cast<F>(platform::library_symbol(handle, name));
    return slot != nullptr;
}

// Every function of the interface, looked up by name; the first missing one is named.
const char* resolve_all(void* handle, Api& api) {
#define VANTREL_RESOLVE(fn) \
    if (!resolve(handle, "HidSmbus_" #fn, api.fn)) return "HidSmbus_" #fn;
    VANTREL_RESOLVE(GetNumDevices)
    VANTREL_RESOLVE(GetAttributes)
    VANTREL_RESOLVE(GetString)
    VANTREL_RESOLVE(GetLibraryVersion)
    VANTREL_RESOLVE(GetHidLibraryVersion)
    VANTREL_RESOLVE(Open)
    VANTREL_RESOLVE(Close)
    VANTREL_RESOLVE(IsOpened)
    VANTREL_RESOLVE(GetOpenedAttributes)
    VANTREL_RESOLVE(GetPartNumber)
    VANTREL_RESOLVE(GetOpenedString)
    VANTREL_RESOLVE(CancelTransfer)
    VANTREL_RESOLVE(Reset)
    VANTREL_RESOLVE(ReadRequest)
    VANTREL_RESOLVE(AddressReadRequest)
    VANTREL_RESOLVE(ForceReadResponse)
    VANTREL_RESOLVE(GetReadResponse)
    VANTREL_RESOLVE(WriteRequest)
    VANTREL_RESOLVE(TransferStatusRequest)
    VANTREL_RESOLVE(GetTransferStatusResponse)
    VANTREL_RESOLVE(SetTimeouts)
    VANTREL_RESOLVE(GetTimeouts)
    VANTREL_RESOLVE(SetSmbusConfig)
    VANTREL_RESOLVE(GetSmbusConfig)
    VANTREL_RESOLVE(SetGpioConfig)
    VANTREL_RESOLVE(GetGpioConfig)
    VANTREL_RESOLVE(ReadLatch)
    VANTREL_RESOLVE(WriteLatch)
#undef VANTREL_RESOLVE
    return nullptr;
}

Loaded load() {
    Loaded out;
    const auto dirs = hid_smbus_library_directories();
    std::string searched;
    for (const auto& dir : dirs) {
        const std::string smbus = dir + "/" + kSmbusFile;
        const std::string hid = dir + "/" + kHidDeviceFile;
        if (!platform::file_exists(smbus)) {
            searched += searched.empty() ? dir : ", " + dir;
            continue;
        }
        // The first directory that holds the library decides; a broken copy there is not papered
        // over by another one found later.
        std::string why;
        if (platform::load_library(hid, true, why) == nullptr) {
            out.error = fmt::format("Cannot load the CP2112 library {}: {}", hid, why);
            return out;
        }
        void* handle = platform::load_library(smbus, false, why);
        if (handle == nullptr) {
            out.error = fmt::format("Cannot load the CP2112 library {}: {}", smbus, why);
            return out;
        }
        auto api = std::make_unique<Api>();
        if (const char* missing = resolve_all(handle, *api)) {
            out.error = fmt::format("The CP2112 library {} lacks the function {}", smbus, missing);
            return out;
        }
        out.api = std::move(api);
        out.path = smbus;
        return out;
    }
    out.error = fmt::format("Cannot load the CP2112 library: {} not found in {}", kSmbusFile,
                            searched.empty() ? std::string("any directory") : searched);
    return out;
}

// Loaded once per process and never unloaded; a failure is remembered and reported on every use.
const Loaded& loaded() {
    static const Loaded state = load();
    return state;
}

// Missing or broken libraries make the CP2112 unusable, not the process: a ConnectionError, which
// get_bus passes over to offer the other bridges.
const Api& api() {
    const Loaded& state = loaded();
    if (!state.api) throw ConnectionError(state.error);
    return *state.api;
}

void check(int status) {
    if (status != kSuccess) throw make_hid_smbus_error(status);
}

// A value that does not fit the library's argument type is refused rather than cut short.
template <typename T>
T narrow(long long value, const char* what) {
    if (value < 0 || value > static_cast<long long>(std::numeric_limits<T>::max())) {
        throw ValueError(fmt::format("{} out of range: {}", what, value));
    }
    return static_cast<T>(value);
}

std::string text_of(const char* buffer) { return std::string(buffer, ::strnlen(buffer, kStringBufferSize)); }

std::string version_text(int (*fn)(std::uint8_t*, std::uint8_t*, std::uint32_t*)) {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint32_t release = 0;
    check(fn(&major, &minor, &release));
    return fmt::format("{}.{}.{}", major, minor, release);
}

}  // namespace

std::string hid_smbus_status_name(int status) {
    for (const auto& entry : HID_SMBUS_STATUS_DESC) {
        if (entry.code == status) return entry.name;
    }
    return fmt::format("HID_SMBUS_STATUS_UNKNOWN: {:#x}", status);
}

HidSmbusError make_hid_smbus_error(int status) {
    std::string name = hid_smbus_status_name(status);
    return HidSmbusError(status, name, name);
}

std::vector<std::string> hid_smbus_library_directories() {
    if (const char* named = std::getenv(kSlabDirectoryVariable); named != nullptr && *named != '\0') {
        return {named};
    }
    return slab_paths::default_directories();
}

void load_hid_smbus_library() { api(); }

std::string hid_smbus_library_path() {
    api();
    return loaded().path;
}

int GetNumDevices(int vid, int pid) {
    std::uint32_t count = 0;
    check(api().GetNumDevices(&count, narrow<std::uint16_t>(vid, "vid"), narrow<std::uint16_t>(pid, "pid")));
    return static_cast<int>(count);
}

std::tuple<int, int, int> GetAttributes(int index, int vid, int pid) {
    std::uint16_t dev_vid = 0;
    std::uint16_t dev_pid = 0;
    std::uint16_t release = 0;
    check(api().GetAttributes(narrow<std::uint32_t>(index, "index"), narrow<std::uint16_t>(vid, "vid"),
                              narrow<std::uint16_t>(pid, "pid"), &dev_vid, &dev_pid, &release));
    return {dev_vid, dev_pid, release};
}

std::string GetString(int index, int vid, int pid, int opt) {
    char buffer[kStringBufferSize] = {};
    check(api().GetString(narrow<std::uint32_t>(index, "index"), narrow<std::uint16_t>(vid, "vid"),
                          narrow<std::uint16_t>(pid, "pid"), buffer, narrow<std::uint32_t>(opt, "opt")));
    return text_of(buffer);
}

std::string GetLibraryVersion() { return version_text(api().GetLibraryVersion); }

std::string GetHidLibraryVersion() { return version_text(api().GetHidLibraryVersion); }

bool IsOpened(int index, int vid, int pid) {
    try {
        GetAttributes(index, vid, pid);
    } catch (const HidSmbusError& e) {
        return e.status() == HID_SMBUS_DEVICE_ACCESS_ERROR;
    } catch (const ValueError&) {
        return false;
    }
    return false;
}

HidSmbusDevice::HidSmbusDevice() {
    std::uint32_t count = 0;
    check(api().GetNumDevices(&count, HID_SMBUS::VID, HID_SMBUS::PID));
}

HidSmbusDevice::~HidSmbusDevice() {
    try {
        Close();
    } catch (...) {
        // A destructor cannot report; the handle is lost with the object either way.
    }
}

void HidSmbusDevice::Open(int index, int vid, int pid) {
    Handle handle = nullptr;
    check(api().Open(&handle, narrow<std::uint32_t>(index, "index"), narrow<std::uint16_t>(vid, "vid"),
                     narrow<std::uint16_t>(pid, "pid")));
    handle_ = handle;
}

void HidSmbusDevice::Close() {
    if (handle_ == nullptr) return;
    check(api().Close(handle_));
    handle_ = nullptr;
}

bool HidSmbusDevice::IsOpened() {
    if (handle_ == nullptr) return false;
    std::uint32_t opened = 0;
    check(api().IsOpened(handle_, &opened));
    return opened != 0;
}

std::tuple<int, int, int> HidSmbusDevice::GetAttributes() {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::uint16_t release = 0;
    check(api().GetOpenedAttributes(handle_, &vid, &pid, &release));
    return {vid, pid, release};
}

std::pair<int, int> HidSmbusDevice::GetPartNumber() {
    std::uint8_t part = 0;
    std::uint8_t version = 0;
    check(api().GetPartNumber(handle_, &part, &version));
    return {part, version};
}

std::string HidSmbusDevice::GetString(int opt) {
    char buffer[kStringBufferSize] = {};
    check(api().GetOpenedString(handle_, buffer, narrow<std::uint32_t>(opt, "opt")));
    return text_of(buffer);
}

void HidSmbusDevice::CancelTransfer() { check(api().CancelTransfer(handle_)); }

void HidSmbusDevice::Reset() {
    check(api().Reset(handle_));
    check(api().Close(handle_));
    handle_ = nullptr;
}

void HidSmbusDevice::ReadRequest(int address, int count) {
    check(api().ReadRequest(handle_, narrow<std::uint8_t>(address, "address"), narrow<std::uint16_t>(count, "count")));
}

void HidSmbusDevice::AddressReadRequest(int address, int count, int offset_size, const std::vector<std::uint8_t>& offset) {
    std::uint8_t target[16] = {};
    std::memcpy(target, offset.data(), std::min<std::size_t>(offset.size(), sizeof target));
    check(api().AddressReadRequest(handle_, narrow<std::uint8_t>(address, "address"),
                                   narrow<std::uint16_t>(count, "count"), narrow<std::uint8_t>(offset_size, "offset_size"),
                                   target));
}

void HidSmbusDevice::ForceReadResponse(int count) {
    check(api().ForceReadResponse(handle_, narrow<std::uint16_t>(count, "count")));
}

std::vector<std::uint8_t> HidSmbusDevice::GetReadResponse(int /*address*/, int count) {
    const auto size = narrow<std::uint8_t>(count, "count");
    std::vector<std::uint8_t> buffer(size);
    std::uint32_t read = 0;
    const int status = api().GetReadResponse(handle_, &s0_, buffer.data(), size, &read);
    if (status != HID_SMBUS_READ_TIMED_OUT) check(status);
    buffer.resize(std::min<std::size_t>(read, buffer.size()));
    return buffer;
}

void HidSmbusDevice::WriteRequest(int address, const std::vector<std::uint8_t>& buffer, std::optional<int> count) {
    const auto n = narrow<std::uint8_t>(count.value_or(static_cast<int>(buffer.size())), "count");
    // The library reads `count` bytes; never let it read past what we hold.
    if (n > buffer.size()) throw ValueError(fmt::format("count out of range: {}", n));
    std::vector<std::uint8_t> bytes = buffer;
    check(api().WriteRequest(handle_, narrow<std::uint8_t>(address, "address"), bytes.data(), n));
}

void HidSmbusDevice::address_read_request(int address, int count, std::span<const std::uint8_t> offset) {
    std::uint8_t target[16] = {};
    if (offset.empty() || offset.size() > sizeof target) throw ValueError(fmt::format("offset_size out of range: {}", offset.size()));
    std::copy(offset.begin(), offset.end(), target);
    check(api().AddressReadRequest(handle_, narrow<std::uint8_t>(address, "address"),
                                   narrow<std::uint16_t>(count, "count"), static_cast<std::uint8_t>(offset.size()),
                                   target));
}

std::size_t HidSmbusDevice::read_response_into(std::span<std::uint8_t> buffer) {
    const auto size = static_cast<std::uint8_t>(std::min<std::size_t>(buffer.size(), 255));
    std::uint32_t read = 0;
    const int status = api().GetReadResponse(handle_, &s0_, buffer.data(), size, &read);
    if (status != HID_SMBUS_READ_TIMED_OUT) check(status);
    return std::min<std::size_t>(read, size);
}

void HidSmbusDevice::write_request(int address, std::span<const std::uint8_t> bytes) {
    // The library takes a pointer it may write through; it gets a copy of at most one request.
    std::array<std::uint8_t, 61> copy{};
    if (bytes.empty() || bytes.size() > copy.size()) throw ValueError(fmt::format("count out of range: {}", bytes.size()));
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    check(api().WriteRequest(handle_, narrow<std::uint8_t>(address, "address"), copy.data(),
                             static_cast<std::uint8_t>(bytes.size())));
}

void HidSmbusDevice::TransferStatusRequest() { check(api().TransferStatusRequest(handle_)); }

std::tuple<int, int, int, int> HidSmbusDevice::GetTransferStatusResponse() {
    std::uint16_t retries = 0;
    std::uint16_t bytes_read = 0;
    check(api().GetTransferStatusResponse(handle_, &s0_, &s1_, &retries, &bytes_read));
    return {s0_, s1_, retries, bytes_read};
}

void HidSmbusDevice::SetTimeouts(int timeout) {
    check(api().SetTimeouts(handle_, narrow<std::uint32_t>(timeout, "timeout")));
}

int HidSmbusDevice::GetTimeouts() {
    std::uint32_t timeout = 0;
    check(api().GetTimeouts(handle_, &timeout));
    return static_cast<int>(timeout);
}

void HidSmbusDevice::SetSmbusConfig(long long bitRate, int address, bool autoReadRespond, int writeTimeout,
                                    int readTimeout, bool sclLowTimeout, int transferRetries) {
    check(api().SetSmbusConfig(handle_, narrow<std::uint32_t>(bitRate, "bitRate"), narrow<std::uint8_t>(address, "address"),
                               autoReadRespond ? 1 : 0, narrow<std::uint16_t>(writeTimeout, "writeTimeout"),
                               narrow<std::uint16_t>(readTimeout, "readTimeout"), sclLowTimeout ? 1 : 0,
                               narrow<std::uint16_t>(transferRetries, "transferRetries")));
}

std::tuple<long long, int, bool, int, int, bool, int> HidSmbusDevice::GetSmbusConfig() {
    std::uint32_t bit_rate = 0;
    std::uint8_t address = 0;
    int auto_read = 0;
    std::uint16_t write_timeout = 0;
    std::uint16_t read_timeout = 0;
    int scl_low = 0;
    std::uint16_t retries = 0;
    check(api().GetSmbusConfig(handle_, &bit_rate, &address, &auto_read, &write_timeout, &read_timeout, &scl_low,
                               &retries));
    return {bit_rate, address, auto_read != 0, write_timeout, read_timeout, scl_low != 0, retries};
}

void HidSmbusDevice::SetGpioConfig(int direction, int mode, int function, int clkDiv) {
    before_gpio();
    check(api().SetGpioConfig(handle_, narrow<std::uint8_t>(direction, "direction"), narrow<std::uint8_t>(mode, "mode"),
                              narrow<std::uint8_t>(function, "function"), narrow<std::uint8_t>(clkDiv, "clkDiv")));
}

std::tuple<int, int, int, int> HidSmbusDevice::GetGpioConfig() {
    std::uint8_t direction = 0;
    std::uint8_t mode = 0;
    std::uint8_t function = 0;
    std::uint8_t clk_div = 0;
    before_gpio();
    check(api().GetGpioConfig(handle_, &direction, &mode, &function, &clk_div));
    return {direction, mode, function, clk_div};
}

int HidSmbusDevice::ReadLatch() {
    std::uint16_t latch = 0;
    before_gpio();
    check(api().ReadLatch(handle_, &latch));
    return latch;
}

void HidSmbusDevice::WriteLatch(int latch, int mask) {
    before_gpio();
    check(api().WriteLatch(handle_, narrow<std::uint8_t>(latch, "latch"), narrow<std::uint8_t>(mask, "mask")));
}

namespace {

// The self-test's detail lines go here; it prints nothing.
void trace(const std::string& /*line*/) {}

std::string status_hex(int status) { return fmt::format("{:#x}", status); }

// Opening the index past the last bridge must fail with HID_SMBUS_DEVICE_NOT_FOUND.
bool test_invalid_device_index(int count) {
    HidSmbusDevice device;
    try {
        device.Open(count);
    } catch (const HidSmbusError& e) {
        if (e.status() == HID_SMBUS_DEVICE_NOT_FOUND) return true;
        fmt::print("TestInvalDevIndex: Unexpected error: {} - {}\n", e.name(), status_hex(e.status()));
        return false;
    }
    fmt::print("TestInvalDevIndex: Unexpected error: device {} opened\n", count);
    return false;
}

bool test_device(int index) {
    HidSmbusDevice device;
    try {
        device.Open(index);
        for (int opt = HID_SMBUS::VID_STR; opt <= HID_SMBUS::PRODUCT_STR; ++opt) {
            trace(fmt::format("String {}: {}", opt, device.GetString(opt)));
        }
        const auto [vid, pid, release] = device.GetAttributes();
        trace(fmt::format("VID 0x{:04x} PID 0x{:04x} release 0x{:04x}", vid, pid, release));
        const auto [part, version] = device.GetPartNumber();
        trace(fmt::format("Part number 0x{:02x} version {}", part, version));
        trace(fmt::format("Time-out {} ms", device.GetTimeouts()));
        const auto [rate, address, auto_read, wto, rto, scl_low, retries] = device.GetSmbusConfig();
        trace(fmt::format("SMBus {} Hz address 0x{:02x} auto {} write {} read {} scl {} retries {}", rate, address,
                          auto_read, wto, rto, scl_low, retries));
        const auto [direction, mode, function, clk_div] = device.GetGpioConfig();
        trace(fmt::format("GPIO 0x{:02x} 0x{:02x} 0x{:02x} {}", direction, mode, function, clk_div));
        trace(fmt::format("Latch 0x{:02x}", device.ReadLatch()));
        device.TransferStatusRequest();
        const auto [s0, s1, tries, bytes] = device.GetTransferStatusResponse();
        trace(fmt::format("Transfer status {} {} {} {}", s0, s1, tries, bytes));
        device.Close();
    } catch (const HidSmbusError& e) {
        fmt::print("Device Error: {} - {}\n", e.name(), status_hex(e.status()));
        return false;
    }
    return true;
}

}  // namespace

int TestAll() {
    bool passed = true;
    try {
        const int count = GetNumDevices();
        passed = test_invalid_device_index(count);
        for (int index = 0; index < count; ++index) {
            if (!test_device(index)) passed = false;
        }
    } catch (...) {
        fmt::print("API_Test: Unhandled exception\n");
        passed = false;
    }
    fmt::print("{}\n\n", passed ? "PASS" : "FAIL");
    std::fflush(stdout);
    return passed ? 0 : 1;
}

}  // namespace vantrel
