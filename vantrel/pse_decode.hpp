#pragma once
// Internal: where each value of a quad sits and how it is decoded, written once for the single
// operations (one bus transfer per call) and for the snapshot (registers already read as blocks).
//
// A decoder takes a register source for one quad and the quad port `q` (or quad pair `k`):
// LiveRegs reads over the bus at the chip object's current address, ImageRegs from a register
// image. The snapshot learns which registers it needs by decoding once with an image that marks
// every address asked for, so the values and the registers read can never drift apart.

#include <bitset>
#include <cstdint>

#include <vantrel/field_cache.hpp>
#include <vantrel/pse.hpp>

namespace vantrel::detail {

struct LiveRegs {
    PSE& pse;
    int read(int addr) const { return pse.read(addr); }
    int read16(int addr) const { return pse.read16(addr); }
};

struct ImageRegs {
    const std::uint8_t* regs;
    std::bitset<256>* asked = nullptr;  // when set, marks every address read
    int read(int addr) const {
        if (asked) asked->set(static_cast<std::size_t>(addr));
        return regs[addr];
    }
    // The low byte first, as a two-byte read delivers it.
    int read16(int addr) const { return read(addr) | (read(addr + 1) << 8); }
};

// Layouts of registers that the map describes without fields.
inline constexpr int kStatusBits = 4;            // PORTn_PROBE_STATUS: 4-bit detection and class codes
inline constexpr int kModeBits = 2;              // PORT_MODE: 2 bits per quad port
inline constexpr int kConnectionCheckBits = 2;   // AUTOCLASS_CONNECTION_CHECK: 2 bits per quad pair
inline constexpr int kDisconnectEnablePos = 0;   // DISCONNECT_ENABLE: bit per quad port
inline constexpr int kMeasurementBlock = 4;      // current LSB/MSB, voltage LSB/MSB per quad port

inline int bits_of(int value, int pos, int width) { return (value >> pos) & ((1 << width) - 1); }
inline int field_value(int value, Field f) { return (value & f.mask) >> f.pos; }

// ---- Port status ----

template <typename Src>
int detection_status(const RegisterMap& R, const Src& s, int q) {
    const auto& reg = R.PORT1_PROBE_STATUS;
    return bits_of(s.read(reg.ADDR + q), pos_of<"DETECTION_STATUS">(reg), kStatusBits);
}

template <typename Src>
int class_status(const RegisterMap& R, const Src& s, int q) {
    const auto& reg = R.PORT1_PROBE_STATUS;
    return bits_of(s.read(reg.ADDR + q), pos_of<"PROBED_CLASS">(reg), kStatusBits);
}

// One bit per quad port at `pos` + q.
template <typename Src>
int port_bit(const RegisterDescriptor& reg, int pos, const Src& s, int q) {
    return bits_of(s.read(reg.ADDR), pos + q, 1);
}

template <typename Src>
int power_enable(const RegisterMap& R, const Src& s, int q) {
    return port_bit(R.POWER_STATUS, pos_of<"POWER_ENABLE">(R.POWER_STATUS), s, q);
}

template <typename Src>
int power_good(const RegisterMap& R, const Src& s, int q) {
    return port_bit(R.POWER_STATUS, pos_of<"POWER_GOOD">(R.POWER_STATUS), s, q);
}

template <typename Src>
int autoclass_detected(const RegisterMap& R, const Src& s, int q) {
    const auto& reg = R.AUTOCLASS_CONNECTION_CHECK;
    return port_bit(reg, pos_of<"AUTOCLASS_DETECTED">(reg), s, q);
}

// The connection check code of quad pair `k`.
template <typename Src>
int connection_check(const RegisterMap& R, const Src& s, int k) {
    const auto& reg = R.AUTOCLASS_CONNECTION_CHECK;
    return bits_of(s.read(reg.ADDR), pos_of<"CONNECTION_CHECK_RESULTS">(reg) + 2 * k, kConnectionCheckBits);
}

// ---- Modes, enables, priorities ----

template <typename Src>
int port_mode(const RegisterMap& R, const Src& s, int q) {
    return bits_of(s.read(R.PORT_MODE.ADDR), kModeBits * q, kModeBits);
}

template <typename Src>
int disconnect_enable(const RegisterMap& R, const Src& s, int q) {
    return port_bit(R.DISCONNECT_ENABLE, kDisconnectEnablePos, s, q);
}

template <typename Src>
int detection_enable(const RegisterMap& R, const Src& s, int q) {
    return port_bit(R.DETECT_CLASS_ENABLE, pos_of<"DET_CC_ENABLE">(R.DETECT_CLASS_ENABLE), s, q);
}

template <typename Src>
int classification_enable(const RegisterMap& R, const Src& s, int q) {
    return port_bit(R.DETECT_CLASS_ENABLE, pos_of<"CLASS_ENABLE">(R.DETECT_CLASS_ENABLE), s, q);
}

template <typename Src>
int power_priority(const RegisterMap& R, const Src& s, int q) {
    const auto& reg = R.POWER_PRIORITY_PCUT_DISABLE;
    return port_bit(reg, pos_of<"PORT_POWER_PRIORITY">(reg), s, q);
}

template <typename Src>
int disable_pcut(const RegisterMap& R, const Src& s, int q) {
    const auto& reg = R.POWER_PRIORITY_PCUT_DISABLE;
    return port_bit(reg, pos_of<"DISABLE_PCUT">(reg), s, q);
}

// Quad ports 0/1 in the first register, 2/3 in the second (the same fields); the even one in LOWER_PORT.
template <typename Src>
int multi_bit_priority(const RegisterMap& R, const Src& s, int q) {
    const auto& first = R.PORT1_PORT2_MULTIBIT_PRIORITY;
    const auto& reg = q / 2 == 0 ? first : R.PORT3_PORT4_MULTIBIT_PRIORITY;
    const Field f = q % 2 == 0 ? field_of<"LOWER_PORT">(first) : field_of<"UPPER_PORT">(first);
    return field_value(s.read(reg.ADDR), f);
}

// ---- Police thresholds ----

inline int police_2p_addr(const RegisterMap& R, int q) { return R.PORT1_POLICE_2P.ADDR + q; }
inline int police_4p_addr(const RegisterMap& R, int k) { return R.PORT12_POLICE_4P.ADDR + k; }
inline double police_w_of(const Conversion& c, int data) { return data / c.POLICE_TO_WATTS; }

// ---- Measurements and class results ----

inline double voltage_of(const Conversion& c, int raw) { return raw * c.VOLTAGE_SLOPE + c.VOLTAGE_OFFSET; }
inline double current_of(const Conversion& c, int raw) { return raw * c.CURRENT_SLOPE + c.CURRENT_OFFSET; }

template <typename Src>
double port_voltage(const DefinitionsSet& D, const Src& s, int q) {
    return voltage_of(D.CONVERSION, s.read16(D.REG.PORT1_VOLTAGE_LSB.ADDR + kMeasurementBlock * q));
}

template <typename Src>
double port_current(const DefinitionsSet& D, const Src& s, int q) {
    return current_of(D.CONVERSION, s.read16(D.REG.PORT1_CURRENT_LSB.ADDR + kMeasurementBlock * q));
}

template <typename Src>
double vpwr_voltage(const DefinitionsSet& D, const Src& s) {
    return voltage_of(D.CONVERSION, s.read16(D.REG.VPWR_LSB.ADDR));
}

template <typename Src>
double temperature(const DefinitionsSet& D, const Src& s) {
    const auto& c = D.CONVERSION;
    return static_cast<double>(s.read(D.REG.TEMPERATURE.ADDR)) * c.TEMPERATURE_SLOPE + c.TEMPERATURE_OFFSET;
}

template <typename Src>
double resistance(const DefinitionsSet& D, const Src& s, int q) {
    const auto& c = D.CONVERSION;
    return s.read(D.REG.PORT1_DETECT_RESISTANCE.ADDR + q) * c.RESISTANCE_SLOPE + c.RESISTANCE_OFFSET;
}

template <typename Src>
double capacitance(const DefinitionsSet& D, const Src& s, int q) {
    const auto& c = D.CONVERSION;
    return s.read(D.REG.PORT1_DETECT_CAPACITANCE.ADDR + q) * c.CAPACITANCE_SLOPE + c.CAPACITANCE_OFFSET;
}

template <typename Src>
int class_requested(const RegisterMap& R, const Src& s, int q) {
    const auto& reg = R.PORT1_ASSIGNED_CLASS_RESULTS;
    return field_value(s.read(reg.ADDR + q), field_of<"REQUESTED">(reg));
}

template <typename Src>
int class_assigned(const RegisterMap& R, const Src& s, int q) {
    const auto& reg = R.PORT1_ASSIGNED_CLASS_RESULTS;
    return field_value(s.read(reg.ADDR + q), field_of<"ASSIGNED">(reg));
}

// The 7-bit measured power; the done flag is dropped.
template <typename Src>
int autoclass_power_raw(const RegisterMap& R, const Src& s, int q) {
    const auto& reg = R.PORT1_AUTOCLASS_POWER;
    return field_value(s.read(reg.ADDR + q), field_of<"POWER">(reg));
}

inline double autoclass_power_w(const RegisterMap& R, int raw) { return raw * R.PORT1_AUTOCLASS_POWER.DATA_TO_WATTS.value(); }

// ---- Identification ----

// Masked only: a field keeps its bit position (firmware 0x19 gives major 0x10, minor 0x09).
template <typename Src>
ChipId chip_id(const RegisterMap& R, const Src& s) {
    const int vendor = s.read(R.VENDOR_ID.ADDR);
    const int firmware = s.read(R.FIRMWARE_REVISION.ADDR);
    const int chip = s.read(R.CHIP_REVISION.ADDR);
    const int micro = s.read(R.FIRMWARE_MICRO_VERSION.ADDR);
    return {vendor & mask_of<"MANUFACTURE_ID">(R.VENDOR_ID),
            vendor & mask_of<"IC_ID">(R.VENDOR_ID),
            firmware & mask_of<"MAJOR_REVISION">(R.FIRMWARE_REVISION),
            firmware & mask_of<"MINOR_REVISION">(R.FIRMWARE_REVISION),
            micro,
            chip & mask_of<"DEVICE_ID">(R.CHIP_REVISION),
            chip & mask_of<"SILICON_REV">(R.CHIP_REVISION),
            chip & mask_of<"SENSE_RESISTOR">(R.CHIP_REVISION)};
}

// ---- Events: a quad port's bits of an event register value (either view) ----

inline int event_bit(int data, int pos, int q) { return bits_of(data, pos + q, 1); }

// The POWER_ON_FAULT code of quad port `q`.
inline int power_on_fault_of(const RegisterMap& R, int data, int q) {
    return field_value(data, table_field_of<"FROM_PORT">(R.POWER_ON_FAULT_RO, q));
}

// A port's events from its quad's event register values.
inline PortEvents port_events(const RegisterMap& R, const QuadEvents& e, int q) {
    PortEvents p;
    p.power_enable_change = event_bit(e.power_event, pos_of<"POWER_ENABLE_CHANGE">(R.POWER_EVENT_RO), q);
    p.power_good_change = event_bit(e.power_event, pos_of<"POWER_GOOD_CHANGE">(R.POWER_EVENT_RO), q);
    p.detect_cc_done = event_bit(e.probe_event, pos_of<"DETECT_CC_DONE">(R.PROBE_EVENT_RO), q);
    p.class_done = event_bit(e.probe_event, pos_of<"CLASS_DONE">(R.PROBE_EVENT_RO), q);
    p.pcut_fault = event_bit(e.disconnect_pcut_fault, pos_of<"PCUT_FAULT">(R.DISCONNECT_PCUT_FAULT_RO), q);
    p.disconnect = event_bit(e.disconnect_pcut_fault, pos_of<"DISCONNECT">(R.DISCONNECT_PCUT_FAULT_RO), q);
    p.start_fault = event_bit(e.ilim_start_fault, pos_of<"START_FAULT">(R.ILIM_START_FAULT_RO), q);
    p.ilim_fault = event_bit(e.ilim_start_fault, pos_of<"ILIM_FAULT">(R.ILIM_START_FAULT_RO), q);
    p.power_on_fault = power_on_fault_of(R, e.power_on_fault, q);
    return p;
}

}  // namespace vantrel::detail
