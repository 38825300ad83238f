// The CP2112's HID report protocol over an I2C target.

#include <vboard/cp2112_model.hpp>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace vantrel::vboard {

namespace {

constexpr std::size_t kReportLength = 64;
constexpr int kMaxReadRequest = 512;
// A 64-byte read response spends three bytes on report ID, status and length, which leaves 61 for
// data.
constexpr int kMaxResponseData = 61;
constexpr int kMaxWriteData = 61;
constexpr int kMaxTargetAddress = 16;

// Report IDs (AN495).
constexpr std::uint8_t kResetDevice = 0x01;
constexpr std::uint8_t kGpioConfig = 0x02;
constexpr std::uint8_t kGetGpioValues = 0x03;
constexpr std::uint8_t kSetGpioValues = 0x04;
constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kSmbusConfig = 0x06;
constexpr std::uint8_t kDataReadRequest = 0x10;
constexpr std::uint8_t kDataWriteReadRequest = 0x11;
constexpr std::uint8_t kDataReadForceSend = 0x12;
constexpr std::uint8_t kDataReadResponse = 0x13;
constexpr std::uint8_t kDataWrite = 0x14;
constexpr std::uint8_t kTransferStatusRequest = 0x15;
constexpr std::uint8_t kTransferStatusResponse = 0x16;
constexpr std::uint8_t kCancelTransfer = 0x17;

// Transfer status bytes.
constexpr std::uint8_t kIdle = 0x00;
constexpr std::uint8_t kBusy = 0x01;
constexpr std::uint8_t kComplete = 0x02;
constexpr std::uint8_t kError = 0x03;
constexpr std::uint8_t kBusyAddressNacked = 0x01;
constexpr std::uint8_t kBusyReading = 0x02;
constexpr std::uint8_t kBusyWriting = 0x03;
constexpr std::uint8_t kErrorTimeoutNack = 0x00;
constexpr std::uint8_t kSucceeded = 0x05;

// The chip's lines on the bridge's GPIOs.
constexpr int kOss = 2;
constexpr int kRstb = 3;
constexpr int kIntb = 4;

// Multi-byte fields in these reports carry the high byte first: 0x01 0x00 is 256.
int be16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

// Only differences of this value are used, to time how long RSTb was held low, so its starting
// point does not matter.
double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Cp2112Model::Cp2112Model(std::shared_ptr<I2cTarget> target, std::string serial_number, int product_id,
                         std::uint8_t device_version)
    : target_(std::move(target)), serial_(std::move(serial_number)), product_id_(product_id),
      device_version_(device_version) {}

// Returns -1 only for a missing or too short buffer or an ID that is not an output report. A
// request that is well addressed but malformed still returns its length, as the USB transfer
// itself worked; the drop shows up in protocol_errors().
int Cp2112Model::write(const std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(mutex_);
    if (data == nullptr || length < 2) {
        error_ = "output report too short";
        return -1;
    }
    // Logged before the ID is checked, so rejected reports appear in the log too.
    if (logging_) log_.push_back({Cp2112Traffic::Kind::Output, std::vector<std::uint8_t>(data, data + length)});
    switch (data[0]) {
    case kDataReadRequest:
    case kDataWriteReadRequest:
    case kDataReadForceSend:
    case kDataWrite:
    case kTransferStatusRequest:
    case kCancelTransfer: break;
    default: error_ = fmt::format("report 0x{:02x} is not an output report of the CP2112", data[0]); return -1;
    }
    handle_output(data, length);
    return static_cast<int>(length);
}

void Cp2112Model::protocol_error(std::string what) {
    ++protocol_errors_;
    last_protocol_error_ = std::move(what);
}

// A negative busy_left_ is never counted down, so such a transfer stays busy until it is cancelled
// or the bridge is reset. With no transfer, status_busy has no effect.
bool Cp2112Model::busy() const { return kind_ != Kind::None && (busy_left_ != 0 || bridge_faults_.status_busy); }

// Runs with mutex_ held by write(). The mutex is not recursive, so this method and its helpers
// must not call the public methods that lock it. A request that fails a check changes nothing but
// the protocol error count and text.
void Cp2112Model::handle_output(const std::uint8_t* d, std::size_t length) {
    const auto need = [&](std::size_t n) {
        if (length >= n) return true;
        protocol_error(fmt::format("report 0x{:02x} of {} bytes, needs {}", d[0], length, n));
        return false;
    };
    // Addresses arrive in 8-bit form with the read/write bit clear, and the callers shift them
    // right: 0x40 on the USB becomes 0x20 for the target.
    const auto slave_ok = [&](std::uint8_t address) {
        if (address >= 0x02 && address <= 0xFE && (address & 1) == 0) return true;
        protocol_error(fmt::format("slave address 0x{:02x} is not an 8-bit write address", address));
        return false;
    };
    // Only a transfer still reported busy blocks a new request. A finished read whose data was not
    // collected does not, and the new transfer replaces that data.
    const auto idle_for_request = [&] {
        if (!busy()) return true;
        protocol_error(fmt::format("request 0x{:02x} while a transfer is running", d[0]));
        return false;
    };

    switch (d[0]) {
    case kDataReadRequest: {
        if (!need(4) || !slave_ok(d[1]) || !idle_for_request()) return;
        const int count = be16(&d[2]);
        if (count < 1 || count > kMaxReadRequest) return protocol_error(fmt::format("read of {} bytes", count));
        start_read(d[1] >> 1, 0, false, count);
        return;
    }
    case kDataWriteReadRequest: {
        if (!need(5) || !slave_ok(d[1]) || !idle_for_request()) return;
        const int count = be16(&d[2]);
        const int address_size = d[4];
        if (count < 1 || count > kMaxReadRequest) return protocol_error(fmt::format("read of {} bytes", count));
        if (address_size < 1 || address_size > kMaxTargetAddress) {
            return protocol_error(fmt::format("target address of {} bytes", address_size));
        }
        // The full length is known only once the address size has been read and range-checked: a
        // size of 1 needs 6 bytes, and d[5] may be read only after this.
        if (!need(5 + static_cast<std::size_t>(address_size))) return;
        // The chips behind this bridge take a one-byte register address.
        start_read(d[1] >> 1, d[5], true, count);
        return;
    }
    case kDataReadForceSend: {
        // No idle check here, since force_send answers a busy transfer with a report of its own
        // instead of dropping the request.
        if (!need(3)) return;
        const int count = be16(&d[1]);
        if (count < 1 || count > kMaxReadRequest) return protocol_error(fmt::format("forced read of {} bytes", count));
        force_send(count);
        return;
    }
    case kDataWrite: {
        if (!need(3) || !slave_ok(d[1]) || !idle_for_request()) return;
        const int count = d[2];
        if (count < 1 || count > kMaxWriteData) return protocol_error(fmt::format("write of {} bytes", count));
        // The header alone passed the first length check; this one keeps start_write from reading
        // past the report when the count byte claims more than was sent.
        if (!need(3 + static_cast<std::size_t>(count))) return;
        start_write(d[1] >> 1, &d[3], count);
        return;
    }
    case kTransferStatusRequest: answer_status(); return;
    // The target has already carried out the transfer, so cancelling undoes nothing there. It
    // drops the outcome and the uncollected data, while input reports already queued stay
    // readable.
    case kCancelTransfer:
        kind_ = Kind::None;
        busy_left_ = 0;
        read_data_.clear();
        read_cursor_ = 0;
        return;
    default: return;
    }
}

// Reads from the target at once and stores the result; finish() then decides how long the host
// sees it as busy.
void Cp2112Model::start_read(int address, int reg, bool has_register, int count) {
    if (has_register) {
        // The pointer is stored before the target answers, so it changes even when the address is
        // NACKed.
        pointer_[address] = reg;
    } else {
        // A slave that has had no pointer set gets register 0, because the map creates the missing
        // entry as zero. The read does not advance the pointer, so a repeated plain read starts at
        // the same register.
        reg = pointer_[address];
    }
    std::vector<std::uint8_t> data(static_cast<std::size_t>(count));
    const bool acked = target_->read(address, reg, data.data(), data.size());
    if (!acked) data.clear();
    // With a limit of 5, a read of 8 keeps 5 bytes and the status reports 5, while the time on the
    // wire is still worked out from the 8 requested. A negative limit counts as 0.
    if (faults_.read_data_limit && static_cast<int>(data.size()) > *faults_.read_data_limit) {
        data.resize(static_cast<std::size_t>(std::max(0, *faults_.read_data_limit)));
    }
    read_data_ = std::move(data);
    read_cursor_ = 0;
    kind_ = Kind::Read;
    // Address, register, the address again and the data; a plain read sends the address once.
    finish(acked, static_cast<int>(read_data_.size()), (has_register ? 3 : 1) + count);
}

// Needs count of at least 1, which handle_output checks, because the first byte is the register. A
// one-byte write therefore sets the pointer and hands the target zero data bytes.
void Cp2112Model::start_write(int address, const std::uint8_t* data, int count) {
    pointer_[address] = data[0];
    const bool acked = target_->write(address, data[0], data + 1, static_cast<std::size_t>(count - 1));
    // Data left from an earlier read goes, so that it cannot be taken for the result of this
    // transfer.
    read_data_.clear();
    read_cursor_ = 0;
    kind_ = Kind::Write;
    // The extra byte is the slave address.
    finish(acked, 0, 1 + count);
}

int Cp2112Model::wire_busy_answers(int wire_bytes) const {
    // Nine clocks a byte, and a start, a repeated start and a stop. The first status request
    // reaches the bridge a USB frame (1 ms) after the transfer's request, and each further one two
    // frames later (its answer, then the next request): each finds the transfer busy while it
    // is still on the wire.
    const long long bits = 9LL * wire_bytes + 3;
    // The product needs 64 bits: a 512-byte read with a register is 515 bytes or 4638 bits, and
    // times 1000000 that exceeds 32 bits. The host can configure a clock of 0, so the divisor is
    // held at 1 or more.
    const long long wire_us = bits * 1000000LL / std::max<std::uint32_t>(clock_hz_, 1);
    if (wire_us <= 1000) return 0;
    // Rounds up to count the polls at 1000, 3000, 5000 us and so on that fall before the end. A
    // 32-byte read with a register clocks 35 bytes, 318 bits, 3180 us at 100 kHz: (3180 - 1000 +
    // 1999) / 2000 = 2 busy answers.
    return static_cast<int>((wire_us - 1000 + 1999) / 2000);
}

// Records the outcome straight away; answer_status holds it back until busy_left_ has run out.
// Later changes to the clock or the retry limit therefore do not touch this transfer.
void Cp2112Model::finish(bool acked, int bytes_read, int wire_bytes) {
    busy_left_ = faults_.busy_status_reads ? *faults_.busy_status_reads : wire_busy_answers(wire_bytes);
    nacked_ = !acked;
    if (acked) {
        status0_ = kComplete;
        status1_ = kSucceeded;
        retries_ = 0;
        bytes_read_ = static_cast<std::uint16_t>(bytes_read);
    } else {
        // The bridge retries a NACKed address up to its retry limit before it gives up.
        status0_ = kError;
        status1_ = kErrorTimeoutNack;
        retries_ = retry_limit_;
        bytes_read_ = 0;
    }
    // Applied last so that it replaces the real status. nacked_, the retries and the byte count
    // keep their real values, so busy answers still tell whether the address was NACKed.
    if (faults_.final_status) {
        status0_ = static_cast<std::uint8_t>(*faults_.final_status);
        status1_ = static_cast<std::uint8_t>(faults_.final_detail);
    }
}

void Cp2112Model::answer_status() {
    // An unanswered request returns before busy_left_ is touched, so it does not use up a busy
    // answer.
    if (faults_.status_answers == 0 || bridge_faults_.status_empty) return;
    if (faults_.status_answers > 0) --faults_.status_answers;
    std::vector<std::uint8_t> r(7, 0);
    r[0] = kTransferStatusResponse;
    if (kind_ == Kind::None) {
        r[1] = kIdle;
    } else if (busy()) {
        // Counts down only from positive values. With busy_left_ at 2, two polls show busy and the
        // third shows the outcome, unless status_busy holds it busy.
        if (busy_left_ > 0) --busy_left_;
        r[1] = kBusy;
        r[2] = nacked_ ? kBusyAddressNacked : (kind_ == Kind::Read ? kBusyReading : kBusyWriting);
    } else {
        // kind_ is left alone, so the host can poll the same outcome again until the transfer is
        // cancelled, replaced or its read data has been collected.
        r[1] = status0_;
        r[2] = status1_;
        r[3] = static_cast<std::uint8_t>(retries_ >> 8);
        r[4] = static_cast<std::uint8_t>(retries_);
        r[5] = static_cast<std::uint8_t>(bytes_read_ >> 8);
        r[6] = static_cast<std::uint8_t>(bytes_read_);
    }
    queue_input(std::move(r));
}

// Hands out read data in as many reports as count needs. For a 100-byte read forced with count
// 100, the first report carries 61 bytes with status complete and the second 39 with status idle.
// With count 40, one report goes out and the next request goes on from byte 40.
void Cp2112Model::force_send(int count) {
    if (kind_ != Kind::Read) {
        queue_input({kDataReadResponse, kIdle, 0});
        return;
    }
    if (busy()) {
        queue_input({kDataReadResponse, kBusy, 0});
        return;
    }
    // Reached when the read produced no bytes at all: a NACK, or a data limit of 0. After a
    // failure kind_ stays Read, so asking again gives the error again.
    if (read_cursor_ >= read_data_.size()) {
        const bool failed = status0_ == kError && status1_ != kSucceeded;
        queue_input({kDataReadResponse, failed ? kError : kIdle, 0});
        if (!failed) kind_ = Kind::None;
        return;
    }
    while (count > 0 && read_cursor_ < read_data_.size()) {
        const std::size_t n = std::min<std::size_t>(
            {static_cast<std::size_t>(count), static_cast<std::size_t>(kMaxResponseData), read_data_.size() - read_cursor_});
        // Idle marks the report that empties the buffer; complete tells the host that more data is
        // waiting.
        const bool last = read_cursor_ + n == read_data_.size();
        std::vector<std::uint8_t> r{kDataReadResponse, last ? kIdle : kComplete, static_cast<std::uint8_t>(n)};
        r.insert(r.end(), read_data_.begin() + static_cast<std::ptrdiff_t>(read_cursor_),
                 read_data_.begin() + static_cast<std::ptrdiff_t>(read_cursor_ + n));
        queue_input(std::move(r));
        read_cursor_ += n;
        count -= static_cast<int>(n);
    }
    if (read_cursor_ >= read_data_.size()) {
        // Every byte is out: the bridge has nothing left of this transfer.
        kind_ = Kind::None;
        if (faults_.empty_response_after_data) queue_input({kDataReadResponse, kIdle, 0});
    }
}

// Expects a report of at least one byte and mutex_ held by the caller.
void Cp2112Model::queue_input(std::vector<std::uint8_t> report) {
    // The drop comes before logging, and force_send still moves its cursor on, so lost data is
    // neither logged nor sent again.
    if (bridge_faults_.input_lost && report[0] == kDataReadResponse) return;
    report.resize(kReportLength, 0);
    // The log takes its copy before the report is moved into the queue.
    if (logging_) log_.push_back({Cp2112Traffic::Kind::Input, report});
    input_.push_back(std::move(report));
    input_ready_.notify_all();
}

// A negative timeout waits until a report arrives, 0 only looks, and a return of 0 means none came
// in time. Waiting releases mutex_, which lets another thread's write() queue the answer.
int Cp2112Model::read_timeout(std::uint8_t* data, std::size_t length, int milliseconds) {
    std::unique_lock lock(mutex_);
    if (milliseconds < 0) {
        input_ready_.wait(lock, [this] { return !input_.empty(); });
    } else if (input_.empty() && milliseconds > 0) {
        input_ready_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !input_.empty(); });
    }
    if (input_.empty()) return 0;
    const std::vector<std::uint8_t> report = std::move(input_.front());
    // The whole report leaves the queue, so whatever does not fit a buffer shorter than 64 bytes
    // is lost.
    input_.pop_front();
    const std::size_t n = std::min(length, report.size());
    std::copy_n(report.begin(), n, data);
    return static_cast<int>(n);
}

// Gives the level on the wire, not the latch. INTb is active low, so a pending interrupt reads 0;
// the other lines have no outside driver and read 1 as inputs.
int Cp2112Model::level(int gpio) const {
    const int bit = 1 << gpio;
    const int latched = (latch_ & bit) != 0 ? 1 : 0;
    const int external = gpio == kIntb ? (target_->interrupt_active() ? 0 : 1) : 1;
    if ((direction_ & bit) == 0) return external;  // an input: pulled up unless driven from outside
    if ((mode_ & bit) != 0) return latched;        // push-pull drives its latch
    return latched & external;                     // open-drain can only pull low
}

// Needs the levels taken before the change. Comparing real levels means that a new direction or
// mode counts as an edge just as a latch write does, while a write that leaves the wire as it was
// does nothing.
void Cp2112Model::apply_lines(int old_levels) {
    const int oss = level(kOss);
    const int rstb = level(kRstb);
    if (oss != ((old_levels >> kOss) & 1)) target_->toggle_oss();
    const int old_rstb = (old_levels >> kRstb) & 1;
    // The pulse is timed from the falling edge, and the target learns of it only on the rising
    // edge, with its length in seconds.
    if (old_rstb == 1 && rstb == 0) rstb_low_since_ = seconds_now();
    if (old_rstb == 0 && rstb == 1) target_->reset_pulse(seconds_now() - rstb_low_since_);
}

void Cp2112Model::reset_settings() {
    // Must come before the settings are cleared. Afterwards both pins are inputs and read high, so
    // an RSTb held low is released here and apply_lines reports the pulse.
    const int old = (level(kOss) << kOss) | (level(kRstb) << kRstb);
    clock_hz_ = 100000;
    own_address_ = 0x02;
    auto_send_read_ = false;
    write_timeout_ms_ = 0;
    read_timeout_ms_ = 0;
    scl_low_timeout_ = false;
    retry_limit_ = 0;
    direction_ = 0;
    mode_ = 0;
    function_ = 0;
    clock_divider_ = 0;
    latch_ = 0xFF;
    kind_ = Kind::None;
    busy_left_ = 0;
    read_data_.clear();
    read_cursor_ = 0;
    // Reports the host has not read yet are dropped as well. The register pointers, the log, the
    // faults and the protocol error count survive the reset.
    input_.clear();
    apply_lines(old);
}

// Each length check comes before the first assignment, so a rejected report leaves the settings as
// they were.
int Cp2112Model::send_feature_report(const std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(mutex_);
    if (data == nullptr || length < 2) {
        error_ = "feature report too short";
        return -1;
    }
    if (logging_) log_.push_back({Cp2112Traffic::Kind::FeatureSet, std::vector<std::uint8_t>(data, data + length)});
    const auto too_short = [&](std::size_t n) {
        if (length >= n) return false;
        error_ = fmt::format("feature report 0x{:02x} of {} bytes, needs {}", data[0], length, n);
        return true;
    };
    // Taken before any setting changes, for apply_lines to compare with.
    const int old = (level(kOss) << kOss) | (level(kRstb) << kRstb);
    switch (data[0]) {
    case kResetDevice: reset_settings(); break;
    case kGpioConfig:
        if (too_short(5)) return -1;
        direction_ = data[1];
        mode_ = data[2];
        function_ = data[3];
        clock_divider_ = data[4];
        apply_lines(old);
        break;
    case kSetGpioValues: {
        if (too_short(3)) return -1;
        // Only output pins selected by the mask take the new values.
        const int mask = data[2] & direction_;
        // With direction 0x0C, latch 0xFF, value 0x00 and mask 0x08, only bit 3 changes: the latch
        // becomes 0xF7 and RSTb goes low.
        latch_ = (latch_ & ~mask) | (data[1] & mask);
        apply_lines(old);
        break;
    }
    case kSmbusConfig:
        if (too_short(14)) return -1;
        // Bytes 00 06 1A 80 give 400000 Hz. Widening to 32 bits unsigned first keeps a high top
        // byte from being shifted into the sign bit of an int.
        clock_hz_ = (std::uint32_t{data[1]} << 24) | (std::uint32_t{data[2]} << 16) | (std::uint32_t{data[3]} << 8) | data[4];
        own_address_ = data[5];
        auto_send_read_ = data[6] != 0;
        write_timeout_ms_ = static_cast<std::uint16_t>(be16(&data[7]));
        read_timeout_ms_ = static_cast<std::uint16_t>(be16(&data[9]));
        scl_low_timeout_ = data[11] != 0;
        retry_limit_ = static_cast<std::uint16_t>(be16(&data[12]));
        break;
    default: error_ = fmt::format("feature report 0x{:02x} cannot be set", data[0]); return -1;
    }
    return static_cast<int>(length);
}

// On entry data[0] names the wanted report, and the answer then overwrites the buffer from that
// byte on.
int Cp2112Model::get_feature_report(std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(mutex_);
    if (data == nullptr || length < 1) {
        error_ = "no buffer for the feature report";
        return -1;
    }
    std::vector<std::uint8_t> r;
    switch (data[0]) {
    case kGpioConfig:
        r = {kGpioConfig, static_cast<std::uint8_t>(direction_), static_cast<std::uint8_t>(mode_),
             static_cast<std::uint8_t>(function_), static_cast<std::uint8_t>(clock_divider_)};
        break;
    case kGetGpioValues: {
        int levels = 0;
        for (int g = 0; g < 8; ++g) levels |= level(g) << g;
        r = {kGetGpioValues, static_cast<std::uint8_t>(levels)};
        break;
    }
    case kVersion: r = {kVersion, kPartNumber, device_version_}; break;
    case kSmbusConfig:
        r = {kSmbusConfig,
             static_cast<std::uint8_t>(clock_hz_ >> 24),
             static_cast<std::uint8_t>(clock_hz_ >> 16),
             static_cast<std::uint8_t>(clock_hz_ >> 8),
             static_cast<std::uint8_t>(clock_hz_),
             own_address_,
             static_cast<std::uint8_t>(auto_send_read_ ? 1 : 0),
             static_cast<std::uint8_t>(write_timeout_ms_ >> 8),
             static_cast<std::uint8_t>(write_timeout_ms_),
             static_cast<std::uint8_t>(read_timeout_ms_ >> 8),
             static_cast<std::uint8_t>(read_timeout_ms_),
             static_cast<std::uint8_t>(scl_low_timeout_ ? 1 : 0),
             static_cast<std::uint8_t>(retry_limit_ >> 8),
             static_cast<std::uint8_t>(retry_limit_)};
        break;
    default: error_ = fmt::format("feature report 0x{:02x} cannot be read", data[0]); return -1;
    }
    // A short buffer gets the start of the answer and the return value says how much, while the
    // log keeps the whole answer.
    const std::size_t n = std::min(length, r.size());
    std::copy_n(r.begin(), n, data);
    if (logging_) log_.push_back({Cp2112Traffic::Kind::FeatureGet, r});
    return static_cast<int>(n);
}

std::string Cp2112Model::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void Cp2112Model::set_bridge_faults(const BridgeFaults& faults) {
    std::lock_guard lock(mutex_);
    // Read afresh on each poll and each queued report, so a change also affects a transfer already
    // started.
    bridge_faults_ = faults;
}

void Cp2112Model::set_faults(const Cp2112Faults& faults) {
    std::lock_guard lock(mutex_);
    // Replaces the whole set, including a partly used status_answers count. The busy count and
    // final status are read when a transfer starts, so a change to them applies from the next one.
    faults_ = faults;
}

std::vector<Cp2112Traffic> Cp2112Model::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void Cp2112Model::set_logging(bool on) {
    std::lock_guard hold(mutex_);
    logging_ = on;
    // Switching off also discards what was logged so far.
    if (!on) log_.clear();
}

void Cp2112Model::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

// Searches the log, so it finds nothing sent while logging was off or before the last clear.
// Requests dropped as protocol errors are included.
std::vector<std::vector<std::uint8_t>> Cp2112Model::outputs(std::uint8_t report_id) const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& t : log_) {
        if (t.kind == Cp2112Traffic::Kind::Output && !t.bytes.empty() && t.bytes[0] == report_id) out.push_back(t.bytes);
    }
    return out;
}

std::uint32_t Cp2112Model::clock_hz() const {
    std::lock_guard lock(mutex_);
    return clock_hz_;
}

std::uint8_t Cp2112Model::own_address() const {
    std::lock_guard lock(mutex_);
    return own_address_;
}

std::uint16_t Cp2112Model::transfer_retries() const {
    std::lock_guard lock(mutex_);
    // The configured limit, not the retries the last transfer used.
    return retry_limit_;
}

int Cp2112Model::gpio_direction() const {
    std::lock_guard lock(mutex_);
    return direction_;
}

int Cp2112Model::gpio_mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

int Cp2112Model::gpio_function() const {
    std::lock_guard lock(mutex_);
    return function_;
}

int Cp2112Model::gpio_clock_divider() const {
    std::lock_guard lock(mutex_);
    return clock_divider_;
}

int Cp2112Model::latch() const {
    std::lock_guard lock(mutex_);
    return latch_;
}

int Cp2112Model::pin_levels() const {
    std::lock_guard lock(mutex_);
    int levels = 0;
    // Builds the same byte as the GPIO values report, without adding an entry to the log.
    for (int g = 0; g < 8; ++g) levels |= level(g) << g;
    return levels;
}

bool Cp2112Model::rstb_low() const {
    std::lock_guard lock(mutex_);
    // Uses the real level, so RSTb set as an input counts as high even when its latch bit is 0.
    return level(kRstb) == 0;
}

int Cp2112Model::protocol_errors() const {
    std::lock_guard lock(mutex_);
    // Counts from construction; resetting the bridge does not clear it.
    return protocol_errors_;
}

std::string Cp2112Model::last_protocol_error() const {
    std::lock_guard lock(mutex_);
    return last_protocol_error_;
}

}  // namespace vantrel::vboard
