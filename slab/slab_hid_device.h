/* SLABHIDDevice: the HID layer beneath SLABHIDtoSMBus, our own implementation over hidapi.
 *
 * hidapi is loaded at run time by the same rule as the toolkit's FT260 driver: the library named
 * by VANTREL_HIDAPI when that is set (and nothing else then), else libhidapi-hidraw.so.0, else
 * libhidapi-libusb.so.0. Without hidapi no device is ever found.
 *
 * Every call is bounded: input reports wait at most the get-report time-out. */
#ifndef SLAB_HID_DEVICE_H
#define SLAB_HID_DEVICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A DLL exports exactly what is marked; a shared object, with hidden visibility by default, likewise. */
#if defined(_WIN32) && defined(SLAB_HID_DEVICE_BUILD)
#define SLAB_HID_EXPORT __declspec(dllexport)
#elif defined(_WIN32)
#define SLAB_HID_EXPORT __declspec(dllimport)
#else
#define SLAB_HID_EXPORT __attribute__((visibility("default")))
#endif

/* An open HID device; null when none. */
typedef void* HID_DEVICE;

/* Return codes. */
#define HID_DEVICE_SUCCESS 0x00
#define HID_DEVICE_NOT_FOUND 0x01
#define HID_DEVICE_NOT_OPENED 0x02
#define HID_DEVICE_ALREADY_OPENED 0x03 /* held open by this or another process */
#define HID_DEVICE_TRANSFER_TIMEOUT 0x04
#define HID_DEVICE_TRANSFER_FAILED 0x05
#define HID_DEVICE_CANNOT_GET_HID_INFO 0x06
#define HID_DEVICE_HANDLE_ERROR 0x07
#define HID_DEVICE_INVALID_BUFFER_SIZE 0x08
#define HID_DEVICE_SYSTEM_CODE 0x09
#define HID_DEVICE_UNSUPPORTED_FUNCTION 0x0A
#define HID_DEVICE_UNKNOWN_ERROR 0xFF

/* String selectors of the string queries. VID and PID come as four upper-case hex digits. */
#define HID_VID_STRING 0x01
#define HID_PID_STRING 0x02
#define HID_PATH_STRING 0x03
#define HID_SERIAL_STRING 0x04
#define HID_MANUFACTURER_STRING 0x05
#define HID_PRODUCT_STRING 0x06

/* Longest report of either direction, report ID included. */
#define HID_DEVICE_MAX_REPORT_LENGTH 64
/* Default get-report time-out in milliseconds. */
#define HID_DEVICE_DEFAULT_TIMEOUT_MS 1000

/* Number of attached HID interfaces with these IDs (0 matches any). */
SLAB_HID_EXPORT uint32_t HidDevice_GetNumHidDevices(uint16_t vid, uint16_t pid);
/* A text of the deviceIndex-th matching device, zero-terminated within deviceStringLength bytes. */
SLAB_HID_EXPORT uint8_t HidDevice_GetHidString(uint32_t deviceIndex, uint16_t vid, uint16_t pid,
                                               uint8_t hidStringType, char* deviceString,
                                               uint32_t deviceStringLength);
/* IDs and release number of the deviceIndex-th matching device; HID_DEVICE_ALREADY_OPENED when
 * that device is held open. */
SLAB_HID_EXPORT uint8_t HidDevice_GetHidAttributes(uint32_t deviceIndex, uint16_t vid, uint16_t pid,
                                                   uint16_t* deviceVid, uint16_t* devicePid,
                                                   uint16_t* deviceReleaseNumber);
/* This library's version; release is 1 for a release build. */
SLAB_HID_EXPORT uint8_t HidDevice_GetHidLibraryVersion(uint8_t* major, uint8_t* minor, int* release);

/* Opens the deviceIndex-th matching device into *device. One open per device at a time, across
 * processes where the device is a file that can be locked. numInputBuffers is accepted and unused. */
SLAB_HID_EXPORT uint8_t HidDevice_Open(HID_DEVICE* device, uint32_t deviceIndex, uint16_t vid, uint16_t pid,
                                       uint32_t numInputBuffers);
/* Nonzero while the handle is open. */
SLAB_HID_EXPORT int HidDevice_IsOpened(HID_DEVICE device);
SLAB_HID_EXPORT uint8_t HidDevice_GetString(HID_DEVICE device, uint8_t hidStringType, char* deviceString,
                                            uint32_t deviceStringLength);
SLAB_HID_EXPORT uint8_t HidDevice_GetAttributes(HID_DEVICE device, uint16_t* deviceVid, uint16_t* devicePid,
                                                uint16_t* deviceReleaseNumber);

/* Reports. buffer[0] is the report ID; bufferSize counts it. */
SLAB_HID_EXPORT uint8_t HidDevice_SetFeatureReport_Control(HID_DEVICE device, uint8_t* buffer, uint32_t bufferSize);
/* On return *bytesReturned (when not null) holds the length the device gave, ID included. */
SLAB_HID_EXPORT uint8_t HidDevice_GetFeatureReport_Control(HID_DEVICE device, uint8_t* buffer, uint32_t bufferSize,
                                                           uint32_t* bytesReturned);
SLAB_HID_EXPORT uint8_t HidDevice_SetOutputReport_Interrupt(HID_DEVICE device, uint8_t* buffer, uint32_t bufferSize);
/* Reads up to numReports input reports of at most bufferSize / numReports bytes each, one after
 * another into buffer. Waits up to the get-report time-out for the first; later ones are taken only
 * when already there. HID_DEVICE_TRANSFER_TIMEOUT when none came. */
SLAB_HID_EXPORT uint8_t HidDevice_GetInputReport_Interrupt(HID_DEVICE device, uint8_t* buffer, uint32_t bufferSize,
                                                           uint32_t numReports, uint32_t* bytesReturned);
/* Discards every input report already waiting. */
SLAB_HID_EXPORT uint8_t HidDevice_FlushBuffers(HID_DEVICE device);
SLAB_HID_EXPORT void HidDevice_GetTimeouts(HID_DEVICE device, uint32_t* getReportTimeout, uint32_t* setReportTimeout);
/* A get-report time-out of 0 takes only reports already waiting. */
SLAB_HID_EXPORT void HidDevice_SetTimeouts(HID_DEVICE device, uint32_t getReportTimeout, uint32_t setReportTimeout);
/* Closes the device and frees the handle. */
SLAB_HID_EXPORT uint8_t HidDevice_Close(HID_DEVICE device);

#ifdef __cplusplus
}
#endif

#endif
