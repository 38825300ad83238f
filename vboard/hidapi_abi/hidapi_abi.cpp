// hidapi's C ABI over the virtual USB of the scenario that VANTREL_VBOARD names. Loaded through
// VANTREL_HIDAPI in place of the system's hidapi, it lets unchanged programs, drivers and the CP2112
// libraries reach the virtual bridges. The installed hidapi.h declares every function here, so a
// signature that drifted from hidapi's would not compile.
//
// Paths are "vboard:<serial>". Everything lives until the process ends: hid_exit() keeps the
// boards, so a program that closes and reopens hidapi finds them as it left them.

#include <hidapi/hidapi.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vboard/usb_scenario.hpp"

using vantrel::vboard::UsbAttachment;
using vantrel::vboard::VirtualUsb;

struct hid_device_ {
    std::shared_ptr<UsbAttachment> usb;
    std::string serial;
    bool nonblocking = false;
    std::wstring error;
    hid_device_info* info = nullptr;
};

namespace {

constexpr const char* kPathPrefix = "vboard:";
constexpr const char* kTransferLogVariable = "VANTREL_VBOARD_LOG";

std::mutex& state_mutex() {
    static std::mutex m;
    return m;
}

// Loaded on first use; stays for the life of the process.
VirtualUsb* g_usb = nullptr;
bool g_tried = false;
std::wstring g_error = L"Success";

std::wstring widen(const std::string& text) {
    std::wstring out;
    for (unsigned char c : text) out += static_cast<wchar_t>(c);
    return out;
}

void set_global_error(const std::string& text) {
    std::lock_guard<std::mutex> hold(state_mutex());
    g_error = widen(text);
}

// With VANTREL_VBOARD_LOG naming a file, every transfer the boards are asked for is appended to it,
// one line each ("R 0x20 0x0c 1": kind, address, register, byte count; "A" the register address
// written alone, as a read starts; "X" a reset pulse, "O" an OSS toggle), written at once, so a test
// can tell from outside a program whether it wrote to a chip.
void log_transfers(VirtualUsb& usb, const vantrel::vboard::UsbScenario& scenario) {
    const char* path = std::getenv(kTransferLogVariable);
    if (path == nullptr || *path == '\0') return;
    // Binary: its lines end in a line feed on every system (text mode would write CR LF on Windows).
    std::FILE* file = std::fopen(path, "ab");
    if (file == nullptr) {
        std::fprintf(stderr, "vantrel virtual board: cannot open %s for the transfer log\n", path);
        return;
    }
    std::vector<std::string> names{""};
    for (const auto& [name, board] : scenario.boards) names.push_back(name);
    for (const auto& name : names) {
        usb.board(name)->set_transfer_observer([file](char kind, int address, int reg, std::size_t count) {
            if (address < 0) {
                std::fprintf(file, "%c\n", kind);
            } else {
                std::fprintf(file, "%c 0x%02x 0x%02x %zu\n", kind, address, reg, count);
            }
            std::fflush(file);
        });
    }
}

// Loads the scenario once. A scenario that cannot be loaded makes hid_init fail with the reason in
// hid_error(NULL), as hidapi reports its own failures; the toolkit's hidapi loader passes it on to
// the user once. Printing it here as well would say it twice.
VirtualUsb* usb() {
    std::lock_guard<std::mutex> hold(state_mutex());
    if (g_tried) return g_usb;
    g_tried = true;
    const char* path = std::getenv(vantrel::vboard::kScenarioVariable);
    std::string failure;
    if (path == nullptr || *path == '\0') {
        failure = std::string(vantrel::vboard::kScenarioVariable) + " names no scenario file";
    } else {
        try {
            const auto scenario = vantrel::vboard::load_usb_scenario(path);
            g_usb = new VirtualUsb(scenario);
            log_transfers(*g_usb, scenario);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (!failure.empty()) g_error = widen(failure);
    return g_usb;
}

wchar_t* dup_wide(const std::string& text) {
    const std::wstring w = widen(text);
    auto* out = static_cast<wchar_t*>(std::calloc(w.size() + 1, sizeof(wchar_t)));
    if (out != nullptr) std::wmemcpy(out, w.c_str(), w.size());
    return out;
}

hid_device_info* make_info(const UsbAttachment& a) {
    auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    if (info == nullptr) return nullptr;
    const auto& m = a.model();
    const std::string path = kPathPrefix + m.serial_number();
    info->path = static_cast<char*>(std::calloc(path.size() + 1, 1));
    if (info->path != nullptr) std::memcpy(info->path, path.c_str(), path.size());
    info->vendor_id = static_cast<unsigned short>(m.vendor_id());
    info->product_id = static_cast<unsigned short>(m.product_id());
    info->serial_number = dup_wide(m.serial_number());
    info->release_number = 0x0200;
    info->manufacturer_string = dup_wide(m.manufacturer());
    info->product_string = dup_wide(m.product());
    info->usage_page = 0xFF00;
    info->usage = 0x0001;
    info->interface_number = 0;
    info->next = nullptr;
    info->bus_type = HID_API_BUS_USB;
    return info;
}

void free_info(hid_device_info* d) {
    while (d != nullptr) {
        hid_device_info* next = d->next;
        std::free(d->path);
        std::free(d->serial_number);
        std::free(d->manufacturer_string);
        std::free(d->product_string);
        std::free(d);
        d = next;
    }
}

hid_device* open_attachment(const std::shared_ptr<UsbAttachment>& a) {
    auto* dev = new (std::nothrow) hid_device_;
    if (dev == nullptr) return nullptr;
    dev->usb = a;
    dev->serial = a->model().serial_number();
    return dev;
}

// Runs a device call; a failure leaves its text for hid_error(dev). Nothing may throw across the C ABI.
template <typename F>
int device_call(hid_device* dev, F call) {
    if (dev == nullptr) {
        set_global_error("No device");
        return -1;
    }
    try {
        if (g_usb != nullptr) g_usb->update();
        const int n = call(*dev->usb);
        if (n < 0) dev->error = widen(dev->usb->error());
        return n;
    } catch (const std::exception& e) {
        dev->error = widen(e.what());
        return -1;
    }
}

int copy_string(const std::string& text, wchar_t* out, size_t maxlen) {
    if (out == nullptr || maxlen == 0) return -1;
    const std::wstring w = widen(text);
    const size_t n = std::min(w.size(), maxlen - 1);
    std::wmemcpy(out, w.c_str(), n);
    out[n] = L'\0';
    return 0;
}

}  // namespace

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) { return usb() != nullptr ? 0 : -1; }

int HID_API_EXPORT HID_API_CALL hid_exit(void) { return 0; }

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    VirtualUsb* u = usb();
    if (u == nullptr) return nullptr;
    try {
        hid_device_info* head = nullptr;
        hid_device_info** tail = &head;
        for (const auto& a : u->plugged()) {
            const auto& m = a->model();
            if (vendor_id != 0 && m.vendor_id() != vendor_id) continue;
            if (product_id != 0 && m.product_id() != product_id) continue;
            *tail = make_info(*a);
            if (*tail == nullptr) break;
            tail = &(*tail)->next;
        }
        if (head == nullptr) set_global_error("No HID devices found in the system.");
        return head;
    } catch (const std::exception& e) {
        set_global_error(e.what());
        return nullptr;
    }
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) { free_info(devs); }

HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                                 const wchar_t* serial_number) {
    VirtualUsb* u = usb();
    if (u == nullptr) return nullptr;
    try {
        for (const auto& a : u->plugged()) {
            const auto& m = a->model();
            if (m.vendor_id() != vendor_id || m.product_id() != product_id) continue;
            if (serial_number != nullptr && widen(m.serial_number()) != serial_number) continue;
            return open_attachment(a);
        }
        set_global_error("No HID devices with requested VID/PID/(SerialNumber) found in the system.");
    } catch (const std::exception& e) {
        set_global_error(e.what());
    }
    return nullptr;
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
    VirtualUsb* u = usb();
    if (u == nullptr) return nullptr;
    try {
        const std::string p = path != nullptr ? path : "";
        if (p.rfind(kPathPrefix, 0) == 0) {
            const auto a = u->find(p.substr(std::strlen(kPathPrefix)));
            if (a != nullptr && a->plugged()) return open_attachment(a);
        }
        set_global_error("Failed to open a device with path '" + p + "': No such device");
    } catch (const std::exception& e) {
        set_global_error(e.what());
    }
    return nullptr;
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length) {
    return device_call(dev, [&](UsbAttachment& a) { return a.write(data, length); });
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
    return device_call(dev, [&](UsbAttachment& a) { return a.read_timeout(data, length, milliseconds); });
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length) {
    const int wait = dev != nullptr && dev->nonblocking ? 0 : -1;
    return hid_read_timeout(dev, data, length, wait);
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device* dev, int nonblock) {
    if (dev == nullptr) return -1;
    dev->nonblocking = nonblock != 0;
    return 0;
}

int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device* dev, const unsigned char* data, size_t length) {
    return device_call(dev, [&](UsbAttachment& a) { return a.send_feature_report(data, length); });
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device* dev, unsigned char* data, size_t length) {
    return device_call(dev, [&](UsbAttachment& a) { return a.get_feature_report(data, length); });
}

int HID_API_EXPORT HID_API_CALL hid_get_input_report(hid_device* dev, unsigned char*, size_t) {
    if (dev != nullptr) dev->error = L"Input reports cannot be requested from the virtual bridges";
    return -1;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
    if (dev == nullptr) return;
    free_info(dev->info);
    delete dev;
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    return dev == nullptr ? -1 : copy_string(dev->usb->model().manufacturer(), string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    return dev == nullptr ? -1 : copy_string(dev->usb->model().product(), string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    return dev == nullptr ? -1 : copy_string(dev->serial, string, maxlen);
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_get_device_info(hid_device* dev) {
    if (dev == nullptr) return nullptr;
    if (dev->info == nullptr) dev->info = make_info(*dev->usb);
    return dev->info;
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t) {
    if (dev != nullptr) dev->error = L"String descriptors by index are not modelled";
    return -1;
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
    if (dev != nullptr) return dev->error.empty() ? L"Success" : dev->error.c_str();
    std::lock_guard<std::mutex> hold(state_mutex());
    return g_error.c_str();
}

HID_API_EXPORT const struct hid_api_version* HID_API_CALL hid_version(void) {
    static const hid_api_version version{HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH};
    return &version;
}

HID_API_EXPORT const char* HID_API_CALL hid_version_str(void) { return HID_API_VERSION_STR; }

}  // extern "C"
