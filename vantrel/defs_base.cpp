// The base definitions set DEFS: the full 8-port, two-quad, 4-pair chip.

#include <vantrel/defs.hpp>
#include <vantrel/defs_build.hpp>

#include <algorithm>

namespace vantrel {

using detail::class_enc;
using detail::ClassRow;
using detail::enc;
using detail::Reg;

namespace {

// The power demotion of a dual-signature PD on a port pair, one grid row per line:
// {available class, primary requested, secondary requested, primary assigned, secondary assigned},
// N standing for an absent secondary request or for no assigned class.
constexpr int N = -1;
constexpr int DEMOTION_ROWS[][5] = {
    // Power available class 7
    {7, 5, 5, 5, 4},
    // Power available class 6
    {6, 5, 0, 4, 3}, {6, 5, 1, 4, 1}, {6, 5, 2, 4, 2}, {6, 5, 3, 4, 3}, {6, 5, 4, 4, 4}, {6, 5, 5, 4, 4},
    {6, 4, 5, 4, 4},
    {6, 3, 5, 3, 4},
    {6, 2, 5, 2, 4},
    {6, 1, 5, 1, 4},
    {6, 0, 5, 3, 4},
    // Power available class 5
    {5, 5, 0, 4, 3}, {5, 5, 1, 4, 1}, {5, 5, 2, 4, 2}, {5, 5, 3, 4, 3}, {5, 5, 4, 4, 3}, {5, 5, 5, 4, 3},
    {5, 4, 4, 4, 3}, {5, 4, 5, 4, 3},
    {5, 3, 5, 3, 4},
    {5, 2, 5, 2, 4},
    {5, 1, 5, 1, 4},
    {5, 0, 5, 3, 4},
    // Power available class 4
    {4, 5, 0, 4, N}, {4, 5, 1, 4, N}, {4, 5, 2, 4, N}, {4, 5, 3, 4, N}, {4, 5, 4, 4, N}, {4, 5, 5, 4, N}, {4, 5, N, 4, N},
    {4, 4, 0, 4, N}, {4, 4, 1, 4, N}, {4, 4, 2, 4, N}, {4, 4, 3, 4, N}, {4, 4, 4, 4, N}, {4, 4, 5, 4, N},
    {4, 3, 4, 3, 3}, {4, 3, 5, 3, 3},
    {4, 2, 4, 2, 3}, {4, 2, 5, 2, 3},
    {4, 1, 4, 1, 3}, {4, 1, 5, 1, 3},
    {4, 0, 4, 3, 3}, {4, 0, 5, 3, 3},
    // Power available class 3
    {3, 5, 0, 3, N}, {3, 5, 1, 3, N}, {3, 5, 2, 3, N}, {3, 5, 3, 3, N}, {3, 5, 4, 3, N}, {3, 5, 5, 3, N}, {3, 5, N, 3, N},
    {3, 4, 0, 3, N}, {3, 4, 1, 3, N}, {3, 4, 2, 3, N}, {3, 4, 3, 3, N}, {3, 4, 4, 3, N}, {3, 4, 5, 3, N}, {3, 4, N, 3, N},
    {3, 3, 0, 3, N}, {3, 3, 1, 3, N}, {3, 3, 2, 3, N}, {3, 3, 3, 3, N}, {3, 3, 4, 3, N}, {3, 3, 5, 3, N},
    {3, 2, 0, 2, N},                                  {3, 2, 3, 2, N}, {3, 2, 4, 2, N}, {3, 2, 5, 2, N},
    {3, 1, 0, 1, N},                                  {3, 1, 3, 1, N}, {3, 1, 4, 1, N}, {3, 1, 5, 1, N},
    {3, 0, 0, 3, N}, {3, 0, 1, 3, N}, {3, 0, 2, 3, N}, {3, 0, 3, 3, N}, {3, 0, 4, 3, N}, {3, 0, 5, 3, N},
};

std::optional<int> class_or_none(int v) { return v == N ? std::nullopt : std::optional<int>(v); }

DefsConstants base_constants() {
    DefsConstants c;
    for (int a = 0x20; a <= 0x3E; a += 2) c.POSSIBLE_I2C_ADDRESSES.push_back(a);

    c.PORTS = {0, 1, 2, 3, 4, 5, 6, 7};
    c.PORT_TO_QUAD_PORT = {0, 1, 2, 3, 0, 1, 2, 3};
    c.QUADS = {0, 1};
    c.QUAD_PORTS = {{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7}}};
    c.QUAD_PORT_PAIRS = {{0, {0, 1}}, {1, {2, 3}}};
    c.TOTAL_PORT_PAIRS = {{0, {0, 1}}, {1, {2, 3}}, {2, {4, 5}}, {3, {6, 7}}};
    c.PORT_PAIRS = {0, 1, 2, 3};

    c.DEFAULT_POLICE_POWER_W = c.MAX_POLICE_POWER_W;
    c.POE_CLASS_POWER_W = {{0, 15.5}, {1, 4},   {2, 7},      {3, 15.5},   {4, 30},  {5, 45},  {6, 60},
                           {7, 75},   {8, 90},  {1_d, 4},    {2_d, 7},    {3_d, 15.5}, {4_d, 30}, {5_d, 45}};
    c.POE_PEAK_POWER_PD = {{1, 5},    {2, 8.36}, {3, 14.4}, {4, 28.3},   {5, 42},    {6, 53.5},  {7, 65.1},
                           {8, 74.9}, {1_d, 5},  {2_d, 8.36}, {3_d, 14.4}, {4_d, 28.3}, {5_d, 37.4}};
    c.SINGLE_SIGNATURE_CLASS_SIGNATURES = {{1, {1, 1}}, {2, {2, 2}}, {3, {3, 3}}, {4, {4, 4}},
                                           {5, {4, 0}}, {6, {4, 1}}, {7, {4, 2}}, {8, {4, 3}}};
    c.DUAL_SIGNATURE_CLASS_SIGNATURES = {{1, {1, 0}}, {2, {2, 0}}, {3, {3, 0}}, {4, {4, 0}}, {5, {4, 3}}};

    for (const auto& r : DEMOTION_ROWS)
        c.DUAL_SIGNATURE_DEMOTION_CASES[DemotionKey{r[0], r[1], class_or_none(r[2])}] =
            DemotionResult{class_or_none(r[3]), class_or_none(r[4])};

    // Keyed by the assigned-class value of PORTn_ASSIGNED_CLASS_RESULTS; values without a class get
    // the full police power, the reserved class-0 code the class 0 power.
    const auto& w = c.POE_CLASS_POWER_W;
    c.ASSIGNED_CLASS_2P_POLICE_POWER_W = {
        {0, c.DEFAULT_POLICE_POWER_W}, {1, w.at(1)}, {2, w.at(2)},           {3, w.at(3)},
        {4, w.at(4)},                  {5, w.at(0)}, {6, w.at(0)},           {7, c.DEFAULT_POLICE_POWER_W}};
    return c;
}

// The 24 orderings of the four quad ports, from [3, 2, 1, 0] down to [0, 1, 2, 3].
std::vector<std::array<int, 4>> remap_orderings() {
    std::vector<std::array<int, 4>> maps;
    std::array<int, 4> p{3, 2, 1, 0};
    do maps.push_back(p);
    while (std::prev_permutation(p.begin(), p.end()));
    return maps;
}

// A timing field's encoding: {value, identifier, seconds} rows.
struct TimeRow {
    int value;
    std::string id;
    double seconds;
};
Encoding time_enc(std::string group, std::initializer_list<TimeRow> rows) {
    Encoding e;
    e.group = std::move(group);
    for (const auto& r : rows) {
        e.values.push_back({r.value, r.id, std::nullopt});
        e.TO_TIME_IN_SEC[r.value] = r.seconds;
    }
    return e;
}

std::vector<RegisterPtr> build_base_registers() {
    std::vector<RegisterPtr> regs;
    auto add = [&](const Reg& r) -> const RegisterDescriptor& {
        regs.push_back(r.build());
        return *regs.back();
    };

    // INTERRUPT (0x00): one summary bit per kind of event of the quad.
    const auto& interrupt = add(Reg("INTERRUPT", 0x00, "RO")
                                    .def(0x80)
                                    .category("INTERRUPT")
                                    .field("POWER_ENABLE_EVENT", 0x01, 0)
                                    .field("POWER_GOOD_EVENT", 0x02, 1)
                                    .field("DISCONNECT", 0x04, 2)
                                    .field("DETECT_CC_DONE", 0x08, 3)
                                    .field("CLASS_DONE", 0x10, 4)
                                    .field("P_I_FAULT", 0x20, 5)
                                    .field("START_FAULT", 0x40, 6)
                                    .field("SUPPLY_EVENT", 0x80, 7));
    // INTERRUPT_MASK (0x01): a 1 enables the interrupt of the INTERRUPT bit.
    add(Reg::derived(interrupt, "INTERRUPT_MASK", 0x01).rw("RW").def(0x80));

    // POWER_EVENT_RO (0x02): power-enable and power-good changes, one bit per quad port.
    const auto& power_event = add(Reg("POWER_EVENT_RO", 0x02, "RO")
                                      .category("EVENT")
                                      .field("POWER_ENABLE_CHANGE", 0x0F, 0)
                                      .field("POWER_GOOD_CHANGE", 0xF0, 4));
    // POWER_EVENT_COR (0x03): the clear-on-read view.
    add(Reg::derived(power_event, "POWER_EVENT_COR", 0x03).rw("COR"));

    // PROBE_EVENT_RO (0x04): detection and classification done, 4 bits each.
    const auto& probe_event = add(Reg("PROBE_EVENT_RO", 0x04, "RO")
                                      .category("EVENT")
                                      .field_pos("DETECT_CC_DONE", 0)
                                      .field_pos("CLASS_DONE", 4));
    // PROBE_EVENT_COR (0x05): the clear-on-read view.
    add(Reg::derived(probe_event, "PROBE_EVENT_COR", 0x05).rw("COR"));

    // DISCONNECT_PCUT_FAULT_RO (0x06): 2-pair power cut faults and disconnects, 4 bits each.
    const auto& disconnect_pcut = add(Reg("DISCONNECT_PCUT_FAULT_RO", 0x06, "RO")
                                          .category("EVENT")
                                          .field_pos("PCUT_FAULT", 0)
                                          .field_pos("DISCONNECT", 4));
    // DISCONNECT_PCUT_FAULT_COR (0x07): the clear-on-read view.
    add(Reg::derived(disconnect_pcut, "DISCONNECT_PCUT_FAULT_COR", 0x07).rw("COR"));

    // ILIM_START_FAULT_RO (0x08): start-up and current-limit faults, 4 bits each.
    const auto& ilim_start = add(Reg("ILIM_START_FAULT_RO", 0x08, "RO")
                                     .category("EVENT")
                                     .field_pos("START_FAULT", 0)
                                     .field_pos("ILIM_FAULT", 4));
    // ILIM_START_FAULT_COR (0x09): the clear-on-read view.
    add(Reg::derived(ilim_start, "ILIM_START_FAULT_COR", 0x09).rw("COR"));

    // SUPPLY_EVENT_RO (0x0A): quad-wide supply, temperature, 4-pair power cut and OSS events. The two
    // under-voltage bits have no fixed reset value.
    const auto& supply_event = add(Reg("SUPPLY_EVENT_RO", 0x0A, "RO")
                                       .def_mask(0xCF)
                                       .category("EVENT")
                                       .field("OVER_TEMP", 0x80, 7)
                                       .field("VDD_UVLO_FAIL", 0x40, 6)
                                       .field("VDD_UVLO_WARN", 0x20, 5)
                                       .field("VPWR_UVLO", 0x10, 4)
                                       .field("PORT34_PCUT", 0x08, 3)
                                       .field("PORT12_PCUT", 0x04, 2)
                                       .field("OSS_EVENT", 0x02, 1)
                                       // By port pair 0 to 3: the second quad's pairs sit at the same bits.
                                       .table("PCUT_FROM_PORT_PAIR", {"PORT12_PCUT", "PORT34_PCUT", "PORT12_PCUT", "PORT34_PCUT"}));
    // SUPPLY_EVENT_COR (0x0B): the clear-on-read view.
    add(Reg::derived(supply_event, "SUPPLY_EVENT_COR", 0x0B).rw("COR"));

    // PORT1_PROBE_STATUS (0x0C): detection and classification result of quad port 0.
    const auto& probe_status = add(Reg("PORT1_PROBE_STATUS", 0x0C, "RO")
                                       .category("STATUS")
                                       .por_value(0)
                                       .field_pos("DETECTION_STATUS", 0)
                                       .field_pos("PROBED_CLASS", 4)
                                       .encoding(enc("DETECT", {
                                           {0, "UNKNOWN", "UNKNOWN"},
                                           {1, "SHORT_CIRCUIT", "SHORT_CIRCUIT"},
                                           {2, "RESERVED_CPD_TOO_LARGE_OR_PRECHARGED_PORT", "CPD_TOO_LARGE_OR_PRECHARGED_PORT"},
                                           {3, "LOW", "TOO_LOW"},
                                           {4, "VALID", "VALID"},
                                           {5, "HIGH", "TOO_HIGH"},
                                           {6, "OPEN_CIRCUIT", "OPEN_CIRCUIT"},
                                           {7, "PSE_TO_PSE", "PSE_DETECTED_ON_OTHER_END"},
                                           {14, "MOSFET_FAULT", "MOSFET_FAULT"},
                                       }))
                                       .encoding(class_enc("CLASS", {
                                           {0, "UNKNOWN_POR_VALUE", "UNKNOWN", false, std::nullopt},
                                           {1, "CLASS_1", "CLASS_1", true, 1},
                                           {2, "CLASS_2", "CLASS_2", true, 2},
                                           {3, "CLASS_3", "CLASS_3", true, 3},
                                           {4, "CLASS_4", "CLASS_4", true, 4},
                                           {5, "RESERVED_CLASS_0", "RESERVED_TREAT_AS_CLASS_0", true, 0},
                                           {6, "CLASS_0", "CLASS_0", true, 0},
                                           {7, "CLASS_OVER_CURRENT", "CLASS_OVER_CURRENT", false, std::nullopt},
                                           {8, "CLASS_5_4P_SS", "CLASS_5_4P_SS", true, 5},
                                           {9, "CLASS_6_4P_SS", "CLASS_6_4P_SS", true, 6},
                                           {10, "CLASS_7_4P_SS", "CLASS_7_4P_SS", true, 7},
                                           {11, "CLASS_8_4P_SS", "CLASS_8_4P_SS", true, 8},
                                           {12, "CLASS_4PLUS_TYPE_1_LIMITED", "CLASS_4+_TYPE_1_LIMITED", true, 3},
                                           {13, "CLASS_5_4P_DS", "CLASS_5_4P_DS", true, 5_d},
                                           {14, "RESERVED_0XE", "RESERVED(0XE)", false, std::nullopt},
                                           {15, "CLASS_MISMATCH", "CLASS_MISMATCH", true, std::nullopt},
                                       }))
                                       .encoding_tables("CLASS", [](Encoding& cls) {
                                           cls.FROM_2P_CLASS = detail::from_2p_class();
                                           cls.FROM_4P_SS_CLASS = detail::from_4p_ss_class();
                                           cls.FROM_4P_DS_CLASS = detail::from_4p_ds_class();
                                       })
                                       .with([](RegisterDescriptor& d) {
                                           // CLASS_0, CLASS_1 to CLASS_4, CLASS_4PLUS_TYPE_1_LIMITED
                                           d.POWERED_2P_STATUSES = {6, 1, 2, 3, 4, 12};
                                       }));
    // PORT2_PROBE_STATUS to PORT4_PROBE_STATUS (0x0D to 0x0F): quad ports 1 to 3.
    add(Reg::derived(probe_status, "PORT2_PROBE_STATUS", 0x0D));
    add(Reg::derived(probe_status, "PORT3_PROBE_STATUS", 0x0E));
    add(Reg::derived(probe_status, "PORT4_PROBE_STATUS", 0x0F));

    // POWER_STATUS (0x10): power enabled and power good, one bit per quad port.
    add(Reg("POWER_STATUS", 0x10, "RO")
            .category("STATUS")
            .field("POWER_ENABLE", 0x0F, 0)
            .field("POWER_GOOD", 0xF0, 4));

    // PIN_STATUS (0x11): bit 7 the AUTO pin, bits 2 to 6 the pin-set I2C address; no fields declared.
    add(Reg("PIN_STATUS", 0x11, "RO").def_mask(0x80).category("STATUS"));

    // PORT_MODE (0x12): a 2-bit mode per quad port, quad port n at bits 2n and 2n+1.
    add(Reg("PORT_MODE", 0x12, "RW")
            .encoding(enc("", {
                {0, "OFF", "OFF"},
                {1, "MANUAL", "MANUAL"},
                {2, "SEMI_AUTO", "SEMI_AUTO"},
                {3, "AUTO", "AUTO"},
            }))
            .with([](RegisterDescriptor& d) { d.MODES = {0, 1, 2, 3}; }));

    // DISCONNECT_ENABLE (0x13): bit n enables DC disconnect on quad port n; all on at reset.
    add(Reg("DISCONNECT_ENABLE", 0x13, "RW").def(0x0F));

    // DETECT_CLASS_ENABLE (0x14): detection and classification enables, one bit per quad port.
    add(Reg("DETECT_CLASS_ENABLE", 0x14, "RW")
            .field("DET_CC_ENABLE", 0x0F, 0)
            .field("CLASS_ENABLE", 0xF0, 4));

    // POWER_PRIORITY_PCUT_DISABLE (0x15): power-cut disables and low-priority flags, 4 bits each.
    add(Reg("POWER_PRIORITY_PCUT_DISABLE", 0x15, "RW")
            .field_pos("DISABLE_PCUT", 0)
            .field_pos("PORT_POWER_PRIORITY", 4));

    // TIMING (0x16), shown as TLIM: four 2-bit timing fields for the whole quad.
    add(Reg("TIMING", 0x16, "RW")
            .name("TLIM")
            .field("TLIM", 0xC0, 6)
            .field("TSTART", 0x30, 4)
            .field("TOVLD", 0x0C, 2)
            .field("TMPDO", 0x03, 0)
            .encoding(time_enc("TLIM", {
                {0, "TYPE_1_TLIM_60_MS", 0.06},
                {1, "SPARE_TLIM_15_MS", 0.015},
                {2, "TYPE_2_3_TLIM_10_MS", 0.01},
                {3, "TYPE_4_TLIM_6_MS", 0.006},
            }))
            .encoding(time_enc("TSTART", {
                {0, "T_60_MS", 0.06},
                {1, "T_30_MS", 0.03},
                {2, "T_120_MS", 0.12},
                {3, "T_RESERVED", 0},
            }))
            .encoding(time_enc("TOVLD", {
                {0, "T_60_MS", 0.06},
                {1, "T_30_MS", 0.03},
                {2, "T_120_MS", 0.12},
                {3, "T_240_MS", 0.24},
            }))
            .encoding(time_enc("TMPDO", {
                {0, "T_360_MS", 0.36},
                {1, "T_90_MS", 0.09},
                {2, "T_180_MS", 0.18},
                {3, "T_720_MS", 0.72},
            })));

    // MISC (0x17): quad-wide configuration bits; the interrupt pin is driven at reset.
    add(Reg("MISC", 0x17, "RW")
            .def(0x80)
            .field("INTERRUPT_PIN_ENABLE", 0x80, 7)
            .field("MULTIBIT_PRIORITY_ENABLE", 0x10, 4)
            .field("CLASS_CHANGE", 0x08, 3)
            .field("DETECT_CHANGE", 0x04, 2));

    // PB_DETECT_CLASS (0x18): push buttons restarting detection and classification per quad port.
    add(Reg("PB_DETECT_CLASS", 0x18, "WO").command()
            .field("RESTART_DETECT", 0x0F, 0)
            .field("RESTART_CLASS", 0xF0, 4));

    // PB_POWER (0x19): push buttons powering quad ports on and off.
    add(Reg("PB_POWER", 0x19, "WO").command()
            .field("ON", 0x0F, 0)
            .field("OFF", 0xF0, 4));

    // PB_RESET (0x1A): push buttons resetting ports, the quad and its interrupts; bit 5 unnamed.
    add(Reg("PB_RESET", 0x1A, "WO").command()
            .field_pos("RESET_PORT", 0)
            .field_pos("RESET_IC", 4)
            .field_pos("CLEAR_INT_PIN", 6)
            .field_pos("CLEAR_ALL_INTS", 7));

    // VENDOR_ID (0x1B): only the IC identity has a fixed reset value.
    add(Reg("VENDOR_ID", 0x1B, "RW")
            .def(0x05)
            .def_mask(0x07)
            .field_mask("IC_ID", 0x07)
            .field_mask("MANUFACTURE_ID", 0xF8));

    // AUTOCLASS_CONNECTION_CHECK (0x1C): 2-bit connection check per quad pair, autoclass per port.
    add(Reg("AUTOCLASS_CONNECTION_CHECK", 0x1C, "RO")
            .field_pos("CONNECTION_CHECK_RESULTS", 0)
            .field_pos("AUTOCLASS_DETECTED", 4)
            .encoding(enc("", {
                {0, "CC_UNKNOWN_INCOMPLETE", "CC_UNKNOWN_INCOMPLETE"},
                {1, "CC_SINGLE_SIG", "CC_SINGLE_SIG"},
                {2, "CC_DUAL_SIG", "CC_DUAL_SIG"},
                {3, "CC_FAULT_INVALID", "CC_FAULT_INVALID"},
            })));

    // PORT1_POLICE_2P (0x1E): 2-pair police threshold of quad port 0 in 0.5 W steps.
    const auto& police_2p = add(Reg("PORT1_POLICE_2P", 0x1E, "RW")
                                    .def(0xFF)
                                    .with([](RegisterDescriptor& d) {
                                        d.POWER_FROM_4P_CLASS = {
                                            {0, 17},  {1, 4},   {2, 7},     {3, 17},  {4, 32},  {5, 32},   {6, 39.5},
                                            {7, 45.5}, {8, 54}, {1_d, 4},   {2_d, 7}, {3_d, 15.5}, {4_d, 30}, {5_d, 45}};
                                    }));
    // PORT2_POLICE_2P to PORT4_POLICE_2P (0x1F to 0x21): quad ports 1 to 3.
    add(Reg::derived(police_2p, "PORT2_POLICE_2P", 0x1F));
    add(Reg::derived(police_2p, "PORT3_POLICE_2P", 0x20));
    add(Reg::derived(police_2p, "PORT4_POLICE_2P", 0x21));

    // POWER_ON_FAULT_RO (0x24): why a quad port was not powered, 2 bits per port.
    const auto& power_on_fault = add(Reg("POWER_ON_FAULT_RO", 0x24, "RO")
                                         .field("PORT1", 0x03, 0)
                                         .field("PORT2", 0x0C, 2)
                                         .field("PORT3", 0x30, 4)
                                         .field("PORT4", 0xC0, 6)
                                         .table("FROM_PORT", {"PORT1", "PORT2", "PORT3", "PORT4"})
                                         .encoding(enc("", {
                                             {0, "NO_FAULT", "NO_FAULT"},
                                             {1, "INVALID_DETECT", "INVALID_DETECT"},
                                             {2, "CLASSIFICATION_ERROR", "CLASSIFICATION_ERROR"},
                                             {3, "INSUFFICIENT_POWER_ALLOCATION", "INSUFFICIENT_POWER_ALLOCATION"},
                                         })));
    // POWER_ON_FAULT_COR (0x25): the clear-on-read view.
    add(Reg::derived(power_on_fault, "POWER_ON_FAULT_COR", 0x25).rw("COR"));

    // PORT_REMAP (0x26): the quad port of each logical port, 2 bits each; 0xE4 is the identity.
    add(Reg("PORT_REMAP", 0x26, "RW").def(0xE4).with([](RegisterDescriptor& d) { d.MAPS = remap_orderings(); }));

    // PORT1_PORT2_MULTIBIT_PRIORITY (0x27): 3-bit priorities of quad ports 0 and 1, 0 the highest.
    const auto& multibit = add(Reg("PORT1_PORT2_MULTIBIT_PRIORITY", 0x27, "RW")
                                   .field("LOWER_PORT", 0x07, 0)
                                   .field("UPPER_PORT", 0x70, 4)
                                   .with([](RegisterDescriptor& d) {
                                       d.MIN = 0;
                                       d.MAX = 7;
                                   }));
    // PORT3_PORT4_MULTIBIT_PRIORITY (0x28): quad ports 2 and 3.
    add(Reg::derived(multibit, "PORT3_PORT4_MULTIBIT_PRIORITY", 0x28).rw("RW"));

    // POWER_ALLOCATION (0x29): per quad pair a 3-bit allocation code and its 2-pair/4-pair mode bit;
    // both pairs in 4-pair mode with code 0 at reset.
    add(Reg("POWER_ALLOCATION", 0x29, "RW")
            .def(0x88)
            .field("PORT12_POWER_ALLOCATION", 0x07, 0)
            .field("PORT12_2P4P_MODE", 0x08, 3)
            .field("PORT34_POWER_ALLOCATION", 0x70, 4)
            .field("PORT34_2P4P_MODE", 0x80, 7)
            .table("POWER_ALLOCATION_FROM_PORT",
                   {"PORT12_POWER_ALLOCATION", "PORT12_POWER_ALLOCATION", "PORT34_POWER_ALLOCATION", "PORT34_POWER_ALLOCATION"})
            .table("POWER_ALLOCATION_FROM_PORT_PAIR", {"PORT12_POWER_ALLOCATION", "PORT34_POWER_ALLOCATION"})
            .table("MODE_2P4P_FROM_PORT", {"PORT12_2P4P_MODE", "PORT12_2P4P_MODE", "PORT34_2P4P_MODE", "PORT34_2P4P_MODE"})
            // Codes read in 2-pair mode: watts of the pair's first port after P13_, of its second after P24_.
            .encoding(enc("MODE_2P", {
                {0, "P13_15W5_P24_15W5"},
                {1, "P13_4W_P24_4W"},
                {2, "P13_7W_P24_7W"},
                {3, "P13_30W_P24_30W"},
                {4, "P13_7W_P24_15W5"},
                {5, "P13_15W5_P24_7W"},
                {6, "P13_15W5_P24_30W"},
                {7, "P13_30W_P24_15P5"},
            }))
            // Codes read in 4-pair mode: power of the whole pair.
            .encoding(enc("MODE_4P", {
                {0, "P_15W4"},
                {1, "P_15W4_NO_CC"},
                {2, "RESERVED_0X2"},
                {3, "P_30W"},
                {4, "P_45W"},
                {5, "P_60W"},
                {6, "P_75W"},
                {7, "P_90W"},
            }))
            .encoding_tables("MODE_2P", [](Encoding& two) {
                two.DOCUMENTED_SETTINGS = {0, 1, 2, 3, 4, 5, 6, 7};
                two.FROM_PSE_TYPE = {{1, 0}, {2, 3}};
            })
            .encoding_tables("MODE_4P", [](Encoding& four) {
                four.DOCUMENTED_SETTINGS = {7, 6, 5, 4, 3, 0};
                four.TO_MAX_CLASS = {{0, 3}, {1, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}};
                four.FROM_PSE_TYPE = {{1, 0}, {2, 3}, {3, 5}, {4, 7}};
            })
            .with([](RegisterDescriptor& d) {
                d.MODE_2P = 0;
                d.MODE_4P = 1;
                d.MODES = {0, 1};
                d.MODE_STR = {{0, "2P"}, {1, "4P"}};
                d.ALLOCATION_POWER_2P = {{0, {15.5, 15.5}}, {1, {4, 4}},     {2, {7, 7}},       {3, {30, 30}},
                                         {4, {7, 15.5}},    {5, {15.5, 7}},  {6, {15.5, 30}},   {7, {30, 15.5}}};
                d.ALLOCATION_POWER_4P = {{0, 15.5}, {1, 15.5}, {2, std::nullopt}, {3, 30},
                                         {4, 45},   {5, 60},   {6, 75},           {7, 90}};
            }));

    // PORT12_POLICE_4P (0x2A): 4-pair police threshold of quad pair 0 in 0.5 W steps.
    const auto& police_4p = add(Reg("PORT12_POLICE_4P", 0x2A, "RW")
                                    .def(0xFF)
                                    .with([](RegisterDescriptor& d) {
                                        d.POWER_FROM_4P_CLASS = {{0, 17}, {1, 4},  {2, 7},  {3, 17}, {4, 32},
                                                                 {5, 45}, {6, 60}, {7, 75}, {8, 90}};
                                    }));
    // PORT34_POLICE_4P (0x2B): quad pair 1.
    add(Reg::derived(police_4p, "PORT34_POLICE_4P", 0x2B));

    // TEMPERATURE (0x2C): die temperature, one unsigned byte.
    add(Reg("TEMPERATURE", 0x2C, "RO").def_mask(0x00));

    // ILIM_PCUT_DISCONNECT_4P (0x2D): 4-pair behaviour, one bit per quad pair in each field.
    add(Reg("ILIM_PCUT_DISCONNECT_4P", 0x2D, "RW")
            .field("DC_DISCONNECT_THRESHOLD", 0x03, 0)
            .field("PCUT_ENABLE", 0x0C, 2)
            .field("PCUT_BEHAVIOR", 0x30, 4)
            .field("ILIM_BEHAVIOR", 0xC0, 6)
            .encoding(enc("", {
                {0, "SHUTDOWN_FAULT_PORT", "SHUTDOWN_FAULT_PORT"},
                {1, "SHUTDOWN_BOTH_PORTS", "SHUTDOWN_BOTH_PORTS"},
            })));

    // VPWR_LSB (0x2E), VPWR_MSB (0x2F): the 16-bit supply voltage.
    add(Reg("VPWR_LSB", 0x2E, "RO").def_mask(0x00));
    add(Reg("VPWR_MSB", 0x2F, "RO").def_mask(0x00));

    // PORT1_CURRENT_LSB to PORT1_VOLTAGE_MSB (0x30 to 0x33): quad port 0's 16-bit current and voltage.
    const auto& current_lsb = add(Reg("PORT1_CURRENT_LSB", 0x30, "RO").measurement());
    const auto& current_msb = add(Reg("PORT1_CURRENT_MSB", 0x31, "RO").measurement());
    const auto& voltage_lsb = add(Reg("PORT1_VOLTAGE_LSB", 0x32, "RO").measurement());
    const auto& voltage_msb = add(Reg("PORT1_VOLTAGE_MSB", 0x33, "RO").measurement());
    // Quad ports 1 to 3: the same block of four at 0x30 + 4n.
    for (int n = 1; n <= 3; ++n) {
        const auto k = std::to_string(n + 1);
        const auto base = static_cast<std::uint8_t>(0x30 + 4 * n);
        add(Reg::derived(current_lsb, "PORT" + k + "_CURRENT_LSB", base));
        add(Reg::derived(current_msb, "PORT" + k + "_CURRENT_MSB", static_cast<std::uint8_t>(base + 1)));
        add(Reg::derived(voltage_lsb, "PORT" + k + "_VOLTAGE_LSB", static_cast<std::uint8_t>(base + 2)));
        add(Reg::derived(voltage_msb, "PORT" + k + "_VOLTAGE_MSB", static_cast<std::uint8_t>(base + 3)));
    }

    // FIRMWARE_REVISION (0x41): major and minor firmware revision.
    add(Reg("FIRMWARE_REVISION", 0x41, "RO")
            .def_mask(0x00)
            .field("MAJOR_REVISION", 0xF0, 4)
            .field("MINOR_REVISION", 0x0F, 0));

    // I2C_WATCHDOG (0x42): only the enable bit is named; 0x16 at reset leaves it clear.
    add(Reg("I2C_WATCHDOG", 0x42, "RW")
            .def(0x16)
            .field("WATCHDOG_ENABLE", 0x01, 0));

    // CHIP_REVISION (0x43), shown as HARDWARE_VERSION: chip model, silicon revision, sense resistor.
    // One flat table holds the values of two fields; their numbers do not collide.
    add(Reg("CHIP_REVISION", 0x43, "RO")
            .name("HARDWARE_VERSION")
            .def_mask(0x00)
            .field("DEVICE_ID", 0xF0, 4)
            .field("SILICON_REV", 0x0C, 2)
            .field("SENSE_RESISTOR", 0x03, 0)
            .encoding(enc("", {
                {1, "SENSE_RESISTOR_255", "SENSE_RESISTOR_255mohm"},
                {0, "SENSE_RESISTOR_200", "SENSE_RESISTOR_200mohm"},
                {2, "DEVICE_ID_PX8811A", "px8811A"},
                {3, "DEVICE_ID_PX8812A", "px8812A"},
                {4, "DEVICE_ID_PX8813A", "px8813A"},
                {6, "DEVICE_ID_PX8814A", "px8814A"},
            }))
            .encoding_tables("", [](Encoding& e) {
                e.FROM_SENSE_RESISTOR = {{"255mOhm", 1}, {"200mOhm", 0}};
                e.FROM_CHIP = {{"px8811a", 2}, {"px8812a", 3}, {"px8813a", 4}, {"px8814a", 6}};
            }));

    // PORT1_DETECT_RESISTANCE (0x44): quad port 0's detection signature resistance.
    const auto& resistance = add(Reg("PORT1_DETECT_RESISTANCE", 0x44, "RO").measurement());
    // PORT2_DETECT_RESISTANCE to PORT4_DETECT_RESISTANCE (0x45 to 0x47): quad ports 1 to 3.
    add(Reg::derived(resistance, "PORT2_DETECT_RESISTANCE", 0x45));
    add(Reg::derived(resistance, "PORT3_DETECT_RESISTANCE", 0x46));
    add(Reg::derived(resistance, "PORT4_DETECT_RESISTANCE", 0x47));

    // PORT1_DETECT_CAPACITANCE (0x48): quad port 0's detection signature capacitance.
    const auto& capacitance = add(Reg("PORT1_DETECT_CAPACITANCE", 0x48, "RO").measurement());
    // PORT2_DETECT_CAPACITANCE to PORT4_DETECT_CAPACITANCE (0x49 to 0x4B): quad ports 1 to 3.
    add(Reg::derived(capacitance, "PORT2_DETECT_CAPACITANCE", 0x49));
    add(Reg::derived(capacitance, "PORT3_DETECT_CAPACITANCE", 0x4A));
    add(Reg::derived(capacitance, "PORT4_DETECT_CAPACITANCE", 0x4B));

    // PORT1_ASSIGNED_CLASS_RESULTS (0x4C): requested and assigned class of quad port 0. The values
    // reserved here are those only the probe status gives a meaning.
    const auto& assigned = add(Reg("PORT1_ASSIGNED_CLASS_RESULTS", 0x4C, "RO")
                                   .field("REQUESTED", 0x0F, 0)
                                   .field("ASSIGNED", 0xF0, 4)
                                   .encoding(class_enc("", {
                                       {0, "UNKNOWN", "UNKNOWN", std::nullopt, std::nullopt},
                                       {1, "CLASS_1", "CLASS_1", std::nullopt, 1},
                                       {2, "CLASS_2", "CLASS_2", std::nullopt, 2},
                                       {3, "CLASS_3", "CLASS_3", std::nullopt, 3},
                                       {4, "CLASS_4", "CLASS_4", std::nullopt, 4},
                                       {5, "RESERVED_0x5", "RESERVED(0X5)", std::nullopt, std::nullopt},
                                       {6, "CLASS_0", "CLASS_0", std::nullopt, 0},
                                       {7, "RESERVED_0X7", "RESERVED(0X7)", std::nullopt, std::nullopt},
                                       {8, "CLASS_5_4P_SS", "CLASS_5_4P_SS", std::nullopt, 5},
                                       {9, "CLASS_6_4P_SS", "CLASS_6_4P_SS", std::nullopt, 6},
                                       {10, "CLASS_7_4P_SS", "CLASS_7_4P_SS", std::nullopt, 7},
                                       {11, "CLASS_8_4P_SS", "CLASS_8_4P_SS", std::nullopt, 8},
                                       {12, "RESERVED_0xC", "RESERVED(0XC)", std::nullopt, std::nullopt},
                                       {13, "CLASS_5_4P_DS", "CLASS_5_4P_DS", std::nullopt, 5_d},
                                       {14, "RESERVED_0XE", "RESERVED(0XE)", std::nullopt, std::nullopt},
                                       {15, "RESERVED_0XF", "RESERVED(0XF)", std::nullopt, std::nullopt},
                                   }))
                                   .encoding_tables("", [](Encoding& e) {
                                       e.FROM_2P_CLASS = detail::from_2p_class();
                                       e.FROM_4P_SS_CLASS = detail::from_4p_ss_class();
                                       e.FROM_4P_DS_CLASS = detail::from_4p_ds_class();
                                   }));
    // PORT2_ASSIGNED_CLASS_RESULTS to PORT4_ASSIGNED_CLASS_RESULTS (0x4D to 0x4F): quad ports 1 to 3.
    add(Reg::derived(assigned, "PORT2_ASSIGNED_CLASS_RESULTS", 0x4D));
    add(Reg::derived(assigned, "PORT3_ASSIGNED_CLASS_RESULTS", 0x4E));
    add(Reg::derived(assigned, "PORT4_ASSIGNED_CLASS_RESULTS", 0x4F));

    // AUTOCLASS_CONTROL (0x50): automatic adjust and manual measurement start, one bit per quad port.
    add(Reg("AUTOCLASS_CONTROL", 0x50, "RW")
            .field("AUTOMATIC_ADJUST", 0x0F, 0)
            .field("MANUAL_MEASUREMENTS", 0xF0, 4));

    // PORT1_AUTOCLASS_POWER (0x51): quad port 0's autoclass measurement, 0.5 W per count.
    const auto& autoclass_power = add(Reg("PORT1_AUTOCLASS_POWER", 0x51, "RO")
                                          .field("DONE", 0x80, 7)
                                          .field("POWER", 0x7F, 0)
                                          .with([](RegisterDescriptor& d) {
                                              d.DATA_TO_WATTS = 0.5;
                                              d.PD_CLASS_TO_AUTOCLASS_MEASUREMENT_THRESHOLD_W = {
                                                  {1, 0}, {2, 4}, {3, 6.5}, {4, 13}, {5, 25.5}, {6, 40}, {7, 51}, {8, 62}};
                                              d.PD_CLASS_TO_AUTOCLASS_MIN_MARGIN_W = {
                                                  {1, 0.5}, {2, 0.5}, {3, 0.5}, {4, 0.5}, {5, 0.75}, {6, 0.75}, {7, 1.5}, {8, 1.5}};
                                          }));
    // PORT2_AUTOCLASS_POWER to PORT4_AUTOCLASS_POWER (0x52 to 0x54): quad ports 1 to 3.
    add(Reg::derived(autoclass_power, "PORT2_AUTOCLASS_POWER", 0x52));
    add(Reg::derived(autoclass_power, "PORT3_AUTOCLASS_POWER", 0x53));
    add(Reg::derived(autoclass_power, "PORT4_AUTOCLASS_POWER", 0x54));

    // FOLDBACK_INRUSH (0x55): optional inrush and foldback per quad port, 4 bits each.
    add(Reg("FOLDBACK_INRUSH", 0x55, "RW")
            .field_pos("INRUSH", 0)
            .field_pos("FOLDBACK", 4));

    // FLASH_ERASE_KEY (0x5F): the key that allows a flash erase.
    add(Reg("FLASH_ERASE_KEY", 0x5F, "RW").flash().with([](RegisterDescriptor& d) {
        // The bootloader's erase-all code is this same value.
        d.KEY_VALUE = 0xA5;
    }));

    // FLASH_CONTROL (0x60): flash programming control bits; the bootloader combines them.
    add(Reg("FLASH_CONTROL", 0x60, "RW").flash()
            .field("START_FLASHING", 0x80, 7)
            .field("RESET_CPU", 0x40, 6)
            .field("END_FLASHING", 0x08, 3)
            .field("CLEAR_POINTER", 0x01, 0));

    // FLASH_DATA (0x61): the image stream is written here.
    add(Reg("FLASH_DATA", 0x61, "RW").flash());
    // FLASH_ADDRESS_LSB (0x62), FLASH_ADDRESS_MSB (0x63): the 16-bit flash address.
    add(Reg("FLASH_ADDRESS_LSB", 0x62, "RW").flash());
    add(Reg("FLASH_ADDRESS_MSB", 0x63, "RW").flash());

    // FIRMWARE_MICRO_VERSION (0x76): firmware micro version, from firmware 1.9.1.10 on; no access kind.
    add(Reg("FIRMWARE_MICRO_VERSION", 0x76, std::nullopt).def_mask(0x00));

    // OSS_PIN_MIRROR (0x94): the state of the OSS input pin; no access kind.
    add(Reg("OSS_PIN_MIRROR", 0x94, std::nullopt).def_mask(0x00));

    return regs;
}

}  // namespace

namespace detail {

std::vector<RegisterPtr> base_register_list() {
    static const std::vector<RegisterPtr> regs = build_base_registers();
    return regs;
}

void fill_register_sets(DefinitionsSet& set) {
    const auto& R = set.REG;
    auto all = [](std::initializer_list<const RegisterDescriptor*> regs) {
        RegisterSet s;
        for (const auto* r : regs) s.emplace_back(r, 0xFF);
        return s;
    };

    set.PB_RESET_REGS = all({&R.PROBE_EVENT_RO, &R.DISCONNECT_PCUT_FAULT_RO, &R.ILIM_START_FAULT_RO,
                             &R.PORT1_PROBE_STATUS, &R.PORT2_PROBE_STATUS, &R.PORT3_PROBE_STATUS,
                             &R.PORT4_PROBE_STATUS, &R.POWER_STATUS, &R.DETECT_CLASS_ENABLE});

    set.PB_RESET_IGNORE_REGS.clear();
    for (const auto* r : {&R.INTERRUPT, &R.INTERRUPT_MASK, &R.PIN_STATUS, &R.SUPPLY_EVENT_RO, &R.SUPPLY_EVENT_COR,
                          &R.PORT_REMAP, &R.FIRMWARE_REVISION, &R.FIRMWARE_MICRO_VERSION})
        set.PB_RESET_IGNORE_REGS[r->ADDR] = 0xFF;

    set.IGNORE_MODE_CHANGE_REGS = all({&R.INTERRUPT_MASK, &R.DISCONNECT_ENABLE, &R.POWER_PRIORITY_PCUT_DISABLE,
                                       &R.TIMING, &R.MISC, &R.PORT1_PORT2_MULTIBIT_PRIORITY,
                                       &R.PORT3_PORT4_MULTIBIT_PRIORITY, &R.POWER_ALLOCATION, &R.AUTOCLASS_CONTROL});

    auto& s = set.SHUTDOWN_MODE_RESET_REGS;
    s = all({&R.PROBE_EVENT_RO, &R.DISCONNECT_PCUT_FAULT_RO, &R.ILIM_START_FAULT_RO});
    // Shutdown clears only the 4-pair power cut bits of the supply events.
    s.emplace_back(&R.SUPPLY_EVENT_RO,
                   static_cast<std::uint8_t>(R.SUPPLY_EVENT_RO.FIELD("PORT12_PCUT") | R.SUPPLY_EVENT_RO.FIELD("PORT34_PCUT")));
    for (const auto* r : {&R.PORT1_PROBE_STATUS, &R.PORT2_PROBE_STATUS, &R.PORT3_PROBE_STATUS, &R.PORT4_PROBE_STATUS,
                          &R.POWER_STATUS, &R.DETECT_CLASS_ENABLE, &R.AUTOCLASS_CONNECTION_CHECK, &R.PORT1_POLICE_2P,
                          &R.PORT2_POLICE_2P, &R.PORT3_POLICE_2P, &R.PORT4_POLICE_2P, &R.POWER_ON_FAULT_RO,
                          &R.PORT12_POLICE_4P, &R.PORT34_POLICE_4P, &R.ILIM_PCUT_DISCONNECT_4P})
        s.emplace_back(r, 0xFF);
    for (int q = 0; q < 4; ++q) {
        const auto i = static_cast<std::size_t>(q);
        s.emplace_back(R.PORT_VOLTAGE_REGS_FROM_PORT[i].first, 0xFF);
        s.emplace_back(R.PORT_VOLTAGE_REGS_FROM_PORT[i].second, 0xFF);
        s.emplace_back(R.PORT_CURRENT_REGS_FROM_PORT[i].first, 0xFF);
        s.emplace_back(R.PORT_CURRENT_REGS_FROM_PORT[i].second, 0xFF);
    }
    for (const auto* r : {&R.PORT1_DETECT_RESISTANCE, &R.PORT2_DETECT_RESISTANCE, &R.PORT3_DETECT_RESISTANCE,
                          &R.PORT4_DETECT_RESISTANCE, &R.PORT1_ASSIGNED_CLASS_RESULTS, &R.PORT2_ASSIGNED_CLASS_RESULTS,
                          &R.PORT3_ASSIGNED_CLASS_RESULTS, &R.PORT4_ASSIGNED_CLASS_RESULTS, &R.PORT1_AUTOCLASS_POWER,
                          &R.PORT2_AUTOCLASS_POWER, &R.PORT3_AUTOCLASS_POWER, &R.PORT4_AUTOCLASS_POWER})
        s.emplace_back(r, 0xFF);
}

}  // namespace detail

const DefinitionsSet& base_defs() {
    static const DefinitionsSet set = [] {
        auto map = std::make_shared<const RegisterMap>(detail::base_register_list(), nullptr);
        DefinitionsSet s("DEFS", base_constants(), map);
        detail::fill_register_sets(s);
        return s;
    }();
    return set;
}

}  // namespace vantrel
