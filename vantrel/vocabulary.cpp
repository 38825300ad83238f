/*
 * Turns codes read from port status registers into enum values and gives each value its public
 * name and meaning. The tables are handed out by the terms overloads, which the header's name_of
 * and from_name search, so a value without a row has an empty name and cannot be found by text.
 * Mode and power-on fault are masked and cast, a detection is matched against its table, and a
 * class result goes through the model's register map. The converted values then meet in
 * port_state_of, which reduces them to one state. Nothing here is kept between calls.
 */
#include "vocabulary.hpp"

#include <array>
#include <utility>

#include "defs.hpp"
#include "utilities.hpp"

namespace vantrel {

namespace {

// auto is a C++ keyword, hence the underscore in auto_. The public name drops it, so from_name
// accepts "auto" and refuses "auto_".
constexpr Term<PortMode> kModes[] = {
    {PortMode::off, "off", "the port is neither detected nor powered"},
    {PortMode::manual, "manual", "detection, classification and power only when a program asks"},
    {PortMode::semi_auto, "semi_auto", "the chip detects and classifies by itself; power when a program asks"},
    {PortMode::auto_, "auto", "the chip detects, classifies and powers by itself"},
};

// detection_of searches these rows by number, so a new result needs a row here as well as an
// enumerator, or its code reads as reserved.
constexpr Term<Detection> kDetections[] = {
    {Detection::unknown, "unknown", "no detection result yet"},
    {Detection::short_circuit, "short_circuit", "a short circuit at the port"},
    {Detection::cpd_too_large, "cpd_too_large", "capacitance too large, or the port already charged"},
    {Detection::too_low, "too_low", "signature resistance too low"},
    {Detection::valid, "valid", "a valid PD signature"},
    {Detection::too_high, "too_high", "signature resistance too high"},
    {Detection::open_circuit, "open_circuit", "nothing connected"},
    {Detection::pse_to_pse, "pse_to_pse", "another PSE at the other end"},
    {Detection::mosfet_fault, "mosfet_fault", "the port's MOSFET is faulty"},
    {Detection::reserved, "reserved", "a code the map does not name"},
};

// The values 16 and 17 are not register codes, so a raw code must not be matched against this
// table; class_result_of goes by identifier instead.
constexpr Term<ClassResult> kClasses[] = {
    {ClassResult::unknown, "unknown", "no class result yet"},
    {ClassResult::class_1, "class_1", "class 1"},
    {ClassResult::class_2, "class_2", "class 2"},
    {ClassResult::class_3, "class_3", "class 3"},
    {ClassResult::class_4, "class_4", "class 4"},
    {ClassResult::class_0_reserved, "class_0_reserved", "a reserved result, treated as class 0"},
    {ClassResult::class_0, "class_0", "class 0"},
    {ClassResult::over_current, "over_current", "over-current during classification"},
    {ClassResult::class_5_4p_ss, "class_5_4p_ss", "class 5, 4-pair single signature"},
    {ClassResult::class_6_4p_ss, "class_6_4p_ss", "class 6, 4-pair single signature"},
    {ClassResult::class_7_4p_ss, "class_7_4p_ss", "class 7, 4-pair single signature"},
    {ClassResult::class_8_4p_ss, "class_8_4p_ss", "class 8, 4-pair single signature"},
    {ClassResult::class_4plus_type_1_limited, "class_4plus_type_1_limited", "class 4 or more, limited to type 1 power"},
    {ClassResult::class_5_4p_ds, "class_5_4p_ds", "class 5, 4-pair dual signature"},
    {ClassResult::reserved, "reserved", "a code the map does not name"},
    {ClassResult::mismatch, "mismatch", "the class events disagree"},
    {ClassResult::class_5_normal, "class_5_normal", "class 5 (2-pair models)"},
    {ClassResult::class_5_legacy, "class_5_legacy", "class 5, legacy (2-pair models)"},
};

constexpr Term<PowerOnFault> kPowerOnFaults[] = {
    {PowerOnFault::none, "none", "no fault"},
    {PowerOnFault::invalid_detect, "invalid_detect", "not powered: the detection was not valid"},
    {PowerOnFault::classification_error, "classification_error", "not powered: the classification failed"},
    {PowerOnFault::insufficient_power, "insufficient_power", "not powered: the allocation is too small for the class"},
};

// The row order carries no priority. Where several meanings fit a port, the order of the tests in
// port_state_of decides.
constexpr Term<PortState> kStates[] = {
    {PortState::off, "off", "mode off, or a port that shows nothing"},
    {PortState::empty, "empty", "nothing plugged in (an open circuit), whatever the chip keeps detecting there"},
    {PortState::detecting, "detecting", "the chip is looking for a PD"},
    {PortState::classified, "classified", "a valid PD of a valid class, not powered"},
    {PortState::powered, "powered", "power enabled and good"},
    {PortState::fault, "fault", "a fault result or event since the port was last powered or its PD changed"},
};

constexpr Term<EventKind> kEvents[] = {
    {EventKind::power_on, "power_on", "the port's power was enabled"},
    {EventKind::power_off, "power_off", "the port's power was disabled"},
    {EventKind::detection, "detection", "a detection finished; `text` holds its result"},
    {EventKind::class_, "class", "a classification finished; `text` holds its result"},
    {EventKind::disconnect, "disconnect", "the PD was disconnected"},
    {EventKind::pcut_fault, "pcut_fault", "power cut: the port drew more than its limit"},
    {EventKind::ilim_fault, "ilim_fault", "the port ran at its current limit too long"},
    {EventKind::start_fault, "start_fault", "the port failed to start"},
    {EventKind::power_on_fault, "power_on_fault", "the chip did not power the port; `text` says why"},
    {EventKind::over_temp, "over_temp", "the quad is over temperature"},
    {EventKind::vdd_uvlo_fail, "vdd_uvlo_fail", "VDD under-voltage: the quad reset"},
    {EventKind::vdd_uvlo_warn, "vdd_uvlo_warn", "VDD under-voltage warning"},
    {EventKind::vpwr_uvlo, "vpwr_uvlo", "VPWR under-voltage"},
    {EventKind::port12_pcut, "port12_pcut", "4-pair power cut of quad ports 1 and 2"},
    {EventKind::port34_pcut, "port34_pcut", "4-pair power cut of quad ports 3 and 4"},
    {EventKind::oss, "oss", "the OSS input shut low-priority ports down"},
};

// The class encodings' identifiers, for every model's map.
constexpr std::pair<std::string_view, ClassResult> kClassIds[] = {
    {"UNKNOWN_POR_VALUE", ClassResult::unknown},
    {"CLASS_1", ClassResult::class_1},
    {"CLASS_2", ClassResult::class_2},
    {"CLASS_3", ClassResult::class_3},
    {"CLASS_4", ClassResult::class_4},
    {"RESERVED_CLASS_0", ClassResult::class_0_reserved},
    {"CLASS_0", ClassResult::class_0},
    {"CLASS_OVER_CURRENT", ClassResult::over_current},
    {"CLASS_5_4P_SS", ClassResult::class_5_4p_ss},
    {"CLASS_6_4P_SS", ClassResult::class_6_4p_ss},
    {"CLASS_7_4P_SS", ClassResult::class_7_4p_ss},
    {"CLASS_8_4P_SS", ClassResult::class_8_4p_ss},
    {"CLASS_4PLUS_TYPE_1_LIMITED", ClassResult::class_4plus_type_1_limited},
    {"CLASS_5_4P_DS", ClassResult::class_5_4p_ds},
    {"CLASS_MISMATCH", ClassResult::mismatch},
    {"CLASS_5_NORMAL", ClassResult::class_5_normal},
    {"CLASS_5_LEGACY", ClassResult::class_5_legacy},
};

// Keys are compared exactly, case included, so they must be spelled as in the register map.
constexpr std::pair<std::string_view, EventKind> kSupplyFields[] = {
    {"OVER_TEMP", EventKind::over_temp},     {"VDD_UVLO_FAIL", EventKind::vdd_uvlo_fail},
    {"VDD_UVLO_WARN", EventKind::vdd_uvlo_warn}, {"VPWR_UVLO", EventKind::vpwr_uvlo},
    {"PORT12_PCUT", EventKind::port12_pcut}, {"PORT34_PCUT", EventKind::port34_pcut},
    {"OSS_EVENT", EventKind::oss},
};

}  // namespace

// The argument only selects the overload, and its value is ignored: name_of passes E{}. The tables
// have static storage, so the returned spans stay valid.
std::span<const Term<PortMode>> terms(PortMode) { return kModes; }
std::span<const Term<Detection>> terms(Detection) { return kDetections; }
std::span<const Term<ClassResult>> terms(ClassResult) { return kClasses; }
std::span<const Term<PowerOnFault>> terms(PowerOnFault) { return kPowerOnFaults; }
std::span<const Term<PortState>> terms(PortState) { return kStates; }
std::span<const Term<EventKind>> terms(EventKind) { return kEvents; }

// The mask leaves 0 to 3, and all four have an enumerator, so the cast gives a named value for any
// int: 6 (binary 110) becomes 2, semi_auto.
PortMode port_mode_of(int code) { return static_cast<PortMode>(code & 0x3); }

// Searches rather than casts because the codes have gaps: 14 gives mosfet_fault, but 9 matches no
// row and a cast would yield a value without a name.
Detection detection_of(int code) {
    for (const auto& t : kDetections)
        if (static_cast<int>(t.value) == code && t.value != Detection::reserved) return t.value;
    return Detection::reserved;
}

// Goes from code to identifier to value, because one code can mean different classes on different
// models. Code 8 becomes class_5_4p_ss where the map calls it CLASS_5_4P_SS, and class_5_normal
// where it is CLASS_5_NORMAL.
ClassResult class_result_of(const DefinitionsSet& defs, int code) {
    // Port 1's register serves for a code read from any port, which relies on the ports of a model
    // sharing one class encoding.
    const auto* e = field_encoding(defs.REG.PORT1_PROBE_STATUS, "PROBED_CLASS");
    const auto id = e != nullptr ? e->id(code) : std::nullopt;
    if (id)
        for (const auto& [name, result] : kClassIds)
            if (name == *id) return result;
    // Reached without an encoding, for a code the encoding does not name, and for an identifier
    // missing from kClassIds.
    return ClassResult::reserved;
}

// Higher bits are dropped, so the caller must shift the port's own pair down first: binary 1101
// gives 1, invalid_detect, whatever the upper pair holds.
PowerOnFault power_on_fault_of(int code) { return static_cast<PowerOnFault>(code & 0x3); }

std::optional<EventKind> supply_event_of(std::string_view field) {
    for (const auto& [name, kind] : kSupplyFields)
        if (name == field) return kind;
    return std::nullopt;
}

// Works by exclusion, so a result added to the enum counts as valid unless it is listed here.
// mismatch passes too; port_state_of has returned fault for it before it asks.
bool class_is_valid(ClassResult result) {
    return result != ClassResult::unknown && result != ClassResult::over_current && result != ClassResult::reserved;
}

bool detection_is_fault(Detection result) {
    switch (result) {
    case Detection::short_circuit:
    case Detection::cpd_too_large:
    case Detection::too_low:
    case Detection::too_high:
    case Detection::pse_to_pse:
    case Detection::mosfet_fault: return true;
    // Covers unknown, valid, open_circuit and reserved, so a code without a name does not raise a
    // fault.
    default: return false;
    }
}

bool is_fault_event(EventKind kind) {
    return kind == EventKind::pcut_fault || kind == EventKind::ilim_fault || kind == EventKind::start_fault ||
           kind == EventKind::power_on_fault;
}

// The first test that holds wins, so their order is the rule. A semi_auto port with a valid
// detection and class_3 is powered while enabled and good, classified once power is gone, and
// fault if faulted is then set.
PortState port_state_of(PortMode mode, Detection detection, ClassResult cls, bool power_enable, bool power_good,
                        bool faulted) {
    // Comes first so that a port delivering power reads powered even with faulted set. Enabled but
    // not good falls through to the tests below.
    if (power_enable && power_good) return PortState::powered;
    // Precedes the mode test, so a port in mode off whose last detection was short_circuit still
    // shows fault.
    if (faulted || detection_is_fault(detection) || cls == ClassResult::over_current || cls == ClassResult::mismatch)
        return PortState::fault;
    if (mode == PortMode::off) return PortState::off;
    if (detection == Detection::open_circuit) return PortState::empty;
    if (detection == Detection::valid && class_is_valid(cls)) return PortState::classified;
    // Also the state of a valid detection whose class is still unknown, and of manual mode before
    // a first result.
    return PortState::detecting;
}

}  // namespace vantrel
