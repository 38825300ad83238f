#pragma once
// The hidapi calls of the test rig's stand-in hidapi library. The library only forwards: the test
// program hands it these functions, which reach bridge models living in the test program itself,
// so a test can inspect the models and inject faults while our CP2112 libraries talk to them.

#include <hidapi/hidapi.h>

/* A DLL exports exactly what is marked; a shared object, with hidden visibility by default, likewise. */
#ifdef _WIN32
#define RIG_EXPORT __declspec(dllexport)
#else
#define RIG_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

struct RigBackend {
    hid_device_info* (*enumerate)(unsigned short vendor_id, unsigned short product_id);
    void (*free_enumeration)(hid_device_info* devices);
    hid_device* (*open)(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number);
    hid_device* (*open_path)(const char* path);
    int (*write)(hid_device* device, const unsigned char* data, size_t length);
    int (*read_timeout)(hid_device* device, unsigned char* data, size_t length, int milliseconds);
    int (*send_feature_report)(hid_device* device, const unsigned char* data, size_t length);
    int (*get_feature_report)(hid_device* device, unsigned char* data, size_t length);
    void (*close)(hid_device* device);
    const wchar_t* (*error)(hid_device* device);
};

// Exported by the rig library: installs the functions every hidapi call goes to.
using RigSetBackend = void (*)(const RigBackend* backend);

}  // extern "C"
