// SLABHIDDevice over hidapi, loaded at run time.

#include "slab_hid_device.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <vantrel/i2c_drivers/hidapi_names.hpp>
#include <vantrel/i2c_drivers/hidapi_read.hpp>
#include <vantrel/platform/dynlib.hpp>

#include "device_lock.hpp"

namespace {

constexpr std::uint8_t kVersionMajor = 1;
constexpr std::uint8_t kVersionMinor = 0;
constexpr int kReleaseBuild = 1;

// Enough to empty any input queue hidapi keeps, without trusting a device that never stops talking.
constexpr int kMaxFlushReports = 4096;

struct Hidapi {
    decltype(&::hid_init) init = nullptr;
    decltype(&::hid_enumerate) enumerate = nullptr;
    decltype(&::hid_free_enumeration) free_enumeration = nullptr;
    decltype(&::hid_open_path) open_path = nullptr;
    decltype(&::hid_write) write = nullptr;
    decltype(&::hid_read_timeout) read_timeout = nullptr;
    decltype(&::hid_send_feature_report) send_feature_report = nullptr;
    decltype(&::hid_get_feature_report) get_feature_report = nullptr;
    decltype(&::hid_close) close = nullptr;
};

template <typename F>
bool resolve(void* handle, const char* name, F& slot) {
    slot = reinterpret_cast<F>(vantrel::platform::library_symbol(handle, name));
    return slot != nullptr;
}

const Hidapi* load_candidate(const char* file) {
    std::string why;
    void* handle = vantrel::platform::load_library(file, false, why);
    if (handle == nullptr) return nullptr;
    auto* api = new Hidapi;
    const bool complete = resolve(handle, "hid_init", api->init) && resolve(handle, "hid_enumerate", api->enumerate) &&
                          resolve(handle, "hid_free_enumeration", api->free_enumeration) &&
                          resolve(handle, "hid_open_path", api->open_path) &&
                          resolve(handle, "hid_write", api->write) &&
                          resolve(handle, "hid_read_timeout", api->read_timeout) &&
                          resolve(handle, "hid_send_feature_report", api->send_feature_report) &&
                          resolve(handle, "hid_get_feature_report", api->get_feature_report) &&
                          resolve(handle, "hid_close", api->close);
    if (!complete || api->init() != 0) {
        delete api;
        vantrel::platform::unload_library(handle);
        return nullptr;
    }
    return api;
}

// The same rule as the toolkit's own hidapi loading, so that VANTREL_HIDAPI reaches the same
// (virtual) bridges from both. Loaded once and kept for the life of the process.
const Hidapi* hidapi() {
    static const Hidapi* const api = []() -> const Hidapi* {
        if (const char* named = std::getenv("VANTREL_HIDAPI"); named != nullptr && *named != '\0') {
            return load_candidate(named);
        }
        for (const auto& file : vantrel::hid::system_hidapi_candidates()) {
            if (const Hidapi* a = load_candidate(file.c_str())) return a;
        }
        return nullptr;
    }();
    return api;
}

std::string to_utf8(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (; *text != L'\0'; ++text) {
        const auto c = static_cast<std::uint32_t>(*text);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

struct Info {
    std::string path;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::uint16_t release = 0;
    std::string serial;
    std::string manufacturer;
    std::string product;
};

std::vector<Info> enumerate(std::uint16_t vid, std::uint16_t pid) {
    std::vector<Info> out;
    const Hidapi* api = hidapi();
    if (api == nullptr) return out;
    hid_device_info* list = api->enumerate(vid, pid);
    for (const hid_device_info* d = list; d != nullptr; d = d->next) {
        Info info;
        info.path = d->path != nullptr ? d->path : "";
        info.vid = d->vendor_id;
        info.pid = d->product_id;
        info.release = d->release_number;
        info.serial = to_utf8(d->serial_number);
        info.manufacturer = to_utf8(d->manufacturer_string);
        info.product = to_utf8(d->product_string);
        out.push_back(std::move(info));
    }
    if (list != nullptr) api->free_enumeration(list);
    return out;
}

struct Device {
    hid_device* dev = nullptr;
    Info info;
    int lock_fd = -1;
    std::uint32_t get_timeout = HID_DEVICE_DEFAULT_TIMEOUT_MS;
    std::uint32_t set_timeout = HID_DEVICE_DEFAULT_TIMEOUT_MS;
};

// Handles handed out and device paths held open by this process. A handle is checked against the
// set before use, so a stale or foreign pointer gives HID_DEVICE_HANDLE_ERROR instead of a crash.
// The sets are never destroyed: a chip object held in a static closes its bridge from a destructor
// that may run after this library's own statics are gone.
std::mutex g_mutex;
std::set<Device*>& g_devices = *new std::set<Device*>();
std::set<std::string>& g_open_paths = *new std::set<std::string>();

Device* lookup(HID_DEVICE handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* dev = static_cast<Device*>(handle);
    return g_devices.count(dev) != 0 ? dev : nullptr;
}

bool held_open(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_open_paths.count(path) != 0) return true;
    }
    return slab::locked_elsewhere(path);
}

void copy_text(const std::string& text, char* out, std::uint32_t length) {
    const std::size_t n = std::min<std::size_t>(text.size(), length - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

std::uint8_t string_of(const Info& info, std::uint8_t type, char* out, std::uint32_t length) {
    if (out == nullptr || length == 0) return HID_DEVICE_INVALID_BUFFER_SIZE;
    char hex[8];
    switch (type) {
    case HID_VID_STRING:
        std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(info.vid));
        copy_text(hex, out, length);
        break;
    case HID_PID_STRING:
        std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(info.pid));
        copy_text(hex, out, length);
        break;
    case HID_PATH_STRING: copy_text(info.path, out, length); break;
    case HID_SERIAL_STRING: copy_text(info.serial, out, length); break;
    case HID_MANUFACTURER_STRING: copy_text(info.manufacturer, out, length); break;
    case HID_PRODUCT_STRING: copy_text(info.product, out, length); break;
    default: return HID_DEVICE_CANNOT_GET_HID_INFO;
    }
    return HID_DEVICE_SUCCESS;
}

int clamp_ms(std::uint32_t ms) { return ms > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms); }

}  // namespace

extern "C" {

uint32_t HidDevice_GetNumHidDevices(uint16_t vid, uint16_t pid) {
    return static_cast<uint32_t>(enumerate(vid, pid).size());
}

uint8_t HidDevice_GetHidString(uint32_t deviceIndex, uint16_t vid, uint16_t pid, uint8_t hidStringType,
                               char* deviceString, uint32_t deviceStringLength) {
    const auto list = enumerate(vid, pid);
    if (deviceIndex >= list.size()) return HID_DEVICE_NOT_FOUND;
    return string_of(list[deviceIndex], hidStringType, deviceString, deviceStringLength);
}

uint8_t HidDevice_GetHidAttributes(uint32_t deviceIndex, uint16_t vid, uint16_t pid, uint16_t* deviceVid,
                                   uint16_t* devicePid, uint16_t* deviceReleaseNumber) {
    const auto list = enumerate(vid, pid);
    if (deviceIndex >= list.size()) return HID_DEVICE_NOT_FOUND;
    const Info& info = list[deviceIndex];
    if (held_open(info.path)) return HID_DEVICE_ALREADY_OPENED;
    if (deviceVid != nullptr) *deviceVid = info.vid;
    if (devicePid != nullptr) *devicePid = info.pid;
    if (deviceReleaseNumber != nullptr) *deviceReleaseNumber = info.release;
    return HID_DEVICE_SUCCESS;
}

uint8_t HidDevice_GetHidLibraryVersion(uint8_t* major, uint8_t* minor, int* release) {
    if (major != nullptr) *major = kVersionMajor;
    if (minor != nullptr) *minor = kVersionMinor;
    if (release != nullptr) *release = kReleaseBuild;
    return HID_DEVICE_SUCCESS;
}

uint8_t HidDevice_Open(HID_DEVICE* device, uint32_t deviceIndex, uint16_t vid, uint16_t pid,
                       uint32_t /*numInputBuffers*/) {
    if (device == nullptr) return HID_DEVICE_HANDLE_ERROR;
    *device = nullptr;
    const Hidapi* api = hidapi();
    const auto list = enumerate(vid, pid);
    if (api == nullptr || deviceIndex >= list.size()) return HID_DEVICE_NOT_FOUND;
    const Info& info = list[deviceIndex];

    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_open_paths.insert(info.path).second) return HID_DEVICE_ALREADY_OPENED;
    }
    auto release_path = [&info] {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_open_paths.erase(info.path);
    };

    bool held = false;
    const int lock_fd = slab::lock(info.path, held);
    if (held) {
        release_path();
        return HID_DEVICE_ALREADY_OPENED;
    }

    hid_device* dev = api->open_path(info.path.c_str());
    if (dev == nullptr) {
        slab::unlock(lock_fd);
        release_path();
        return HID_DEVICE_SYSTEM_CODE;
    }
    auto* d = new Device;
    d->dev = dev;
    d->info = info;
    d->lock_fd = lock_fd;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_devices.insert(d);
    }
    *device = d;
    return HID_DEVICE_SUCCESS;
}

int HidDevice_IsOpened(HID_DEVICE device) { return lookup(device) != nullptr ? 1 : 0; }

uint8_t HidDevice_GetString(HID_DEVICE device, uint8_t hidStringType, char* deviceString,
                            uint32_t deviceStringLength) {
    Device* d = lookup(device);
    if (d == nullptr) return HID_DEVICE_HANDLE_ERROR;
    return string_of(d->info, hidStringType, deviceString, deviceStringLength);
}

uint8_t HidDevice_GetAttributes(HID_DEVICE device, uint16_t* deviceVid, uint16_t* devicePid,
                                uint16_t* deviceReleaseNumber) {
    Device* d = lookup(device);
    if (d == nullptr) return HID_DEVICE_HANDLE_ERROR;
    if (deviceVid != nullptr) *deviceVid = d->info.vid;
    if (devicePid != nullptr) *devicePid = d->info.pid;
    if (deviceReleaseNumber != nullptr) *deviceReleaseNumber = d->info.release;
    return HID_DEVICE_SUCCESS;
}

uint8_t HidDevice_SetFeatureReport_Control(HID_DEVICE device, uint8_t* buffer, uint32_t bufferSize) {
    Device* d = lookup(device);
    if (d == nullptr) return HID_DEVICE_HANDLE_ERROR;
    if (buffer == nullptr || bufferSize == 0 || bufferSize > HID_DEVICE_MAX_REPORT_LENGTH) {
        return HID_DEVICE_INVALID_BUFFER_SIZE;
    }
    return hidapi()->send_feature_report(d->dev, buffer, bufferSize) < 0 ? HID_DEVICE_TRANSFER_FAILED
                                                                         : HID_DEVICE_SUCCESS;
}

uint8_t HidDevice_GetFeatureReport_Control(HID_DEVICE device, uint8_t* buffer, uint32_t bufferSize,
                                           uint32_t* bytesReturned) {
    Device* d = lookup(device);
    if (d == nullptr) return HID_DEVICE_HANDLE_ERROR;
    if (bytesReturned != nullptr) *bytesReturned = 0;
    if (buffer == nullptr || bufferSize == 0) return HID_DEVICE_INVALID_BUFFER_SIZE;
    const int n = hidapi()->get_feature_report(d->dev, buffer, bufferSize);
    if (n < 0) return HID_DEVICE_TRANSFER_FAILED;
    if (bytesReturned != nullptr) *bytesReturned = static_cast<uint32_t>(n);
    return HID_DEVICE_SUCCESS;
}

uint8_t HidDevice_SetOutputReport_Interrupt(HID_DEVICE device, uint8_t* buffer, uint32_t bufferSize) {
    Device* d = lookup(device);
    if (d == nullptr) return HID_DEVICE_HANDLE_ERROR;
    if (buffer == nullptr || bufferSize == 0 || bufferSize > HID_DEVICE_MAX_REPORT_LENGTH) {
        return HID_DEVICE_INVALID_BUFFER_SIZE;
    }
    return hidapi()->write(d->dev, buffer, bufferSize) < 0 ? HID_DEVICE_TRANSFER_FAILED : HID_DEVICE_SUCCESS;
}

uint8_t HidDevice_GetInputReport_Interrupt(HID_DEVICE device, uint8_t* buffer, uint32_t bufferSize,
                                           uint32_t numReports, uint32_t* bytesReturned) {
    Device* d = lookup(device);
    if (d == nullptr) return HID_DEVICE_HANDLE_ERROR;
    if (bytesReturned != nullptr) *bytesReturned = 0;
    if (buffer == nullptr || numReports == 0 || bufferSize < numReports) return HID_DEVICE_INVALID_BUFFER_SIZE;
    const std::uint32_t each = bufferSize / numReports;
    std::uint32_t total = 0;
    for (std::uint32_t i = 0; i < numReports; ++i) {
        const int wait = i == 0 ? clamp_ms(d->get_timeout) : 0;
        const int n = vantrel::hid::read_through_signals(
            [&](int ms) { return hidapi()->read_timeout(d->dev, buffer + total, each, ms); }, wait);
        if (n < 0) {
            if (bytesReturned != nullptr) *bytesReturned = total;
            return HID_DEVICE_TRANSFER_FAILED;
        }
        if (n == 0) break;
        total += static_cast<std::uint32_t>(n);
    }
    if (bytesReturned != nullptr) *bytesReturned = total;
    return total == 0 ? HID_DEVICE_TRANSFER_TIMEOUT : HID_DEVICE_SUCCESS;
}

uint8_t HidDevice_FlushBuffers(HID_DEVICE device) {
    Device* d = lookup(device);
    if (d == nullptr) return HID_DEVICE_HANDLE_ERROR;
    std::uint8_t scratch[HID_DEVICE_MAX_REPORT_LENGTH];
    for (int i = 0; i < kMaxFlushReports; ++i) {
        const int n = vantrel::hid::read_through_signals(
            [&](int ms) { return hidapi()->read_timeout(d->dev, scratch, sizeof scratch, ms); }, 0);
        if (n < 0) return HID_DEVICE_TRANSFER_FAILED;
        if (n == 0) break;
    }
    return HID_DEVICE_SUCCESS;
}

void HidDevice_GetTimeouts(HID_DEVICE device, uint32_t* getReportTimeout, uint32_t* setReportTimeout) {
    Device* d = lookup(device);
    if (d == nullptr) return;
    if (getReportTimeout != nullptr) *getReportTimeout = d->get_timeout;
    if (setReportTimeout != nullptr) *setReportTimeout = d->set_timeout;
}

void HidDevice_SetTimeouts(HID_DEVICE device, uint32_t getReportTimeout, uint32_t setReportTimeout) {
    Device* d = lookup(device);
    if (d == nullptr) return;
    d->get_timeout = getReportTimeout;
    d->set_timeout = setReportTimeout;
}

uint8_t HidDevice_Close(HID_DEVICE device) {
    Device* d = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto* candidate = static_cast<Device*>(device);
        if (g_devices.erase(candidate) == 0) return HID_DEVICE_HANDLE_ERROR;
        g_open_paths.erase(candidate->info.path);
        d = candidate;
    }
    hidapi()->close(d->dev);
    slab::unlock(d->lock_fd);
    delete d;
    return HID_DEVICE_SUCCESS;
}

}  // extern "C"
