// The decoders' view of each model's map, looked up by name once per definitions set.

#include <vantrel/pse_decode.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace vantrel::detail {

namespace {

// Flattens a definitions set's name-keyed register map into a QuadFields of plain addresses, masks
// and bit positions, so that decoding needs no string lookups. quad_fields is the way in: it
// searches a process-wide list for the set and, on a miss, has make_fields build the entry through
// field_at and table_at. One mutex guards the list, and entries are not removed, so a returned
// reference stays usable.
FieldAt field_at(const RegisterDescriptor& reg, std::string_view name) { return {reg.FIELD(name), reg.POS(name)}; }

// Mask and position come from the same table entry, as field_value needs them: it masks in place
// first, then shifts down.
FieldAt table_at(const RegisterDescriptor& reg, std::string_view table, int key) {
    return {reg.FIELD(table, key), reg.POS(table, key)};
}

// Matches on the table name alone, so make_fields can test for an optional table before looking up
// its keys.
bool has_table(const RegisterDescriptor& reg, std::string_view table) {
    return std::any_of(reg.tables.begin(), reg.tables.end(), [&](const FieldTable& t) { return t.name == table; });
}

QuadFields make_fields(const DefinitionsSet& D) {
    const auto& R = D.REG;
    QuadFields F;
    F.conversion = D.CONVERSION;
    // Just port 1's address is kept; the decoders add the quad port, so q = 2 reads probe_status +
    // 2 and the four registers must be consecutive.
    F.probe_status = R.PORT1_PROBE_STATUS.ADDR;
    F.detect_pos = R.PORT1_PROBE_STATUS.POS("DETECTION_STATUS");
    F.class_pos = R.PORT1_PROBE_STATUS.POS("PROBED_CLASS");
    F.power_status = R.POWER_STATUS.ADDR;
    // Position of quad port 0's bit; power_enable adds q to reach the others.
    F.enable_pos = R.POWER_STATUS.POS("POWER_ENABLE");
    F.good_pos = R.POWER_STATUS.POS("POWER_GOOD");
    F.port_mode = R.PORT_MODE.ADDR;
    F.disconnect_enable = R.DISCONNECT_ENABLE.ADDR;
    F.detect_class_enable = R.DETECT_CLASS_ENABLE.ADDR;
    F.det_cc_enable_pos = R.DETECT_CLASS_ENABLE.POS("DET_CC_ENABLE");
    F.class_enable_pos = R.DETECT_CLASS_ENABLE.POS("CLASS_ENABLE");
    F.priority_pcut = R.POWER_PRIORITY_PCUT_DISABLE.ADDR;
    F.priority_pos = R.POWER_PRIORITY_PCUT_DISABLE.POS("PORT_POWER_PRIORITY");
    F.disable_pcut_pos = R.POWER_PRIORITY_PCUT_DISABLE.POS("DISABLE_PCUT");
    F.multibit_01 = R.PORT1_PORT2_MULTIBIT_PRIORITY.ADDR;
    F.multibit_23 = R.PORT3_PORT4_MULTIBIT_PRIORITY.ADDR;
    // Masks from the first register also decode the second, so both must share one layout.
    F.lower_port = field_at(R.PORT1_PORT2_MULTIBIT_PRIORITY, "LOWER_PORT");
    F.upper_port = field_at(R.PORT1_PORT2_MULTIBIT_PRIORITY, "UPPER_PORT");
    F.police_2p = R.PORT1_POLICE_2P.ADDR;
    F.police_4p = R.PORT12_POLICE_4P.ADDR;
    const auto& allocation = R.POWER_ALLOCATION;
    F.power_allocation = allocation.ADDR;
    F.has_allocation_mode = has_table(allocation, "MODE_2P4P_FROM_PORT");
    for (int q = 0; q < 4; ++q) {
        const auto i = static_cast<std::size_t>(q);
        F.allocation_code[i] = table_at(allocation, "POWER_ALLOCATION_FROM_PORT", q);
        // Without the table the entry keeps its zero mask, and power_config_of reports mode 0
        // without using it.
        if (F.has_allocation_mode) F.allocation_mode[i] = table_at(allocation, "MODE_2P4P_FROM_PORT", q);
        F.power_on_fault[i] = table_at(R.POWER_ON_FAULT_RO, "FROM_PORT", q);
    }
    F.temperature = R.TEMPERATURE.ADDR;
    F.vpwr = R.VPWR_LSB.ADDR;
    // Start of port 1's four-byte block; port_current steps by 4, so q = 3 reads the pair at
    // current + 12.
    F.current = R.PORT1_CURRENT_LSB.ADDR;
    F.voltage = R.PORT1_VOLTAGE_LSB.ADDR;
    F.resistance = R.PORT1_DETECT_RESISTANCE.ADDR;
    F.capacitance = R.PORT1_DETECT_CAPACITANCE.ADDR;
    F.class_results = R.PORT1_ASSIGNED_CLASS_RESULTS.ADDR;
    F.requested = field_at(R.PORT1_ASSIGNED_CLASS_RESULTS, "REQUESTED");
    F.assigned = field_at(R.PORT1_ASSIGNED_CLASS_RESULTS, "ASSIGNED");
    F.autoclass_power = R.PORT1_AUTOCLASS_POWER.ADDR;
    F.autoclass_power_field = field_at(R.PORT1_AUTOCLASS_POWER, "POWER");
    F.autoclass_watts_per_count = R.PORT1_AUTOCLASS_POWER.DATA_TO_WATTS.value();
    F.connection_check = R.AUTOCLASS_CONNECTION_CHECK.ADDR;
    F.cc_pos = R.AUTOCLASS_CONNECTION_CHECK.POS("CONNECTION_CHECK_RESULTS");
    F.autoclass_detected_pos = R.AUTOCLASS_CONNECTION_CHECK.POS("AUTOCLASS_DETECTED");
    F.vendor_id = R.VENDOR_ID.ADDR;
    F.firmware_revision = R.FIRMWARE_REVISION.ADDR;
    F.chip_revision = R.CHIP_REVISION.ADDR;
    F.firmware_micro_version = R.FIRMWARE_MICRO_VERSION.ADDR;
    // No positions are stored for the identification fields, because chip_id masks them without
    // shifting.
    F.manufacture_id_mask = R.VENDOR_ID.FIELD("MANUFACTURE_ID");
    F.ic_id_mask = R.VENDOR_ID.FIELD("IC_ID");
    F.major_mask = R.FIRMWARE_REVISION.FIELD("MAJOR_REVISION");
    F.minor_mask = R.FIRMWARE_REVISION.FIELD("MINOR_REVISION");
    F.device_id_mask = R.CHIP_REVISION.FIELD("DEVICE_ID");
    F.silicon_rev_mask = R.CHIP_REVISION.FIELD("SILICON_REV");
    F.sense_resistor_mask = R.CHIP_REVISION.FIELD("SENSE_RESISTOR");
    F.enable_change_pos = R.POWER_EVENT_RO.POS("POWER_ENABLE_CHANGE");
    F.good_change_pos = R.POWER_EVENT_RO.POS("POWER_GOOD_CHANGE");
    F.detect_done_pos = R.PROBE_EVENT_RO.POS("DETECT_CC_DONE");
    F.class_done_pos = R.PROBE_EVENT_RO.POS("CLASS_DONE");
    F.pcut_fault_pos = R.DISCONNECT_PCUT_FAULT_RO.POS("PCUT_FAULT");
    F.disconnect_pos = R.DISCONNECT_PCUT_FAULT_RO.POS("DISCONNECT");
    F.start_fault_pos = R.ILIM_START_FAULT_RO.POS("START_FAULT");
    F.ilim_fault_pos = R.ILIM_START_FAULT_RO.POS("ILIM_FAULT");
    return F;
}

}  // namespace

// Entries are keyed by the set's address, not its contents. A set must therefore stay in place and
// unchanged after its first use, since its fields are not rebuilt.
const QuadFields& quad_fields(const DefinitionsSet& defs) {
    static std::mutex lock;
    // The unique_ptr keeps each QuadFields at a fixed address when the vector grows; storing them
    // by value would invalidate references handed out earlier.
    static std::vector<std::pair<const DefinitionsSet*, std::unique_ptr<const QuadFields>>> made;
    // Held through the build as well, so two threads asking first for the same set cannot both add
    // it.
    const std::lock_guard<std::mutex> hold(lock);
    for (const auto& [d, fields] : made)
        if (d == &defs) return *fields;
    made.emplace_back(&defs, std::make_unique<const QuadFields>(make_fields(defs)));
    return *made.back().second;
}

}  // namespace vantrel::detail
