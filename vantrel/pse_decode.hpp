#pragma once
// Internal: where each value of a quad sits and how it is decoded, written once for the single
// operations (one bus transfer per call) and for the snapshot (registers already read as blocks).
//
// A decoder takes the model's QuadFields (register addresses, field masks and positions and the
// conversions, looked up by name in the map once per definitions set), a register source for one
// quad and the quad port `q` (or quad pair `k`). LiveRegs reads over the bus at the chip object's
// current address, ImageRegs from a register image. The snapshot learns which registers it needs
// by decoding once with an image that marks every address asked for, so the values and the
// registers read cannot drift apart.

#include <array>
#include <bitset>
#include <cstdint>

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

struct FieldAt {
    int mask = 0;
    int pos = 0;
};

// Everything the decoders need of one model's map, by name once.
struct QuadFields {
    Conversion conversion;
    int probe_status = 0, detect_pos = 0, class_pos = 0;
    int power_status = 0, enable_pos = 0, good_pos = 0;
    int port_mode = 0, disconnect_enable = 0;
    int detect_class_enable = 0, det_cc_enable_pos = 0, class_enable_pos = 0;
    int priority_pcut = 0, priority_pos = 0, disable_pcut_pos = 0;
    int multibit_01 = 0, multibit_23 = 0;
    FieldAt lower_port, upper_port;
    int police_2p = 0, police_4p = 0;
    int power_allocation = 0;
    std::array<FieldAt, 4> allocation_code{}, allocation_mode{};
    bool has_allocation_mode = false;  // the 2-pair models' register has no 2P/4P mode bits
    int temperature = 0, vpwr = 0, current = 0, voltage = 0, resistance = 0, capacitance = 0;
    int class_results = 0;
    FieldAt requested, assigned;
    int autoclass_power = 0;
    FieldAt autoclass_power_field;
    double autoclass_watts_per_count = 0;
    int connection_check = 0, cc_pos = 0, autoclass_detected_pos = 0;
    int vendor_id = 0, firmware_revision = 0, chip_revision = 0, firmware_micro_version = 0;
    int manufacture_id_mask = 0, ic_id_mask = 0, major_mask = 0, minor_mask = 0, device_id_mask = 0,
        silicon_rev_mask = 0, sense_resistor_mask = 0;
    // POWER_EVENT, PROBE_EVENT, DISCONNECT_PCUT_FAULT and ILIM_START_FAULT positions, two each.
    int enable_change_pos = 0, good_change_pos = 0, detect_done_pos = 0, class_done_pos = 0, pcut_fault_pos = 0,
        disconnect_pos = 0, start_fault_pos = 0, ilim_fault_pos = 0;
    std::array<FieldAt, 4> power_on_fault{};
};

// The fields of a definitions set's map, made on first use and kept for the life of the process.
const QuadFields& quad_fields(const DefinitionsSet& defs);

inline int bits_of(int value, int pos, int width) { return (value >> pos) & ((1 << width) - 1); }
inline int field_value(int value, FieldAt f) { return (value & f.mask) >> f.pos; }

// ---- Port status ----

template <typename Src>
int detection_status(const QuadFields& F, const Src& s, int q) {
    return bits_of(s.read(F.probe_status + q), F.detect_pos, kStatusBits);
}

template <typename Src>
int class_status(const QuadFields& F, const Src& s, int q) {
    return bits_of(s.read(F.probe_status + q), F.class_pos, kStatusBits);
}

template <typename Src>
int power_enable(const QuadFields& F, const Src& s, int q) {
    return bits_of(s.read(F.power_status), F.enable_pos + q, 1);
}

template <typename Src>
int power_good(const QuadFields& F, const Src& s, int q) {
    return bits_of(s.read(F.power_status), F.good_pos + q, 1);
}

template <typename Src>
int autoclass_detected(const QuadFields& F, const Src& s, int q) {
    return bits_of(s.read(F.connection_check), F.autoclass_detected_pos + q, 1);
}

// The connection check code of quad pair `k`.
template <typename Src>
int connection_check(const QuadFields& F, const Src& s, int k) {
    return bits_of(s.read(F.connection_check), F.cc_pos + 2 * k, kConnectionCheckBits);
}

// ---- Modes, enables, priorities ----

template <typename Src>
int port_mode(const QuadFields& F, const Src& s, int q) {
    return bits_of(s.read(F.port_mode), kModeBits * q, kModeBits);
}

template <typename Src>
int disconnect_enable(const QuadFields& F, const Src& s, int q) {
    return bits_of(s.read(F.disconnect_enable), kDisconnectEnablePos + q, 1);
}

template <typename Src>
int detection_enable(const QuadFields& F, const Src& s, int q) {
    return bits_of(s.read(F.detect_class_enable), F.det_cc_enable_pos + q, 1);
}

template <typename Src>
int classification_enable(const QuadFields& F, const Src& s, int q) {
    return bits_of(s.read(F.detect_class_enable), F.class_enable_pos + q, 1);
}

template <typename Src>
int power_priority(const QuadFields& F, const Src& s, int q) {
    return bits_of(s.read(F.priority_pcut), F.priority_pos + q, 1);
}

template <typename Src>
int disable_pcut(const QuadFields& F, const Src& s, int q) {
    return bits_of(s.read(F.priority_pcut), F.disable_pcut_pos + q, 1);
}

// Quad ports 0/1 in the first register, 2/3 in the second (the same fields); the even one in LOWER_PORT.
template <typename Src>
int multi_bit_priority(const QuadFields& F, const Src& s, int q) {
    return field_value(s.read(q / 2 == 0 ? F.multibit_01 : F.multibit_23), q % 2 == 0 ? F.lower_port : F.upper_port);
}

// ---- Police thresholds and allocation ----

inline int police_2p_addr(const QuadFields& F, int q) { return F.police_2p + q; }
inline int police_4p_addr(const QuadFields& F, int k) { return F.police_4p + k; }
inline double police_w_of(const Conversion& c, int data) { return data / c.POLICE_TO_WATTS; }

// (allocation code, 2P/4P mode bit) of quad port `q`; the mode is 0 where the register has none.
inline std::pair<int, int> power_config_of(const QuadFields& F, int data, int q) {
    const auto i = static_cast<std::size_t>(q);
    return {field_value(data, F.allocation_code[i]), F.has_allocation_mode ? field_value(data, F.allocation_mode[i]) : 0};
}

// ---- Measurements and class results ----

inline double voltage_of(const Conversion& c, int raw) { return raw * c.VOLTAGE_SLOPE + c.VOLTAGE_OFFSET; }
inline double current_of(const Conversion& c, int raw) { return raw * c.CURRENT_SLOPE + c.CURRENT_OFFSET; }

template <typename Src>
double port_voltage(const QuadFields& F, const Src& s, int q) {
    return voltage_of(F.conversion, s.read16(F.voltage + kMeasurementBlock * q));
}

template <typename Src>
double port_current(const QuadFields& F, const Src& s, int q) {
    return current_of(F.conversion, s.read16(F.current + kMeasurementBlock * q));
}

template <typename Src>
double vpwr_voltage(const QuadFields& F, const Src& s) {
    return voltage_of(F.conversion, s.read16(F.vpwr));
}

template <typename Src>
double temperature(const QuadFields& F, const Src& s) {
    const auto& c = F.conversion;
    return static_cast<double>(s.read(F.temperature)) * c.TEMPERATURE_SLOPE + c.TEMPERATURE_OFFSET;
}

template <typename Src>
double resistance(const QuadFields& F, const Src& s, int q) {
    const auto& c = F.conversion;
    return s.read(F.resistance + q) * c.RESISTANCE_SLOPE + c.RESISTANCE_OFFSET;
}

template <typename Src>
double capacitance(const QuadFields& F, const Src& s, int q) {
    const auto& c = F.conversion;
    return s.read(F.capacitance + q) * c.CAPACITANCE_SLOPE + c.CAPACITANCE_OFFSET;
}

template <typename Src>
int class_requested(const QuadFields& F, const Src& s, int q) {
    return field_value(s.read(F.class_results + q), F.requested);
}

template <typename Src>
int class_assigned(const QuadFields& F, const Src& s, int q) {
    return field_value(s.read(F.class_results + q), F.assigned);
}

// The 7-bit measured power; the done flag is dropped.
template <typename Src>
int autoclass_power_raw(const QuadFields& F, const Src& s, int q) {
    return field_value(s.read(F.autoclass_power + q), F.autoclass_power_field);
}

inline double autoclass_power_w(const QuadFields& F, int raw) { return raw * F.autoclass_watts_per_count; }

// ---- Identification ----

// Masked only: a field keeps its bit position (firmware 0x19 gives major 0x10, minor 0x09).
template <typename Src>
ChipId chip_id(const QuadFields& F, const Src& s) {
    const int vendor = s.read(F.vendor_id);
    const int firmware = s.read(F.firmware_revision);
    const int chip = s.read(F.chip_revision);
    const int micro = s.read(F.firmware_micro_version);
    return {vendor & F.manufacture_id_mask, vendor & F.ic_id_mask,       firmware & F.major_mask,
            firmware & F.minor_mask,        micro,                       chip & F.device_id_mask,
            chip & F.silicon_rev_mask,      chip & F.sense_resistor_mask};
}

// ---- Events: a quad port's bits of an event register value (either view) ----

inline int event_bit(int data, int pos, int q) { return bits_of(data, pos + q, 1); }

// The POWER_ON_FAULT code of quad port `q`.
inline int power_on_fault_of(const QuadFields& F, int data, int q) {
    return field_value(data, F.power_on_fault[static_cast<std::size_t>(q)]);
}

// A port's events from its quad's event register values.
inline PortEvents port_events(const QuadFields& F, const QuadEvents& e, int q) {
    return {event_bit(e.power_event, F.enable_change_pos, q),
            event_bit(e.power_event, F.good_change_pos, q),
            event_bit(e.probe_event, F.detect_done_pos, q),
            event_bit(e.probe_event, F.class_done_pos, q),
            event_bit(e.disconnect_pcut_fault, F.pcut_fault_pos, q),
            event_bit(e.disconnect_pcut_fault, F.disconnect_pos, q),
            event_bit(e.ilim_start_fault, F.start_fault_pos, q),
            event_bit(e.ilim_start_fault, F.ilim_fault_pos, q),
            power_on_fault_of(F, e.power_on_fault, q)};
}

}  // namespace vantrel::detail
