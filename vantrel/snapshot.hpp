#pragma once
// Records of a whole chip read in one pass (PSE::snapshot), of its status view (PSE::read_status),
// of a watch pass with its latched events (PSE::read_pass) and of the latched events alone
// (PSE::read_events). Fixed size: a record filled again and again allocates nothing.
//
// Every value is what the single operation named beside it returns; codes are the register's
// encoding values, measurements are converted as those operations convert them. Values marked
// [status] are the status view: read_status and read_pass fill those alone and leave every other
// value at its default.

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>

namespace vantrel {

// Identification registers, each byte ANDed with its field mask and left in place (not shifted).
struct ChipId {
    int manufacturer_id = 0;
    int ic_id = 0;
    int firmware_major_revision = 0;
    int firmware_minor_revision = 0;
    int firmware_micro_version = 0;
    int device_id = 0;
    int silicon_revision = 0;
    int sense_resistor = 0;
    friend bool operator==(const ChipId&, const ChipId&) = default;
};

// One port's bits of the event registers, 0 or 1 each; power_on_fault is the 2-bit code.
struct PortEvents {
    int power_enable_change = 0;  // get_port_power_enable_change
    int power_good_change = 0;    // get_port_power_good_change
    int detect_cc_done = 0;       // get_port_detect_connection_check_done
    int class_done = 0;           // get_port_class_done
    int pcut_fault = 0;           // get_port_2p_pcut_fault
    int disconnect = 0;           // get_port_disconnect_fault
    int start_fault = 0;          // get_port_start_fault
    int ilim_fault = 0;           // get_port_ilim_fault
    int power_on_fault = 0;       // get_port_power_on_fault
    friend bool operator==(const PortEvents&, const PortEvents&) = default;
};

// One quad's event registers as read, whole bytes.
struct QuadEvents {
    int power_event = 0;
    int probe_event = 0;
    int disconnect_pcut_fault = 0;
    int ilim_start_fault = 0;
    int supply_event = 0;  // get_supply_event
    int power_on_fault = 0;
    friend bool operator==(const QuadEvents&, const QuadEvents&) = default;
};

// The latched events of every quad and port, from one read of each clear-on-read register.
struct ChipEvents {
    int num_quads = 0;  // entries of `quads` in use: the model's quads
    int num_ports = 0;  // entries of `ports` in use: the model's ports, by system port
    std::array<QuadEvents, 2> quads{};
    std::array<PortEvents, 8> ports{};
};

struct PortSnapshot {
    int port = 0;                       // system port [status]
    int detection_status = 0;           // get_probed_detection_status [status]
    int class_status = 0;               // get_probed_class_status [status]
    int power_enable = 0;               // get_port_power_enable [status]
    int power_good = 0;                 // get_port_power_good [status]
    int mode = 0;                       // get_port_mode [status]
    int disconnect_enable = 0;          // get_port_disconnect_enable
    int detection_enable = 0;           // get_port_detection_connection_check_enable
    int classification_enable = 0;      // get_port_classification_enable
    int power_priority = 0;             // get_port_power_priority (1: low priority)
    int disable_pcut = 0;               // get_port_disable_pcut
    int multi_bit_priority = 0;         // get_port_multi_bit_priority
    double police_2p_w = 0;             // get_2p_port_police_power_w
    double police_4p_w = 0;             // get_4p_police_power_w of the port's pair
    int power_allocation_code = 0;      // get_power_config().first [status]
    int power_2p4p_mode = 0;            // get_power_config().second [status]
    std::optional<double> power_allocation_w;  // get_power_allocation; empty where that has no power or refuses the code [status]
    double voltage = 0;                 // get_port_voltage, volts [status]
    double current = 0;                 // get_port_current, amperes [status]
    double power = 0;                   // voltage x current, watts [status]
    double resistance = 0;              // port_get_resistance, ohms
    double capacitance = 0;             // port_get_capacitance, farads
    int class_requested = 0;            // get_port_class_requested
    int class_assigned = 0;             // get_port_class_assigned [status]
    int autoclass_detected = 0;         // get_port_autoclass_detected
    int autoclass_power_raw = 0;        // get_raw_port_autoclass_power
    double autoclass_power_w = 0;       // get_port_calculated_autoclass_power
    int connection_check = 0;           // get_port_pair_connection_check of the port's pair
    PortEvents events;                  // from the read-only views: nothing is cleared
};

struct QuadSnapshot {
    int interrupt = 0;       // get_global_interrupt_status
    int interrupt_mask = 0;  // get_global_interrupt_mask
    QuadEvents events;       // the read-only views of the event registers
    double temperature = 0;  // get_global_temperature, degrees C [status]
    double vpwr = 0;         // get_vpwr_voltage, volts [status]
    int firmware_revision = 0;  // get_firmware_revision [status]
    ChipId id;               // global_get_id
    // The bytes read in this pass at their register addresses; every other byte is 0. The status
    // view's blocks hold CHIP_REVISION too, so a caller identifies the chip without another read.
    std::array<std::uint8_t, 256> registers{};
};

// The chip's state from one pass over its registers.
struct ChipSnapshot {
    int num_quads = 0;  // entries of `quads` in use: the model's quads
    int num_ports = 0;  // entries of `ports` in use: the model's ports, by system port
    bool status_only = false;  // filled by read_status or read_pass: only the [status] values hold
    std::array<QuadSnapshot, 2> quads{};
    std::array<PortSnapshot, 8> ports{};
};

// One watch pass: the status view and the events latched since the previous pass, read in one
// sweep over each quad. The state is read after the events of its quad, so an event's outcome
// (a detection result, whether the port is now on) is in `state`.
struct ChipPass {
    ChipSnapshot state;  // the [status] values
    ChipEvents events;   // from the clear-on-read registers, which this read cleared
};

// The registers of one quad read by a plan (PSE::read_registers).
struct QuadRegisters {
    int quad = 0;
    int i2c_address = 0;  // the quad's 7-bit slave address
    std::bitset<256> read;  // the addresses read; every other value is 0
    std::array<std::uint8_t, 256> values{};
};

}  // namespace vantrel
