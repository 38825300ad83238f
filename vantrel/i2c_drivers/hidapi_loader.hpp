#pragma once
// hidapi, loaded at run time once per process and shared by every HID bridge driver (the FT260
// driver, the CP2112 HID layer). No hidapi type appears here, so this header reads the same whether
// hidapi is installed or not.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::hid {

// The environment variable naming a library with hidapi's C ABI to load instead of the system's.
inline constexpr const char* kLibraryVariable = "VANTREL_HIDAPI";

// One attached HID interface, as hidapi's enumeration reports it (texts converted to UTF-8).
struct DeviceInfo {
    std::string path;
    int vendor_id = 0;
    int product_id = 0;
    std::string serial_number;
    std::string manufacturer;
    std::string product;
    int interface_number = -1;
};

// An open HID device. Byte 0 of every buffer is the report ID. Results keep hidapi's meaning: a byte
// count, 0 where hidapi gives 0 (nothing arrived), -1 for a failure whose text error() gives.
class Device {
public:
    virtual ~Device() = default;
    virtual int write(const std::uint8_t* data, std::size_t length) = 0;
    virtual int read_timeout(std::uint8_t* data, std::size_t length, int milliseconds) = 0;
    virtual int send_feature_report(const std::uint8_t* data, std::size_t length) = 0;
    // data[0] holds the report ID on entry; the answer starts with it.
    virtual int get_feature_report(std::uint8_t* data, std::size_t length) = 0;
    // hidapi's text for the last failure on this device.
    virtual std::string error() = 0;
};

// The loaded hidapi. Loading is tried once, on the first call of instance(): the library that
// VANTREL_HIDAPI names when it is set (and nothing else then, so a mistyped name is not hidden by
// the system's hidapi), else libhidapi-hidraw.so.0, else libhidapi-libusb.so.0.
class Library {
public:
    // The process's hidapi, or nullptr when none could be loaded (load_error() says why).
    static const Library* instance();

    // The file name that was loaded.
    const std::string& file() const { return file_; }

    // Every attached interface with these IDs (0 matches any).
    std::vector<DeviceInfo> enumerate(int vendor_id, int product_id) const;
    // Opens the first device with these IDs, or the one with this serial number. A device that
    // cannot be opened raises ConnectionError with hidapi's text.
    std::unique_ptr<Device> open(int vendor_id, int product_id,
                                 const std::optional<std::string>& serial_number = std::nullopt) const;
    // Opens by the path that enumerate() reported; ConnectionError when it fails or the library
    // lacks hid_open_path.
    std::unique_ptr<Device> open_path(const std::string& path) const;

    struct Api;  // the resolved functions; complete only inside the loader
    Library(std::string file, std::unique_ptr<Api> api);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

private:
    std::string file_;
    std::unique_ptr<Api> api_;
};

// True when hidapi could be loaded.
bool available();
// Why no hidapi could be loaded (one line per library tried); empty when one was.
std::string load_error();
// The same for the user, each line as "Unable to load hidapi: <reason>\n"; empty when hidapi loaded.
std::string load_failure_report();

}  // namespace vantrel::hid
