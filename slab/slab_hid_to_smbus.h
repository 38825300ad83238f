/* SLABHIDtoSMBus: the CP2112's SMBus operations over SLABHIDDevice, our own implementation of the
 * bridge maker's library interface. Argument and out-cell widths are those of the maker's
 * published header: BYTE = uint8_t, WORD = uint16_t, DWORD = uint32_t, BOOL = int.
 *
 * Every call that waits for the bridge waits at most the response time-out set with
 * HidSmbus_SetTimeouts (1000 ms by default); no call waits without bound.
 *
 * Reads. HidSmbus_ForceReadResponse asks the bridge for the data of the current read and gathers
 * the read-response reports that answer it into the device's read buffer, until the bytes still
 * owed by the read request (at most the forced count) have arrived, the bridge ends the data with an
 * empty or failed response, or no report came within the response time-out. HidSmbus_GetReadResponse
 * then hands out that buffer, the same bytes on every call, until the next read, write or cancel.
 * Called without a preceding force, it gathers the reports the bridge sent on its own. It returns
 * HID_SMBUS_READ_TIMED_OUT, with the bytes that did arrive, when the gathering ran out of time. */
#ifndef SLAB_HID_TO_SMBUS_H
#define SLAB_HID_TO_SMBUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A DLL exports exactly what is marked; a shared object, with hidden visibility by default, likewise. */
#if defined(_WIN32) && defined(SLAB_HID_TO_SMBUS_BUILD)
#define SLAB_SMBUS_EXPORT __declspec(dllexport)
#elif defined(_WIN32)
#define SLAB_SMBUS_EXPORT __declspec(dllimport)
#else
#define SLAB_SMBUS_EXPORT __attribute__((visibility("default")))
#endif

typedef void* HID_SMBUS_DEVICE;
typedef int HID_SMBUS_STATUS;

/* Status codes. */
#define HID_SMBUS_SUCCESS 0x00
#define HID_SMBUS_DEVICE_NOT_FOUND 0x01
#define HID_SMBUS_INVALID_HANDLE 0x02
#define HID_SMBUS_INVALID_DEVICE_OBJECT 0x03
#define HID_SMBUS_INVALID_PARAMETER 0x04
#define HID_SMBUS_INVALID_REQUEST_LENGTH 0x05
#define HID_SMBUS_READ_ERROR 0x10
#define HID_SMBUS_WRITE_ERROR 0x11
#define HID_SMBUS_READ_TIMED_OUT 0x12
#define HID_SMBUS_WRITE_TIMED_OUT 0x13
#define HID_SMBUS_DEVICE_IO_FAILED 0x14
#define HID_SMBUS_DEVICE_ACCESS_ERROR 0x15 /* the bridge is open already, or cannot be opened */
#define HID_SMBUS_DEVICE_NOT_SUPPORTED 0x16
#define HID_SMBUS_UNKNOWN_ERROR 0xFF

/* String selectors. */
#define HID_SMBUS_GET_VID_STR 0x01
#define HID_SMBUS_GET_PID_STR 0x02
#define HID_SMBUS_GET_PATH_STR 0x03
#define HID_SMBUS_GET_SERIAL_STR 0x04
#define HID_SMBUS_GET_MANUFACTURER_STR 0x05
#define HID_SMBUS_GET_PRODUCT_STR 0x06
/* Longest string written, terminating zero included. */
#define HID_SMBUS_DEVICE_STRLEN 260

/* Transfer status, first byte. */
#define HID_SMBUS_S0_IDLE 0x00
#define HID_SMBUS_S0_BUSY 0x01
#define HID_SMBUS_S0_COMPLETE 0x02
#define HID_SMBUS_S0_ERROR 0x03
/* Transfer status, detail byte. */
#define HID_SMBUS_S1_BUSY_ADDRESS_ACKED 0x00
#define HID_SMBUS_S1_BUSY_ADDRESS_NACKED 0x01
#define HID_SMBUS_S1_BUSY_READING 0x02
#define HID_SMBUS_S1_BUSY_WRITING 0x03
#define HID_SMBUS_S1_ERROR_TIMEOUT_NACK 0x00
#define HID_SMBUS_S1_ERROR_TIMEOUT_BUS_NOT_FREE 0x01
#define HID_SMBUS_S1_ERROR_ARB_LOST 0x02
#define HID_SMBUS_S1_ERROR_READ_INCOMPLETE 0x03
#define HID_SMBUS_S1_ERROR_WRITE_INCOMPLETE 0x04
#define HID_SMBUS_S1_ERROR_SUCCESS_AFTER_RETRY 0x05

/* Limits of the bridge. */
#define HID_SMBUS_MIN_READ_REQUEST_SIZE 1
#define HID_SMBUS_MAX_READ_REQUEST_SIZE 512
#define HID_SMBUS_MIN_TARGET_ADDRESS_SIZE 1
#define HID_SMBUS_MAX_TARGET_ADDRESS_SIZE 16
#define HID_SMBUS_MAX_READ_RESPONSE_SIZE 61
#define HID_SMBUS_MIN_WRITE_REQUEST_SIZE 1
#define HID_SMBUS_MAX_WRITE_REQUEST_SIZE 61
#define HID_SMBUS_MAX_TIMEOUT 1000
#define HID_SMBUS_MAX_RETRIES 1000
#define HID_SMBUS_PART_CP2112 0x0C
#define HID_SMBUS_DEFAULT_RESPONSE_TIMEOUT_MS 1000

/* Queries by device index. */
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_GetNumDevices(uint32_t* numDevices, uint16_t vid, uint16_t pid);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_GetString(uint32_t deviceNum, uint16_t vid, uint16_t pid,
                                                      char* deviceString, uint32_t options);
/* HID_SMBUS_DEVICE_ACCESS_ERROR for a bridge that is open already. */
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_GetAttributes(uint32_t deviceNum, uint16_t vid, uint16_t pid,
                                                          uint16_t* deviceVid, uint16_t* devicePid,
                                                          uint16_t* deviceReleaseNumber);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_GetLibraryVersion(uint8_t* major, uint8_t* minor, int* release);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_GetHidLibraryVersion(uint8_t* major, uint8_t* minor, int* release);

/* Opening. HID_SMBUS_DEVICE_NOT_FOUND when there is no such bridge, HID_SMBUS_DEVICE_ACCESS_ERROR
 * when it is open already or cannot be opened, HID_SMBUS_DEVICE_NOT_SUPPORTED when it is no CP2112.
 * Opening cancels any transfer left running and discards stale input reports. */
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_Open(HID_SMBUS_DEVICE* device, uint32_t deviceNum, uint16_t vid,
                                                 uint16_t pid);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_Close(HID_SMBUS_DEVICE device);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_IsOpened(HID_SMBUS_DEVICE device, int* opened);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_GetOpenedAttributes(HID_SMBUS_DEVICE device, uint16_t* deviceVid,
                                                                uint16_t* devicePid, uint16_t* deviceReleaseNumber);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_GetOpenedString(HID_SMBUS_DEVICE device, char* deviceString,
                                                            uint32_t options);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_GetPartNumber(HID_SMBUS_DEVICE device, uint8_t* partNumber,
                                                          uint8_t* version);
/* Resets the bridge; it drops off USB, so the handle must be closed afterwards. */
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_Reset(HID_SMBUS_DEVICE device);

/* Transfers. Slave addresses are 8-bit (0x02-0xFE, even). */
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_ReadRequest(HID_SMBUS_DEVICE device, uint8_t slaveAddress,
                                                        uint16_t numBytesToRead);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_AddressReadRequest(HID_SMBUS_DEVICE device, uint8_t slaveAddress,
                                                               uint16_t numBytesToRead, uint8_t targetAddressSize,
                                                               uint8_t targetAddress[16]);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_ForceReadResponse(HID_SMBUS_DEVICE device, uint16_t numBytesToRead);
/* bufferSize must hold the gathered bytes (HID_SMBUS_INVALID_REQUEST_LENGTH otherwise). */
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_GetReadResponse(HID_SMBUS_DEVICE device, uint8_t* status,
                                                            uint8_t* buffer, uint8_t bufferSize,
                                                            uint8_t* numBytesRead);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_WriteRequest(HID_SMBUS_DEVICE device, uint8_t slaveAddress,
                                                         uint8_t* buffer, uint8_t numBytesToWrite);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_TransferStatusRequest(HID_SMBUS_DEVICE device);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_GetTransferStatusResponse(HID_SMBUS_DEVICE device, uint8_t* status,
                                                                      uint8_t* detailedStatus, uint16_t* numRetries,
                                                                      uint16_t* bytesRead);
/* Stops the current transfer and discards its read responses. */
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_CancelTransfer(HID_SMBUS_DEVICE device);

/* Response time-out in milliseconds, 1 or more. */
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_SetTimeouts(HID_SMBUS_DEVICE device, uint32_t responseTimeout);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_GetTimeouts(HID_SMBUS_DEVICE device, uint32_t* responseTimeout);

/* Configuration. */
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_SetSmbusConfig(HID_SMBUS_DEVICE device, uint32_t bitRate,
                                                           uint8_t address, int autoReadRespond,
                                                           uint16_t writeTimeout, uint16_t readTimeout,
                                                           int sclLowTimeout, uint16_t transferRetries);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_GetSmbusConfig(HID_SMBUS_DEVICE device, uint32_t* bitRate,
                                                           uint8_t* address, int* autoReadRespond,
                                                           uint16_t* writeTimeout, uint16_t* readTimeout,
                                                           int* sclLowTimeout, uint16_t* transferRetries);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_SetGpioConfig(HID_SMBUS_DEVICE device, uint8_t direction, uint8_t mode,
                                                          uint8_t function, uint8_t clkDiv);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_GetGpioConfig(HID_SMBUS_DEVICE device, uint8_t* direction,
                                                          uint8_t* mode, uint8_t* function, uint8_t* clkDiv);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_ReadLatch(HID_SMBUS_DEVICE device, uint8_t* latchValue);
SLAB_SMBUS_EXPORT HID_SMBUS_STATUS HidSmbus_WriteLatch(HID_SMBUS_DEVICE device, uint8_t latchValue,
                                                       uint8_t latchMask);

#ifdef __cplusplus
}
#endif

#endif
