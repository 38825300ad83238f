// The test rig's hidapi library: hidapi's C ABI, every call forwarded to the functions the test
// program installed with rig_set_backend. Before that, it shows no device.

#include "rig_backend.h"

namespace {
const RigBackend* g_backend = nullptr;
}

extern "C" {

RIG_EXPORT void rig_set_backend(const RigBackend* backend) { g_backend = backend; }

int HID_API_EXPORT HID_API_CALL hid_init(void) { return 0; }

int HID_API_EXPORT HID_API_CALL hid_exit(void) { return 0; }

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    return g_backend != nullptr ? g_backend->enumerate(vendor_id, product_id) : nullptr;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
    if (g_backend != nullptr) g_backend->free_enumeration(devs);
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                                 const wchar_t* serial_number) {
    return g_backend != nullptr ? g_backend->open(vendor_id, product_id, serial_number) : nullptr;
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
    return g_backend != nullptr ? g_backend->open_path(path) : nullptr;
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length) {
    return g_backend != nullptr ? g_backend->write(dev, data, length) : -1;
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
    return g_backend != nullptr ? g_backend->read_timeout(dev, data, length, milliseconds) : -1;
}

int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device* dev, const unsigned char* data, size_t length) {
    return g_backend != nullptr ? g_backend->send_feature_report(dev, data, length) : -1;
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device* dev, unsigned char* data, size_t length) {
    return g_backend != nullptr ? g_backend->get_feature_report(dev, data, length) : -1;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
    if (g_backend != nullptr) g_backend->close(dev);
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
    return g_backend != nullptr ? g_backend->error(dev) : L"no rig";
}

}  // extern "C"
