// Identification, temperature, supply and port measurements, class results and autoclass.

#include <vantrel/pse.hpp>

#include <fmt/format.h>

#include <vantrel/errors.hpp>
#include <vantrel/field_cache.hpp>

namespace vantrel {

namespace {

// Per-port measurement block: current LSB/MSB, voltage LSB/MSB for each quad port.
constexpr int kMeasurementBlock = 4;

using detail::Field;
using detail::field_of;

}  // namespace

ChipId PSE::global_get_id() {
    const auto& R = DEFS.REG;
    const int vendor = read(R.VENDOR_ID.ADDR);
    const int firmware = read(R.FIRMWARE_REVISION.ADDR);
    const int chip = read(R.CHIP_REVISION.ADDR);
    const int micro = read(R.FIRMWARE_MICRO_VERSION.ADDR);
    // Masked only: a field keeps its bit position (firmware 0x19 gives major 0x10, minor 0x09).
    return {vendor & R.VENDOR_ID.FIELD("MANUFACTURE_ID"),
            vendor & R.VENDOR_ID.FIELD("IC_ID"),
            firmware & R.FIRMWARE_REVISION.FIELD("MAJOR_REVISION"),
            firmware & R.FIRMWARE_REVISION.FIELD("MINOR_REVISION"),
            micro,
            chip & R.CHIP_REVISION.FIELD("DEVICE_ID"),
            chip & R.CHIP_REVISION.FIELD("SILICON_REV"),
            chip & R.CHIP_REVISION.FIELD("SENSE_RESISTOR")};
}

int PSE::get_firmware_revision(bool do_print) { return read(DEFS.REG.FIRMWARE_REVISION.ADDR, do_print); }

int PSE::get_firmware_micro_revision(bool do_print) { return read(DEFS.REG.FIRMWARE_MICRO_VERSION.ADDR, do_print); }

int PSE::global_temperature_get_raw() { return read(DEFS.REG.TEMPERATURE.ADDR); }

double PSE::get_global_temperature() {
    const auto& c = DEFS.CONVERSION;
    return static_cast<double>(global_temperature_get_raw()) * c.TEMPERATURE_SLOPE + c.TEMPERATURE_OFFSET;
}

double PSE::_convert_voltage_readings(int raw) const {
    return raw * DEFS.CONVERSION.VOLTAGE_SLOPE + DEFS.CONVERSION.VOLTAGE_OFFSET;
}

double PSE::_convert_current_readings(int raw) const {
    return raw * DEFS.CONVERSION.CURRENT_SLOPE + DEFS.CONVERSION.CURRENT_OFFSET;
}

double PSE::get_vpwr_voltage() { return _convert_voltage_readings(read16(DEFS.REG.VPWR_LSB.ADDR)); }

double PSE::get_port_voltage(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return _convert_voltage_readings(read16(DEFS.REG.PORT1_VOLTAGE_LSB.ADDR + kMeasurementBlock * q));
}

double PSE::get_port_current(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return _convert_current_readings(read16(DEFS.REG.PORT1_CURRENT_LSB.ADDR + kMeasurementBlock * q));
}

double PSE::port_get_resistance(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    const auto& c = DEFS.CONVERSION;
    return read(DEFS.REG.PORT1_DETECT_RESISTANCE.ADDR + q) * c.RESISTANCE_SLOPE + c.RESISTANCE_OFFSET;
}

double PSE::port_get_capacitance(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    const auto& c = DEFS.CONVERSION;
    return read(DEFS.REG.PORT1_DETECT_CAPACITANCE.ADDR + q) * c.CAPACITANCE_SLOPE + c.CAPACITANCE_OFFSET;
}

int PSE::get_port_class_requested(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    const auto& reg = DEFS.REG.PORT1_ASSIGNED_CLASS_RESULTS;
    const Field f = field_of<"REQUESTED">(reg);
    return read_bit_field(reg.ADDR + q, f.mask, f.pos);
}

int PSE::get_port_class_assigned(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    const auto& reg = DEFS.REG.PORT1_ASSIGNED_CLASS_RESULTS;
    const Field f = field_of<"ASSIGNED">(reg);
    return read_bit_field(reg.ADDR + q, f.mask, f.pos);
}

void PSE::set_port_autoclass_manual_measurement(int port) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    const auto& reg = DEFS.REG.AUTOCLASS_CONTROL;
    const int bit = 1 << (reg.POS("MANUAL_MEASUREMENTS") + q);
    read_mod_write_mask(reg.ADDR, bit, bit);
}

void PSE::set_port_pair_autoclass_manual_measurement(int port_pair) {
    _validate_port_pair_arg(port_pair);
    const int k = _pair_slave_address_setter(port_pair);
    const auto& reg = DEFS.REG.AUTOCLASS_CONTROL;
    // Both ports of the pair start together in one write.
    const int bits = 3 << (reg.POS("MANUAL_MEASUREMENTS") + 2 * k);
    read_mod_write_mask(reg.ADDR, bits, bits);
}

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

int PSE::get_raw_port_autoclass_power(int port, bool do_print) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    const auto& reg = DEFS.REG.PORT1_AUTOCLASS_POWER;
    // The done flag is dropped: callers learn completion from the manual-measurement bit.
    const int power = read_bit_field(reg.ADDR + q, reg.FIELD("POWER"), reg.POS("POWER"));
    if (do_print) fmt::print("Port {} autoclass power = 0x{:02x}\n", port, power);
    return power;
}

double PSE::get_port_calculated_autoclass_power(int port) {
    return get_raw_port_autoclass_power(port) * DEFS.REG.PORT1_AUTOCLASS_POWER.DATA_TO_WATTS.value();
}

}  // namespace vantrel
