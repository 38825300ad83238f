#pragma once
// The bootloader client: loads a firmware image from a C source file into every PX881x chip on an
// I2C bus, through the flash programming registers of the base register map.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vantrel/i2c.hpp>

namespace vantrel {

// The result texts of Bootloader::bootload. A bad image file gives "Error: " and the reader's
// message instead.
namespace bootload_result {
inline constexpr std::string_view SUCCESS = "Success";
inline constexpr std::string_view FIRMWARE_NOT_CHECKED = "Warning: Good Vendor ID, Firmware ID Not Checked";
inline constexpr std::string_view FILE_VENDOR_ID = "Error: Unexpected Vendor ID, Check C file";
inline constexpr std::string_view CHIP_HARDWARE_ID = "Error: Unexpected Hardware ID from Chip";
inline constexpr std::string_view CHIP_VENDOR_ID = "Error: Unexpected Vendor ID";
inline constexpr std::string_view CHIP_FIRMWARE_ID = "Error: Incorrect Firware ID";
inline constexpr std::string_view NO_CHIP = "Error: No PX881x chip found on the I2C bus";
inline constexpr std::string_view EMPTY_IMAGE = "Error: The image file holds no firmware bytes";
}  // namespace bootload_result

// The vendor ID every PX881x image carries; an image file that names another has none.
inline constexpr int IMAGE_VENDOR_ID = 0x45;

// The chips' flash is addressed with 16 bits (FLASH_ADDRESS_LSB/MSB): no image can be larger.
inline constexpr std::size_t FLASH_ADDRESS_SPACE_BYTES = 0x10000;
// The largest image file read. Its C source takes about six characters per byte, so a full flash is
// well under 1 MiB; anything near this bound is not an image, and reading it whole would only
// exhaust memory.
inline constexpr std::size_t MAX_IMAGE_FILE_BYTES = 16u << 20;

// A firmware image as read from its C source file.
struct FirmwareImage {
    std::optional<int> vendor_id = IMAGE_VENDOR_ID;
    std::optional<int> firmware_id;             // expected FIRMWARE_REVISION after the update
    std::optional<int> hardware_id;             // CHIP_REVISION the image is built for
    std::optional<int> firmware_micro_version;  // expected FIRMWARE_MICRO_VERSION after the update
    std::vector<std::uint8_t> bytes;

    friend bool operator==(const FirmwareImage&, const FirmwareImage&) = default;
};

// An integer in the image file's syntax: decimal without leading zeros, or 0x/0o/0b (either case)
// with digits of that base; an optional sign and surrounding white space. Nothing when it is not one.
// Values beyond the range of long long saturate.
std::optional<long long> parse_image_integer(std::string_view text);

// Reads an image file. The data block is the brace-enclosed list that follows the firmware_image
// marker: every value between its "{" and its "}" is an image byte, on the braces' lines too, and
// nothing after the "}" is read. Every byte and identification value must be 0-255 and the data
// block must end with its closing brace; a bad item raises ValueError (LookupError for a missing
// identification item) naming the line, with the item's non-printable characters shown escaped. A file that is not
// a regular file or is larger than MAX_IMAGE_FILE_BYTES raises ValueError before it is read; one
// that cannot be opened or read, RuntimeError.
FirmwareImage get_image_bytes(const std::string& path);
// The same reader over text already in memory; `source` names it in error messages.
FirmwareImage parse_firmware_image(std::string_view text, std::string_view source);

// Takes every wait of the bootloader, in seconds; tests hand in one that does not sleep.
using SleepFunction = std::function<void(double seconds)>;
// Told after each piece of the image stream: bytes sent so far of the total.
using ProgressFunction = std::function<void(std::size_t sent, std::size_t total)>;

// Loads new firmware into the chips on one bus. It borrows a bus handed in and owns (and closes
// when destroyed) one it opened itself.
class Bootloader {
public:
    // Uses `i2c_handle` when given, else opens a bus with get_bus at `baud`; a bootloader without a
    // bus raises ConnectionError. The chips are `valid_i2c_addresses` when given, else those that
    // answer find_bootloader_i2c_addrs. `sleep` takes every wait (default: a real sleep).
    explicit Bootloader(Bus* i2c_handle = nullptr, std::optional<std::vector<int>> valid_i2c_addresses = std::nullopt,
                        double baud = 400000, SleepFunction sleep = {});
    ~Bootloader();
    Bootloader(const Bootloader&) = delete;
    Bootloader& operator=(const Bootloader&) = delete;

    // Reads and checks the image, updates every chip and checks their identification; returns the
    // result text. Bus errors pass to the caller.
    std::string bootload(const std::string& path);
    std::string bootload(const FirmwareImage& image);
    // The flashing sequence alone, without any check: switch, erase, stream, end of flashing.
    void _bootload(const std::vector<std::uint8_t>& image_bytes);
    // Sets the flash address (0-0xFFFF) of every chip through the global address; returns 0.
    int set_start_address(int address = 0);
    // Pulses the chips' reset line and waits for them to boot.
    void reset_system();
    // Resets the chips (when the bus has a reset line) and returns the candidate addresses whose
    // FIRMWARE_REVISION answers.
    std::vector<int> find_bootloader_i2c_addrs();
    // Data bytes per stream write transaction (0: the bus driver's maximum); from the next stream on.
    // A size the bus's bridge would refuse (above 60 on a CP2112; above what a kernel adapter's driver
    // carries as one transaction) raises ValueError here.
    void set_packet_size(int packet_size);
    // The same check without a bootloader: ValueError for a size `bus` cannot carry. Lets a caller
    // refuse a size before construction resets the chips.
    static void check_packet_size(const Bus& bus, int packet_size);
    int packet_size() const { return packet_size_; }
    // Called as the image streams; set it to show progress.
    void set_progress(ProgressFunction progress) { progress_ = std::move(progress); }

    // The reason bootload would refuse this image before touching a chip (vendor ID, no bytes, more
    // bytes than the flash address space), if any.
    static std::optional<std::string> check_image(const FirmwareImage& image);
    // Reads and checks an image file as bootload does before touching a chip: either the image or
    // the result text that refuses it.
    struct CheckedImage {
        FirmwareImage image;
        std::optional<std::string> refusal;
    };
    static CheckedImage check_image_file(const std::string& path);

    const std::vector<int>& valid_i2c_addresses() const { return valid_i2c_addresses_; }
    Bus& i2c_handle() { return *bus_; }
    bool owns_bus() const { return owned_bus_ != nullptr; }
    // True from the first write of a flashing sequence until its end-of-flashing wait is over: a
    // bus error in between leaves chips without complete firmware.
    // Safe to read from a signal handler.
    bool flashing_incomplete() const { return flashing_incomplete_.load(); }

    const std::vector<int> possible_bootloader_addresses;
    const double baud;
    const int global_address;
    const double crc_delay_sec = 0.03;
    const double app_to_bl_delay_sec = 0.05;
    const double flash_erase_all_delay_sec = 1;

    const int reg_vendor_id;
    const int reg_fw_revision;
    const int reg_hw_revision;
    const int reg_fw_micro;
    const int reg_reserved_erase;
    const int reg_sram_control;
    const int reg_sram_data;
    const int reg_sram_start_lsb;
    const int reg_sram_start_msb;

    const int sram_control_write_code;      // start flashing, reset the CPU, clear the pointer
    const int sram_control_reset_code;      // end flashing
    const int sram_control_reset_ptr_code;  // clear the pointer
    const int reserved_erase_all_code;      // the flash erase key, KEY_VALUE of FLASH_ERASE_KEY

private:
    void wait(double seconds);
    void stream_image(const std::vector<std::uint8_t>& image_bytes);

    SleepFunction sleep_;
    std::unique_ptr<Bus> owned_bus_;
    Bus* bus_ = nullptr;
    int packet_size_ = 0;
    std::vector<int> valid_i2c_addresses_;
    ProgressFunction progress_;
    std::atomic<bool> flashing_incomplete_{false};
};

}  // namespace vantrel
