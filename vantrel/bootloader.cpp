#include <vantrel/bootloader.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include <vantrel/defs.hpp>
#include <vantrel/errors.hpp>
#include <vantrel/platform/files.hpp>

namespace vantrel {

// The bootloader's progress may be read from a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free);

namespace {

constexpr std::string_view WHITESPACE = " \t\n\r\v\f";
constexpr std::string_view INFO_MARKER = "firmware_info";
constexpr std::string_view IMAGE_MARKER = "firmware_image";
constexpr int IDENTIFICATION_ITEMS = 4;

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(WHITESPACE);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(WHITESPACE);
    return s.substr(first, last - first + 1);
}

std::vector<std::string_view> split_commas(std::string_view s) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    for (;;) {
        const auto comma = s.find(',', start);
        items.push_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) return items;
        start = comma + 1;
    }
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// One line of the file with its line number; `read_length` counts the line end as one character.
struct Line {
    std::string_view text;
    std::size_t read_length;
    int number;
};

// Lines end at a line feed, a carriage return or the two together.
std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t pos = 0;
    int number = 1;
    while (pos < text.size()) {
        const auto end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            lines.push_back({text.substr(pos), text.size() - pos, number});
            break;
        }
        lines.push_back({text.substr(pos, end - pos), end - pos + 1, number++});
        pos = end + 1;
        if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    }
    return lines;
}

// File text shown in a message: an escape sequence in the file must not reach the user's terminal,
// so everything outside printable ASCII appears as \xNN (and a backslash doubled).
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte > 0x7E) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

// An item of the file as a byte-sized value, or the error naming where it stands.
int read_byte_item(std::string_view item, std::string_view what, std::string_view source, int line) {
    const auto value = parse_image_integer(item);
    if (!value) {
        throw ValueError(fmt::format("Invalid integer in {} line {}: '{}'", source, line, printable(trim(item))));
    }
    if (*value < 0 || *value > 255) {
        throw ValueError(fmt::format("Invalid {} in {} line {}: {} is outside 0-255", what, source, line, *value));
    }
    return static_cast<int>(*value);
}

void read_identification(std::string_view line, std::string_view source, int number, FirmwareImage& image) {
    const auto open = line.find('{');
    const auto close = line.find('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        throw ValueError(fmt::format("Invalid identification line in {} line {}: no {{...}} list", source, number));
    }
    const auto items = split_commas(line.substr(open + 1, close - open - 1));
    if (items.size() < IDENTIFICATION_ITEMS) {
        throw LookupError(fmt::format("Missing identification item in {} line {}: {} values needed, {} given", source,
                                      number, IDENTIFICATION_ITEMS, items.size()));
    }
    image.vendor_id = read_byte_item(items[0], "vendor ID", source, number);
    image.firmware_id = read_byte_item(items[1], "firmware ID", source, number);
    image.hardware_id = read_byte_item(items[2], "hardware ID", source, number);
    image.firmware_micro_version = read_byte_item(items[3], "firmware micro version", source, number);
}

// Reads the comma-separated values of `text`, a line of the data block or the part of one that lies
// inside its braces. A line that held nothing but its line end has none; so has the part of a brace's
// line beside the brace when it is blank (`};` on a line of its own, `= {` at the end of the opening
// line). One comma at the end may stand before the next line's values or the closing brace.
void read_data_values(std::string_view text, bool blank_holds_nothing, std::string_view source, int line,
                      FirmwareImage& image) {
    if (blank_holds_nothing && trim(text).empty()) return;
    std::string packed;
    for (const char c : text) {
        if (c != ' ') packed += c;
    }
    std::string_view rest = trim(packed);
    if (!rest.empty() && rest.back() == ',') rest.remove_suffix(1);
    for (const auto item : split_commas(rest)) {
        image.bytes.push_back(static_cast<std::uint8_t>(read_byte_item(item, "image byte", source, line)));
    }
}

void default_sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

std::vector<int> candidate_addresses() {
    std::vector<int> addresses;
    for (int a = 0x20; a <= 0x3E; a += 2) addresses.push_back(a);
    return addresses;
}

const RegisterMap& map() { return base_defs().REG; }

int flash_control_code(std::initializer_list<std::string_view> fields) {
    int code = 0;
    for (const auto field : fields) code |= map().FLASH_CONTROL.FIELD(field);
    return code;
}

int erase_key() {
    const auto& key = map().FLASH_ERASE_KEY.KEY_VALUE;
    if (!key) throw AttributeError("FLASH_ERASE_KEY has no KEY_VALUE");
    return *key;
}

}  // namespace

std::optional<long long> parse_image_integer(std::string_view text) {
    std::string_view s = trim(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int base = 10;
    if (s.size() >= 2 && s[0] == '0') {
        switch (s[1]) {
        case 'x': case 'X': base = 16; break;
        case 'o': case 'O': base = 8; break;
        case 'b': case 'B': base = 2; break;
        default: break;
        }
        if (base != 10) s.remove_prefix(2);
    }
    if (s.empty()) return std::nullopt;
    // C's octal form (a leading zero) is not accepted; zero itself may be written with several zeros.
    if (base == 10 && s[0] == '0' && s.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    unsigned long long value = 0;
    bool saturated = false;
    for (const char c : s) {
        const int d = digit_value(c);
        if (d >= base) return std::nullopt;
        if (value > (ULLONG_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) saturated = true;
        if (!saturated) value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    if (saturated || value > static_cast<unsigned long long>(LLONG_MAX)) {
        return negative ? LLONG_MIN : LLONG_MAX;
    }
    const auto signed_value = static_cast<long long>(value);
    return negative ? -signed_value : signed_value;
}

FirmwareImage parse_firmware_image(std::string_view text, std::string_view source) {
    // The data block is read as a C compiler reads an initialiser: every value between the "{" that
    // follows the firmware_image marker and the first "}" after it is an image byte, whichever line
    // it shares with a brace, and nothing after the "}" is.
    enum class Block { BeforeMarker, BeforeBrace, Inside, Closed };
    FirmwareImage image;
    bool identification_seen = false;
    Block block = Block::BeforeMarker;
    int marker_line = 0;
    int opened_at = 0;
    const auto no_data_block = [&] {
        return ValueError(fmt::format("Invalid image file {}: the firmware_image of line {} opens no data block: "
                                      "no '{{' follows it",
                                      source, marker_line));
    };
    for (const auto& line : split_lines(text)) {
        if (!identification_seen && line.text.find(INFO_MARKER) != std::string_view::npos) {
            identification_seen = true;
            read_identification(line.text, source, line.number, image);
        }
        std::string_view rest = line.text;
        if (block == Block::BeforeMarker) {
            const auto marker = rest.find(IMAGE_MARKER);
            if (marker == std::string_view::npos) continue;
            block = Block::BeforeBrace;
            marker_line = line.number;
            rest.remove_prefix(marker + IMAGE_MARKER.size());
        }
        bool opening_line = false;
        if (block == Block::BeforeBrace) {
            // The "{" stands after the name on its line ("[] = {") or begins the next line that holds
            // anything. Anything else ("#define firmware_image_size 96", a declaration ended by ";")
            // is no initialised array, and reading on to some later "{" would flash another array.
            std::size_t brace = std::string_view::npos;
            if (line.number == marker_line) {
                brace = rest.find_first_of("{;}");
                if (brace == std::string_view::npos) continue;
            } else {
                if (trim(rest).empty()) continue;
                brace = rest.find_first_not_of(WHITESPACE);
            }
            if (rest[brace] != '{') throw no_data_block();
            block = Block::Inside;
            opened_at = line.number;
            opening_line = true;
            rest.remove_prefix(brace + 1);
        }
        const auto close = rest.find('}');
        if (close != std::string_view::npos) {
            read_data_values(rest.substr(0, close), true, source, line.number, image);
            block = Block::Closed;
            break;
        }
        if (opening_line) {
            read_data_values(rest, true, source, line.number, image);
        } else if (line.read_length > 1) {
            read_data_values(rest, false, source, line.number, image);
        }
    }
    // A file cut short would otherwise flash a partial image.
    if (block == Block::Inside) {
        throw ValueError(fmt::format("Invalid image file {}: the data block opened at line {} has no closing '}}'",
                                     source, opened_at));
    }
    if (block == Block::BeforeBrace) throw no_data_block();
    if (image.vendor_id != IMAGE_VENDOR_ID) image.vendor_id.reset();
    return image;
}

FirmwareImage get_image_bytes(const std::string& path) {
    const auto too_large = [&path] {
        return ValueError(fmt::format("Invalid image file {}: larger than {} bytes ({} MiB)", path, MAX_IMAGE_FILE_BYTES,
                                      MAX_IMAGE_FILE_BYTES >> 20));
    };
    auto read = platform::read_regular_file(path, MAX_IMAGE_FILE_BYTES);
    using Status = platform::BoundedRead::Status;
    switch (read.status) {
        case Status::ok: break;
        case Status::cannot_open: throw RuntimeError(fmt::format("Unable to open image file {}: {}", path, read.error));
        case Status::cannot_read: throw RuntimeError(fmt::format("Unable to read image file {}: {}", path, read.error));
        // A device (/dev/zero), a directory or a FIFO is no image and may never end.
        case Status::not_regular: throw ValueError(fmt::format("Invalid image file {}: not a regular file", path));
        case Status::too_large: throw too_large();
    }
    const std::string& text = read.text;
    return parse_firmware_image(text, path);
}

Bootloader::Bootloader(Bus* i2c_handle, std::optional<std::vector<int>> valid_i2c_addresses, double baud_hz,
                       SleepFunction sleep)
    : possible_bootloader_addresses(candidate_addresses()),
      baud(baud_hz),
      global_address(base_defs().GLOBAL_ADDRESS),
      reg_vendor_id(map().VENDOR_ID.ADDR),
      reg_fw_revision(map().FIRMWARE_REVISION.ADDR),
      reg_hw_revision(map().CHIP_REVISION.ADDR),
      reg_fw_micro(map().FIRMWARE_MICRO_VERSION.ADDR),
      reg_reserved_erase(map().FLASH_ERASE_KEY.ADDR),
      reg_sram_control(map().FLASH_CONTROL.ADDR),
      reg_sram_data(map().FLASH_DATA.ADDR),
      reg_sram_start_lsb(map().FLASH_ADDRESS_LSB.ADDR),
      reg_sram_start_msb(map().FLASH_ADDRESS_MSB.ADDR),
      sram_control_write_code(flash_control_code({"START_FLASHING", "RESET_CPU", "CLEAR_POINTER"})),
      sram_control_reset_code(flash_control_code({"END_FLASHING"})),
      sram_control_reset_ptr_code(flash_control_code({"CLEAR_POINTER"})),
      reserved_erase_all_code(erase_key()),
      sleep_(sleep ? std::move(sleep) : SleepFunction(default_sleep)) {
    // Check the chip list before the bus is opened, so a bad address touches nothing.
    if (valid_i2c_addresses) {
        for (const int address : *valid_i2c_addresses) {
            if (address < 0 || address > 0x7F) throw ValueError(fmt::format("Invalid I2C address: {}", address));
        }
    }
    if (i2c_handle != nullptr) {
        bus_ = i2c_handle;
    } else {
        owned_bus_ = get_bus(BusOptions{{"i2c_baud", baud}});
        bus_ = owned_bus_.get();
    }
    if (bus_ == nullptr) throw ConnectionError("Bootloader has no I2C bus: no bridge could be opened");
    valid_i2c_addresses_ = valid_i2c_addresses ? std::move(*valid_i2c_addresses) : find_bootloader_i2c_addrs();
}

// The owned bus closes as it is destroyed.
Bootloader::~Bootloader() = default;

void Bootloader::wait(double seconds) { sleep_(seconds); }

void Bootloader::reset_system() {
    bus_->ResetSystem();
    wait(crc_delay_sec);
}

std::vector<int> Bootloader::find_bootloader_i2c_addrs() {
    // The reset only brings every chip back to its application first. A bus without the line (a
    // kernel-held FT260) finds the chips as they run: the switch into the bootloader is a register
    // write, which needs no reset line.
    if (bus_->has_reset_line()) reset_system();
    std::vector<int> found;
    for (const int address : possible_bootloader_addresses) {
        try {
            bus_->Read(address, reg_fw_revision);
            found.push_back(address);
        } catch (const NAKError&) {
            // No chip at this address.
        }
    }
    return found;
}

void Bootloader::check_packet_size(const Bus& bus, int packet_size) {
    // Asked of the bus before the chips are erased: a bus that refuses the size only once the
    // stream starts would leave them blank.
    bus.check_packet_size(packet_size);
}

void Bootloader::set_packet_size(int packet_size) {
    check_packet_size(*bus_, packet_size);
    packet_size_ = packet_size;
}

int Bootloader::set_start_address(int address) {
    if (address < 0 || address > 0xFFFF) throw ValueError(fmt::format("Invalid flash address: {}", address));
    bus_->Write(global_address, reg_sram_start_lsb, address & 0xFF);
    bus_->Write(global_address, reg_sram_start_msb, address >> 8);
    return 0;
}

std::optional<std::string> Bootloader::check_image(const FirmwareImage& image) {
    if (!image.vendor_id) return std::string(bootload_result::FILE_VENDOR_ID);
    if (image.bytes.empty()) return std::string(bootload_result::EMPTY_IMAGE);
    // The chips would wrap or drop what lies beyond their flash, and the update would still look fine.
    if (image.bytes.size() > FLASH_ADDRESS_SPACE_BYTES) {
        return fmt::format("Error: The image holds {} bytes, more than the {} bytes of the chips' flash address space",
                           image.bytes.size(), FLASH_ADDRESS_SPACE_BYTES);
    }
    return std::nullopt;
}

Bootloader::CheckedImage Bootloader::check_image_file(const std::string& path) {
    CheckedImage checked;
    try {
        checked.image = get_image_bytes(path);
    } catch (const Error& e) {
        // The reader touches no bus: whatever it raises is about the file.
        checked.refusal = fmt::format("Error: {}", e.what());
        return checked;
    }
    checked.refusal = check_image(checked.image);
    return checked;
}

std::string Bootloader::bootload(const std::string& path) {
    auto checked = check_image_file(path);
    if (checked.refusal) return *checked.refusal;
    return bootload(checked.image);
}

std::string Bootloader::bootload(const FirmwareImage& image) {
    if (auto refusal = check_image(image)) return *refusal;
    // The sequence would still erase whatever listens at the global address, and the checks would pass.
    if (valid_i2c_addresses_.empty()) return std::string(bootload_result::NO_CHIP);

    // Every chip is read in each check, so a mismatch never hides the state of the others.
    if (image.hardware_id) {
        bool all_match = true;
        for (const int address : valid_i2c_addresses_) {
            const int revision = bus_->Read(address, reg_hw_revision).second & 0xFE;
            if (revision != 0xFE && revision != *image.hardware_id) all_match = false;
        }
        if (!all_match) return std::string(bootload_result::CHIP_HARDWARE_ID);
    }

    _bootload(image.bytes);

    bool vendor_match = true;
    for (const int address : valid_i2c_addresses_) {
        if (bus_->Read(address, reg_vendor_id).second != *image.vendor_id) vendor_match = false;
    }
    if (!vendor_match) return std::string(bootload_result::CHIP_VENDOR_ID);

    if (!image.firmware_id || !image.firmware_micro_version) {
        return std::string(bootload_result::FIRMWARE_NOT_CHECKED);
    }
    bool firmware_match = true;
    for (const int address : valid_i2c_addresses_) {
        const int revision = bus_->Read(address, reg_fw_revision).second;
        const int micro = bus_->Read(address, reg_fw_micro).second;
        if (revision != *image.firmware_id || micro != *image.firmware_micro_version) firmware_match = false;
    }
    if (!firmware_match) return std::string(bootload_result::CHIP_FIRMWARE_ID);
    return std::string(bootload_result::SUCCESS);
}

void Bootloader::_bootload(const std::vector<std::uint8_t>& image_bytes) {
    flashing_incomplete_ = true;
    for (const int address : valid_i2c_addresses_) bus_->Write(address, reg_sram_control, sram_control_write_code);
    wait(app_to_bl_delay_sec);

    // From here on every chip is reached at once through the global address.
    bus_->Write(global_address, reg_reserved_erase, reserved_erase_all_code);
    bus_->Write(global_address, reg_sram_control, sram_control_write_code);
    wait(flash_erase_all_delay_sec);
    bus_->Write(global_address, reg_sram_control, sram_control_reset_ptr_code);
    stream_image(image_bytes);
    bus_->Write(global_address, reg_sram_control, sram_control_reset_code);
    wait(crc_delay_sec);
    flashing_incomplete_ = false;
}

void Bootloader::stream_image(const std::vector<std::uint8_t>& image_bytes) {
    const std::size_t total = image_bytes.size();
    // Without an observer, or with the driver choosing the pieces, the stream goes in one call.
    if (!progress_ || packet_size_ == 0) {
        if (progress_) progress_(0, total);
        bus_->WriteStream(global_address, reg_sram_data, image_bytes, packet_size_);
        if (progress_) progress_(total, total);
        return;
    }
    // One call per packet gives the same transactions as one call for the whole stream.
    const auto step = static_cast<std::size_t>(packet_size_);
    progress_(0, total);
    for (std::size_t sent = 0; sent < total; sent += step) {
        const auto end = image_bytes.begin() + static_cast<std::ptrdiff_t>(std::min(total, sent + step));
        bus_->WriteStream(global_address, reg_sram_data,
                          std::vector<std::uint8_t>(image_bytes.begin() + static_cast<std::ptrdiff_t>(sent), end),
                          packet_size_);
        progress_(std::min(total, sent + step), total);
    }
}

}  // namespace vantrel
