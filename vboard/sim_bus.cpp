/*
 * Runs register transfers against an I2C target held in memory and keeps a log of them. A bus call
 * checks that the bus is open, then its arguments, and only then passes the bytes to the target.
 * The target answers false when no device has the address, which the bus turns into a NAKError; a
 * transfer is logged after the target has accepted it, so a refused one leaves no entry. With the
 * default target the bytes land in 256-byte arrays that tests can also reach directly through
 * files().
 */
#include <vboard/sim_bus.hpp>

#include <algorithm>
#include <ostream>

#include <fmt/core.h>

namespace vantrel::vboard {

namespace {

// The sign is tested before the cast, which would turn a negative register into a huge number. Two
// bytes from 0xfe end at 256 and pass; two from 0xff make 257 and throw.
void check_register_run(int reg, std::size_t count) {
    if (reg < 0 || reg > 255 || static_cast<std::size_t>(reg) + count > 256) {
        throw ValueError(fmt::format("Register run 0x{:02x}+{} is outside 0x00-0xff", reg, count));
    }
}

void check_slave_address(int address) {
    if (address < 0 || address > 0x7f) throw ValueError(fmt::format("Invalid slave address: {}", address));
}

void check_register_address(int reg) {
    if (reg < 0 || reg > 255) throw ValueError(fmt::format("Invalid register address: {}", reg));
}

[[noreturn]] void nak(int address) {
    throw NAKError(fmt::format("Slave address was NACKed: 7b 0x{:x}", address));
}

const char* op_name(Transfer::Op op) {
    switch (op) {
    case Transfer::Op::Read: return "Read";
    case Transfer::Op::Read16: return "Read16";
    case Transfer::Op::ReadBlock: return "ReadBlock";
    case Transfer::Op::Write: return "Write";
    case Transfer::Op::WriteStream: return "WriteStream";
    case Transfer::Op::ResetSystem: return "ResetSystem";
    case Transfer::Op::ToggleOss: return "ToggleOss";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "?";
}

}  // namespace

// Adding an address again refills its existing array, so earlier contents are lost. The returned
// reference stays valid as more files are added, because std::map doesn't move its elements.
std::array<std::uint8_t, 256>& RegisterFiles::add(int address, std::uint8_t fill) {
    check_slave_address(address);
    auto& file = files_[address];
    file.fill(fill);
    return file;
}

std::array<std::uint8_t, 256>& RegisterFiles::at(int address) {
    const auto it = files_.find(address);
    if (it == files_.end()) throw LookupError(fmt::format("No register file at address 0x{:02x}", address));
    return it->second;
}

// A run past 0xff throws even when the address is absent; false is kept for a missing device
// alone.
bool RegisterFiles::read(int address, int reg, std::uint8_t* out, std::size_t count) {
    check_register_run(reg, count);
    const auto it = files_.find(address);
    if (it == files_.end()) return false;
    std::copy_n(it->second.begin() + reg, count, out);
    return true;
}

bool RegisterFiles::write(int address, int reg, const std::uint8_t* data, std::size_t count) {
    check_register_run(reg, count);
    const auto it = files_.find(address);
    if (it == files_.end()) return false;
    std::copy_n(data, count, it->second.begin() + reg);
    return true;
}

std::string to_string(const Transfer& t) {
    std::string out = op_name(t.op);
    if (t.op == Transfer::Op::ResetSystem || t.op == Transfer::Op::ToggleOss) return out;
    out += fmt::format(" 0x{:02x} 0x{:02x} [", t.address, t.reg);
    for (std::size_t i = 0; i < t.data.size(); ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(t.data[i]);
    }
    return out + "]";
}

std::ostream& operator<<(std::ostream& os, const Transfer& t) { return os << to_string(t); }

SimBus::SimBus() : target_(std::make_shared<RegisterFiles>()) {}

SimBus::SimBus(std::shared_ptr<I2cTarget> target) : target_(std::move(target)) {
    // Tests the member, because the parameter has already been moved from.
    if (!target_) throw ValueError("SimBus needs a target");
}

RegisterFiles& SimBus::files() {
    auto* files = dynamic_cast<RegisterFiles*>(target_.get());
    if (files == nullptr) throw LookupError("SimBus reaches a target other than plain register files");
    return *files;
}

void SimBus::check_open() const {
    if (closed_) throw ConnectionError("SimBus is closed");
}

// Copies the bytes, so an entry outlives the caller's buffer. The line operations pass a null
// pointer with count 0, which gives empty data.
void SimBus::record(Transfer::Op op, int address, int reg, const std::uint8_t* data, std::size_t count) {
    if (!logging_) return;
    log_.push_back(Transfer{op, address, reg, std::vector<std::uint8_t>(data, data + count)});
}

std::pair<int, int> SimBus::Read(int slave_address, int register_address) {
    check_open();
    check_slave_address(slave_address);
    check_register_address(register_address);
    std::uint8_t value = 0;
    if (!target_->read(slave_address, register_address, &value, 1)) nak(slave_address);
    record(Transfer::Op::Read, slave_address, register_address, &value, 1);
    return {0, value};
}

std::pair<int, int> SimBus::Read16(int slave_address, int register_address) {
    check_open();
    check_slave_address(slave_address);
    check_register_address(register_address);
    std::uint8_t bytes[2] = {0, 0};
    if (!target_->read(slave_address, register_address, bytes, 2)) nak(slave_address);
    record(Transfer::Op::Read16, slave_address, register_address, bytes, 2);
    // The lower register holds the low byte: 0x34 then 0x12 gives 52 + 256 * 18 = 4660, or 0x1234.
    return {0, bytes[0] + 256 * bytes[1]};
}

void SimBus::set_block_read_max(int registers) {
    // A limit of 0 would keep ReadBlock from ever advancing.
    if (registers < 1 || registers > 256) throw ValueError(fmt::format("Invalid block_read_max: {}", registers));
    block_read_max_ = registers;
}

// With a limit of 4, ten registers from 0x20 are read as 4 at 0x20, 4 at 0x24 and 2 at 0x28. If a
// later block is refused, the earlier ones are already in `out` and in the log. An empty span
// reaches no device, so even an absent address raises nothing.
void SimBus::ReadBlock(int slave_address, int register_address, std::span<std::uint8_t> out) {
    check_open();
    check_slave_address(slave_address);
    check_register_run(register_address, out.size());
    for (std::size_t pos = 0; pos < out.size();) {
        const std::size_t n = std::min(out.size() - pos, static_cast<std::size_t>(block_read_max_));
        const int reg = register_address + static_cast<int>(pos);
        if (!target_->read(slave_address, reg, out.data() + pos, n)) nak(slave_address);
        record(Transfer::Op::ReadBlock, slave_address, reg, out.data() + pos, n);
        pos += n;
    }
}

int SimBus::Write(int slave_address, int register_address, int data) {
    check_open();
    check_slave_address(slave_address);
    check_register_address(register_address);
    // Checked before the narrowing cast, which would turn 256 into 0.
    if (data < 0 || data > 255) throw ValueError(fmt::format("Invalid data byte: {}", data));
    const auto byte = static_cast<std::uint8_t>(data);
    if (!target_->write(slave_address, register_address, &byte, 1)) nak(slave_address);
    record(Transfer::Op::Write, slave_address, register_address, &byte, 1);
    return 0;
}

void SimBus::WriteStream(int slave_address, int register_address, const std::vector<std::uint8_t>& data,
                         int packet_size) {
    check_open();
    check_slave_address(slave_address);
    check_register_address(register_address);
    if (packet_size < 0) throw ValueError(fmt::format("Invalid packet size: {}", packet_size));
    // Size 0 sends everything as one packet. With empty data the step is 0 too, but the loop body
    // then never runs.
    const std::size_t step = packet_size == 0 ? data.size() : static_cast<std::size_t>(packet_size);
    for (std::size_t pos = 0; pos < data.size(); pos += step) {
        const std::size_t count = std::min(step, data.size() - pos);
        // Each packet starts at the same register; only the position in `data` moves. Five bytes
        // at 0x10 in packets of 2 become writes of 2, 2 and 1 bytes, all at 0x10.
        if (!target_->write(slave_address, register_address, data.data() + pos, count)) nak(slave_address);
        record(Transfer::Op::WriteStream, slave_address, register_address, data.data() + pos, count);
    }
}

void SimBus::ResetSystem(double reset_time_sec) {
    check_open();
    // Written as a negated comparison so that NaN is refused along with negative times.
    if (!(reset_time_sec >= 0)) throw ValueError(fmt::format("Invalid reset time: {}", reset_time_sec));
    target_->reset_pulse(reset_time_sec);
    record(Transfer::Op::ResetSystem, 0, 0, nullptr, 0);
}

void SimBus::ToggleOss() {
    check_open();
    target_->toggle_oss();
    record(Transfer::Op::ToggleOss, 0, 0, nullptr, 0);
}

// Leaves no log entry, so polling the line doesn't disturb a test's expected transfers.
bool SimBus::get_interrupt_active() {
    check_open();
    return target_->interrupt_active();
}

}  // namespace vantrel::vboard
