// The rig's side in the test program: hidapi calls onto the bridge models it holds.

#include "rig.hpp"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <stdexcept>

#include <vantrel/platform/dynlib.hpp>

#include "rig_backend.h"
#include "support/test_platform.hpp"

struct hid_device_ {
    std::shared_ptr<vantrel::vboard::UsbAttachment> usb;
    std::wstring error;
};

namespace vantrel::testing {

namespace {

void set_unless_set(const char* name, const char* value) {
    if (std::getenv(name) == nullptr) test::set_env(name, value);
}

const bool kRigEnvironment = [] {
    set_unless_set("VANTREL_HIDAPI", CP2112_TEST_RIG_LIBRARY);
    set_unless_set("VANTREL_SLAB_DIR", CP2112_TEST_SLAB_DIR);
    return true;
}();

constexpr const char* kPathPrefix = "rig:";

std::wstring widen(const std::string& text) {
    std::wstring out;
    for (unsigned char c : text) out += static_cast<wchar_t>(c);
    return out;
}

wchar_t* dup_wide(const std::string& text) {
    const std::wstring w = widen(text);
    auto* out = static_cast<wchar_t*>(std::calloc(w.size() + 1, sizeof(wchar_t)));
    std::wmemcpy(out, w.c_str(), w.size());
    return out;
}

hid_device_info* make_info(const vboard::UsbAttachment& a) {
    auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    const auto& m = a.model();
    info->path = strdup((kPathPrefix + m.serial_number()).c_str());
    info->vendor_id = static_cast<unsigned short>(m.vendor_id());
    info->product_id = static_cast<unsigned short>(m.product_id());
    info->serial_number = dup_wide(m.serial_number());
    info->release_number = 0x0100;
    info->manufacturer_string = dup_wide(m.manufacturer());
    info->product_string = dup_wide(m.product());
    info->interface_number = 0;
    return info;
}

hid_device_info* rig_enumerate(unsigned short vendor_id, unsigned short product_id) {
    hid_device_info* head = nullptr;
    hid_device_info** tail = &head;
    for (const auto& a : UsbRig::get().attached()) {
        if (!a->plugged()) continue;
        if (vendor_id != 0 && a->model().vendor_id() != vendor_id) continue;
        if (product_id != 0 && a->model().product_id() != product_id) continue;
        *tail = make_info(*a);
        tail = &(*tail)->next;
    }
    return head;
}

void rig_free_enumeration(hid_device_info* d) {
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

hid_device* open_attachment(std::shared_ptr<vboard::UsbAttachment> a) {
    auto* dev = new hid_device_;
    dev->usb = std::move(a);
    return dev;
}

hid_device* rig_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number) {
    for (const auto& a : UsbRig::get().attached()) {
        const auto& m = a->model();
        if (!a->plugged() || m.vendor_id() != vendor_id || m.product_id() != product_id) continue;
        if (serial_number != nullptr && widen(m.serial_number()) != serial_number) continue;
        return open_attachment(a);
    }
    return nullptr;
}

hid_device* rig_open_path(const char* path) {
    const std::string p = path != nullptr ? path : "";
    for (const auto& a : UsbRig::get().attached()) {
        if (a->plugged() && kPathPrefix + a->model().serial_number() == p) return open_attachment(a);
    }
    return nullptr;
}

template <typename F>
int device_call(hid_device* dev, F call) {
    if (dev == nullptr) return -1;
    const int n = call(*dev->usb);
    if (n < 0) dev->error = widen(dev->usb->error());
    return n;
}

int rig_write(hid_device* dev, const unsigned char* data, size_t length) {
    return device_call(dev, [&](vboard::UsbAttachment& a) { return a.write(data, length); });
}

int rig_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
    return device_call(dev, [&](vboard::UsbAttachment& a) { return a.read_timeout(data, length, milliseconds); });
}

int rig_send_feature_report(hid_device* dev, const unsigned char* data, size_t length) {
    return device_call(dev, [&](vboard::UsbAttachment& a) { return a.send_feature_report(data, length); });
}

int rig_get_feature_report(hid_device* dev, unsigned char* data, size_t length) {
    return device_call(dev, [&](vboard::UsbAttachment& a) { return a.get_feature_report(data, length); });
}

void rig_close(hid_device* dev) { delete dev; }

const wchar_t* rig_error(hid_device* dev) { return dev != nullptr ? dev->error.c_str() : L"no device"; }

const RigBackend kBackend{rig_enumerate,    rig_free_enumeration,    rig_open,
                          rig_open_path,    rig_write,               rig_read_timeout,
                          rig_send_feature_report, rig_get_feature_report, rig_close,
                          rig_error};

}  // namespace

UsbRig::UsbRig() {
    (void)kRigEnvironment;
    // The same file the loaders open, so the same copy of the library: it reaches this rig.
    std::string why;
    void* handle = platform::load_library(CP2112_TEST_RIG_LIBRARY, false, why);
    if (handle == nullptr) throw std::runtime_error(why);
    auto set_backend = reinterpret_cast<RigSetBackend>(platform::library_symbol(handle, "rig_set_backend"));
    if (set_backend == nullptr) throw std::runtime_error("the rig library has no rig_set_backend");
    set_backend(&kBackend);
}

UsbRig& UsbRig::get() {
    static UsbRig rig;
    return rig;
}

void UsbRig::clear() {
    std::lock_guard lock(mutex_);
    attached_.clear();
}

std::shared_ptr<vboard::Cp2112Model> UsbRig::add_cp2112(std::shared_ptr<vboard::I2cTarget> target,
                                                        const std::string& serial, int product_id) {
    auto model = std::make_shared<vboard::Cp2112Model>(std::move(target), serial, product_id);
    std::lock_guard lock(mutex_);
    attached_.push_back(std::make_shared<vboard::UsbAttachment>(model));
    return model;
}

std::shared_ptr<vboard::Ft260Model> UsbRig::add_ft260(std::shared_ptr<vboard::I2cTarget> target,
                                                      const std::string& serial) {
    auto model = std::make_shared<vboard::Ft260Model>(std::move(target), serial);
    std::lock_guard lock(mutex_);
    attached_.push_back(std::make_shared<vboard::UsbAttachment>(model));
    return model;
}

std::vector<std::shared_ptr<vboard::UsbAttachment>> UsbRig::attached() {
    std::lock_guard lock(mutex_);
    return attached_;
}

bool LineTarget::read(int address, int reg, std::uint8_t* out, std::size_t count) {
    ++transfers;
    return RegisterFiles::read(address, reg, out, count);
}

bool LineTarget::write(int address, int reg, const std::uint8_t* data, std::size_t count) {
    ++transfers;
    return RegisterFiles::write(address, reg, data, count);
}

std::vector<std::vector<std::uint8_t>> sent(const vboard::Cp2112Model& model, std::uint8_t report_id,
                                            std::size_t length) {
    auto reports = model.outputs(report_id);
    for (auto& r : reports) r.resize(length);
    return reports;
}

}  // namespace vantrel::testing
