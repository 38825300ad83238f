// PSE construction, quad addressing, register primitives, validators and bit fields.

#include <vantrel/pse.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include <vantrel/errors.hpp>
#include <vantrel/pse_decode.hpp>
#include <vantrel/trace.hpp>
#include <vantrel/utilities.hpp>

namespace vantrel {

namespace {

bool search(const std::vector<int>& values, int v) { return std::find(values.begin(), values.end(), v) != values.end(); }

// The topology lists are 0, 1, 2, ... on every model, so the entry at index v is usually v itself:
// that answers without a search on every validated access.
inline bool contains(const std::vector<int>& values, int v) {
    const auto i = static_cast<std::size_t>(v);
    if (v >= 0 && i < values.size() && values[i] == v) return true;
    return search(values, v);
}

// The printing of the register primitives, kept out of line so that the plain accesses stay small.
[[gnu::noinline, gnu::cold]] void print_register_line(const DefinitionsSet& defs, int slave_address, int reg_addr,
                                                      int value) {
    const RegisterDescriptor* reg = reg_lookup(defs, reg_addr);
    const std::string_view name = reg ? std::string_view(reg->NAME) : std::string_view("UNKNOWN");
    fmt::print("I2C 0x{:02x} REG {:30} 0x{:02x} = 0x{:02x}\n", slave_address, name, reg_addr, value);
}

std::atomic<std::FILE*> g_trace_stream{nullptr};  // nullptr: standard output

std::FILE* trace_stream() {
    std::FILE* stream = g_trace_stream.load(std::memory_order_relaxed);
    return stream != nullptr ? stream : stdout;
}

// "0x20\tREAD\t0x2e\t0x0d80": the value with `digits` hex digits.
[[gnu::noinline, gnu::cold]] void print_debug_line(int slave_address, const char* op, int reg_addr, int value,
                                                  int digits) {
    fmt::print(trace_stream(), "0x{:02x}\t{}\t0x{:02x}\t0x{:0{}x}\n", slave_address, op, reg_addr, value, digits);
}

// The argument checks fail through here, out of line, so that the checks themselves stay small
// enough to cost next to nothing on every access: "Invalid port: 9".
[[noreturn, gnu::noinline, gnu::cold]] void invalid(const char* kind, int value) {
    throw ValueError(fmt::format("Invalid {}: {}", kind, value));
}

[[noreturn, gnu::noinline, gnu::cold]] void refuse(const char* message) { throw ValueError(message); }

[[noreturn, gnu::noinline, gnu::cold]] void no_bus() {
    throw ConnectionError("No I2C bus: no bridge was opened, or the chip object was closed");
}

// The chip object's bus; inline here so that each register access is a test and the bridge's call.
inline Bus& bus_of(const std::unique_ptr<Bus>& device) {
    if (!device) no_bus();
    return *device;
}

void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

}  // namespace

void set_trace_stream(std::FILE* stream) { g_trace_stream.store(stream, std::memory_order_relaxed); }

PSE::PSE(int slave_address_7b, std::unique_ptr<Bus> i2c_bus, const BusOptions& options)
    : PSE(base_defs(), slave_address_7b, std::move(i2c_bus), options) {}

PSE::PSE(const DefinitionsSet& defs, int slave_address_7b, std::unique_ptr<Bus> i2c_bus, const BusOptions& options)
    : DEFS(defs), slave_address_(slave_address_7b), fields_(&detail::quad_fields(defs)) {
    dev_index = static_cast<int>(options.get_int("dev_index", 0));
    if (options.has("debug"))
        debug_level = static_cast<int>(options.get_int("debug", 0));
    else
        debug_level = static_cast<int>(options.get_int("debug_level", 0));
    // get_bus probes at its own default address, not this chip's.
    device_ = i2c_bus ? std::move(i2c_bus) : get_bus(options);
}

PSE::~PSE() {
    try {
        close();
    } catch (...) {
        // A bridge that fails to close must not take the program down with it.
    }
}

void PSE::close() {
    if (!device_) return;
    auto bus = std::move(device_);
    bus->Close();
}

Bus& PSE::bus() const { return bus_of(device_); }

void PSE::pulse_reset(double reset_time_sec) { bus().ResetSystem(reset_time_sec); }

void PSE::hw_reset_pse() {
    bus().ResetSystem(0.1);
    sleep_seconds(DEFS.I2C_RESET_BOOT_TIME);
}

void PSE::hw_oss_toggle() { bus().ToggleOss(); }

int PSE::address_slave_quad0() { return slave_address_ = get_slave_address_quad0(); }
int PSE::address_slave_quad1() { return slave_address_ = get_slave_address_quad1(); }

int PSE::address_quad(int quad) {
    _validate_quad_arg(quad);
    return quad == 0 ? address_slave_quad0() : address_slave_quad1();
}

int PSE::_port_slave_address_setter(int port) {
    const int per_quad = DEFS.NUM_PORTS_IN_QUAD;
    // Every model has four ports per quad; a shift and a mask spare a division on each port access.
    const bool by_four = per_quad == 4 && port >= 0;
    const int quad = by_four ? port >> 2 : port / per_quad;
    slave_address_ = quad != 0 ? get_slave_address_quad1() : get_slave_address_quad0();
    return by_four ? port & 3 : port % per_quad;
}

int PSE::_pair_slave_address_setter(int port_pair) {
    const int quad = port_pair / 2;
    if (port_pair < 0 || (quad != 0 && quad != 1)) invalid("port pair", port_pair);
    slave_address_ = quad == 0 ? get_slave_address_quad0() : get_slave_address_quad1();
    return port_pair % 2;
}

int PSE::read(int reg_addr, bool do_print, bool print_null) {
    const int value = bus_of(device_).Read(slave_address_, reg_addr).second;
    if (do_print && (value != 0 || print_null)) print_register_line(DEFS, slave_address_, reg_addr, value);
    return value;
}

int PSE::read16(int reg_addr) {
    const int value = bus_of(device_).Read16(slave_address_, reg_addr).second;
    if (debug_level > 0) print_debug_line(slave_address_, "READ", reg_addr, value, 4);
    return value;
}

void PSE::write(int reg_addr, int data) {
    bus_of(device_).Write(slave_address_, reg_addr, data);
    if (debug_level > 0) print_debug_line(slave_address_, "WRITE", reg_addr, data, 2);
}

void PSE::global_write(int reg_addr, int value) {
    // Printed before the write, so a broadcast that hangs the bus still shows in the trace.
    if (debug_level > 0) print_debug_line(DEFS.GLOBAL_ADDRESS, "WRITE", reg_addr, value, 2);
    bus().Write(DEFS.GLOBAL_ADDRESS, reg_addr, value);
}

void PSE::write_both_quads(int reg_addr, int data) {
    address_slave_quad0();
    write(reg_addr, data);
    if (contains(DEFS.QUADS, 1)) {
        address_slave_quad1();
        write(reg_addr, data);
    }
}

void PSE::read_mod_write_mask(int reg_addr, int data, int mask) {
    _validate_reg_address_arg(reg_addr);
    _validate_reg_data_arg(data);
    _validate_bitmask_arg(mask);
    const int old = read(reg_addr);
    write(reg_addr, (old & ~mask & 0xFF) | (data & mask));
}

void PSE::read_mod_write(int reg_addr, int value, int size, int offset) {
    _validate_reg_address_arg(reg_addr);
    _validate_reg_data_arg(value);
    if (size + offset > DEFS.REG_SIZE) refuse("Data size is too large for given offset.");
    if (size < 0 || offset < 0) refuse("Offset and size cannot be negative integers.");
    const int mask = ((1 << size) - 1) << offset;
    write(reg_addr, (read(reg_addr) & ~mask) | ((value << offset) & mask));
    address_slave_quad0();
}

// With the checks and the read it is made of, so that the status reads built on it compile into one call.
int PSE::_port_bit(const RegisterDescriptor& reg, int pos, int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return read_some_bits(reg.ADDR, 1, pos + q);
}

int PSE::read_bit_field(int reg_addr, int mask, int shift) { return get_bit_field(read(reg_addr), mask, shift); }

int PSE::read_some_bits(int reg_addr, int num_bits, int offset) {
    if (reg_addr < 0 || reg_addr > 255) refuse("Invalid register address given.");
    if (offset >= DEFS.REG_SIZE) refuse("Offset is out of range.");
    if (offset < 0) refuse("Offset may not be negative.");
    if (num_bits < 1) refuse("Bits to read must be between 1 & Register Size.");
    if (num_bits > DEFS.REG_SIZE) refuse("Bits to read is larger than the register size.");
    const int value = bus_of(device_).Read(slave_address_, reg_addr).second;
    return (value & (((1 << num_bits) - 1) << offset)) >> offset;
}

int PSE::report_reg(const RegisterDescriptor& reg, int quad) {
    address_quad(quad);
    return read(reg.ADDR, true);
}

std::pair<int, std::optional<int>> PSE::report_reg_both_quads(const RegisterDescriptor& reg) {
    const int quad0 = report_reg(reg, 0);
    std::optional<int> quad1;
    if (contains(DEFS.QUADS, 1)) quad1 = report_reg(reg, 1);
    address_slave_quad0();
    return {quad0, quad1};
}

int PSE::report_reg_addr(int reg_addr, bool print_null) { return read(reg_addr, true, print_null); }

int PSE::_set_bit(int reg, int pos, int data) { return data == 0 ? reg & ~(1 << pos) : reg | (1 << pos); }

int PSE::_set_crumb(int reg, int pos, int data, int reg_size) {
    const int all = (1 << reg_size) - 1;
    return (reg & (all ^ (3 << (2 * pos)))) | ((data & 3) << (2 * pos));
}

int PSE::_set_nibble(int reg, int pos, int data) { return (reg & ~(15 << (4 * pos))) | ((data & 15) << (4 * pos)); }

void PSE::_validate_reg_address_arg(int reg_addr) const {
    if (reg_addr < 0 || reg_addr > DEFS.MAX_REG_ADDR) invalid("register address", reg_addr);
}

void PSE::_validate_reg_data_arg(int data) const {
    if (data < 0 || data > (1 << DEFS.REG_SIZE) - 1) invalid("register data", data);
}

void PSE::_validate_port_arg(int port) const {
    if (!contains(DEFS.PORTS, port)) invalid("port", port);
}

void PSE::_validate_port_pair_arg(int port_pair) const {
    if (!contains(DEFS.PORT_PAIRS, port_pair)) invalid("port pair", port_pair);
}

void PSE::_validate_quad_arg(int quad) const {
    if (!contains(DEFS.QUADS, quad)) invalid("quad", quad);
}

void PSE::_validate_bitmask_arg(int mask) const {
    if (mask < 0 || mask > 255) invalid("bit mask", mask);
}

void PSE::_validate_clear_on_read_arg(int clear_on_read) const {
    if (clear_on_read != 0 && clear_on_read != 1) invalid("clear on read", clear_on_read);
}

void PSE::_validate_enable_arg(int enable) const {
    if (enable != 0 && enable != 1) invalid("enable", enable);
}

}  // namespace vantrel
