// Identification, temperature, supply and port measurements, class results and autoclass.

#include <vantrel/pse.hpp>

#include <fmt/format.h>

#include <vantrel/errors.hpp>
#include <vantrel/pse_decode.hpp>

namespace vantrel {

namespace {

using detail::LiveRegs;

}  // namespace

// The decoder gets the field map and a LiveRegs built from this object. No quad is selected here,
// so the caller must already have addressed the one it wants.
ChipId PSE::global_get_id() { return detail::chip_id(_fields(), LiveRegs{*this}); }

int PSE::get_firmware_revision(bool do_print) { return read(DEFS.REG.FIRMWARE_REVISION.ADDR, do_print); }

int PSE::get_firmware_micro_revision(bool do_print) { return read(DEFS.REG.FIRMWARE_MICRO_VERSION.ADDR, do_print); }

int PSE::global_temperature_get_raw() { return read(DEFS.REG.TEMPERATURE.ADDR); }

double PSE::get_global_temperature() { return detail::temperature(_fields(), LiveRegs{*this}); }

// Needs just the raw code and the model's CONVERSION constants, so a reading taken earlier can be
// converted without another register access.
double PSE::_convert_voltage_readings(int raw) const { return detail::voltage_of(DEFS.CONVERSION, raw); }

double PSE::_convert_current_readings(int raw) const { return detail::current_of(DEFS.CONVERSION, raw); }

double PSE::get_vpwr_voltage() { return detail::vpwr_voltage(_fields(), LiveRegs{*this}); }

double PSE::get_port_voltage(int port) {
    // The port is checked before the address setter uses it. The setter then points the object at
    // the port's quad and returns the port's index within that quad. The register access has to
    // come after it, or the reading could belong to a port of the other quad. The other per-port
    // getters here keep the same order.
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::port_voltage(_fields(), LiveRegs{*this}, q);
}

double PSE::get_port_current(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::port_current(_fields(), LiveRegs{*this}, q);
}

double PSE::port_get_resistance(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::resistance(_fields(), LiveRegs{*this}, q);
}

double PSE::port_get_capacitance(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::capacitance(_fields(), LiveRegs{*this}, q);
}

int PSE::get_port_class_requested(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::class_requested(_fields(), LiveRegs{*this}, q);
}

int PSE::get_port_class_assigned(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return detail::class_assigned(_fields(), LiveRegs{*this}, q);
}

void PSE::set_port_autoclass_manual_measurement(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    const auto& reg = DEFS.REG.AUTOCLASS_CONTROL;
    const int bit = 1 << (reg.POS("MANUAL_MEASUREMENTS") + q);
    // The bit serves as both value and mask, so this port's request is set and the other bits keep
    // what was read. With a field position of 4 and q = 2 the bit would be 1 << 6 = 0x40.
    read_mod_write_mask(reg.ADDR, bit, bit);
}

void PSE::set_port_pair_autoclass_manual_measurement(int port_pair) {
    _validate_port_pair_arg(port_pair);
    const int k = _pair_slave_address_setter(port_pair);
    const auto& reg = DEFS.REG.AUTOCLASS_CONTROL;
    // Both ports of the pair start together in one write.
    const int bits = 3 << (reg.POS("MANUAL_MEASUREMENTS") + 2 * k);
    // Value and mask are equal, so this update can set the pair's two bits but clears nothing.
    read_mod_write_mask(reg.ADDR, bits, bits);
}

// Reads back the bit that the manual-measurement setters write. Check it before relying on
// get_raw_port_autoclass_power, which does not report completion.
int PSE::get_port_autoclass_manual_measurement(int port) {
    const auto& reg = DEFS.REG.AUTOCLASS_CONTROL;
    return _port_bit(reg, reg.POS("MANUAL_MEASUREMENTS"), port);
}

void PSE::set_port_autoclass_auto_adjust(int port, int enable) {
    const auto& reg = DEFS.REG.AUTOCLASS_CONTROL;
    _rmw_port_bit(reg, reg.POS("AUTOMATIC_ADJUST"), port, enable);
}

int PSE::get_port_autoclass_auto_adjust(int port) {
    const auto& reg = DEFS.REG.AUTOCLASS_CONTROL;
    return _port_bit(reg, reg.POS("AUTOMATIC_ADJUST"), port);
}

// Returns the power code unconverted; get_port_calculated_autoclass_power turns it into watts.
int PSE::get_raw_port_autoclass_power(int port, bool do_print) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    // The done flag is dropped: callers learn completion from the manual-measurement bit.
    const int power = detail::autoclass_power_raw(_fields(), LiveRegs{*this}, q);
    if (do_print) fmt::print("Port {} autoclass power = 0x{:02x}\n", port, power);
    return power;
}

// The raw getter does the port check and the quad selection, so neither is repeated here.
double PSE::get_port_calculated_autoclass_power(int port) {
    return detail::autoclass_power_w(_fields(), get_raw_port_autoclass_power(port));
}

}  // namespace vantrel
