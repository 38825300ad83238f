#pragma once
// The words every program and binding uses for what a port and a chip report: port modes, detection
// and class results, power-on faults, the dashboard's port states and the event kinds. Each value has
// one snake_case name and one meaning, from the tables here; register values are turned into them by
// the functions below, through the model's map where models differ (class codes 8 to 13).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vantrel {

struct DefinitionsSet;

// PORT_MODE's 2-bit code; the values are the codes.
enum class PortMode : std::uint8_t { off = 0, manual = 1, semi_auto = 2, auto_ = 3 };

// The probe status's detection result; the values are the codes. Codes the map leaves unnamed are
// `reserved`.
enum class Detection : std::uint8_t {
    unknown = 0,
    short_circuit = 1,
    cpd_too_large = 2,
    too_low = 3,
    valid = 4,
    too_high = 5,
    open_circuit = 6,
    pse_to_pse = 7,
    mosfet_fault = 14,
    reserved = 15,
};

// The probe status's class result. The values are the PX8814 codes; the two results only the
// 2-pair models' maps give (at codes 8 and 13 there) follow at 16 and 17.
enum class ClassResult : std::uint8_t {
    unknown = 0,
    class_1 = 1,
    class_2 = 2,
    class_3 = 3,
    class_4 = 4,
    class_0_reserved = 5,
    class_0 = 6,
    over_current = 7,
    class_5_4p_ss = 8,
    class_6_4p_ss = 9,
    class_7_4p_ss = 10,
    class_8_4p_ss = 11,
    class_4plus_type_1_limited = 12,
    class_5_4p_ds = 13,
    reserved = 14,
    mismatch = 15,
    class_5_normal = 16,
    class_5_legacy = 17,
};

// POWER_ON_FAULT's 2-bit code per port: why the chip did not power it. The values are the codes.
enum class PowerOnFault : std::uint8_t { none = 0, invalid_detect = 1, classification_error = 2, insufficient_power = 3 };

// A port as the dashboard, the metrics and scripts see it, from its status and the faults seen.
enum class PortState : std::uint8_t { off, empty, detecting, classified, powered, fault };

// What an event reports: a port's (power, results, faults) or a quad's supply event.
enum class EventKind : std::uint8_t {
    power_on,
    power_off,
    detection,
    class_,
    disconnect,
    pcut_fault,
    ilim_fault,
    start_fault,
    power_on_fault,
    // SUPPLY_EVENT's bits, of a whole quad.
    over_temp,
    vdd_uvlo_fail,
    vdd_uvlo_warn,
    vpwr_uvlo,
    port12_pcut,
    port34_pcut,
    oss,
};

// One row of a vocabulary table: the value, its name and what it means.
template <typename E>
struct Term {
    E value;
    std::string_view name;
    std::string_view meaning;
};

std::span<const Term<PortMode>> terms(PortMode);
std::span<const Term<Detection>> terms(Detection);
std::span<const Term<ClassResult>> terms(ClassResult);
std::span<const Term<PowerOnFault>> terms(PowerOnFault);
std::span<const Term<PortState>> terms(PortState);
std::span<const Term<EventKind>> terms(EventKind);

// The snake_case name of a value ("semi_auto", "open_circuit", "class_4plus_type_1_limited").
template <typename E>
std::string_view name_of(E value) {
    for (const auto& t : terms(E{}))
        if (t.value == value) return t.name;
    return {};
}

// The value of a name, exactly as name_of gives it; none for any other text.
template <typename E>
std::optional<E> from_name(std::string_view name) {
    for (const auto& t : terms(E{}))
        if (t.name == name) return t.value;
    return std::nullopt;
}

// Register values to the vocabulary. Each takes the field's value as read (masked and shifted).
PortMode port_mode_of(int code);
Detection detection_of(int code);
ClassResult class_result_of(const DefinitionsSet& defs, int code);
PowerOnFault power_on_fault_of(int code);
// The event kind of one of SUPPLY_EVENT's fields by its map name ("VPWR_UVLO"); none for another name.
std::optional<EventKind> supply_event_of(std::string_view field);

// A class result that names a class the chip may power (the map's valid results).
bool class_is_valid(ClassResult result);
// A detection result that shows a fault at the port rather than an empty one or a PD.
bool detection_is_fault(Detection result);
// A fault a port reported as an event (power cut, current limit, start-up, power-on fault).
bool is_fault_event(EventKind kind);

// The port's state: powered when enabled and good; a fault when one was seen since (`faulted`), or
// the results show one; off in mode OFF; classified with a valid detection and class; else detecting.
PortState port_state_of(PortMode mode, Detection detection, ClassResult cls, bool power_enable, bool power_good,
                        bool faulted);

}  // namespace vantrel
