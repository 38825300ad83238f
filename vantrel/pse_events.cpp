// Interrupt summary and mask, per-port, per-pair and per-quad events and faults, and the decoders.

#include <vantrel/pse.hpp>

#include <fmt/format.h>

#include <vantrel/errors.hpp>
#include <vantrel/pse_decode.hpp>

namespace vantrel {

namespace {

// Reads the interrupt, event and fault registers of a quad and reduces them to bits, small codes
// or pair flags. A getter selects the quad's bus address, picks the read-only or the clear-on-read
// register, reads it and decodes the value with the read-only descriptor. The selected address is
// state of the PSE object that later transfers use, so selection has to come before the read or
// write. The bit_ functions decode a value that the caller already has.
int field_of(int value, const RegisterDescriptor& reg, std::string_view field) {
    return (value & reg.FIELD(field)) >> reg.POS(field);
}

}  // namespace

// Zero picks the read-only address and any other value the clear-on-read one; the callers validate
// the flag beforehand.
int PSE::_event_view(const RegisterDescriptor& ro, const RegisterDescriptor& cor, int clear_on_read) const {
    return clear_on_read ? cor.ADDR : ro.ADDR;
}

// Returns the quad port and the register address, leaving the read to the caller. The port's quad
// is already selected by then, so the read must follow before anything else changes the address.
std::pair<int, int> PSE::_port_event_view(const RegisterDescriptor& ro, const RegisterDescriptor& cor, int port,
                                          int clear_on_read) {
    // Both arguments are checked before the setter runs, so the address is not switched ahead of
    // validation.
    _validate_port_arg(port);
    _validate_clear_on_read_arg(clear_on_read);
    const int q = _port_slave_address_setter(port);
    return {q, _event_view(ro, cor, clear_on_read)};
}

// The bit position comes from the read-only descriptor even when the other address is read, so
// both views must share a layout. A field at position 4 and quad port 2 give bit 6.
int PSE::_port_event_bit(const RegisterDescriptor& ro, const RegisterDescriptor& cor, std::string_view field, int port,
                         int clear_on_read) {
    const auto [q, addr] = _port_event_view(ro, cor, port, clear_on_read);
    return detail::event_bit(read(addr), ro.POS(field), q);
}

// A pair's two port bits sit side by side, so pair k starts 2 * k above the field's position. With
// position 4 and k = 1 the shift is 6, and data 0xC0 gives 3.
int PSE::_pair_bits_of(int data, const RegisterDescriptor& reg, std::string_view field, int port_pair) const {
    const int k = port_pair_to_quad_port_pair(port_pair);
    return (data >> (reg.POS(field) + 2 * k)) & 3;
}

// True when both ports of the pair have their bit set; a value of 1 or 2 means one port is still
// pending and gives false. The register is read whatever the outcome, so a clear-on-read call also
// clears a half-finished pair.
bool PSE::_pair_event_done(const RegisterDescriptor& ro, const RegisterDescriptor& cor, std::string_view field,
                           int port_pair, int clear_on_read) {
    _validate_port_pair_arg(port_pair);
    _validate_clear_on_read_arg(clear_on_read);
    _pair_slave_address_setter(port_pair);
    const int data = read(_event_view(ro, cor, clear_on_read));
    return _pair_bits_of(data, ro, field, port_pair) == 3;
}

// Costs one bus read per call. To test several sources against the same moment, read
// get_global_interrupt_status once and decode that value.
int PSE::_interrupt_field(std::string_view field, int quad) {
    return field_of(get_global_interrupt_status(quad), DEFS.REG.INTERRUPT, field);
}

// The whole register is read to extract one field, so with clear_on_read set the other supply
// events go with it. Use get_supply_event when more than one is wanted.
int PSE::_supply_event_field(std::string_view field, int quad, int clear_on_read) {
    _validate_clear_on_read_arg(clear_on_read);
    return field_of(get_supply_event(quad, clear_on_read), DEFS.REG.SUPPLY_EVENT_RO, field);
}

int PSE::get_global_interrupt_status(int quad) {
    address_quad(quad);
    return read(DEFS.REG.INTERRUPT.ADDR);
}

int PSE::get_global_interrupt_mask(int quad) {
    address_quad(quad);
    return read(DEFS.REG.INTERRUPT_MASK.ADDR);
}

int PSE::get_supply_event_interrupt(int quad) { return _interrupt_field("SUPPLY_EVENT", quad); }
int PSE::get_start_fault_interrupt(int quad) { return _interrupt_field("START_FAULT", quad); }
int PSE::get_power_current_fault_interrupt(int quad) { return _interrupt_field("P_I_FAULT", quad); }
int PSE::get_class_done_interrupt(int quad) { return _interrupt_field("CLASS_DONE", quad); }
int PSE::get_detect_cc_done_interrupt(int quad) { return _interrupt_field("DETECT_CC_DONE", quad); }
int PSE::get_disconnect_interrupt(int quad) { return _interrupt_field("DISCONNECT", quad); }
int PSE::get_power_good_event_interrupt(int quad) { return _interrupt_field("POWER_GOOD_EVENT", quad); }
int PSE::get_power_enable_event_interrupt(int quad) { return _interrupt_field("POWER_ENABLE_EVENT", quad); }

// Replaces the whole mask register; bits absent from the argument end up 0. Use
// clear_global_interrupt_mask_bits to drop some and keep the rest.
void PSE::set_global_interrupt_mask(int mask, int quad) {
    _validate_bitmask_arg(mask);
    address_quad(quad);
    write(DEFS.REG.INTERRUPT_MASK.ADDR, mask);
}

// Takes no quad, so the read and the write both go to the address currently selected; select the
// intended quad first.
void PSE::clear_global_interrupt_mask_bits(int mask) {
    _validate_bitmask_arg(mask);
    const int addr = DEFS.REG.INTERRUPT_MASK.ADDR;
    // ~mask is a negative int with its high bits set, and 0xFF holds the result to one byte: a
    // register at 0xFF with mask 0x81 becomes 0x7E.
    write(addr, read(addr) & ~mask & 0xFF);
}

int PSE::get_port_power_enable_change(int port, int clear_on_read) {
    return _port_event_bit(DEFS.REG.POWER_EVENT_RO, DEFS.REG.POWER_EVENT_COR, "POWER_ENABLE_CHANGE", port, clear_on_read);
}

int PSE::get_port_power_good_change(int port, int clear_on_read) {
    return _port_event_bit(DEFS.REG.POWER_EVENT_RO, DEFS.REG.POWER_EVENT_COR, "POWER_GOOD_CHANGE", port, clear_on_read);
}

// Both bits come from one read. Two separate clear-on-read calls would not do, as the first would
// clear the bit that the second asks for.
std::pair<int, int> PSE::get_port_power_enable_good_change(int port, int clear_on_read) {
    const auto& ro = DEFS.REG.POWER_EVENT_RO;
    const auto [q, addr] = _port_event_view(ro, DEFS.REG.POWER_EVENT_COR, port, clear_on_read);
    const int data = read(addr);
    return {_get_bit(data, ro.POS("POWER_ENABLE_CHANGE") + q), _get_bit(data, ro.POS("POWER_GOOD_CHANGE") + q)};
}

int PSE::get_port_detect_connection_check_done(int port, int clear_on_read) {
    return _port_event_bit(DEFS.REG.PROBE_EVENT_RO, DEFS.REG.PROBE_EVENT_COR, "DETECT_CC_DONE", port, clear_on_read);
}

int PSE::get_port_class_done(int port, int clear_on_read) {
    return _port_event_bit(DEFS.REG.PROBE_EVENT_RO, DEFS.REG.PROBE_EVENT_COR, "CLASS_DONE", port, clear_on_read);
}

// Shares its register with get_port_disconnect_fault, so a clear-on-read call here also clears the
// disconnect bits.
int PSE::get_port_2p_pcut_fault(int port, int clear_on_read) {
    return _port_event_bit(DEFS.REG.DISCONNECT_PCUT_FAULT_RO, DEFS.REG.DISCONNECT_PCUT_FAULT_COR, "PCUT_FAULT", port,
                           clear_on_read);
}

int PSE::get_port_disconnect_fault(int port, int clear_on_read) {
    return _port_event_bit(DEFS.REG.DISCONNECT_PCUT_FAULT_RO, DEFS.REG.DISCONNECT_PCUT_FAULT_COR, "DISCONNECT", port,
                           clear_on_read);
}

// Shares its register with get_port_ilim_fault, with the same effect on clear-on-read calls.
int PSE::get_port_start_fault(int port, int clear_on_read) {
    return _port_event_bit(DEFS.REG.ILIM_START_FAULT_RO, DEFS.REG.ILIM_START_FAULT_COR, "START_FAULT", port,
                           clear_on_read);
}

int PSE::get_port_ilim_fault(int port, int clear_on_read) {
    return _port_event_bit(DEFS.REG.ILIM_START_FAULT_RO, DEFS.REG.ILIM_START_FAULT_COR, "ILIM_FAULT", port,
                           clear_on_read);
}

// The fault is a multi-bit code rather than one bit per port, so it is decoded with the port's own
// mask and position instead of adding q to a base.
int PSE::get_port_power_on_fault(int port, int clear_on_read) {
    const auto& ro = DEFS.REG.POWER_ON_FAULT_RO;
    const auto [q, addr] = _port_event_view(ro, DEFS.REG.POWER_ON_FAULT_COR, port, clear_on_read);
    return detail::power_on_fault_of(_fields(), read(addr), q);
}

bool PSE::get_port_pair_detect_cc_done(int port_pair, int clear_on_read) {
    return _pair_event_done(DEFS.REG.PROBE_EVENT_RO, DEFS.REG.PROBE_EVENT_COR, "DETECT_CC_DONE", port_pair,
                            clear_on_read);
}

bool PSE::get_port_pair_class_done(int port_pair, int clear_on_read) {
    return _pair_event_done(DEFS.REG.PROBE_EVENT_RO, DEFS.REG.PROBE_EVENT_COR, "CLASS_DONE", port_pair, clear_on_read);
}

// This flag lives in the supply event register, so a clear-on-read call also clears what
// get_supply_event and the getters built on it would report.
int PSE::get_4p_pcut_fault(int port_pair, int clear_on_read) {
    _validate_port_pair_arg(port_pair);
    _validate_clear_on_read_arg(clear_on_read);
    _pair_slave_address_setter(port_pair);
    const auto& ro = DEFS.REG.SUPPLY_EVENT_RO;
    const int data = read(_event_view(ro, DEFS.REG.SUPPLY_EVENT_COR, clear_on_read));
    return (data & ro.FIELD("PCUT_FROM_PORT_PAIR", port_pair)) >> ro.POS("PCUT_FROM_PORT_PAIR", port_pair);
}

// Returns the raw register value, which lets a caller decode several events from one read.
int PSE::get_supply_event(int quad, int clear_on_read) {
    _validate_clear_on_read_arg(clear_on_read);
    address_quad(quad);
    return read(_event_view(DEFS.REG.SUPPLY_EVENT_RO, DEFS.REG.SUPPLY_EVENT_COR, clear_on_read));
}

int PSE::get_over_temperature_event(int quad, int clear_on_read) {
    return _supply_event_field("OVER_TEMP", quad, clear_on_read);
}
int PSE::get_vdd_uvlo_failure_event(int quad, int clear_on_read) {
    return _supply_event_field("VDD_UVLO_FAIL", quad, clear_on_read);
}
int PSE::get_vdd_uvlo_warning_event(int quad, int clear_on_read) {
    return _supply_event_field("VDD_UVLO_WARN", quad, clear_on_read);
}
int PSE::get_vpwr_uvlo_event(int quad, int clear_on_read) { return _supply_event_field("VPWR_UVLO", quad, clear_on_read); }
int PSE::get_oss_event(int quad, int clear_on_read) { return _supply_event_field("OSS_EVENT", quad, clear_on_read); }

// The data must be a probe event value read from this port's quad, in either view. The quad port
// comes from the address setter, so unlike bit_port_2p_pcut_fault this is not a const operation.
int PSE::bit_port_detect_connection_check_done(int data, int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return _get_bit(data, DEFS.REG.PROBE_EVENT_RO.POS("DETECT_CC_DONE") + q);
}

int PSE::bit_port_class_done(int data, int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return _get_bit(data, DEFS.REG.PROBE_EVENT_RO.POS("CLASS_DONE") + q);
}

// Maps the port with port_to_quad_port alone, so the selected address plays no part.
int PSE::bit_port_2p_pcut_fault(int data, int port) const {
    return _get_bit(data, DEFS.REG.DISCONNECT_PCUT_FAULT_RO.POS("PCUT_FAULT") + port_to_quad_port(port));
}

// Gives the two raw bits, 0 to 3, where get_port_pair_detect_cc_done gives a bool. 3 means both
// ports are done, 1 just the lower quad port and 2 just the upper, so compare with 3 rather than
// testing for nonzero.
int PSE::bit_port_pair_detect_cc_done(int data, int port_pair) const {
    return _pair_bits_of(data, DEFS.REG.PROBE_EVENT_RO, "DETECT_CC_DONE", port_pair);
}

// Same 0 to 3 result, taken from the classification bits of the same probe event value.
int PSE::bit_port_pair_class_done(int data, int port_pair) const {
    return _pair_bits_of(data, DEFS.REG.PROBE_EVENT_RO, "CLASS_DONE", port_pair);
}

}  // namespace vantrel
