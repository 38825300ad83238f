// The FT260's HID report protocol: system settings (0xA1), GPIO (0xB0), I2C status (0xC0), read
// requests (0xC2), write requests and read data (0xD0-0xDE).

#include <vantrel/i2c_drivers/usb/umft260ev1.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <vantrel/errors.hpp>

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kSystemSetting = 0xA1;
constexpr std::uint8_t kI2cReset = 0x20;  // system setting request: I2C controller reset
constexpr std::uint8_t kGpioReport = 0xB0;
constexpr std::uint8_t kStatusReport = 0xC0;
constexpr std::uint8_t kReadRequest = 0xC2;
constexpr std::uint8_t kWriteRequestBase = 0xD0;
constexpr std::uint8_t kWriteRequestLast = 0xDE;  // the data reports' IDs run to here, both ways
constexpr std::size_t kMaxReadRequest = 0xFFFF;    // the read request's 16-bit length
constexpr std::size_t kMaxPayload = 60;
constexpr std::size_t kFirstPieceMax = 3;  // register address and two data bytes

// Status bits the exchanges test.
constexpr int kRefused = 0x1D;     // busy, address NAK, data NAK, arbitration lost
constexpr int kSendFailed = 0x02;  // error
constexpr int kFailed = 0x9F;      // anything but controller idle and bus busy
constexpr int kControllerBusy = 0x01;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::uint8_t write_report_id(std::size_t length) {
    return static_cast<std::uint8_t>(kWriteRequestBase + (length + 3) / 4 - 1);
}

std::string decimal_list(const std::uint8_t* data, std::size_t count) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("{}", data[i]);
    }
    return out + "]";
}

std::string decimal_list(const std::vector<std::uint8_t>& v) { return decimal_list(v.data(), v.size()); }

// Bytes as "0xa1, 0x22, 0x64, 0x0": lower case, no leading zeros.
std::string hex_list(const std::uint8_t* data, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += ", ";
        out += fmt::format("{:#x}", data[i]);
    }
    return out;
}

void check_slave(int slave_address) {
    if (slave_address < 0 || slave_address > 0x7F) throw ValueError(fmt::format("Invalid slave address: {}", slave_address));
}

void check_register(int register_address) {
    if (register_address < 0 || register_address > 0xFF)
        throw ValueError(fmt::format("Invalid register address: {}", register_address));
}

void check_byte_count(int byte_count) {
    if (byte_count != 1 && byte_count != 2 && byte_count != 4)
        throw ValueError(fmt::format("Invalid byte count: {}", byte_count));
}

void check_gpio(int gpio) {
    if (gpio < 0 || gpio > 15) throw ValueError(fmt::format("Invalid GPIO: {}", gpio));
}

std::string slave_text(int slave_address) {
    return slave_address < 0 ? std::string() : fmt::format(", slave 0x{:02x}", slave_address);
}

}  // namespace

UMFT260EV1::UMFT260EV1(std::optional<std::string> identifier, const BusOptions& options)
    : SPI_I2C(std::move(identifier), options) {
    const hid::Library* library = hid::Library::instance();
    if (library == nullptr) throw ConnectionError(fmt::format("hidapi is not available: {}", hid::load_error()));
    if (!this->identifier()) {
        // hidapi opens the first bridge it lists; its serial number names it in error messages.
        const auto found = library->enumerate(VENDOR_ID, PRODUCT_ID);
        if (!found.empty()) listed_serial_ = found.front().serial_number;
    }
    device_ = library->open(VENDOR_ID, PRODUCT_ID, this->identifier());
    set_up(options);
}

UMFT260EV1::UMFT260EV1(std::unique_ptr<hid::Device> device, std::optional<std::string> identifier,
                       const BusOptions& options)
    : SPI_I2C(std::move(identifier), options), device_(std::move(device)) {
    if (!device_) throw ConnectionError(fmt::format("{}: no device to open", bridge_name()));
    set_up(options);
}

UMFT260EV1::~UMFT260EV1() { close(); }

namespace {

// A bound given as an option: seconds, more than 0.
double bound_option(const BusOptions& options, const char* name, double fallback) {
    const double value = options.get_real(name, fallback);
    if (!(value > 0) || std::isinf(value)) throw ValueError(fmt::format("Invalid {}: {}", name, value));
    return value;
}

}  // namespace

void UMFT260EV1::set_up(const BusOptions& options) {
    // Checked before the first report, so a bad option leaves the bridge untouched.
    limits_.status_wait_sec = bound_option(options, "status_wait_sec", limits_.status_wait_sec);
    limits_.input_wait_sec = bound_option(options, "input_wait_sec", limits_.input_wait_sec);
    limits_.refusal_wait_sec = bound_option(options, "refusal_wait_sec", limits_.refusal_wait_sec);
    limits_.wake_after_idle_sec = bound_option(options, "wake_after_idle_sec", limits_.wake_after_idle_sec);
    const long long block = options.get_int("block_read_max", block_read_max_);
    if (block < 1 || block > static_cast<long long>(kMaxReadRequest)) {
        throw ValueError(fmt::format("Invalid block_read_max: {}", block));
    }
    block_read_max_ = static_cast<int>(block);
    default_baud_ = options.get_real("baud", 400000.0);
    set_default_baud();
    // The GPIO lines are set up on their first use (prepare_gpio): a command that only reads
    // registers never spends reports on them.
    last_exchange_ = Clock::now();
}

void UMFT260EV1::prepare_gpio() {
    if (gpio_ready_) return;
    gpio_ready_ = true;
    try {
        std::array<std::uint8_t, kReportSize> setting{};
        setting[0] = kSystemSetting;
        setting[1] = 0x06;  // GPIO2 takes its plain GPIO function
        send_feature(setting.data(), setting.size());
        setting[1] = 0x05;  // the wake-up function off: DIO8 becomes GPIO3
        send_feature(setting.data(), setting.size());
        read_gpio_report();
        on_gpio_ready();
    } catch (...) {
        gpio_ready_ = false;
        throw;
    }
}

void UMFT260EV1::close() { device_.reset(); }

std::string UMFT260EV1::bridge_name() const {
    if (identifier()) return fmt::format("FT260 {}", *identifier());
    return listed_serial_.empty() ? std::string("FT260") : fmt::format("FT260 {}", listed_serial_);
}

hid::Device& UMFT260EV1::device() const {
    if (!device_) throw ConnectionError(fmt::format("{}: the bridge is closed", bridge_name()));
    return *device_;
}

void UMFT260EV1::trace(const std::string& text, bool end_line) const {
    if (verbose() == 0) return;
    std::fputs(text.c_str(), stdout);
    if (end_line) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

void UMFT260EV1::send_feature(const std::uint8_t* data, std::size_t length) {
    device().send_feature_report(data, length);
}

void UMFT260EV1::set_default_baud() { update_baud(default_baud_); }

void UMFT260EV1::update_baud(double rate_hz) {
    const double khz_real = std::floor(rate_hz / 1000.0);
    if (!(khz_real >= 1.0 && khz_real <= 65535.0)) throw ValueError(fmt::format("Invalid I2C clock rate: {}", rate_hz));
    const auto khz = static_cast<unsigned>(khz_real);
    std::array<std::uint8_t, kReportSize + 1> report{};  // 4 meaningful bytes and 61 zeros
    report[0] = kSystemSetting;
    report[1] = 0x22;
    report[2] = static_cast<std::uint8_t>(khz % 256);
    report[3] = static_cast<std::uint8_t>(khz / 256);
    trace(fmt::format("set baud request:  [{}]", hex_list(report.data(), report.size())));
    send_feature(report.data(), report.size());
}

void UMFT260EV1::send_write_request(int slave_address, int flags, const std::uint8_t* payload, std::size_t length) {
    std::array<std::uint8_t, kReportSize> report{};
    report[0] = write_report_id(length);
    report[1] = static_cast<std::uint8_t>(slave_address);
    report[2] = static_cast<std::uint8_t>(flags);
    report[3] = static_cast<std::uint8_t>(length);
    std::copy_n(payload, length, report.begin() + 4);
    device().write(report.data(), 4 + length);
}

void UMFT260EV1::send_read_request(int slave_address, int flags, int count) {
    const std::array<std::uint8_t, 5> report{kReadRequest, static_cast<std::uint8_t>(slave_address),
                                             static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(count & 0xFF),
                                             static_cast<std::uint8_t>((count >> 8) & 0xFF)};
    device().write(report.data(), report.size());
}

template <typename Check>
int UMFT260EV1::read_status(const char* context, int slave_address, int pause, Check deadline_check) {
    const auto start = Clock::now();
    for (;;) {
        deadline_check();
        if (pause > 0) pause_ms(pause);
        std::array<std::uint8_t, kReportSize> report{};
        report[0] = kStatusReport;
        const int n = device().get_feature_report(report.data(), report.size());
        if (n < 0) {
            throw ConnectionError(fmt::format("{}: reading the I2C status failed ({}{}): {}", bridge_name(), context,
                                              slave_text(slave_address), device().error()));
        }
        // A controller still busy has not finished the transfer: its status is not the outcome yet,
        // and taking it for a refusal would send the piece again while the first is on the wire.
        if (n >= 2 && (report[1] & kControllerBusy) == 0) {
            if (!recheck_status_) return report[1];
            // Possibly the stale answer of a bridge that was saving power; the next one is current.
            recheck_status_ = false;
            continue;
        }
        // A bridge that keeps answering with nothing (or busy) is gone or wedged; a healthy one
        // answers within a transfer time.
        if (seconds_since(start) > limits_.status_wait_sec) {
            throw TimeoutError(fmt::format("{}: {} within {} s ({}{})", bridge_name(),
                                           n >= 2 ? "I2C controller still busy" : "no I2C status report",
                                           limits_.status_wait_sec, context, slave_text(slave_address)));
        }
    }
}

int UMFT260EV1::read_status(const char* context, int slave_address) {
    return read_status(context, slave_address, 0, [] {});
}

template <typename F>
auto UMFT260EV1::exchange(F&& body) {
    recheck_status_ = seconds_since(last_exchange_) > limits_.wake_after_idle_sec;
    struct Stamp {
        UMFT260EV1& bridge;
        ~Stamp() {
            bridge.last_exchange_ = Clock::now();
            bridge.recheck_status_ = false;
        }
    } stamp{*this};
    try {
        return body();
    } catch (const NAKError&) {
        reset_i2c_controller();
        throw;
    } catch (const TimeoutError&) {
        reset_i2c_controller();
        throw;
    } catch (const ValueError&) {
        reset_i2c_controller();
        throw;
    }
}

void UMFT260EV1::reset_i2c_controller() noexcept {
    try {
        const std::array<std::uint8_t, 2> report{kSystemSetting, kI2cReset};
        send_feature(report.data(), report.size());
    } catch (...) {
        // Closed or gone: the error that brought us here says so.
    }
}

int UMFT260EV1::_getI2CReport() { return (read_status("status check", -1) & kFailed) != 0 ? -1 : 0; }

std::size_t UMFT260EV1::read_input_report(int slave_address, std::size_t got, std::size_t wanted,
                                          std::array<std::uint8_t, kReportSize>& report) {
    const auto start = Clock::now();
    for (;;) {
        const int n = device().read_timeout(report.data(), report.size(), limits_.input_poll_ms);
        if (n < 0) {
            throw ConnectionError(fmt::format("{}: reading I2C data from slave 0x{:02x} failed: {}", bridge_name(),
                                              slave_address, device().error()));
        }
        if (n > 0) return static_cast<std::size_t>(n);
        // No data yet. A slave that refused the read (it went away after taking the register
        // address) sends none at all: the finished transfer's status says so, and waiting for the
        // bound would only delay the refusal.
        std::array<std::uint8_t, kReportSize> status{};
        status[0] = kStatusReport;
        const int s = device().get_feature_report(status.data(), status.size());
        if (s >= 2 && (status[1] & kControllerBusy) == 0 && (status[1] & kFailed) != 0) throw NAKError("NAK on read");
        // A stale answer after power saving can only hide the refusal; the next status read is current.
        recheck_status_ = false;
        if (seconds_since(start) > limits_.input_wait_sec) {
            throw TimeoutError(fmt::format("{}: no I2C data from slave 0x{:02x} within {} s ({} of {} bytes)",
                                           bridge_name(), slave_address, limits_.input_wait_sec, got, wanted));
        }
    }
}

void UMFT260EV1::drain_input_reports(int slave_address) {
    // Data left over from an exchange that failed half-way would otherwise be taken for this
    // exchange's answer. A healthy bridge has nothing queued here; the bound only stops a device
    // that streams reports unasked.
    for (int i = 0; i < 256; ++i) {
        std::array<std::uint8_t, kReportSize> report{};
        const int n = device().read_timeout(report.data(), report.size(), 0);
        if (n < 0) {
            throw ConnectionError(fmt::format("{}: reading I2C data from slave 0x{:02x} failed: {}", bridge_name(),
                                              slave_address, device().error()));
        }
        if (n == 0) return;
    }
}

int UMFT260EV1::_Write(int slave_address, int register_address, long long value, int byte_count) {
    trace("execute Write");
    std::lock_guard<std::recursive_mutex> hold(lock());
    trace("obtained lock");
    check_slave(slave_address);
    check_register(register_address);
    check_byte_count(byte_count);
    // A value that does not fit would be cut to its low bytes and write something the caller never asked for.
    const long long limit = 1LL << (8 * byte_count);
    if (value < 0 || value >= limit) throw ValueError(fmt::format("Invalid data: {}", value));

    std::array<std::uint8_t, 5> payload{static_cast<std::uint8_t>(register_address)};
    for (int i = 0; i < byte_count; ++i) payload[1 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
    const auto length = 1 + static_cast<std::size_t>(byte_count);
    return exchange([&] {
        for (int tries = 1; tries <= 5; ++tries) {
            if (verbose() != 0) trace(fmt::format("{} writing {}", tries, decimal_list(payload.data() + 1, length - 1)));
            send_write_request(slave_address, START + STOP, payload.data(), length);
            if ((read_status("write", slave_address) & kFailed) == 0) return 0;
            if (tries < 5) reset_i2c_controller();
        }
        throw NAKError("NAK timeout on write");
    });
}

std::pair<int, long long> UMFT260EV1::_Read(int slave_address, int register_address, int byte_count) {
    trace("execute Read");
    std::lock_guard<std::recursive_mutex> hold(lock());
    trace("obtained lock");
    check_slave(slave_address);
    check_register(register_address);
    check_byte_count(byte_count);
    std::array<std::uint8_t, 4> bytes{};
    read_registers(slave_address, register_address, std::span(bytes.data(), static_cast<std::size_t>(byte_count)));
    long long value = 0;
    for (int i = 0; i < byte_count; ++i) value |= static_cast<long long>(bytes[static_cast<std::size_t>(i)]) << (8 * i);
    return {0, value};
}

void UMFT260EV1::read_block(int slave_address, int register_address, std::span<std::uint8_t> out) {
    trace("execute Read");
    std::lock_guard<std::recursive_mutex> hold(lock());
    trace("obtained lock");
    check_slave(slave_address);
    check_register(register_address);
    if (out.empty() || out.size() > kMaxReadRequest) throw ValueError(fmt::format("Invalid read length: {}", out.size()));
    read_registers(slave_address, register_address, out);
}

void UMFT260EV1::read_registers(int slave_address, int register_address, std::span<std::uint8_t> out) {
    exchange([&] {
        const auto reg = static_cast<std::uint8_t>(register_address);
        send_write_request(slave_address, START, &reg, 1);
        if ((read_status("read", slave_address) & kFailed) != 0) throw NAKError("NAK on read");
        drain_input_reports(slave_address);
        // One request for the whole block; the bridge sends it back in input reports of up to 60 bytes.
        send_read_request(slave_address, Repeated_START + STOP, static_cast<int>(out.size()));
        std::array<std::uint8_t, kReportSize> report{};
        auto last_progress = Clock::now();
        for (std::size_t got = 0; got < out.size();) {
            const std::size_t n = read_input_report(slave_address, got, out.size(), report);
            std::size_t take = 0;
            // Other input reports (the interrupt status) carry no read data.
            if (report[0] >= kWriteRequestBase && report[0] <= kWriteRequestLast) {
                if (n < 2 || report[1] > n - 2) {
                    throw ConnectionError(fmt::format("{}: input report of {} bytes is too short for {} data bytes (slave 0x{:02x})",
                                                      bridge_name(), n, n < 2 ? 0 : report[1], slave_address));
                }
                take = std::min<std::size_t>(report[1], out.size() - got);
                std::copy_n(report.begin() + 2, take, out.begin() + static_cast<std::ptrdiff_t>(got));
                got += take;
            }
            if (take > 0) {
                last_progress = Clock::now();
            } else if (seconds_since(last_progress) > limits_.input_wait_sec) {
                throw TimeoutError(fmt::format("{}: no I2C data from slave 0x{:02x} within {} s ({} of {} bytes)",
                                               bridge_name(), slave_address, limits_.input_wait_sec, got, out.size()));
            }
        }
        if ((read_status("read", slave_address) & kFailed) != 0) throw NAKError("NAK on read");
    });
}

std::vector<std::uint8_t> UMFT260EV1::execute_transaction(const Transaction& transaction, double timeout_sec) {
    if (transaction.send_bytes.empty()) {
        throw ValueError(fmt::format("Transaction to 0x{:02x} has no bytes to send: the first is the register address",
                                     transaction.address));
    }
    const std::vector<std::uint8_t> data(transaction.send_bytes.begin() + 1, transaction.send_bytes.end());
    return execute_transaction(transaction.address, transaction.send_bytes.front(), data, transaction.recv_count,
                               timeout_sec);
}

std::vector<std::uint8_t> UMFT260EV1::execute_transaction(int slave_address, int register_address,
                                                          const std::vector<std::uint8_t>& data_bytes,
                                                          int receive_count, double timeout_sec) {
    trace("");
    trace("execute transaction");
    std::lock_guard<std::recursive_mutex> hold(lock());
    trace("obtained lock");
    check_slave(slave_address);
    check_register(register_address);
    if (receive_count < 0 || receive_count > 0xFFFF) throw ValueError(fmt::format("Invalid receive count: {}", receive_count));

    return exchange([&] {
        std::vector<std::uint8_t> send;
        send.reserve(1 + data_bytes.size());
        send.push_back(static_cast<std::uint8_t>(register_address));
        send.insert(send.end(), data_bytes.begin(), data_bytes.end());
        const std::size_t total = send.size();

        // Without a positive time-out the caller waits for the slave, but not for ever: a slave that is
        // still refusing after refusal_wait_sec is not coming back.
        auto refusal_check = [&](Clock::time_point start, const char* what) {
            const double elapsed = seconds_since(start);
            if (timeout_sec > 0) {
                if (elapsed > timeout_sec) throw NAKError(what);
            } else if (elapsed > limits_.refusal_wait_sec) {
                throw NAKError(fmt::format("{}: slave 0x{:02x} refused for {} s on {}", what, slave_address,
                                           limits_.refusal_wait_sec, bridge_name()));
            }
        };
        auto trace_refusals = [&](int refusals) {
            if (refusals > 1) trace(fmt::format(" x {}", refusals), false);
            if (refusals >= 1) trace("]", false);
            trace("[ACK]", false);
        };

        // Address piece: repeated while the slave refuses it.
        if (verbose() != 0) print_hex_array(send);
        const std::size_t first = std::min(kFirstPieceMax, total);
        const int first_flags = START + (total <= kFirstPieceMax ? STOP : 0);
        {
            const auto start = Clock::now();
            int refusals = 0;
            for (;;) {
                refusal_check(start, "NAK timeout on sending");
                send_write_request(slave_address, first_flags, send.data(), first);
                const int status = read_status("sending", slave_address, 2, [] {});
                if ((status & kRefused) == 0) break;
                reset_i2c_controller();
                if (++refusals == 1) trace("[NACK", false);
            }
            trace_refusals(refusals);
        }
        trace("Commmand:  [", false);
        trace(hex_list(send.data(), 1), false);
        trace("]");

        // Data pieces: no retry; a failure leaves what was sent on the wire.
        for (std::size_t pos = first; pos < total;) {
            const std::size_t remaining = total - pos;
            const std::size_t n = std::min(remaining, kMaxPayload);
            const int flags = pos + n == total ? STOP : 0;
            trace(fmt::format("length({}) / this request({})", remaining, n));
            trace(decimal_list(send.data() + pos, n));
            trace(fmt::format("[{}]", hex_list(send.data() + pos, n)), false);
            send_write_request(slave_address, flags, send.data() + pos, n);
            const int status = read_status("sending", slave_address);
            if ((status & kSendFailed) != 0) {
                throw ValueError(fmt::format("send failure happened: status 0x{:02x} (slave 0x{:02x})", status, slave_address));
            }
            trace("end of send loop");
            pos += n;
        }

        std::vector<std::uint8_t> received;
        if (receive_count <= 0) return received;

        // Response: a one-byte read that is repeated while the slave refuses it, then the rest.
        drain_input_reports(slave_address);
        {
            const int flags = START + (receive_count == 1 ? STOP : 0);
            const auto start = Clock::now();
            int refusals = 0;
            for (;;) {
                refusal_check(start, "NAK timeout on response");
                send_read_request(slave_address, flags, 1);
                const int status =
                    read_status("response", slave_address, 1, [&] { refusal_check(start, "NAK timeout on response"); });
                if ((status & kRefused) == 0) break;
                reset_i2c_controller();
                if (++refusals == 1) trace("[NACK", false);
            }
            trace_refusals(refusals);
        }
        if (receive_count > 1) send_read_request(slave_address, STOP, receive_count - 1);

        const auto wanted = static_cast<std::size_t>(receive_count);
        auto last_progress = Clock::now();
        while (received.size() < wanted) {
            const std::size_t missing = wanted - received.size();
            const std::size_t expected = std::min(missing, kMaxPayload);
            std::vector<std::uint8_t> report(kReportSize);
            const int n = device().read_timeout(report.data(), report.size(), limits_.input_poll_ms);
            if (n < 0) {
                throw ConnectionError(fmt::format("{}: reading I2C data from slave 0x{:02x} failed: {}", bridge_name(),
                                                  slave_address, device().error()));
            }
            report.resize(static_cast<std::size_t>(n));
            trace("*", false);
            trace("top of response loop");
            trace(fmt::format("{}", missing));
            if (verbose() != 0) print_hex_array(report);
            trace(fmt::format("this response: {}", decimal_list(report)));
            std::size_t taken = 0;
            if (report.size() >= 2) {
                taken = std::min<std::size_t>({report[1], missing, report.size() - 2});
                received.insert(received.end(), report.begin() + 2, report.begin() + 2 + static_cast<std::ptrdiff_t>(taken));
            }
            if (!report.empty()) {
                trace(fmt::format("report id({:#x})/length({})/Actual({})", write_report_id(expected), expected, taken));
            }
            if (taken > 0) {
                last_progress = Clock::now();
            } else if (seconds_since(last_progress) > limits_.input_wait_sec) {
                throw TimeoutError(fmt::format("{}: no I2C data from slave 0x{:02x} within {} s ({} of {} bytes)",
                                               bridge_name(), slave_address, limits_.input_wait_sec, received.size(),
                                               wanted));
            }
        }
        trace(decimal_list(received));
        return received;
    });
}

void UMFT260EV1::update_gpio_report(int gpio, int level) {
    check_gpio(gpio);
    const std::size_t byte = gpio < 8 ? 1 : 3;
    const int bit = gpio % 8;
    gpio_state_[byte] = static_cast<std::uint8_t>((gpio_state_[byte] & ~(1 << bit)) | ((level & 1) << bit));
}

void UMFT260EV1::configure_single_gpio_report(int gpio, int direction) {
    check_gpio(gpio);
    const std::size_t byte = gpio < 8 ? 2 : 4;
    const int bit = gpio % 8;
    gpio_state_[byte] = static_cast<std::uint8_t>((gpio_state_[byte] & ~(1 << bit)) | ((direction & 1) << bit));
}

void UMFT260EV1::send_gpio_state() {
    gpio_state_[0] = kGpioReport;
    send_feature(gpio_state_.data(), gpio_state_.size());
}

void UMFT260EV1::set_gpio(int gpio, int level) {
    prepare_gpio();
    update_gpio_report(gpio, level);
    send_gpio_state();
}

void UMFT260EV1::configure_gpio(int gpio, int direction) {
    prepare_gpio();
    configure_single_gpio_report(gpio, direction);
    send_gpio_state();
}

void UMFT260EV1::configure_gpios(const std::map<int, int>& directions) {
    prepare_gpio();
    for (const auto& [gpio, direction] : directions) check_gpio(gpio);
    for (const auto& [gpio, direction] : directions) configure_single_gpio_report(gpio, direction);
    send_gpio_state();
}

void UMFT260EV1::set_gpios(const std::map<int, int>& levels) {
    prepare_gpio();
    for (const auto& [gpio, level] : levels) check_gpio(gpio);
    for (const auto& [gpio, level] : levels) update_gpio_report(gpio, level);
    send_gpio_state();
}

void UMFT260EV1::get_gpio_state() {
    if (!gpio_ready_) {
        prepare_gpio();  // reads the report
        return;
    }
    read_gpio_report();
}

void UMFT260EV1::read_gpio_report() {
    std::array<std::uint8_t, kReportSize> report{};
    report[0] = kGpioReport;
    const int n = device().get_feature_report(report.data(), report.size());
    if (n < 0) throw ConnectionError(fmt::format("{}: reading the GPIO report failed: {}", bridge_name(), device().error()));
    // A short answer is extended with zeros; the ID stays, so the copy can always be sent back.
    std::fill(report.begin() + std::min<std::ptrdiff_t>(n, kReportSize), report.end(), 0);
    report[0] = kGpioReport;
    gpio_state_ = report;
}

int UMFT260EV1::parse_gpio_state(int gpio) const {
    check_gpio(gpio);
    const std::size_t byte = gpio < 8 ? 1 : 3;
    return (gpio_state_[byte] >> (gpio % 8)) & 1;
}

std::map<int, int> UMFT260EV1::get_gpios() {
    get_gpio_state();
    std::map<int, int> levels;
    for (int gpio = 0; gpio < 8; ++gpio) levels[gpio] = parse_gpio_state(gpio);
    return levels;
}

int UMFT260EV1::get_gpio(int gpio) {
    check_gpio(gpio);
    get_gpio_state();
    return parse_gpio_state(gpio);
}

std::vector<std::string> enumerate_devices() {
    const hid::Library* library = hid::Library::instance();
    if (library == nullptr) throw ConnectionError(fmt::format("hidapi is not available: {}", hid::load_error()));
    std::vector<std::string> serials;
    std::set<std::string> seen;
    for (const auto& info : library->enumerate(UMFT260EV1::VENDOR_ID, UMFT260EV1::PRODUCT_ID)) {
        // A bridge with both I2C and UART shows two interfaces with one serial number.
        if (seen.insert(info.serial_number).second) serials.push_back(info.serial_number);
    }
    return serials;
}

void print_hex_array(const std::vector<std::uint8_t>& bytes) {
    for (std::size_t line = 0; line < bytes.size(); line += 16) {
        std::string text = "[";
        for (std::size_t i = line; i < std::min(bytes.size(), line + 16); ++i) text += fmt::format("0x{:02x} ", bytes[i]);
        text += "]\n";
        std::fputs(text.c_str(), stdout);
    }
    std::fflush(stdout);
}

}  // namespace vantrel
