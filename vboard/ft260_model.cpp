// The FT260 model. An I2C transfer runs from a request with START to one with STOP: writes are
// collected and handed to the target as one register write at the STOP (or at a repeated START),
// reads take their bytes from the target at the request and queue them as input reports.

#include <vboard/ft260_model.hpp>

#include <algorithm>
#include <cstring>
#include <exception>

#include <fmt/format.h>

namespace vantrel::vboard {

namespace {

constexpr std::uint8_t kChipVersion = 0xA0;
constexpr std::uint8_t kSystemSetting = 0xA1;
constexpr std::uint8_t kGpioReport = 0xB0;
constexpr std::uint8_t kStatusReport = 0xC0;
constexpr std::uint8_t kReadRequest = 0xC2;
constexpr std::uint8_t kDataFirst = 0xD0;
constexpr std::uint8_t kDataLast = 0xDE;
constexpr std::size_t kMaxPayload = 60;

constexpr int kFlagStart = 0x02;
constexpr int kFlagStop = 0x04;

constexpr int kRstbGpio = 2;
constexpr int kIntbGpio = 3;

std::uint8_t data_report_id(std::size_t length) { return static_cast<std::uint8_t>(kDataFirst + (length + 3) / 4 - 1); }

// A feature answer is cut to the caller's buffer, as hidapi does.
int copy_answer(const std::vector<std::uint8_t>& answer, std::uint8_t* data, std::size_t length) {
    const std::size_t n = std::min(answer.size(), length);
    std::memcpy(data, answer.data(), n);
    return static_cast<int>(n);
}

}  // namespace

Ft260Model::Ft260Model(std::shared_ptr<I2cTarget> target, std::string serial_number)
    : target_(std::move(target)), serial_(std::move(serial_number)) {}

std::string Ft260Model::error() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return error_;
}

void Ft260Model::set_bridge_faults(const BridgeFaults& faults) {
    std::lock_guard<std::mutex> hold(mutex_);
    bridge_faults_ = faults;
}

void Ft260Model::set_power_saving_after(double seconds) {
    std::lock_guard<std::mutex> hold(mutex_);
    power_saving_after_sec_ = seconds;
}

int Ft260Model::i2c_resets() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return i2c_resets_;
}

void Ft260Model::note_report(bool i2c_request) {
    const auto now = std::chrono::steady_clock::now();
    if (i2c_request && std::chrono::duration<double>(now - last_report_).count() > power_saving_after_sec_) {
        stale_status_next_ = true;
    }
    last_report_ = now;
}

void Ft260Model::set_faults(const Ft260Faults& faults) {
    std::lock_guard<std::mutex> hold(mutex_);
    faults_ = faults;
}

std::vector<HidReport> Ft260Model::log() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return log_;
}

void Ft260Model::set_logging(bool on) {
    std::lock_guard hold(mutex_);
    logging_ = on;
    if (!on) log_.clear();
}

void Ft260Model::clear_log() {
    std::lock_guard<std::mutex> hold(mutex_);
    log_.clear();
}

int Ft260Model::clock_khz() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return clock_khz_;
}

std::uint8_t Ft260Model::status() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return status_;
}

bool Ft260Model::rstb_low() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return rstb_low_;
}

int Ft260Model::gpio_directions() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return gpio_directions_;
}

int Ft260Model::gpio_levels() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return gpio_levels_;
}

int Ft260Model::protocol_errors() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return protocol_errors_;
}

std::string Ft260Model::last_protocol_error() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return last_protocol_error_;
}

void Ft260Model::protocol_error(std::string what) {
    ++protocol_errors_;
    last_protocol_error_ = std::move(what);
    open_ = Open::None;
    finish_transfer(kProtocolError);
}

void Ft260Model::finish_transfer(std::uint8_t status) {
    status_ = status;
    busy_reads_left_ = faults_.busy_status_reads;
    if (faults_.hang_after_failure && (status & 0x02) != 0) hang_pending_ = true;
}

int Ft260Model::write(const std::uint8_t* data, std::size_t length) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (data == nullptr || length == 0) {
        error_ = "Empty output report";
        return -1;
    }
    if (logging_) log_.push_back({HidReport::Kind::Output, std::vector<std::uint8_t>(data, data + length)});
    const std::uint8_t id = data[0];
    const bool i2c_request = id == kReadRequest || (id >= kDataFirst && id <= kDataLast);
    note_report(i2c_request);
    if (i2c_request && hung_) return static_cast<int>(length);  // a hung controller takes no request
    if (id == kReadRequest) {
        handle_read_request(data, length);
    } else if (id >= kDataFirst && id <= kDataLast) {
        handle_write_request(data, length);
    } else {
        error_ = fmt::format("Output report 0x{:02x} is not an I2C request", id);
        return -1;
    }
    return static_cast<int>(length);
}

bool Ft260Model::target_ack(int address, int reg) {
    if (rstb_low_) return false;  // a chip held in reset does not answer
    try {
        return target_->write(address, reg, nullptr, 0);
    } catch (const std::exception& e) {
        last_protocol_error_ = e.what();
        return false;
    }
}

bool Ft260Model::target_write(int address, int reg, const std::vector<std::uint8_t>& data) {
    if (rstb_low_) return false;
    try {
        return target_->write(address, reg, data.data(), data.size());
    } catch (const std::exception& e) {
        last_protocol_error_ = e.what();
        return false;
    }
}

bool Ft260Model::target_read(int address, int reg, std::vector<std::uint8_t>& out) {
    if (rstb_low_) return false;
    try {
        return target_->read(address, reg, out.data(), out.size());
    } catch (const std::exception& e) {
        last_protocol_error_ = e.what();
        return false;
    }
}

// Ends a write whose STOP or repeated START has come; false when the target refused the data.
bool Ft260Model::flush_write() {
    const bool ok = open_data_.empty() || target_write(open_address_, open_register_, open_data_);
    pointer_[open_address_] = open_register_;
    open_ = Open::None;
    open_data_.clear();
    return ok;
}

void Ft260Model::handle_write_request(const std::uint8_t* data, std::size_t length) {
    if (length < 5) return protocol_error(fmt::format("Write request of {} bytes is too short", length));
    const int address = data[1] & 0x7F;
    const int flags = data[2];
    const std::size_t n = data[3];
    if (n == 0 || n > kMaxPayload || 4 + n > length) {
        return protocol_error(fmt::format("Write request carries {} bytes in a report of {}", n, length));
    }
    if (data[0] != data_report_id(n)) {
        return protocol_error(
            fmt::format("Write request 0x{:02x} for {} bytes should be 0x{:02x}", data[0], n, data_report_id(n)));
    }
    const std::uint8_t* payload = data + 4;

    if ((flags & kFlagStart) != 0) {
        // A START while a transfer is open is a repeated start: the write so far is complete.
        if (open_ == Open::Write) flush_write();
        open_ = Open::None;
        if (!target_ack(address, payload[0])) return finish_transfer(kAddressNak);
        open_ = Open::Write;
        open_address_ = address;
        open_register_ = payload[0];
        open_data_.assign(payload + 1, payload + n);
    } else {
        if (open_ != Open::Write || open_address_ != address) {
            return protocol_error(fmt::format("Write to 0x{:02x} without START continues no write", address));
        }
        open_data_.insert(open_data_.end(), payload, payload + n);
    }

    if ((flags & kFlagStop) != 0) {
        finish_transfer(flush_write() ? kIdle : kDataNak);
    } else {
        finish_transfer(kBusHeld);
    }
}

void Ft260Model::handle_read_request(const std::uint8_t* data, std::size_t length) {
    if (length < 5) return protocol_error(fmt::format("Read request of {} bytes is too short", length));
    const int address = data[1] & 0x7F;
    const int flags = data[2];
    const int count = data[3] | (data[4] << 8);
    if (count == 0) return protocol_error("Read request for 0 bytes");

    int reg = 0;
    if ((flags & kFlagStart) != 0) {
        if (open_ == Open::Write) flush_write();
        open_ = Open::None;
        reg = pointer_.count(address) ? pointer_[address] : 0;
    } else {
        if (open_ != Open::Read || open_address_ != address) {
            return protocol_error(fmt::format("Read from 0x{:02x} without START continues no read", address));
        }
        reg = read_cursor_;
    }

    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    if (!target_read(address, reg, bytes)) {
        open_ = Open::None;
        return finish_transfer(kAddressNak);
    }
    if (faults_.read_data_limit >= 0 && bytes.size() > static_cast<std::size_t>(faults_.read_data_limit)) {
        bytes.resize(static_cast<std::size_t>(faults_.read_data_limit));
    }
    queue_input(bytes);
    if ((flags & kFlagStop) != 0) {
        open_ = Open::None;
        finish_transfer(kIdle);
    } else {
        open_ = Open::Read;
        open_address_ = address;
        read_cursor_ = reg + count;
        finish_transfer(kBusHeld);
    }
}

void Ft260Model::queue_input(const std::vector<std::uint8_t>& data) {
    if (faults_.drop_input_reports || bridge_faults_.input_lost) return;
    for (std::size_t pos = 0; pos < data.size(); pos += kMaxPayload) {
        const std::size_t n = std::min(kMaxPayload, data.size() - pos);
        const std::uint8_t id = data_report_id(n);
        // Each report ID has a fixed size: the count byte and room for 4 x (ID - 0xCF) data bytes.
        std::vector<std::uint8_t> report(2 + 4 * static_cast<std::size_t>(id - kDataFirst + 1), 0);
        report[0] = id;
        report[1] = static_cast<std::uint8_t>(n);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, report.begin() + 2);
        input_.push_back(std::move(report));
    }
    input_ready_.notify_all();
}

int Ft260Model::read_timeout(std::uint8_t* data, std::size_t length, int milliseconds) {
    std::unique_lock<std::mutex> hold(mutex_);
    auto ready = [this] { return !input_.empty(); };
    if (milliseconds < 0) {
        input_ready_.wait(hold, ready);
    } else if (!input_ready_.wait_for(hold, std::chrono::milliseconds(milliseconds), ready)) {
        return 0;
    }
    std::vector<std::uint8_t> report = std::move(input_.front());
    input_.pop_front();
    if (logging_) log_.push_back({HidReport::Kind::Input, report});
    const std::size_t n = std::min(report.size(), length);
    std::memcpy(data, report.data(), n);
    return static_cast<int>(n);
}

bool Ft260Model::pin_is_gpio(int gpio) const {
    if (gpio == kRstbGpio) return gpio2_is_gpio_;
    if (gpio == kIntbGpio) return gpio3_is_gpio_;
    return true;
}

// Levels as the pins read: an output reads its latch; RSTb has a pull-up; INTb is low while the
// chip asserts it or the host drives it low; other inputs read their pull-ups.
std::uint8_t Ft260Model::gpio_level_byte(int first_gpio) {
    std::uint8_t byte = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const int gpio = first_gpio + bit;
        int level = 1;
        const bool output = pin_is_gpio(gpio) && ((gpio_directions_ >> gpio) & 1) != 0;
        if (!pin_is_gpio(gpio)) {
            level = 0;  // a pin in another function does not read as GPIO
        } else if (gpio == kIntbGpio) {
            const bool host_low = output && ((gpio_levels_ >> gpio) & 1) == 0;
            level = host_low || target_->interrupt_active() ? 0 : 1;
        } else if (output) {
            level = (gpio_levels_ >> gpio) & 1;
        }
        byte = static_cast<std::uint8_t>(byte | (level << bit));
    }
    return byte;
}

// Follows RSTb: the reset pulse reaches the target when the line is released.
void Ft260Model::apply_lines() {
    const bool low = gpio2_is_gpio_ && ((gpio_directions_ >> kRstbGpio) & 1) != 0 &&
                     ((gpio_levels_ >> kRstbGpio) & 1) == 0;
    if (low && !rstb_low_) {
        rstb_low_ = true;
        rstb_low_since_ = std::chrono::steady_clock::now();
        open_ = Open::None;
    } else if (!low && rstb_low_) {
        rstb_low_ = false;
        const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - rstb_low_since_).count();
        target_->reset_pulse(held);
    }
}

void Ft260Model::handle_gpio_report(const std::uint8_t* data, std::size_t length) {
    if (length < 5) {
        ++protocol_errors_;
        last_protocol_error_ = fmt::format("GPIO report of {} bytes is too short", length);
        return;
    }
    gpio_levels_ = data[1] | (data[3] << 8);
    gpio_directions_ = data[2] | (data[4] << 8);
    apply_lines();
}

void Ft260Model::handle_system_setting(const std::uint8_t* data, std::size_t length) {
    if (length < 2) return;
    switch (data[1]) {
    case 0x22:  // I2C clock in kHz
        if (length >= 4) clock_khz_ = data[2] | (data[3] << 8);
        break;
    case 0x20:  // I2C controller reset
        open_ = Open::None;
        status_ = kIdle;
        busy_reads_left_ = 0;
        hang_pending_ = false;
        hung_ = false;
        ++i2c_resets_;
        break;
    case 0x06:  // GPIO2 function: 0 is plain GPIO
        if (length >= 3) gpio2_is_gpio_ = data[2] == 0;
        apply_lines();
        break;
    case 0x05:  // wake-up/interrupt on DIO8: off makes the pin GPIO3
        if (length >= 3) gpio3_is_gpio_ = data[2] == 0;
        break;
    default:  // clock, UART and the other functions do not concern the I2C side
        break;
    }
}

int Ft260Model::send_feature_report(const std::uint8_t* data, std::size_t length) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (data == nullptr || length == 0) {
        error_ = "Empty feature report";
        return -1;
    }
    if (logging_) log_.push_back({HidReport::Kind::FeatureSet, std::vector<std::uint8_t>(data, data + length)});
    note_report(false);
    if (data[0] == kSystemSetting) {
        handle_system_setting(data, length);
    } else if (data[0] == kGpioReport) {
        handle_gpio_report(data, length);
    } else {
        error_ = fmt::format("Feature report 0x{:02x} cannot be set", data[0]);
        return -1;
    }
    return static_cast<int>(length);
}

int Ft260Model::get_feature_report(std::uint8_t* data, std::size_t length) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (data == nullptr || length == 0) {
        error_ = "Empty feature report buffer";
        return -1;
    }
    note_report(false);
    std::vector<std::uint8_t> answer;
    switch (data[0]) {
    case kChipVersion:
        answer = {kChipVersion, 0x02, 0x60, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
        break;
    case kSystemSetting:
        answer.assign(25, 0);
        answer[0] = kSystemSetting;
        answer[1] = 1;                         // chip mode: I2C only
        answer[2] = 2;                         // 48 MHz
        answer[4] = 1;                         // PWREN ready
        answer[5] = 1;                         // I2C enabled
        answer[8] = gpio2_is_gpio_ ? 0 : 1;    // GPIO2 function
        answer[12] = gpio3_is_gpio_ ? 0 : 1;   // wake-up/interrupt on DIO8
        break;
    case kGpioReport:
        answer = {kGpioReport, gpio_level_byte(0), static_cast<std::uint8_t>(gpio_directions_ & 0xFF),
                  gpio_level_byte(8), static_cast<std::uint8_t>((gpio_directions_ >> 8) & 0xFF)};
        break;
    case kStatusReport:
        if (faults_.empty_status_reads > 0 || bridge_faults_.status_empty) {
            if (faults_.empty_status_reads > 0) --faults_.empty_status_reads;
            if (logging_) log_.push_back({HidReport::Kind::FeatureGet, {}});
            return 0;
        }
        answer = {kStatusReport, status_, static_cast<std::uint8_t>(clock_khz_ & 0xFF),
                  static_cast<std::uint8_t>(clock_khz_ >> 8), 0};
        if (busy_reads_left_ > 0 || bridge_faults_.status_busy || hung_) {
            if (busy_reads_left_ > 0) --busy_reads_left_;
            answer[1] = kBusy;
        } else if (stale_status_next_) {
            stale_status_next_ = false;
            answer[1] = kIdle;
        } else if (hang_pending_) {
            hang_pending_ = false;
            hung_ = true;
        }
        break;
    default:
        error_ = fmt::format("Feature report 0x{:02x} does not exist", data[0]);
        return -1;
    }
    if (logging_) log_.push_back({HidReport::Kind::FeatureGet, answer});
    return copy_answer(answer, data, length);
}

}  // namespace vantrel::vboard
