// PX8813DEFS: the 8-port 2-pair model, with class 5 on 2-pair ports. Its probe status, MISC,
// power allocation and assigned-class registers are its own.

#include <vantrel/defs.hpp>
#include <vantrel/defs_build.hpp>

namespace vantrel {

using detail::class_enc;
using detail::enc;
using detail::Reg;

namespace {

DefsConstants px8813_constants(const DefinitionsSet& base) {
    DefsConstants c = base;
    c.NUM_PORT_PAIRS = std::nullopt;  // 2-pair only: no 4-pair port pairs
    c.NUM_PORT_PAIRS_IN_QUAD = std::nullopt;
    c.MIN_4PP_CLASS = 6;
    c.SUPPORT_CC = false;
    c.SUPPORT_2P_CLASS_5 = true;
    c.GENERAL_MARKET = true;
    c.QFN5X7_PACKAGE = false;
    c.ENDSPAN_TBACKOFF_MAX = 1.5;
    c.MIDSPAN_TBACKOFF_MIN = 2;

    // Keyed by this model's assigned-class values; both class 5 codes get the class 5 power.
    const auto& w = c.POE_CLASS_POWER_W;
    c.ASSIGNED_CLASS_2P_POLICE_POWER_W = {
        {0, c.DEFAULT_POLICE_POWER_W}, {1, w.at(1)}, {2, w.at(2)},  {3, w.at(3)},  {4, w.at(4)},
        {8, w.at(5)},                  {13, w.at(5)}, {5, w.at(0)}, {6, w.at(0)}, {7, c.DEFAULT_POLICE_POWER_W}};

    // The AUTO pin voltage selects one of these, in descending pin voltage; the power setting is
    // the same allocation code in both pair fields of POWER_ALLOCATION.
    c.AUTOPIN_SETTINGS = {
        {"I2C_HOSTED", 3.102, 3.3, 0x00, false},
        {"MIDSPAN_4W", 2.84, 2.94, 0x11, true},
        {"MIDSPAN_7W", 2.51, 2.66, 0x22, true},
        {"MIDSPAN_15W", 2.18, 2.32, 0x00, true},
        {"MIDSPAN_30W", 1.85, 1.98, 0x33, true},
        {"ENDSPAN_4W", 1.55, 1.69, 0x11, false},
        {"ENDSPAN_7W", 1.25, 1.4, 0x22, false},
        {"ENDSPAN_15W", 0.96, 1.12, 0x00, false},
        {"ENDSPAN_30W", 0.0, 0.84, 0x33, false},
    };
    return c;
}

std::vector<RegisterPtr> px8813_registers(const RegisterMap& base) {
    std::vector<RegisterPtr> regs;
    auto add = [&](const Reg& r) -> const RegisterDescriptor& {
        regs.push_back(r.build());
        return *regs.back();
    };

    // PORT1_PROBE_STATUS (0x0C): this model's class codes, with class 5 on 2-pair ports. Declared
    // complete: PORT2_PROBE_STATUS to PORT4_PROBE_STATUS stay the base registers.
    add(Reg("PORT1_PROBE_STATUS", 0x0C, "RO")
            .category("STATUS")
            .field_pos("DETECTION_STATUS", 0)
            .field_pos("PROBED_CLASS", 4)
            .encoding(base.PORT1_PROBE_STATUS.ENCODING("DETECT"))
            .encoding(class_enc("CLASS", {
                {0, "UNKNOWN_POR_VALUE", "UNKNOWN_POR_VALUE", false, std::nullopt},
                {1, "CLASS_1", "CLASS_1", true, 1},
                {2, "CLASS_2", "CLASS_2", true, 2},
                {3, "CLASS_3", "CLASS_3", true, 3},
                {4, "CLASS_4", "CLASS_4", true, 4},
                {5, "RESERVED_CLASS_0", "RESERVED_TREAT_AS_CLASS_0", true, 0},
                {6, "CLASS_0", "CLASS_0", true, 0},
                {7, "CLASS_OVER_CURRENT", "CLASS_OVER_CURRENT", false, std::nullopt},
                {8, "CLASS_5_NORMAL", "CLASS_5_NORMAL", true, 5},
                {9, "RESERVED_0X9", "RESERVED(0x9)", false, std::nullopt},
                {10, "RESERVED_0XA", "RESERVED(0xA)", false, std::nullopt},
                {11, "RESERVED_0XB", "RESERVED(0xB)", false, std::nullopt},
                {12, "CLASS_4PLUS_TYPE_1_LIMITED", "CLASS_4+_TYPE_1_LIMITED", true, 3},
                {13, "CLASS_5_LEGACY", "CLASS_5_LEGACY", true, 5},
                {14, "RESERVED_0XE", "RESERVED(0XE)", false, std::nullopt},
                {15, "CLASS_MISMATCH", "CLASS_MISMATCH", true, std::nullopt},
            }))
            .encoding_tables("CLASS", [](Encoding& cls) { cls.FROM_2P_CLASS = detail::from_2p_class(); })
            .with([](RegisterDescriptor& d) {
                d.POWERED_2P_STATUSES = {6, 1, 2, 3, 4, 12};
            }));

    // MISC (0x17): the base bits plus the endspan/midspan role. The field's bit is given both as
    // mask 0x01 and as position 1; the mask is kept and the position follows it, since a field's
    // mask and position must agree. Nothing reads or writes the field.
    add(Reg("MISC", 0x17, "RW")
            .def(0x80)
            .field("INTERRUPT_PIN_ENABLE", 0x80, 7)
            .field("MULTIBIT_PRIORITY_ENABLE", 0x10, 4)
            .field("CLASS_CHANGE", 0x08, 3)
            .field("DETECT_CHANGE", 0x04, 2)
            .field("ENDSPAN_MIDSPAN", 0x01, 0)
            .encoding(enc("", {
                {0, "ENDSPAN"},
                {1, "MIDSPAN"},
            })));

    // POWER_ALLOCATION (0x29): two 3-bit 2-pair allocation codes, no mode bits; code 7 is undefined.
    add(Reg("POWER_ALLOCATION", 0x29, "RW")
            .def(0x00)
            .field("PORT12_POWER_ALLOCATION", 0x07, 0)
            .field("PORT34_POWER_ALLOCATION", 0x70, 4)
            .table("POWER_ALLOCATION_FROM_PORT",
                   {"PORT12_POWER_ALLOCATION", "PORT12_POWER_ALLOCATION", "PORT34_POWER_ALLOCATION", "PORT34_POWER_ALLOCATION"})
            .table("POWER_ALLOCATION_FROM_PORT_PAIR", {"PORT12_POWER_ALLOCATION", "PORT34_POWER_ALLOCATION"})
            .encoding(enc("", {
                {0, "P_15W"},
                {1, "P_4W"},
                {2, "P_7W"},
                {3, "P_30W"},
                {4, "P_45W"},
                {5, "P_45W_5"},
                {6, "P_45W_6"},
            }))
            .encoding_tables("", [](Encoding& e) {
                e.DOCUMENTED_SETTINGS = {0, 1, 2, 3, 4, 5, 6};
                e.TO_MAX_CLASS = {{0, 3}, {1, 1}, {2, 2}, {3, 4}, {4, 5}, {5, 5}, {6, 5}};
            })
            .with([](RegisterDescriptor& d) {
                d.ALLOCATION_POWER_2P = {{0, {15.5, 15.5}}, {1, {4, 4}},   {2, {7, 7}},   {3, {30, 30}},
                                         {4, {45, 45}},     {5, {45, 45}}, {6, {45, 45}}};
                d.CLASS_5_NORMAL_ENABLED = {{0, false}, {1, false}, {2, false}, {3, false},
                                            {4, true},  {5, false}, {6, true}};
                d.CLASS_5_LEGACY_ENABLED = {{0, false}, {1, false}, {2, false}, {3, false},
                                            {4, false}, {5, true},  {6, true}};
            }));

    // MAX_ILIM_MANUAL_POLICE (0x40): the PX8814 register.
    regs.push_back(detail::max_ilim_manual_police());

    // PORT1_ASSIGNED_CLASS_RESULTS (0x4C): requested and assigned class with this model's codes.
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
                                       {8, "CLASS_5_NORMAL", "CLASS_5_NORMAL", std::nullopt, 5},
                                       {9, "RESERVED_0X9", "RESERVED_0X9", std::nullopt, std::nullopt},
                                       {10, "RESERVED_0XA", "RESERVED_0XA", std::nullopt, std::nullopt},
                                       {11, "RESERVED_0XB", "RESERVED_0XB", std::nullopt, std::nullopt},
                                       {12, "RESERVED_0xC", "RESERVED(0XC)", std::nullopt, std::nullopt},
                                       {13, "CLASS_5_LEGACY", "CLASS_5_LEGACY", std::nullopt, 5},
                                       {14, "RESERVED_0XE", "RESERVED(0XE)", std::nullopt, std::nullopt},
                                       {15, "RESERVED_0XF", "RESERVED(0XF)", std::nullopt, std::nullopt},
                                   }))
                                   .encoding_tables("", [](Encoding& e) { e.FROM_2P_CLASS = detail::from_2p_class(); }));
    // PORT2_ASSIGNED_CLASS_RESULTS to PORT4_ASSIGNED_CLASS_RESULTS (0x4D to 0x4F): quad ports 1 to 3.
    add(Reg::derived(assigned, "PORT2_ASSIGNED_CLASS_RESULTS", 0x4D));
    add(Reg::derived(assigned, "PORT3_ASSIGNED_CLASS_RESULTS", 0x4E));
    add(Reg::derived(assigned, "PORT4_ASSIGNED_CLASS_RESULTS", 0x4F));

    return regs;
}

}  // namespace

const DefinitionsSet& px8813_defs() {
    static const DefinitionsSet set = [] {
        const auto& base = base_defs();
        auto regs = detail::overlay_registers(detail::base_register_list(), px8813_registers(base.REG));
        auto map = std::make_shared<const RegisterMap>(std::move(regs), &base.REG);
        DefinitionsSet s("PX8813DEFS", px8813_constants(base), map);
        detail::fill_register_sets(s);
        return s;
    }();
    return set;
}

}  // namespace vantrel
