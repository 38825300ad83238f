#pragma once
// The binding to SLABHIDtoSMBus, the CP2112 bridge maker's library interface (our own
// implementation of it is built from slab/). Every library call returns a status; a failing one
// becomes HidSmbusError. No type of the library appears here.
//
// Loading. libslabhiddevice.so.1.0 (its symbols made global) and then libslabhidtosmbus.so.1.0 are
// loaded once per process, on first use, from the first of these directories that holds them:
//   - the directory that VANTREL_SLAB_DIR names, when that is set (and no other then);
//   - for code built into a shared object (the Python module), that object's directory and the
//     installed library directory relative to it, so the module finds the libraries installed with
//     it under any prefix;
//   - the directory of the running program;
//   - the library directory beside it (<program directory>/../lib for an installed program, so a
//     tree installed under any prefix finds its own libraries);
//   - the installed library directory.
// Never from the current working directory: a library planted there would run with the user's
// rights. A library that cannot be loaded, or lacks one of the functions, is a RuntimeError that
// says which file and why; get_bus does not catch it, so a program stops at its start.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <vantrel/errors.hpp>

namespace vantrel {

// IDs and string selectors of the queries.
struct HID_SMBUS {
    static constexpr int VID = 0x10C4;  // the CP2112's vendor ID
    static constexpr int PID = 0xEA90;  // the CP2112's standard product ID
    static constexpr int VID_STR = 1;
    static constexpr int PID_STR = 2;
    static constexpr int PATH_STR = 3;
    static constexpr int SERIAL_STR = 4;
    static constexpr int MANUFACTURER_STR = 5;
    static constexpr int PRODUCT_STR = 6;
};

// Transfer status, first byte. <windows.h> defines ERROR as a macro (wingdi.h); the name is kept
// free of it here, so that this header still compiles after it.
#pragma push_macro("ERROR")
#undef ERROR
struct HID_SMBUS_S0 {
    static constexpr int IDLE = 0;
    static constexpr int BUSY = 1;
    static constexpr int COMPLETE = 2;
    static constexpr int ERROR = 3;
};
#pragma pop_macro("ERROR")

// Transfer status, detail byte; its meaning depends on the first byte.
struct HID_SMBUS_S1 {
    static constexpr int BUSY_ADDRESS_ACKED = 0;
    static constexpr int BUSY_ADDRESS_NACKED = 1;
    static constexpr int BUSY_READING = 2;
    static constexpr int BUSY_WRITING = 3;
    static constexpr int ERROR_TIMEOUT_NACK = 0;
    static constexpr int ERROR_TIMEOUT_BUS_NOT_FREE = 1;
    static constexpr int ERROR_ARB_LOST = 2;
    static constexpr int ERROR_READ_INCOMPLETE = 3;
    static constexpr int ERROR_WRITE_INCOMPLETE = 4;
    static constexpr int ERROR_SUCCESS_AFTER_RETRY = 5;
};

inline constexpr int HID_SMBUS_DEVICE_NOT_FOUND = 0x01;
inline constexpr int HID_SMBUS_DEVICE_ACCESS_ERROR = 0x15;
inline constexpr int HID_SMBUS_READ_TIMED_OUT = 0x12;

struct HidSmbusStatusName {
    int code;
    const char* name;
};
// The library's status codes and their names.
inline constexpr std::array<HidSmbusStatusName, 14> HID_SMBUS_STATUS_DESC{{
    {0x00, "HID_SMBUS_SUCCESS"},
    {0x01, "HID_SMBUS_DEVICE_NOT_FOUND"},
    {0x02, "HID_SMBUS_INVALID_HANDLE"},
    {0x03, "HID_SMBUS_INVALID_DEVICE_OBJECT"},
    {0x04, "HID_SMBUS_INVALID_PARAMETER"},
    {0x05, "HID_SMBUS_INVALID_REQUEST_LENGTH"},
    {0x10, "HID_SMBUS_READ_ERROR"},
    {0x11, "HID_SMBUS_WRITE_ERROR"},
    {0x12, "HID_SMBUS_READ_TIMED_OUT"},
    {0x13, "HID_SMBUS_WRITE_TIMED_OUT"},
    {0x14, "HID_SMBUS_DEVICE_IO_FAILED"},
    {0x15, "HID_SMBUS_DEVICE_ACCESS_ERROR"},
    {0x16, "HID_SMBUS_DEVICE_NOT_SUPPORTED"},
    {0xFF, "HID_SMBUS_UNKNOWN_ERROR"},
}};

// The name of a status: its table name, or "HID_SMBUS_STATUS_UNKNOWN: 0x42" for a code not in it.
std::string hid_smbus_status_name(int status);
// The error for a failing status; its text is the status's name.
HidSmbusError make_hid_smbus_error(int status);

// The environment variable naming the one directory to load the libraries from (tests, embedders).
inline constexpr const char* kSlabDirectoryVariable = "VANTREL_SLAB_DIR";
// The directories searched, in order: the shared object's own and the library directory relative to
// it (code built into one, as the Python module), the program's own, the library directory beside it, the
// directories the loader searches for the program (LD_LIBRARY_PATH, its RUNPATH, the system's), the
// configured installed one; absolute ones only.
std::vector<std::string> hid_smbus_library_directories();
// Loads the libraries now (a no-op once loaded); ConnectionError with the reason when they cannot be.
// Programs call it first so that a broken installation stops them before anything else.
void load_hid_smbus_library();
// The path of the SLABHIDtoSMBus file in use; loads it first.
std::string hid_smbus_library_path();

// Queries by device index, without opening a device.
int GetNumDevices(int vid = HID_SMBUS::VID, int pid = HID_SMBUS::PID);
// (vendor ID, product ID, release number) of the index-th bridge with these IDs.
std::tuple<int, int, int> GetAttributes(int index = 0, int vid = HID_SMBUS::VID, int pid = HID_SMBUS::PID);
std::string GetString(int index = 0, int vid = HID_SMBUS::VID, int pid = HID_SMBUS::PID,
                      int opt = HID_SMBUS::SERIAL_STR);
// "major.minor.release" of SLABHIDtoSMBus and of SLABHIDDevice.
std::string GetLibraryVersion();
std::string GetHidLibraryVersion();
// True exactly when the index-th bridge is open already (GetAttributes fails with status 21).
bool IsOpened(int index = 0, int vid = HID_SMBUS::VID, int pid = HID_SMBUS::PID);

// One device handle of the library and an operation for each library function that takes one.
// Slave addresses are 8-bit. Closed from construction until Open; destruction closes it.
class HidSmbusDevice {
public:
    HidSmbusDevice();
    virtual ~HidSmbusDevice();
    HidSmbusDevice(const HidSmbusDevice&) = delete;
    HidSmbusDevice& operator=(const HidSmbusDevice&) = delete;

    void Open(int index = 0, int vid = HID_SMBUS::VID, int pid = HID_SMBUS::PID);
    // Closes the handle when there is one; the handle stays when the library refuses.
    void Close();
    // False, without a library call, when no handle is held.
    bool IsOpened();
    std::tuple<int, int, int> GetAttributes();
    // (part number, version)
    std::pair<int, int> GetPartNumber();
    std::string GetString(int opt = HID_SMBUS::SERIAL_STR);
    void CancelTransfer();
    // Resets the bridge and closes the handle.
    void Reset();
    void ReadRequest(int address = 2, int count = 64);
    // Writes the first offset_size bytes of `offset` (the register address), then reads `count` bytes.
    void AddressReadRequest(int address = 2, int count = 64, int offset_size = 2,
                            const std::vector<std::uint8_t>& offset = {0, 0});
    void ForceReadResponse(int count = 64);
    // The bytes the library reports; a read that timed out (status 18) gives what did arrive.
    // `address` is not passed on. The first status byte goes to S0.
    std::vector<std::uint8_t> GetReadResponse(int address = 2, int count = 64);
    // Writes the first `count` bytes of `buffer` (all of it by default).
    void WriteRequest(int address, const std::vector<std::uint8_t>& buffer, std::optional<int> count = std::nullopt);
    void TransferStatusRequest();
    // The same calls for the transfer path, without a heap allocation: the register address from
    // `offset` (1-16 bytes), the bytes into `buffer` (at most 255; the count is returned), the
    // request's bytes from `bytes` (1-61).
    void address_read_request(int address, int count, std::span<const std::uint8_t> offset);
    std::size_t read_response_into(std::span<std::uint8_t> buffer);
    void write_request(int address, std::span<const std::uint8_t> bytes);
    // (first byte, detail byte, retries, bytes read); the two bytes also go to S0 and S1.
    std::tuple<int, int, int, int> GetTransferStatusResponse();
    void SetTimeouts(int timeout = 1000);
    int GetTimeouts();
    void SetSmbusConfig(long long bitRate = 100000, int address = 2, bool autoReadRespond = false,
                        int writeTimeout = 0, int readTimeout = 0, bool sclLowTimeout = false,
                        int transferRetries = 0);
    // (bit rate, own address, auto read respond, write time-out, read time-out, SCL-low time-out, retries)
    std::tuple<long long, int, bool, int, int, bool, int> GetSmbusConfig();
    void SetGpioConfig(int direction = 0, int mode = 0, int function = 0, int clkDiv = 0);
    // (direction, mode, function, clock divider)
    std::tuple<int, int, int, int> GetGpioConfig();
    // Bit n is the level of GPIO n.
    int ReadLatch();
    void WriteLatch(int latch, int mask = 255);

    // The transfer-status cells: the first byte of the last status or read response, and the
    // detail byte of the last status response.
    int S0() const { return s0_; }
    int S1() const { return s1_; }
    bool has_handle() const { return handle_ != nullptr; }

protected:
    // Runs before each of the four GPIO calls above: a subclass sets its lines up here on their
    // first use rather than at opening. Nothing by default.
    virtual void before_gpio() {}

private:
    void* handle_ = nullptr;
    std::uint8_t s0_ = 0;
    std::uint8_t s1_ = 0;
};

// The library's self-test: counts the bridges, checks that the index past the last cannot be
// opened, and queries every bridge. Prints "PASS" or "FAIL" and returns the exit status (0 or 1).
int TestAll();

}  // namespace vantrel
