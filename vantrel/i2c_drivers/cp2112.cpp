// The Bus operations over a CP2112, its three chip lines, and the bridge surveys.

#include <vantrel/i2c_drivers/cp2112.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include <vantrel/errors.hpp>

namespace vantrel {

namespace {

constexpr int kMaxPacket = BusCP2112::MAX_WRITE_BYTES - 1;
constexpr int kReadResponseSize = 61;
constexpr std::size_t kForcedPiece = 4 * kReadResponseSize;
constexpr int kMaxReadRequest = 512;

void say(const std::string& line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
}

const BusOptions& default_options() {
    static const BusOptions defaults{
        {"dev_index", 0LL},
        {"dev_vid", static_cast<long long>(HID_SMBUS::VID)},
        {"dev_pid", static_cast<long long>(HID_SMBUS::PID)},
        {"smb_bitRate", 400000LL},
        {"smb_address", 0x40LL},
        {"smb_autoReadRespond", false},
        {"smb_writeTimeout", 500LL},
        {"smb_readTimeout", 500LL},
        {"smb_sclLowTimeout", true},
        {"smb_transferRetries", 100LL},
        {"io_direction", 0x03LL},
        {"io_mode", 0x03LL},
        {"io_function", 0x06LL},
        {"io_clkDiv", 0LL},
        {"dev_serial", std::string()},
        {"block_read_max", 512LL},
    };
    return defaults;
}

bool one_of(const std::string& name, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&name](const char* n) { return name == n; });
}

// The bit rate as an integer: a fraction loses its fractional part, text must spell an integer.
long long to_integer(const std::string& name, const OptionValue& value) {
    if (const auto* d = std::get_if<double>(&value)) {
        if (!std::isfinite(*d) || std::fabs(*d) >= 9.0e18) {
            throw ValueError(fmt::format("{} cannot be converted to an integer: {}", name, option_value_to_string(value)));
        }
        return static_cast<long long>(std::trunc(*d));
    }
    if (const auto* s = std::get_if<std::string>(&value)) {
        std::string text = *s;
        const auto not_space = [](unsigned char c) { return !std::isspace(c); };
        text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
        text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
        std::size_t digits_from = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
        const bool all_digits = text.size() > digits_from && text.size() - digits_from <= 18 &&
                                std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits_from), text.end(),
                                            [](unsigned char c) { return std::isdigit(c) != 0; });
        if (!all_digits) throw ValueError(fmt::format("invalid literal for int() with base 10: {}", option_value_to_string(value)));
        return std::stoll(text);
    }
    BusOptions one;
    one.set(name, value);
    return one.get_int(name, 0);
}

long long int_value(const std::string& name, const OptionValue& value) {
    BusOptions one;
    one.set(name, value);
    return one.get_int(name, 0);
}

std::string bool_text(bool b) { return b ? "True" : "False"; }

std::string bits8(int value) { return fmt::format("{:08b}", value & 0xFF); }

}  // namespace

BusCP2112::BusCP2112(const BusOptions& options) : args_(default_options()) { setup(true, options); }

BusCP2112::~BusCP2112() {
    try {
        Close();
    } catch (...) {
        // Nothing can be reported from here; the base closes again if the handle is still held.
    }
}

void BusCP2112::setup(bool open, const BusOptions& options) {
    // Taken into the options in effect only once the bridge has accepted them: a value the bridge or
    // the library refuses changes nothing.
    BusOptions next = args_;
    for (const auto& [name, given] : options.values()) {
        OptionValue value = given;
        if (name == "smb_bitRate") value = to_integer(name, given);

        const bool non_negative = one_of(name, {"dev_index", "dev_pid", "dev_vid", "smb_bitRate", "smb_writeTimeout",
                                                "smb_readTimeout", "smb_transferRetries", "io_direction", "io_mode",
                                                "io_function", "io_clkDiv"});
        if (non_negative && int_value(name, value) < 0) {
            say(fmt::format("{} must be a non-negative integer. Leaving as default.", name));
            continue;
        }
        if (name == "smb_address") {
            const long long address = int_value(name, value);
            if (address < 0x02 || address > 0xFE) {
                say(fmt::format("{} must be between (0x02 - 0xFE). Leaving as default", address));
                continue;
            }
        }
        if (one_of(name, {"smb_autoReadRespond", "smb_sclLowTimeout"}) && !std::holds_alternative<bool>(value)) {
            say(fmt::format("{} must be a boolean value. Leaving as default.", name));
            continue;
        }
        if (one_of(name, {"smb_writeTimeout", "smb_readTimeout", "smb_transferRetries"})) {
            const long long limit = int_value(name, value);
            if (limit > 1000) {
                say(fmt::format("{} must be less than 1000. Leaving as default.", limit));
                continue;
            }
        }
        if (one_of(name, {"response_timeout_ms", "max_busy_polls", "max_status_failures"})) {
            const long long bound = int_value(name, value);
            if (bound < 1 || bound > 3600000) {
                say(fmt::format("{} must be a positive integer. Leaving as default.", name));
                continue;
            }
        }
        if (name == "block_read_max") {
            const long long most = int_value(name, value);
            if (most < 1 || most > kMaxReadRequest) {
                say(fmt::format("{} must be between (1 - {}). Leaving as default.", name, kMaxReadRequest));
                continue;
            }
        }
        if (one_of(name, {"io_direction", "io_mode", "io_function", "io_clkDiv"}) && int_value(name, value) > 255) {
            say(fmt::format("{} must be between (0 - 255). Leaving as default.", name));
            continue;
        }
        next.set(name, value);
    }

    if (open) {
        const std::string serial = next.get_text("dev_serial", "");
        const OptionValue* table_value = next.find("cp2112_by_sn_dict");
        if (!serial.empty() && table_value != nullptr) {
            const auto* table = std::get_if<Cp2112Survey>(table_value);
            if (table == nullptr) {
                throw TypeError(fmt::format("Option cp2112_by_sn_dict must be dict, got {}", option_type_name(*table_value)));
            }
            const auto it = std::find_if(table->begin(), table->end(), [&serial](const auto& e) { return e.first == serial; });
            if (it == table->end()) throw LookupError(fmt::format("No CP2112 with serial number {} in the survey", serial));
            Open(it->second.dev_index, it->second.dev_vid, it->second.dev_pid);
        } else {
            Open(static_cast<int>(next.get_int("dev_index", 0)), static_cast<int>(next.get_int("dev_vid", 0)),
                 static_cast<int>(next.get_int("dev_pid", 0)));
        }
        // Our library cancels any transfer an earlier user left running when it opens the bridge.
        idle_ = true;
        // Kept for error messages: the bridge may be gone by the time one is needed.
        try {
            serial_ = GetString(HID_SMBUS::SERIAL_STR);
        } catch (const HidSmbusError&) {
            serial_.clear();
        }
    }
    if (const OptionValue* timeout = next.find("response_timeout_ms")) SetTimeouts(static_cast<int>(int_value("response_timeout_ms", *timeout)));
    SetSmbusConfig(next.get_int("smb_bitRate", 0), static_cast<int>(next.get_int("smb_address", 0)),
                   next.get_bool("smb_autoReadRespond", false), static_cast<int>(next.get_int("smb_writeTimeout", 0)),
                   static_cast<int>(next.get_int("smb_readTimeout", 0)), next.get_bool("smb_sclLowTimeout", false),
                   static_cast<int>(next.get_int("smb_transferRetries", 0)));
    // The lines are set up on their first use: a command that only reads the chip spends no report
    // on them. Until then the bridge keeps its own set-up, which leaves RSTb and OSS released.
    if (open) {
        gpio_pending_ = true;
    } else if (!gpio_pending_) {
        apply_gpio_config(next);
    }
    max_busy_polls_ = static_cast<int>(next.get_int("max_busy_polls", MAX_BUSY_POLLS));
    max_status_failures_ = static_cast<int>(next.get_int("max_status_failures", MAX_STATUS_FAILURES));
    block_read_max_ = static_cast<int>(next.get_int("block_read_max", kMaxReadRequest));
    args_ = std::move(next);
}

void BusCP2112::apply_gpio_config(const BusOptions& options) {
    SetGpioConfig(static_cast<int>(options.get_int("io_direction", 0)), static_cast<int>(options.get_int("io_mode", 0)),
                  static_cast<int>(options.get_int("io_function", 0)), static_cast<int>(options.get_int("io_clkDiv", 0)));
}

void BusCP2112::before_gpio() {
    if (!gpio_pending_) return;
    gpio_pending_ = false;  // the set-up is a GPIO call itself
    try {
        apply_gpio_config(args_);
    } catch (...) {
        gpio_pending_ = true;
        throw;
    }
}

int BusCP2112::eight_bit_address(int slave_address) const {
    // Multiplying keeps a negative slave negative, so the range check below refuses it.
    return slave_address * 2;
}

std::string BusCP2112::bridge_name() const { return serial_.empty() ? std::string("CP2112") : "CP2112 " + serial_; }

template <typename F>
auto BusCP2112::transfer(const char* what, int slave_address, F&& exchange) {
    try {
        return exchange();
    } catch (const HidSmbusError& e) {
        // The library's status alone names neither the bridge nor the slave; the kind and status stay.
        throw HidSmbusError(e.status(), e.name(),
                            fmt::format("{}: {} ({}, slave 0x{:02x})", bridge_name(), e.what(), what, slave_address));
    }
}

void BusCP2112::wait_until_free(const char* what, int slave_address) {
    // After a transfer that completed and delivered its data the bridge is idle: asking would cost
    // a status exchange that can only answer so.
    if (idle_) {
        idle_ = false;
        return;
    }
    for (int poll = 0; poll < max_busy_polls_; ++poll) {
        TransferStatusRequest();
        if (std::get<0>(GetTransferStatusResponse()) != HID_SMBUS_S0::BUSY) return;
    }
    // Left busy, the bridge would refuse every later request too.
    try {
        CancelTransfer();
    } catch (const HidSmbusError&) {
    }
    throw TimeoutError(fmt::format("{}: transfer still busy after {} status requests ({}, slave 0x{:02x}); transfer cancelled",
                                   bridge_name(), max_busy_polls_, what, slave_address));
}

std::pair<int, long long> BusCP2112::read_register(int slave_address, int register_address, int count) {
    const int address = eight_bit_address(slave_address);
    if (!IsOpened()) throw AttributeError("Device must be opened before calling this function.");
    if (address < 0x02 || address > 0xFE) throw ValueError("8b slave address must be in range of (0x02 - 0xFE).");
    if (register_address < 0 || register_address > 255) throw ValueError("Register address must be 1 valid byte.");
    const std::uint8_t reg = static_cast<std::uint8_t>(register_address);
    return transfer("read", slave_address, [&] {
        wait_until_free("read", slave_address);
        address_read_request(address, count, std::span(&reg, 1));
        return collect_read_response(slave_address, count);
    });
}

int BusCP2112::wait_for_read(int slave_address) {
    int status = HID_SMBUS_S0::IDLE;
    int failures = 0;
    for (int poll = 0;; ++poll) {
        if (poll == max_busy_polls_) {
            try {
                CancelTransfer();
            } catch (const HidSmbusError&) {
            }
            throw TimeoutError(fmt::format("{}: read still not complete after {} status requests (slave 0x{:02x}); transfer cancelled",
                                           bridge_name(), max_busy_polls_, slave_address));
        }
        int detail = 0;
        try {
            TransferStatusRequest();
            const auto response = GetTransferStatusResponse();
            status = std::get<0>(response);
            detail = std::get<1>(response);
            failures = 0;
        } catch (const HidSmbusError& e) {
            if (++failures >= max_status_failures_) {
                throw TimeoutError(fmt::format("{}: no transfer status in {} attempts ({}) (read, slave 0x{:02x})",
                                               bridge_name(), max_status_failures_, e.name(), slave_address));
            }
            continue;
        }
        if (status == HID_SMBUS_S0::COMPLETE) return status;
        if (status == HID_SMBUS_S0::BUSY) continue;
        if (status == HID_SMBUS_S0::IDLE) throw RuntimeError("No transfers active.");
        switch (detail) {
        case HID_SMBUS_S1::ERROR_TIMEOUT_NACK:
            throw NAKError(fmt::format("Slave address was NACKed: 7b 0x{:x}", slave_address));
        case HID_SMBUS_S1::ERROR_TIMEOUT_BUS_NOT_FREE: throw TimeoutError("SMBus not free or SCL low timeout occurred.");
        case HID_SMBUS_S1::ERROR_ARB_LOST: throw ConnectionError("Bus arbitration was lost.");
        case HID_SMBUS_S1::ERROR_READ_INCOMPLETE: throw ConnectionError("Read was incomplete.");
        case HID_SMBUS_S1::ERROR_WRITE_INCOMPLETE: throw ConnectionError("Write was incomplete.");
        default: break;
        }
        if (detail == HID_SMBUS_S1::ERROR_SUCCESS_AFTER_RETRY) return status;
    }
}

std::pair<int, long long> BusCP2112::collect_read_response(int slave_address, int count) {
    const int status = wait_for_read(slave_address);
    ForceReadResponse(kReadResponseSize);
    // The first answer is dropped and the second kept; our library gives the same bytes to both.
    std::array<std::uint8_t, kReadResponseSize> data{};
    read_response_into(data);
    const std::size_t got = read_response_into(data);
    // Fewer bytes than asked would make a wrong value, not a smaller one.
    if (got < static_cast<std::size_t>(count)) {
        throw ConnectionError(fmt::format("{}: read was incomplete, {} of {} bytes (slave 0x{:02x})", bridge_name(),
                                          got, count, slave_address));
    }
    long long value = 0;
    for (std::size_t i = got; i-- > 0;) value = value * 256 + data[i];
    idle_ = true;
    return {status, value};
}

void BusCP2112::ReadBlock(int slave_address, int register_address, std::span<std::uint8_t> out) {
    if (register_address < 0 || register_address + static_cast<long long>(out.size()) > 256) {
        throw ValueError(fmt::format("Invalid register block: {} registers from 0x{:02x}", out.size(), register_address));
    }
    const int address = eight_bit_address(slave_address);
    if (out.empty()) return;
    if (!IsOpened()) throw AttributeError("Device must be opened before calling this function.");
    if (address < 0x02 || address > 0xFE) throw ValueError("8b slave address must be in range of (0x02 - 0xFE).");
    const auto most = static_cast<std::size_t>(block_read_max_);
    for (std::size_t pos = 0; pos < out.size(); pos += most) {
        const std::span<std::uint8_t> block = out.subspan(pos, std::min(most, out.size() - pos));
        const auto reg = static_cast<std::uint8_t>(register_address + static_cast<int>(pos));
        transfer("read", slave_address, [&] {
            wait_until_free("read", slave_address);
            address_read_request(address, static_cast<int>(block.size()), std::span(&reg, 1));
            wait_for_read(slave_address);
            // The library hands out at most 255 bytes a call, so a longer block is forced out in
            // pieces of four whole read responses.
            for (std::size_t done = 0; done < block.size();) {
                const std::size_t piece = std::min(kForcedPiece, block.size() - done);
                ForceReadResponse(static_cast<int>(piece));
                const std::size_t got = read_response_into(block.subspan(done, piece));
                if (got < piece) {
                    throw ConnectionError(fmt::format("{}: read was incomplete, {} of {} bytes (slave 0x{:02x})",
                                                      bridge_name(), done + got, block.size(), slave_address));
                }
                done += piece;
            }
            idle_ = true;
        });
    }
}

std::pair<int, int> BusCP2112::Read(int slave_address, int register_address) {
    const auto [status, value] = read_register(slave_address, register_address, 1);
    return {status, static_cast<int>(value)};
}

std::pair<int, int> BusCP2112::Read16(int slave_address, int register_address) {
    const auto [status, value] = read_register(slave_address, register_address, 2);
    return {status, static_cast<int>(value)};
}

std::pair<int, long long> BusCP2112::Read32(int slave_address, int register_address) {
    return read_register(slave_address, register_address, 4);
}

int BusCP2112::Write(int slave_address, int register_address, int data, int data_count) {
    const int address = eight_bit_address(slave_address);
    if (!IsOpened()) throw AttributeError("Device must be opened before calling this function.");
    if (address < 0x02 || address > 0xFE) throw ValueError("8b slave address must be in range of (0x02 - 0xFE).");
    if (register_address < 0 || register_address > 255) throw ValueError("Register must be valid 1 byte values.");
    if (data_count < 0 || data_count > 511) throw ValueError("Maximum write length is 512 bytes.");
    if (data < 0 || data > 255) {
        throw ValueError("Register and data must be a single integer or a string of valid integers.");
    }
    // Only the register and one data byte are built, so the count never reaches past them.
    const int count = std::min(data_count + 1, 2);
    transfer("write", slave_address, [&] {
        wait_until_free("write", slave_address);
        const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(register_address), static_cast<std::uint8_t>(data)};
        write_request(address, std::span(bytes.data(), static_cast<std::size_t>(count)));
    });
    return 0;
}

void BusCP2112::check_packet_size(int packet_size) const {
    if (packet_size > kMaxPacket) {
        throw ValueError(fmt::format("Packet size {} greater than maximum {} for CP2112", packet_size, kMaxPacket));
    }
    Bus::check_packet_size(packet_size);
}

void BusCP2112::WriteStream(int slave_address, int register_address, const std::vector<std::uint8_t>& data,
                            int packet_size) {
    check_packet_size(packet_size);
    const std::size_t piece = packet_size == 0 ? kMaxPacket : static_cast<std::size_t>(packet_size);
    const int address = eight_bit_address(slave_address);
    if (register_address < 0 || register_address > 255) throw ValueError("Register must be valid 1 byte values.");
    std::size_t pos = 0;
    do {
        const std::size_t n = std::min(piece, data.size() - pos);
        std::array<std::uint8_t, kMaxPacket + 1> bytes{static_cast<std::uint8_t>(register_address)};
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, bytes.begin() + 1);
        transfer("stream", slave_address, [&] {
            wait_until_free("stream", slave_address);
            write_request(address, std::span(bytes.data(), n + 1));
        });
        pos += n;
    } while (pos < data.size());
}

std::pair<int, int> BusCP2112::QuickRead(int slave_address) {
    const int address = eight_bit_address(slave_address);
    if (!IsOpened()) throw AttributeError("Device must be opened before calling this function.");
    if (address < 0x02 || address > 0xFE) throw ValueError("8b slave address must be in range of (0x02 - 0xFE).");
    const auto [status, value] = transfer("read", slave_address, [&] {
        wait_until_free("read", slave_address);
        ReadRequest(address, 1);
        return collect_read_response(slave_address, 1);
    });
    return {status, static_cast<int>(value)};
}

bool BusCP2112::SlavePresent(int slave_address) {
    std::pair<int, int> got;
    try {
        got = Read(slave_address, 1);
    } catch (const std::exception&) {
        return false;
    }
    say(fmt::format("Attempted to read Manufacturer ID from {:#x}, Got ({}, {})\n", slave_address, got.first, got.second));
    say(fmt::format("There is a slave present at {:#x}.\n", slave_address));
    return true;
}

void BusCP2112::SetBitRate(double bit_rate) {
    constexpr const char* kRefused = "Bit Rate must be a positive non-zero integer\n";
    if (!(bit_rate >= 1)) {
        say(kRefused);
        return;
    }
    BusOptions rate;
    rate.set("smb_bitRate", bit_rate);
    try {
        setup(false, rate);
    } catch (const ValueError&) {
        say(kRefused);
    }
}

bool BusCP2112::get_interrupt_active() { return (ReadLatch() & (1 << GPIO_INT)) == 0; }

bool BusCP2112::WaitForInterrupt(double timeout_sec) {
    bool active = get_interrupt_active();
    const auto start = std::chrono::steady_clock::now();
    while (!active && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < timeout_sec) {
        active = get_interrupt_active();
    }
    return active;
}

void BusCP2112::configure_gpio_output(int gpio) {
    if (gpio < 0 || gpio >= NUM_GPIOS) throw ValueError(fmt::format("Invalid GPIO: {}", gpio));
    const auto [direction, mode, function, clk_div] = GetGpioConfig();
    SetGpioConfig((direction | (1 << gpio)) & 0xFF, mode, function, clk_div);
}

void BusCP2112::configure_gpio_input(int gpio) {
    if (gpio < 0 || gpio >= NUM_GPIOS) throw ValueError(fmt::format("Invalid GPIO: {}", gpio));
    const auto [direction, mode, function, clk_div] = GetGpioConfig();
    SetGpioConfig(direction & ~(1 << gpio) & 0xFF, mode, function, clk_div);
}

void BusCP2112::ToggleLatch(int gpio, bool debug) {
    if (gpio < 0 || gpio >= NUM_GPIOS) throw ValueError(fmt::format("Invalid GPIO: {}", gpio));
    const int mask = 1 << gpio;
    auto [direction, mode, function, clk_div] = GetGpioConfig();
    const bool is_output = (direction & mask) != 0;
    const bool is_push_pull = (mode & mask) != 0;
    if (debug) {
        say(fmt::format("GPIO={}  GPIO_MASK={}  OUTPUT_MASK={}  MODE_MASK={}", gpio, mask, mask, mask));
        say(fmt::format("DIR=0x{:x}  MODE=0x{:x}  SPECIAL=0x{:x}  CLK_DIV={}", direction, mode, function, clk_div));
        say(fmt::format("DIR_IS_OUTPUT = {}", bool_text(is_output)));
        say(fmt::format("MODE_IS_PUSH_PULL = {}", bool_text(is_push_pull)));
    }
    if (!(is_output && is_push_pull)) {
        direction |= mask;
        mode |= mask;
        SetGpioConfig(direction & 0xFF, mode & 0xFF, function, clk_div);
        if (debug) {
            say(fmt::format("UPDATING DIR = 0x{:x}", direction));
            say(fmt::format("UPDATING MODE = 0x{:x}", mode));
        }
    } else if (debug) {
        say("MODE+DIR CORRECT, NO GPIO UPDATE NEEDED");
    }
    const int latch = ReadLatch();
    const int updated = (latch ^ mask) & 0xFF;
    if (debug) {
        say(fmt::format("CURRENT LATCH = 0x{:x}", latch));
        say(fmt::format("UPDATED LATCH = 0x{:x}", updated));
    }
    WriteLatch(updated, mask);
}

void BusCP2112::toggle_reset(bool debug) { ToggleLatch(GPIO_RESET, debug); }

void BusCP2112::ToggleOss() { ToggleLatch(GPIO_OSS, false); }

void BusCP2112::ResetSystem(double reset_time_sec) {
    if (!(reset_time_sec >= 0)) throw ValueError(fmt::format("Invalid reset time: {}", reset_time_sec));
    constexpr int kResetMask = 1 << GPIO_RESET;
    configure_gpio_output(GPIO_RESET);
    WriteLatch(0, kResetMask);
    std::this_thread::sleep_for(std::chrono::duration<double>(reset_time_sec));
    WriteLatch(kResetMask, kResetMask);
    configure_gpio_input(GPIO_RESET);
}

void BusCP2112::report_gpio_state() {
    const auto [direction, mode, function, clk_div] = GetGpioConfig();
    const int latch = ReadLatch();
    const auto bit = [](int value, int gpio) { return (value >> gpio) & 1; };
    say(fmt::format("GPIO direction = 0b{}  (INTb = {})  (RSTb = {})  (OSS = {})", bits8(direction),
                    GPIO_DIRECTION_STR[bit(direction, GPIO_INT)], GPIO_DIRECTION_STR[bit(direction, GPIO_RESET)],
                    GPIO_DIRECTION_STR[bit(direction, GPIO_OSS)]));
    say(fmt::format("GPIO mode = 0b{}  (INTb = {})  (RSTb = {})  (OSS = {})", bits8(mode),
                    GPIO_MODE_STR[bit(mode, GPIO_INT)], GPIO_MODE_STR[bit(mode, GPIO_RESET)],
                    GPIO_MODE_STR[bit(mode, GPIO_OSS)]));
    say(fmt::format("GPIO special = 0b{}  (GPIO0_TXT = {})  (GPIO1_RXT = {})  (GPIO7_CLK = {})", bits8(function),
                    bool_text((function & GPIO_SPECIAL_GPIO_0_TXT) != 0), bool_text((function & GPIO_SPECIAL_GPIO_1_RXT) != 0),
                    bool_text((function & GPIO_SPECIAL_GPIO_7_CLK) != 0)));
    const int divider = clk_div & 0xFF;
    const std::string freq = divider == 0 ? std::string("48") : option_value_to_string(48.0 / (2.0 * divider));
    say(fmt::format("GPIO clkdiv = 0b{} = {} MHz", bits8(divider), freq));
    say(fmt::format("GPIO latch = 0b{}  (INTb = {})  (RSTb = {})  (OSS = {})", bits8(latch), bit(latch, GPIO_INT),
                    bit(latch, GPIO_RESET), bit(latch, GPIO_OSS)));
}

namespace {

[[noreturn]] void not_implemented(const char* operation) {
    throw RuntimeError(fmt::format("{} is not implemented for the CP2112", operation));
}

}  // namespace

void BusCP2112::Write16(int, int, int) { not_implemented("Write16"); }
void BusCP2112::Write32(int, int, long long) { not_implemented("Write32"); }
std::pair<int, int> BusCP2112::QuickRead16(int) { not_implemented("QuickRead16"); }
int BusCP2112::ReadAlertResponseAddress() { not_implemented("ReadAlertResponseAddress"); }
int BusCP2112::ReadAlertResponseAddress16() { not_implemented("ReadAlertResponseAddress16"); }
void BusCP2112::GlobalWrite(int, int) { not_implemented("GlobalWrite"); }
void BusCP2112::RegisterInterruptHandler() { not_implemented("RegisterInterruptHandler"); }
void BusCP2112::UnregisterInterruptHandler() { not_implemented("UnregisterInterruptHandler"); }

bool check_pinsta(int address, int value) { return value == (address - 0x20) * 4; }

std::vector<int> survey_pse_devs(Bus& bus, const std::vector<int>& addresses) {
    constexpr int kPinStatus = 0x11;
    std::vector<int> found;
    for (const int address : addresses) {
        int value = 0;
        try {
            value = bus.Read(address, kPinStatus).second;
        } catch (const std::exception&) {
            continue;
        }
        found.push_back(check_pinsta(address, value) ? address : (address | 0x80));
    }
    return found;
}

Cp2112Survey survey_cp2112(const std::vector<int>& valid_cp2112_vids, const std::vector<int>& valid_cp2112_pids,
                           const std::vector<int>& valid_px881x_devs, bool enable_pse_survey) {
    Cp2112Survey table;
    for (const int vid : valid_cp2112_vids) {
        for (const int pid : valid_cp2112_pids) {
            const int count = GetNumDevices(vid, pid);
            for (int index = 0; index < count; ++index) {
                try {
                    BusCP2112 bus({{"dev_vid", static_cast<long long>(vid)},
                                   {"dev_pid", static_cast<long long>(pid)},
                                   {"dev_index", static_cast<long long>(index)}});
                    Cp2112SurveyEntry entry;
                    entry.dev_vid = vid;
                    entry.dev_pid = pid;
                    entry.dev_index = index;
                    const std::string serial = bus.GetString();
                    if (enable_pse_survey) entry.pse_devs = survey_pse_devs(bus, valid_px881x_devs);
                    // A later bridge with the same serial number replaces the earlier one in its place.
                    const auto it = std::find_if(table.begin(), table.end(), [&serial](const auto& e) { return e.first == serial; });
                    if (it != table.end()) {
                        it->second = entry;
                    } else {
                        table.emplace_back(serial, entry);
                    }
                    bus.Close();
                } catch (const std::exception&) {
                    // Left out of the table; the bus, if it opened, closes as it goes.
                }
            }
        }
    }
    return table;
}

bool log_cp2112_survey(const Cp2112Survey& table, std::ostream& out) {
    if (table.empty()) {
        out << "ERROR: No Valid CP2112 Devices Found\n";
        out.flush();
        return false;
    }
    bool flagged = false;
    for (const auto& [serial, entry] : table) {
        out << fmt::format("{}:  VID 0x{:04x}  PID 0x{:04x}  INDEX {}   QUADS ", serial, entry.dev_vid, entry.dev_pid,
                           entry.dev_index);
        for (const int address : entry.pse_devs) {
            if ((address & 0x80) != 0) {
                flagged = true;
                out << fmt::format("**0x{:02x} ", address & 0x7F);
            } else {
                out << fmt::format("0x{:02x} ", address);
            }
        }
        out << "\n";
    }
    if (flagged) {
        out << "\n";
        out << "WARNING: Detected A PSE device in bootloaded state\n";
        out << "         Check QUAD I2c Addreses with a \"*\" prefix\n";
    }
    out.flush();
    return true;
}

bool log_cp2112_survey(const Cp2112Survey& table) { return log_cp2112_survey(table, std::cout); }

void log_firmware_version_of_devices_by_serial_number_string(const std::string& serial,
                                                             const std::optional<Cp2112Survey>& table,
                                                             std::ostream& out) {
    constexpr int kChip = 0x20;
    constexpr int kFirmwareRevision = 0x41;
    constexpr int kFirmwareMicroVersion = 0x76;
    out << "Opening " << serial;
    out.flush();
    BusOptions options{{"dev_serial", serial}, {"smb_bitRate", 400000LL}};
    if (table) options.set("cp2112_by_sn_dict", *table);
    BusCP2112 bus(options);
    try {
        const int revision = bus.Read(kChip, kFirmwareRevision).second;
        const int micro = bus.Read(kChip, kFirmwareMicroVersion).second;
        if (revision == 0xFE && micro == 0xFE) {
            out << "... Invalid Firmware Revision... Must be an Engineering Build\n";
        } else {
            out << fmt::format(" ... {} {} {}\n", revision >> 4, revision & 0x0F, micro);
        }
    } catch (const std::exception&) {
        out << " ... ERROR: Device returned NACK\n";
    }
    out.flush();
    bus.Close();
}

void log_firmware_version_of_devices_by_serial_number_string(const std::string& serial,
                                                             const std::optional<Cp2112Survey>& table) {
    log_firmware_version_of_devices_by_serial_number_string(serial, table, std::cout);
}

int run_cp2112_survey(std::ostream& out) {
    std::vector<int> chip_addresses;
    for (int address = 0x20; address <= 0x2F; ++address) chip_addresses.push_back(address);
    const Cp2112Survey table = survey_cp2112({HID_SMBUS::VID}, {HID_SMBUS::PID, BusCP2112::POE_PID}, chip_addresses, true);
    out << "\n\nCP2112 SURVEY RESULTS\n";
    // A survey that found nothing is not a success.
    if (!log_cp2112_survey(table, out)) return 1;
    out << "\n\nCHECKING DEVICES FIRMWARE REVISION\n";
    for (const auto& [serial, entry] : table) log_firmware_version_of_devices_by_serial_number_string(serial, table, out);
    out.flush();
    return 0;
}

BusDriverEntry cp2112_bus_driver_entry(int dev_pid) {
    BusDriverEntry entry;
    entry.name = "BusCP2112";
    entry.fixed_options.set("dev_pid", static_cast<long long>(dev_pid));
    entry.make = [](const BusOptions& options) -> std::unique_ptr<Bus> { return std::make_unique<BusCP2112>(options); };
    return entry;
}

}  // namespace vantrel
