// Run-time loading of hidapi. The installed header gives the types and signatures, so a library
// loaded through VANTREL_HIDAPI must match hidapi's own ABI.

#include <vantrel/i2c_drivers/hidapi_loader.hpp>

#include <hidapi/hidapi.h>

#include <cstdlib>
#include <cwchar>

#include <fmt/format.h>

#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/hidapi_names.hpp>
#include <vantrel/i2c_drivers/hidapi_read.hpp>
#include <vantrel/platform/dynlib.hpp>

namespace vantrel::hid {

struct Library::Api {
    void* handle = nullptr;
    decltype(&::hid_init) init = nullptr;
    decltype(&::hid_enumerate) enumerate = nullptr;
    decltype(&::hid_free_enumeration) free_enumeration = nullptr;
    decltype(&::hid_open) open = nullptr;
    decltype(&::hid_open_path) open_path = nullptr;  // optional: the CP2112 layer opens by path
    decltype(&::hid_write) write = nullptr;
    decltype(&::hid_read_timeout) read_timeout = nullptr;
    decltype(&::hid_send_feature_report) send_feature_report = nullptr;
    decltype(&::hid_get_feature_report) get_feature_report = nullptr;
    decltype(&::hid_close) close = nullptr;
    decltype(&::hid_error) error = nullptr;
};

namespace {

// hidapi's texts are wchar_t: UTF-32 on Linux, UTF-16 on Windows (a pair of surrogates per character
// beyond the first 65536).
std::string to_utf8(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (; *text != L'\0'; ++text) {
        auto c = static_cast<std::uint32_t>(*text);
        if (c >= 0xD800 && c < 0xDC00) {
            const auto low = static_cast<std::uint32_t>(text[1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++text;
            }
        }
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

// Serial numbers are ASCII on both bridges; anything else is passed through code unit by code unit.
std::wstring to_wide(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (unsigned char c : text) out += static_cast<wchar_t>(c);
    return out;
}

std::string error_text(const Library::Api& api, hid_device* dev, const char* fallback) {
    std::string text = to_utf8(api.error(dev));
    return text.empty() ? std::string(fallback) : text;
}

class HidapiDevice : public Device {
public:
    HidapiDevice(const Library::Api& api, hid_device* dev) : api_(api), dev_(dev) {}
    ~HidapiDevice() override { api_.close(dev_); }
    HidapiDevice(const HidapiDevice&) = delete;
    HidapiDevice& operator=(const HidapiDevice&) = delete;

    int write(const std::uint8_t* data, std::size_t length) override { return api_.write(dev_, data, length); }
    int read_timeout(std::uint8_t* data, std::size_t length, int milliseconds) override {
        return read_through_signals([&](int ms) { return api_.read_timeout(dev_, data, length, ms); }, milliseconds);
    }
    int send_feature_report(const std::uint8_t* data, std::size_t length) override {
        return api_.send_feature_report(dev_, data, length);
    }
    int get_feature_report(std::uint8_t* data, std::size_t length) override {
        return api_.get_feature_report(dev_, data, length);
    }
    std::string error() override { return error_text(api_, dev_, "unknown hidapi error"); }

private:
    const Library::Api& api_;
    hid_device* dev_;
};

template <typename F>
bool resolve(void* handle, const char* name, F& slot) {
    slot = reinterpret_cast<F>(platform::library_symbol(handle, name));
    return slot != nullptr;
}

// Loads one candidate; on failure returns nullptr and appends the reason to `why`.
std::unique_ptr<Library::Api> try_load(const std::string& file, std::string& why) {
    std::string reason;
    void* handle = platform::load_library(file, false, reason);
    if (handle == nullptr) {
        // The loader's message names the file itself when it could not be opened.
        why += reason.rfind(file + ":", 0) == 0 ? reason + "\n" : fmt::format("{}: {}\n", file, reason);
        return nullptr;
    }
    auto api = std::make_unique<Library::Api>();
    api->handle = handle;
    const char* missing = nullptr;
    if (!resolve(handle, "hid_init", api->init)) missing = "hid_init";
    else if (!resolve(handle, "hid_enumerate", api->enumerate)) missing = "hid_enumerate";
    else if (!resolve(handle, "hid_free_enumeration", api->free_enumeration)) missing = "hid_free_enumeration";
    else if (!resolve(handle, "hid_open", api->open)) missing = "hid_open";
    else if (!resolve(handle, "hid_write", api->write)) missing = "hid_write";
    else if (!resolve(handle, "hid_read_timeout", api->read_timeout)) missing = "hid_read_timeout";
    else if (!resolve(handle, "hid_send_feature_report", api->send_feature_report)) missing = "hid_send_feature_report";
    else if (!resolve(handle, "hid_get_feature_report", api->get_feature_report)) missing = "hid_get_feature_report";
    else if (!resolve(handle, "hid_close", api->close)) missing = "hid_close";
    else if (!resolve(handle, "hid_error", api->error)) missing = "hid_error";
    if (missing != nullptr) {
        why += fmt::format("{}: lacks {}\n", file, missing);
        platform::unload_library(handle);
        return nullptr;
    }
    resolve(handle, "hid_open_path", api->open_path);
    if (api->init() != 0) {
        why += fmt::format("{}: hid_init failed: {}\n", file, error_text(*api, nullptr, "no reason given"));
        platform::unload_library(handle);
        return nullptr;
    }
    return api;
}

struct LoadState {
    const Library* library = nullptr;
    std::string why;
};

}  // namespace

Library::Library(std::string file, std::unique_ptr<Api> api) : file_(std::move(file)), api_(std::move(api)) {}
Library::~Library() = default;

namespace {

LoadState& load_state() {
    // Built once; the library stays loaded for the life of the process (never dlclosed, so no
    // device handle can outlive its code).
    static LoadState state = [] {
        LoadState s;
        std::vector<std::string> candidates;
        if (const char* named = std::getenv(kLibraryVariable); named != nullptr && *named != '\0') {
            candidates.emplace_back(named);
        } else {
            candidates = system_hidapi_candidates();
        }
        for (const auto& file : candidates) {
            if (auto api = try_load(file, s.why)) {
                s.library = new Library(file, std::move(api));  // lives until the process ends
                s.why.clear();
                break;
            }
        }
        if (!s.why.empty() && s.why.back() == '\n') s.why.pop_back();
        return s;
    }();
    return state;
}

}  // namespace

const Library* Library::instance() { return load_state().library; }

std::vector<DeviceInfo> Library::enumerate(int vendor_id, int product_id) const {
    std::vector<DeviceInfo> out;
    hid_device_info* list = api_->enumerate(static_cast<unsigned short>(vendor_id), static_cast<unsigned short>(product_id));
    for (const hid_device_info* d = list; d != nullptr; d = d->next) {
        DeviceInfo info;
        info.path = d->path ? d->path : "";
        info.vendor_id = d->vendor_id;
        info.product_id = d->product_id;
        info.serial_number = to_utf8(d->serial_number);
        info.manufacturer = to_utf8(d->manufacturer_string);
        info.product = to_utf8(d->product_string);
        info.interface_number = d->interface_number;
        out.push_back(std::move(info));
    }
    if (list != nullptr) api_->free_enumeration(list);
    return out;
}

std::unique_ptr<Device> Library::open(int vendor_id, int product_id,
                                      const std::optional<std::string>& serial_number) const {
    const std::wstring serial = serial_number ? to_wide(*serial_number) : std::wstring();
    hid_device* dev = api_->open(static_cast<unsigned short>(vendor_id), static_cast<unsigned short>(product_id),
                                 serial_number ? serial.c_str() : nullptr);
    if (dev == nullptr) {
        throw ConnectionError(fmt::format("Unable to open HID device 0x{:04x}:0x{:04x}{}: {}", vendor_id, product_id,
                                          serial_number ? fmt::format(" with serial number {}", *serial_number) : "",
                                          error_text(*api_, nullptr, "device not found")));
    }
    return std::make_unique<HidapiDevice>(*api_, dev);
}

std::unique_ptr<Device> Library::open_path(const std::string& path) const {
    if (api_->open_path == nullptr) throw ConnectionError(fmt::format("{} has no hid_open_path", file_));
    hid_device* dev = api_->open_path(path.c_str());
    if (dev == nullptr) {
        throw ConnectionError(
            fmt::format("Unable to open HID device {}: {}", path, error_text(*api_, nullptr, "device not found")));
    }
    return std::make_unique<HidapiDevice>(*api_, dev);
}

bool available() { return Library::instance() != nullptr; }

std::string load_error() { return load_state().why; }

std::string load_failure_report() {
    std::string report;
    const std::string why = load_error();
    std::size_t start = 0;
    while (start < why.size()) {
        const auto end = why.find('\n', start);
        const auto line = why.substr(start, end == std::string::npos ? std::string::npos : end - start);
        report += fmt::format("Unable to load hidapi: {}\n", line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return report;
}

}  // namespace vantrel::hid
