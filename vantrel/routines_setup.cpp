// Set-up routines, reports, register dumps and the shutdown reset set.

#include <vantrel/routines.hpp>

#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vantrel {

namespace {

// A code's display text; a code the table gives no text prints as its value.
std::string text_of(const Encoding& encoding, int code) {
    // STR yields an empty result for a code the table does not list; a code of 10 then becomes
    // "0xa".
    const auto text = encoding.STR(code);
    return text ? std::string(*text) : fmt::format("0x{:x}", code);
}

// The six event registers in report order: their _RO views, or the _COR views at the next address.
BothQuadsRegisterValues report_event_registers(PSE& pse, bool clear_on_read) {
    const auto& R = pse.DEFS.REG;
    // The two views are separate registers with their own descriptors. Choosing pointers here lets
    // one loop serve both reports, and the array order is the order of the printed lines.
    const RegisterDescriptor* const regs[] = {
        clear_on_read ? &R.POWER_EVENT_COR : &R.POWER_EVENT_RO,
        clear_on_read ? &R.PROBE_EVENT_COR : &R.PROBE_EVENT_RO,
        clear_on_read ? &R.DISCONNECT_PCUT_FAULT_COR : &R.DISCONNECT_PCUT_FAULT_RO,
        clear_on_read ? &R.ILIM_START_FAULT_COR : &R.ILIM_START_FAULT_RO,
        clear_on_read ? &R.SUPPLY_EVENT_COR : &R.SUPPLY_EVENT_RO,
        clear_on_read ? &R.POWER_ON_FAULT_COR : &R.POWER_ON_FAULT_RO,
    };
    BothQuadsRegisterValues out;
    for (const auto* reg : regs) {
        // In the _COR case this read clears the events, so the values stored below are the
        // caller's only copy of them.
        const auto [quad0, quad1] = pse.report_reg_both_quads(*reg);
        // The key is the address of the view actually read: a _COR report has to be looked up by
        // _COR addresses, not by the _RO ones.
        out.quad0[reg->ADDR] = quad0;
        out.quad1[reg->ADDR] = quad1;
    }
    return out;
}

}  // namespace

ChipId report_id(PSE& pse) {
    // One call fetches all the values, so the logged lines and the returned struct agree.
    const ChipId id = pse.global_get_id();
    spdlog::info("Manufacturer_ID: 0x{:x}", id.manufacturer_id);
    spdlog::info("IC ID: 0x{:x}", id.ic_id);
    // Each part is padded to two hex digits, so a major revision of 3 shows as 0x03.
    spdlog::info("Major.Minor.Micro Revision: 0x{:02x}.0x{:02x}.0x{:02x}", id.firmware_major_revision,
                 id.firmware_minor_revision, id.firmware_micro_version);
    spdlog::info("Device ID: 0x{:x}", id.device_id);
    spdlog::info("Silicon Revision: 0x{:x}", id.silicon_revision);
    spdlog::info("Sense Resistor: 0x{:x}", id.sense_resistor);
    return id;
}

void exit_power_on_reset(PSE& pse, int power_4p, std::optional<int> power_allocation, std::optional<int> port_remap) {
    // PORT_REMAP and the allocation's mode bits are taken once per reset: refuse bad values before
    // anything reaches the chip rather than half-configure it.
    if (power_allocation) pse._validate_power_allocation_args(power_4p, *power_allocation);
    if (port_remap) pse._validate_reg_data_arg(*port_remap);

    // The returned events are dropped; the call is made for the clearing that its second argument
    // asks for.
    for (int quad : pse.DEFS.QUADS) pse.get_supply_event(quad, 1);
    if (power_allocation) {
        // The repeated arguments are the settings for the first and the second pair of the quad.
        for (int quad : pse.DEFS.QUADS)
            pse.set_power_config(quad, power_4p, *power_allocation, power_4p, *power_allocation);
    }
    if (port_remap) pse.write_both_quads(pse.DEFS.REG.PORT_REMAP.ADDR, *port_remap);
}

void configure_port_2p_auto(PSE& pse, int port) {
    pse.set_port_mode_auto(port);
    pse.set_port_detection_connection_check_classification_enable(port, 1);
}

void configure_port_pair_4p_auto(PSE& pse, int port_pair) {
    // The mode code is looked up by name in the model's own table, so no number is fixed here.
    pse.set_port_pair_mode(port_pair, pse.DEFS.REG.PORT_MODE.ENCODING().value("AUTO"));
    pse.set_port_pair_detection_connection_check_enable(port_pair, 1);
    pse.set_port_pair_classification_enable(port_pair, 1);
}

std::pair<int, int> report_detection_class_status(PSE& pse, int port) {
    // PORT1's descriptor only supplies the DETECT and CLASS text tables, which serve every port;
    // the codes themselves come from the getters for the requested port.
    const auto& reg = pse.DEFS.REG.PORT1_PROBE_STATUS;
    const int detect_status = pse.get_probed_detection_status(port);
    fmt::print("Port {}: Detect status = 0x{:x} ({})\n", port, detect_status,
               text_of(reg.ENCODING("DETECT"), detect_status));
    const int class_status = pse.get_probed_class_status(port);
    fmt::print("Port {}: Class status = 0x{:x} ({})\n", port, class_status, text_of(reg.ENCODING("CLASS"), class_status));
    return {detect_status, class_status};
}

std::pair<int, int> report_class_requested_and_assigned(PSE& pse, int port) {
    // Requested and assigned classes share one code table, taken from PORT1's register for any
    // port.
    const auto& encoding = pse.DEFS.REG.PORT1_ASSIGNED_CLASS_RESULTS.ENCODING();
    const int requested = pse.get_port_class_requested(port);
    const int assigned = pse.get_port_class_assigned(port);
    fmt::print("Port {} requested 0x{:x} ({}) - assigned 0x{:x} ({})\n", port, requested, text_of(encoding, requested),
               assigned, text_of(encoding, assigned));
    return {requested, assigned};
}

RegisterValues report_status_registers(PSE& pse, int quad) {
    const auto& R = pse.DEFS.REG;
    RegisterValues out;
    // The PORT1 to PORT4 descriptors serve either quad; the quad argument decides which chip
    // address they are read from.
    for (const auto* reg : {&R.PORT1_PROBE_STATUS, &R.PORT2_PROBE_STATUS, &R.PORT3_PROBE_STATUS,
                            &R.PORT4_PROBE_STATUS, &R.POWER_STATUS, &R.PIN_STATUS})
        out[reg->ADDR] = pse.report_reg(*reg, quad);
    return out;
}

BothQuadsRegisterValues report_event_registers_clear_on_read_both_quads(PSE& pse) {
    return report_event_registers(pse, true);
}

BothQuadsRegisterValues report_event_registers_both_quads(PSE& pse) { return report_event_registers(pse, false); }

VoltageCurrent get_port_voltage_and_current(PSE& pse, int port, bool do_print) {
    // Voltage and current are fetched by separate calls, one after the other, so under a changing
    // load they do not describe exactly the same instant.
    const double volts = pse.get_port_voltage(port);
    const double amperes = pse.get_port_current(port);
    // Rounding affects the printed text only; the returned values keep their full precision.
    if (do_print) {
        fmt::print("Port {} voltage = {:.1f} V\n", port, volts);
        fmt::print("Port {} current = {:.3f} A\n", port, amperes);
    }
    return {volts, amperes};
}

double get_port_power_consumption(PSE& pse, int port, bool do_print) {
    const auto [volts, amperes] = get_port_voltage_and_current(pse, port, do_print);
    // For example, 54.0 V and 0.5 A give 27.0 W.
    return volts * amperes;
}

double get_port_pair_power_consumption(PSE& pse, int port_pair, bool do_print) {
    const auto [even, odd] = pse.port_pair_to_even_odd_ports(port_pair);
    double total = 0.0;
    for (int port : {even, odd}) {
        const double watts = get_port_power_consumption(pse, port, do_print);
        // The call above prints only voltage and current, so the port's power line is added here.
        // Ports at 27.0 W and 24.3 W then give a pair total of 51.3 W.
        if (do_print) fmt::print("Port {} power = {:.1f} W\n", port, watts);
        total += watts;
    }
    if (do_print) fmt::print("Port pair {} power = {:.1f} W\n", port_pair, total);
    return total;
}

void report_all_regs(PSE& pse, bool print_null, int quad) {
    // Reads go to the quad currently addressed, so this must come before the scan; that quad stays
    // addressed afterwards.
    pse.address_quad(quad);
    // print_null hides lines but skips no reads, so any clear-on-read register in the range loses
    // its latched events either way.
    for (int addr = 0; addr < pse.DEFS.MAX_REG_ADDR; ++addr) pse.read(addr, true, print_null);
}

void dump_all_regs(PSE& pse) {
    const int after_19 = pse.DEFS.REG.POWER_PRIORITY_PCUT_DISABLE.ADDR;   // 21
    const int after_65 = pse.DEFS.REG.FIRMWARE_MICRO_VERSION.ADDR;        // 118, beyond the scan
    for (int quad : pse.DEFS.QUADS) {
        pse.address_quad(quad);
        for (int addr = 0; addr < pse.DEFS.MAX_REG_ADDR; ++addr) {
            pse.read(addr, true, false);
            // Register 21 is also reached by the scan itself, so a non-zero value appears twice:
            // here after 19 and again after 20.
            if (addr == 19) pse.read(after_19, true, false);
            // The scan ends before this address, so without the extra read the micro version would
            // be missing from the dump.
            if (addr == 65) pse.read(after_65, true, false);
        }
    }
}

RegisterSet get_shutdown_mode_reset_regs(PSE& pse, int port) {
    // The tables and bit layouts below are per quad, so p is the port's index inside its quad and
    // q is the pair index derived from p, not from the chip-wide port number.
    const int p = pse.port_to_quad_port(port);
    const int q = pse.port_to_port_pair(p);
    const auto& R = pse.DEFS.REG;
    // These registers hold one bit per port in each nibble. For p = 2 this is 0x04 | 0x40 = 0x44.
    const auto port_bits = static_cast<std::uint8_t>((1 << p) | (1 << (4 + p)));
    const std::uint8_t all = 0xFF;
    const auto [voltage_msb, voltage_lsb] = R.PORT_VOLTAGE_REGS_FROM_PORT[static_cast<std::size_t>(p)];
    const auto [current_msb, current_lsb] = R.PORT_CURRENT_REGS_FROM_PORT[static_cast<std::size_t>(p)];
    const auto at = [p](const auto& table) { return table[static_cast<std::size_t>(p)]; };
    // Masks follow each register's layout. For p = 2 and q = 1, the pair's two bits in both
    // nibbles are 0x33 << 2 = 0xCC, and the port's two-bit fault field is 3 << 4 = 0x30. Events
    // are listed by their _RO views, so reading the set does not clear what is being checked.
    // Entries point to descriptors in the chip's definitions and copy nothing.
    return {
        {&R.PROBE_EVENT_RO, port_bits},
        {&R.DISCONNECT_PCUT_FAULT_RO, port_bits},
        {&R.ILIM_START_FAULT_RO, port_bits},
        {&R.SUPPLY_EVENT_RO, R.SUPPLY_EVENT_RO.FIELD("PCUT_FROM_PORT_PAIR", q)},
        {at(R.PORT_PROBE_STATUS_FROM_PORT), all},
        {&R.POWER_STATUS, port_bits},
        {&R.DETECT_CLASS_ENABLE, port_bits},
        {&R.AUTOCLASS_CONNECTION_CHECK, static_cast<std::uint8_t>(0x33 << (2 * q))},
        {at(R.POLICE_2P_FROM_PORT), all},
        {&R.POWER_ON_FAULT_RO, static_cast<std::uint8_t>(3 << (2 * p))},
        {at(R.POLICE_4P_FROM_PORT), all},
        {&R.ILIM_PCUT_DISCONNECT_4P, all},
        {voltage_msb, all},
        {voltage_lsb, all},
        {current_msb, all},
        {current_lsb, all},
        {at(R.DETECT_RESISTANCE_FROM_PORT), all},
        {at(R.ASSIGNED_CLASS_RESULTS_FROM_PORT), all},
        {at(R.AUTOCLASS_POWER_FROM_PORT), all},
    };
}

}  // namespace vantrel
