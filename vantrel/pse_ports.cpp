// Port status, modes, enables, priorities, quad-wide settings and push-button commands.

#include <vantrel/pse.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include <vantrel/errors.hpp>
#include <vantrel/field_cache.hpp>
#include <vantrel/pse_decode.hpp>

namespace vantrel {

namespace {

// Layouts of registers that the map describes without fields.
constexpr int kAutoPinPos = 7;          // PIN_STATUS: AUTO pin
// With a PIN_STATUS value of 0x84, bit 7 gives an AUTO pin reading of 1 and (0x84 >> 2) & 0x1F
// gives address 1.
constexpr int kSlaveAddressPos = 2;     // PIN_STATUS: address pins, bits 2-6
constexpr int kSlaveAddressBits = 5;

using detail::kDisconnectEnablePos;
using detail::kModeBits;
using detail::LiveRegs;

// Counts the set bits, which equals the field width as long as the mask is one unbroken run: 0x70
// gives 3.
int width_of(std::uint8_t mask) { return std::popcount(mask); }

using detail::pos_of;

}  // namespace

// Sets or clears the same port's bit in one or more fields of a register with a single
// read-modify-write. With positions 0 and 4 and q = 2 the mask is 0x04 | 0x40 = 0x44; value 1
// writes 0x44 under that mask and value 0 writes 0 under it, so the other ports' bits stay as
// read.
void PSE::_set_port_bits(const RegisterDescriptor& reg, std::initializer_list<int> positions, int port, int value,
                         bool check_value) {
    _validate_port_arg(port);
    // Both checks come before the address setter, so a rejected call neither switches the quad nor
    // touches the register.
    if (check_value) _validate_enable_arg(value);
    const int q = _port_slave_address_setter(port);
    int mask = 0;
    for (int pos : positions) mask |= 1 << (pos + q);
    // Only bit 0 of value counts. This matters when check_value is false: 3 then acts as 1, and 2
    // acts as 0.
    read_mod_write_mask(reg.ADDR, (value & 1) ? mask : 0, mask);
}

// Single-field counterpart of _set_port_bits: it passes a width of 1 and a shift, where the other
// builds a mask. The enable value is always checked here.
void PSE::_rmw_port_bit(const RegisterDescriptor& reg, int pos, int port, int enable) {
    _validate_port_arg(port);
    _validate_enable_arg(enable);
    const int q = _port_slave_address_setter(port);
    read_mod_write(reg.ADDR, enable, 1, pos + q);
}

// Pair version of _set_port_bits. Pair k of a quad owns quad ports 2k and 2k + 1, hence the
// two-bit pattern 3 shifted by 2 * k. With positions 0 and 4 and k = 1 the mask is 0x0C | 0xC0 =
// 0xCC.
void PSE::_set_pair_bits(const RegisterDescriptor& reg, std::initializer_list<int> positions, int port_pair, int value,
                         std::string_view message, bool do_print) {
    _validate_port_pair_arg(port_pair);
    _validate_enable_arg(value);
    const int k = _pair_slave_address_setter(port_pair);
    int mask = 0;
    for (int pos : positions) mask |= 3 << (pos + 2 * k);
    read_mod_write_mask(reg.ADDR, value ? mask : 0, mask);
    // Printed after the write, so the line does not appear if the write throws.
    if (do_print) fmt::print("{}{}\n", message, port_pair);
}

// Sends a push-button command with a plain write instead of a read-modify-write. The byte is built
// from 0, so the bits of the other ports and of commands not listed in fields go out as 0.
void PSE::_push_port(const RegisterDescriptor& reg, std::initializer_list<std::string_view> fields, int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    int data = 0;
    for (auto f : fields) data |= 1 << (reg.POS(f) + q);
    write(reg.ADDR, data);
}

void PSE::_push_pair(const RegisterDescriptor& reg, std::initializer_list<std::string_view> fields, int port_pair,
                     std::string_view message, bool do_print) {
    _validate_port_pair_arg(port_pair);
    const int k = _pair_slave_address_setter(port_pair);
    int data = 0;
    // Two adjacent bits per field, one for each port of the pair. For a field at position 4 and k
    // = 1 this adds 3 << 6 = 0xC0.
    for (auto f : fields) data |= 3 << (reg.POS(f) + 2 * k);
    // Announced before the write, unlike in _set_pair_bits, so the message shows an attempt and
    // not a success.
    if (do_print) fmt::print("{}{}\n", message, port_pair);
    write(reg.ADDR, data);
}

void PSE::_validate_mode_arg(int mode) const {
    const auto& modes = DEFS.REG.PORT_MODE.MODES;
    // The modes are the codes 0-3 in order, so the entry at index `mode` is usually the mode itself.
    const auto i = static_cast<std::size_t>(mode);
    // The sign test must come first: a negative mode converted to size_t becomes a huge index. If
    // this shortcut misses, the search below decides, so the model's list has the last word
    // whatever its order.
    if (mode >= 0 && i < modes.size() && modes[i] == mode) return;
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) throw ValueError(fmt::format("Invalid mode: {}", mode));
}

// Accepts what two bits can hold. set_timing shifts the value into place without masking it, so
// this check is what bounds the bits it can set.
void PSE::_validate_timing_arg(int value) const {
    if (value < 0 || value > 3) throw ValueError(fmt::format("Invalid timing arg: {}", value));
}

void PSE::_validate_multi_bit_priority_arg(int priority) const {
    const auto& reg = DEFS.REG.PORT1_PORT2_MULTIBIT_PRIORITY;
    // The limits are read from the first priority register but applied to ports of both. MIN and
    // MAX are optionals, and value() throws if the model's map leaves either unset.
    if (priority < reg.MIN.value() || priority > reg.MAX.value())
        throw ValueError(fmt::format("Invalid priority: {}", priority));
}

// ---- Status ----

int PSE::get_probed_detection_status(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::detection_status(_fields(), LiveRegs{*this}, q);
}

int PSE::get_probed_class_status(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::class_status(_fields(), LiveRegs{*this}, q);
}

// Returns the quad's whole status byte. One read can then be split per port with
// bit_port_power_enable and bit_port_power_good, as long as the ports belong to this quad.
int PSE::get_power_status(int quad) {
    address_quad(quad);
    return read(DEFS.REG.POWER_STATUS.ADDR);
}

int PSE::get_port_power_enable(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::power_enable(_fields(), LiveRegs{*this}, q);
}

int PSE::get_port_power_good(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::power_good(_fields(), LiveRegs{*this}, q);
}

// Takes both bits from one read, so they describe the same moment. Calling the two separate
// getters would read twice, and the port could change in between.
bool PSE::get_port_power_enable_and_good(int port) {
    _validate_port_arg(port);
    // The returned index is not needed because the bit helpers derive it from port again; the call
    // is made to address the right quad before the read.
    _port_slave_address_setter(port);
    const int data = read(DEFS.REG.POWER_STATUS.ADDR);
    return bit_port_power_enable(data, port) && bit_port_power_good(data, port);
}

bool PSE::get_port_pair_power_enable_and_good(int port_pair) {
    // No check of the pair here: the per-port calls below validate the port numbers that this
    // conversion yields.
    const auto [even, odd] = port_pair_to_even_odd_ports(port_pair);
    // Both reads always happen, so the traffic does not depend on the first port's state.
    const bool primary = get_port_power_enable_and_good(even);
    const bool secondary = get_port_power_enable_and_good(odd);
    return primary && secondary;
}

// Works on a status byte already read and causes no bus traffic. It takes the full port number and
// reduces it to the quad port itself, so passing an index that is already reduced is a mistake.
int PSE::bit_port_power_enable(int data, int port) const {
    return _get_bit(data, pos_of<"POWER_ENABLE">(DEFS.REG.POWER_STATUS) + port_to_quad_port(port));
}

int PSE::bit_port_power_good(int data, int port) const {
    return _get_bit(data, pos_of<"POWER_GOOD">(DEFS.REG.POWER_STATUS) + port_to_quad_port(port));
}

int PSE::get_global_auto_mode_status() { return read_some_bits(DEFS.REG.PIN_STATUS.ADDR, 1, kAutoPinPos); }

int PSE::get_global_slave_address() {
    return read_some_bits(DEFS.REG.PIN_STATUS.ADDR, kSlaveAddressBits, kSlaveAddressPos);
}

int PSE::get_port_autoclass_detected(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::autoclass_detected(_fields(), LiveRegs{*this}, q);
}

// Returns the numeric code whether or not it has a name. The encoding text is looked up just for
// printing, with the hex code as fallback.
int PSE::get_port_pair_connection_check(int port_pair, bool do_print) {
    _validate_port_pair_arg(port_pair);
    const int k = _pair_slave_address_setter(port_pair);
    const auto& reg = DEFS.REG.AUTOCLASS_CONNECTION_CHECK;
    const int code = detail::connection_check(_fields(), LiveRegs{*this}, k);
    if (do_print) {
        const auto text = reg.ENCODING().STR(code);
        fmt::print("I2C 0x{:02x} Pair {} connection check = 0b{:02b} = {}\n", slave_address(), port_pair, code,
                   text ? std::string(*text) : fmt::format("0x{:x}", code));
    }
    return code;
}

// ---- Modes ----

void PSE::set_port_mode(int port, int mode, bool do_print) {
    _validate_port_arg(port);
    _validate_mode_arg(mode);
    // Printed after the checks but before the write, so a refused mode prints nothing.
    if (do_print) {
        const auto text = DEFS.REG.PORT_MODE.ENCODING().STR(mode);
        fmt::print("Setting port {} to {} mode\n", port, text ? std::string(*text) : fmt::format("0x{:x}", mode));
    }
    const int q = _port_slave_address_setter(port);
    // Each port has a field of kModeBits bits, placed by its quad index. For q = 2 and mode 3 the
    // field starts at bit 4, so bits 4-5 become 11 and the other three ports keep their modes.
    read_mod_write(DEFS.REG.PORT_MODE.ADDR, mode, kModeBits, kModeBits * q);
}

// The four named setters look their code up in the model's encoding, so no mode number is fixed
// here, and then share the checks and the write in set_port_mode.
void PSE::set_port_mode_shutdown(int port, bool do_print) {
    set_port_mode(port, DEFS.REG.PORT_MODE.ENCODING().value("OFF"), do_print);
}
void PSE::set_port_mode_manual(int port, bool do_print) {
    set_port_mode(port, DEFS.REG.PORT_MODE.ENCODING().value("MANUAL"), do_print);
}
void PSE::set_port_mode_semi_auto(int port, bool do_print) {
    set_port_mode(port, DEFS.REG.PORT_MODE.ENCODING().value("SEMI_AUTO"), do_print);
}
void PSE::set_port_mode_auto(int port, bool do_print) {
    set_port_mode(port, DEFS.REG.PORT_MODE.ENCODING().value("AUTO"), do_print);
}

// For mode 2 the doubled value is 2 | (2 << 2) = 0b1010, and for k = 1 it lands in bits 4-7. A
// single write means there is no moment when just one port of the pair has changed.
void PSE::set_port_pair_mode(int port_pair, int mode, bool do_print) {
    _validate_port_pair_arg(port_pair);
    _validate_mode_arg(mode);
    if (do_print) {
        const auto text = DEFS.REG.PORT_MODE.ENCODING().STR(mode);
        fmt::print("Setting port pair {} to {} mode\n", port_pair, text ? std::string(*text) : fmt::format("0x{:x}", mode));
    }
    const int k = _pair_slave_address_setter(port_pair);
    // Both ports of the pair in one write: the mode doubled into the pair's four bits.
    read_mod_write(DEFS.REG.PORT_MODE.ADDR, mode | (mode << kModeBits), 2 * kModeBits, 2 * kModeBits * k);
}

void PSE::set_all_ports_mode(int mode, bool do_print) {
    _validate_mode_arg(mode);
    if (do_print) {
        const auto text = DEFS.REG.PORT_MODE.ENCODING().STR(mode);
        fmt::print("Setting ALL ports to {} mode\n", text ? std::string(*text) : fmt::format("0x{:x}", mode));
    }
    // One read-modify-write per port, not one per quad. If a write throws partway, the ports
    // already handled keep the new mode.
    for (int port : DEFS.PORTS) set_port_mode(port, mode);
}

// Both arguments are checked before the loop, so an invalid port cannot lead to every port being
// changed. The named port itself is never written.
void PSE::port_mode_set_other(int port, int mode) {
    _validate_port_arg(port);
    _validate_mode_arg(mode);
    for (int p : DEFS.PORTS)
        if (p != port) set_port_mode(p, mode);
}

int PSE::get_port_mode(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::port_mode(_fields(), LiveRegs{*this}, q);
}

// ---- Per-port enables ----

void PSE::set_port_dc_disconnect_enable(int port, int value) {
    _set_port_bits(DEFS.REG.DISCONNECT_ENABLE, {kDisconnectEnablePos}, port, value);
}
int PSE::get_port_disconnect_enable(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::disconnect_enable(_fields(), LiveRegs{*this}, q);
}

// Only the DET_CC_ENABLE bit changes. CLASS_ENABLE shares the register and keeps its value through
// the read-modify-write.
void PSE::set_port_detection_connection_check_enable(int port, int value) {
    const auto& reg = DEFS.REG.DETECT_CLASS_ENABLE;
    _set_port_bits(reg, {reg.POS("DET_CC_ENABLE")}, port, value);
}
int PSE::get_port_detection_connection_check_enable(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::detection_enable(_fields(), LiveRegs{*this}, q);
}

void PSE::set_port_classification_enable(int port, int value) {
    const auto& reg = DEFS.REG.DETECT_CLASS_ENABLE;
    // The value is not validated on this path; _set_port_bits uses its lowest bit, so 2 disables
    // classification instead of throwing.
    _set_port_bits(reg, {reg.POS("CLASS_ENABLE")}, port, value, /*check_value=*/false);
}
int PSE::get_port_classification_enable(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::classification_enable(_fields(), LiveRegs{*this}, q);
}

// Shares its register with set_port_disable_pcut. This is the one-bit priority;
// set_port_multi_bit_priority writes a wider field in other registers.
void PSE::set_port_power_priority(int port, int value) {
    const auto& reg = DEFS.REG.POWER_PRIORITY_PCUT_DISABLE;
    _set_port_bits(reg, {reg.POS("PORT_POWER_PRIORITY")}, port, value);
}
int PSE::get_port_power_priority(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::power_priority(_fields(), LiveRegs{*this}, q);
}

void PSE::set_port_disable_pcut(int port, int value) {
    const auto& reg = DEFS.REG.POWER_PRIORITY_PCUT_DISABLE;
    _set_port_bits(reg, {reg.POS("DISABLE_PCUT")}, port, value);
}
int PSE::get_port_disable_pcut(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::disable_pcut(_fields(), LiveRegs{*this}, q);
}

// Both enables change in one write, so the port never has one updated and the other not.
void PSE::set_port_detection_connection_check_classification_enable(int port, int value) {
    const auto& reg = DEFS.REG.DETECT_CLASS_ENABLE;
    _set_port_bits(reg, {reg.POS("DET_CC_ENABLE"), reg.POS("CLASS_ENABLE")}, port, value);
}

// ---- Per-pair enables ----

void PSE::set_port_pair_detection_connection_check_enable(int port_pair, int value, bool do_print) {
    const auto& reg = DEFS.REG.DETECT_CLASS_ENABLE;
    _set_pair_bits(reg, {reg.POS("DET_CC_ENABLE")}, port_pair, value, "Enable detection connection check to port pair ",
                   do_print);
}

void PSE::set_port_pair_classification_enable(int port_pair, int value, bool do_print) {
    const auto& reg = DEFS.REG.DETECT_CLASS_ENABLE;
    _set_pair_bits(reg, {reg.POS("CLASS_ENABLE")}, port_pair, value, "Enable classification to port pair ", do_print);
}

void PSE::set_port_pair_detection_connection_check_classification_enable(int port_pair, int value, bool do_print) {
    const auto& reg = DEFS.REG.DETECT_CLASS_ENABLE;
    _set_pair_bits(reg, {reg.POS("DET_CC_ENABLE"), reg.POS("CLASS_ENABLE")}, port_pair, value,
                   "Enable detection connection check and classification to port pair ", do_print);
}

// ---- Multi-bit priority ----

namespace {

// The register and field of a quad port's priority: quad ports 0/1 in the first register, 2/3 in
// the second; the even one in LOWER_PORT.
std::pair<const RegisterDescriptor&, std::string_view> priority_field(const RegisterMap& reg, int q) {
    // The pair holds a reference into the register map, not a copy, so the map must outlive the
    // result. For q = 3 it names the second register and UPPER_PORT.
    return {q / 2 == 0 ? reg.PORT1_PORT2_MULTIBIT_PRIORITY : reg.PORT3_PORT4_MULTIBIT_PRIORITY,
            q % 2 == 0 ? "LOWER_PORT" : "UPPER_PORT"};
}

}  // namespace

void PSE::set_port_multi_bit_priority(int port, int priority) {
    _validate_port_arg(port);
    _validate_multi_bit_priority_arg(priority);
    const int q = _port_slave_address_setter(port);
    const auto [reg, field] = priority_field(DEFS.REG, q);
    // The width comes from the field's mask and the shift from its position, so the other port's
    // priority in the same register is preserved.
    read_mod_write(reg.ADDR, priority, width_of(reg.FIELD(field)), reg.POS(field));
}

int PSE::get_port_multi_bit_priority(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::multi_bit_priority(_fields(), LiveRegs{*this}, q);
}

// ---- Quad-wide settings ----

TimingConfig PSE::get_timing_config(int quad) {
    address_quad(quad);
    const auto& reg = DEFS.REG.TIMING;
    const int data = read(reg.ADDR);
    auto field = [&](std::string_view f) { return get_bit_field(data, reg.FIELD(f), reg.POS(f)); };
    return {field("TLIM"), field("TSTART"), field("TOVLD"), field("TMPDO")};
}

namespace {

// TIMING is written whole: one field set, the others 0.
void set_timing(PSE& pse, std::string_view field, int value) {
    // Checked before the write because nothing later limits the value. No quad is selected either,
    // so the write goes to the one currently addressed; call address_quad first to choose.
    pse._validate_timing_arg(value);
    const auto& reg = pse.DEFS.REG.TIMING;
    pse.write(reg.ADDR, value << reg.POS(field));
}

}  // namespace

// These four setters replace the whole register, so after set_timing_tlim(2) and then
// set_timing_tstart(1) the TLIM field is back at 0.
void PSE::set_timing_tlim(int value) { set_timing(*this, "TLIM", value); }
void PSE::set_timing_tstart(int value) { set_timing(*this, "TSTART", value); }
void PSE::set_timing_tovld(int value) { set_timing(*this, "TOVLD", value); }
void PSE::set_timing_tmpdo(int value) { set_timing(*this, "TMPDO", value); }

void PSE::set_class_change(int enable, int quad) {
    // Checked before address_quad, so a bad value leaves the current quad selection as it was.
    _validate_enable_arg(enable);
    address_quad(quad);
    read_mod_write(DEFS.REG.MISC.ADDR, enable, 1, DEFS.REG.MISC.POS("CLASS_CHANGE"));
}

int PSE::get_class_change(int quad) {
    address_quad(quad);
    return read_some_bits(DEFS.REG.MISC.ADDR, 1, DEFS.REG.MISC.POS("CLASS_CHANGE"));
}

void PSE::set_detection_change(int enable, int quad) {
    _validate_enable_arg(enable);
    address_quad(quad);
    read_mod_write(DEFS.REG.MISC.ADDR, enable, 1, DEFS.REG.MISC.POS("DETECT_CHANGE"));
}

int PSE::get_detection_change(int quad) {
    address_quad(quad);
    return read_some_bits(DEFS.REG.MISC.ADDR, 1, DEFS.REG.MISC.POS("DETECT_CHANGE"));
}

// Takes no quad and selects none, so it changes the MISC register of the quad currently addressed.
// The interrupt pin and watchdog setters below behave the same way.
void PSE::set_global_multi_bit_priority(int enable) {
    _validate_enable_arg(enable);
    read_mod_write(DEFS.REG.MISC.ADDR, enable, 1, DEFS.REG.MISC.POS("MULTIBIT_PRIORITY_ENABLE"));
}

void PSE::set_global_interrupt_hw_pin(int enable) {
    _validate_enable_arg(enable);
    read_mod_write(DEFS.REG.MISC.ADDR, enable, 1, DEFS.REG.MISC.POS("INTERRUPT_PIN_ENABLE"));
}

void PSE::set_global_watchdog_i2c(int enable) {
    _validate_enable_arg(enable);
    // The map's WATCHDOG_ENABLE bit; the register's other bits are unnamed and left as read.
    read_mod_write(DEFS.REG.I2C_WATCHDOG.ADDR, enable, 1, DEFS.REG.I2C_WATCHDOG.POS("WATCHDOG_ENABLE"));
}

// ---- Push buttons ----

void PSE::push_button_port_restart_detect(int port) { _push_port(DEFS.REG.PB_DETECT_CLASS, {"RESTART_DETECT"}, port); }
void PSE::push_button_port_restart_class(int port) { _push_port(DEFS.REG.PB_DETECT_CLASS, {"RESTART_CLASS"}, port); }
// One write carries both request bits for the port, so the two restarts are asked for together.
void PSE::push_button_port_restart_detect_and_class(int port) {
    _push_port(DEFS.REG.PB_DETECT_CLASS, {"RESTART_DETECT", "RESTART_CLASS"}, port);
}

void PSE::push_button_port_pair_restart_detect(int port_pair, bool do_print) {
    _push_pair(DEFS.REG.PB_DETECT_CLASS, {"RESTART_DETECT"}, port_pair,
               "Sending push-button restart detect to port pair ", do_print);
}
void PSE::push_button_port_pair_restart_class(int port_pair, bool do_print) {
    _push_pair(DEFS.REG.PB_DETECT_CLASS, {"RESTART_CLASS"}, port_pair, "Sending push-button restart class to port pair ",
               do_print);
}
void PSE::push_button_port_pair_restart_detect_and_class(int port_pair, bool do_print) {
    _push_pair(DEFS.REG.PB_DETECT_CLASS, {"RESTART_DETECT", "RESTART_CLASS"}, port_pair,
               "Sending push-button restart detect and class to port pair ", do_print);
}

void PSE::push_button_port_on(int port) { _push_port(DEFS.REG.PB_POWER, {"ON"}, port); }
void PSE::push_button_port_pair_on(int port_pair, bool do_print) {
    _push_pair(DEFS.REG.PB_POWER, {"ON"}, port_pair, "Sending PB-ON to port pair ", do_print);
}
void PSE::push_button_port_off(int port) { _push_port(DEFS.REG.PB_POWER, {"OFF"}, port); }
// Passes false for do_print, so unlike the pair-on command this one prints nothing.
void PSE::push_button_port_pair_off(int port_pair) { _push_pair(DEFS.REG.PB_POWER, {"OFF"}, port_pair, "", false); }

// A single-quad model has no quad 1 to write: write_both_quads writes only the quads it has.
void PSE::push_button_all_ports_on() {
    // The field's full mask is used as the data, so every port bit of the ON field is set at once
    // in each quad written.
    write_both_quads(DEFS.REG.PB_POWER.ADDR, DEFS.REG.PB_POWER.FIELD("ON"));
}
void PSE::push_button_all_ports_off() {
    write_both_quads(DEFS.REG.PB_POWER.ADDR, DEFS.REG.PB_POWER.FIELD("OFF"));
}

void PSE::push_button_reset_port(int port) { _push_port(DEFS.REG.PB_RESET, {"RESET_PORT"}, port); }

// The order matters: push_button_reset_ic resets whichever quad is addressed. The call blocks for
// the boot time as well.
void PSE::push_button_reset_quad(int quad) {
    address_quad(quad);
    push_button_reset_ic();
}

void PSE::push_button_reset_ic() {
    // Goes to the currently addressed quad and returns after the sleep below, so callers need no
    // delay of their own before the next access.
    write(DEFS.REG.PB_RESET.ADDR, 1 << DEFS.REG.PB_RESET.POS("RESET_IC"));
    // The quad answers again only after it has booted.
    std::this_thread::sleep_for(std::chrono::duration<double>(DEFS.I2C_RESET_BOOT_TIME));
}

void PSE::push_button_clear_all_interrupts(int quad) {
    address_quad(quad);
    write(DEFS.REG.PB_RESET.ADDR, 1 << DEFS.REG.PB_RESET.POS("CLEAR_ALL_INTS"));
}

// Unlike push_button_clear_all_interrupts it takes no quad, so address the intended one
// beforehand.
void PSE::push_button_clear_interrupt_pin() {
    write(DEFS.REG.PB_RESET.ADDR, 1 << DEFS.REG.PB_RESET.POS("CLEAR_INT_PIN"));
}

}  // namespace vantrel
