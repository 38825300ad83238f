#pragma once
// Free helpers over the definitions sets: register lookup by address, and class demotion.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <vantrel/defs.hpp>

namespace vantrel {

// ---- Register lookup by address ----

// Address of each register of the set's map to its descriptor. Registers are entered in ascending
// character-code order of their identifiers, so of two at one address the later name would win.
std::map<int, const RegisterDescriptor*> get_reg_addr_map(const DefinitionsSet& defs);

// The register at `reg_addr` in the set's map, or nullptr where none is.
const RegisterDescriptor* reg_lookup(const DefinitionsSet& defs, int reg_addr);

// For each address 0 to MAX_REG_ADDR, the NAME of its register, or "UNKNOWN".
std::vector<std::string> get_reg_addr_name_dict(const DefinitionsSet& defs);

// The reset value of a register: its own or inherited DEFAULT, else the map-level DEFAULT.
int get_reg_default(const DefinitionsSet& defs, const RegisterDescriptor& reg);

// ---- Fields by name, for tools that take names from their user ----

// The bits of a field: its mask, and the position of its lowest bit. A field declared with a
// position alone reaches up to the next field's position, or to the register's top bit.
// AttributeError for a field the register lacks.
struct FieldBits {
    std::uint8_t mask = 0;
    int pos = 0;
    int width() const;
    int value_of(int register_value) const { return (register_value & mask) >> pos; }
    int max_value() const { return mask >> pos; }
};
FieldBits field_bits(const RegisterDescriptor& reg, std::string_view field);

// The encoding that names a field's values: the group named after the field, or the group or flat
// encoding the map keeps for it under another name (PORTn_PROBE_STATUS.DETECTION_STATUS reads with
// DETECT, the class results with the register's flat table). nullptr when the field's values have
// no names.
const Encoding* field_encoding(const RegisterDescriptor& reg, std::string_view field);

// The names of `candidates` nearest to `wanted` (edit distance, then containment), at most three.
std::vector<std::string> nearest_names(std::string_view wanted, const std::vector<std::string>& candidates);

// A register, or one field of it, as a user names it.
struct RegisterTarget {
    const RegisterDescriptor* reg = nullptr;
    std::optional<std::string> field;  // the field's name as the map spells it
};
// NAME or NAME.FIELD in any case; a register may also go by its display NAME. An unknown name is
// a LookupError that suggests the nearest names of the map.
RegisterTarget find_register(const DefinitionsSet& defs, std::string_view text);

// ---- Class demotion ----

// A PD class as a caller hands it to the demotion helpers: a class number (3), a class value
// (3_d, or std::nullopt for no class) or a text label ("3", "3d", "3D"). Texts are read only
// when a helper needs their number, so a bad text fails there.
class ClassArg {
public:
    ClassArg(int number) : value_(PdClass(number)) {}                  // NOLINT: 3 reads as class 3
    ClassArg(PdClass value) : value_(value) {}                          // NOLINT
    ClassArg(ClassValue value) : value_(value) {}                       // NOLINT
    ClassArg(std::nullopt_t) : value_(ClassValue()) {}                  // NOLINT: no class
    ClassArg(std::string_view text) : value_(std::string(text)) {}      // NOLINT
    ClassArg(const char* text) : value_(std::string(text)) {}           // NOLINT
    ClassArg(const std::string& text) : value_(text) {}                 // NOLINT
    // Not classes: refused at compile time rather than read as a number.
    ClassArg(bool) = delete;
    ClassArg(char) = delete;
    ClassArg(double) = delete;

    bool is_none() const;
    // The text form: "3", "3d", a text as given; empty for no class.
    std::string text() const;

private:
    std::variant<ClassValue, std::string> value_;
};

// The class a single-signature PD requesting `pd_requested_class` (0 counts as 3) is assigned
// when the port pair has `pse_power_available_class`: the request when it fits, else 6, 4 or 3,
// the highest the available class reaches; no class when even 3 does not fit.
std::optional<int> get_power_demotion_assigned_class(int pse_power_available_class, int pd_requested_class);

// The number of a class or label ("3d", "3D", 3, "3" give 3); no class stays no class. A text
// that is no number throws ValueError ("Invalid class number: x").
std::optional<int> convert_dual_signature_class_to_int(const ClassArg& dual_sig_class);

// The dual-signature label of a class (3 gives "3d", "3D" gives "3d"); no class stays no class.
// A number outside 1 to 5 throws ValueError ("Invalid dual-sig class: 6"); a label is returned
// lower-cased without checking its number.
std::optional<std::string> convert_dual_signature_class_to_d_str(const ClassArg& dual_sig_class);

// The classes assigned to the primary (first to classify) and secondary signature of a
// dual-signature PD on a port pair with `power_available_class`, from DUAL_SIGNATURE_DEMOTION_CASES;
// the requested classes (as numbers) where the table has no entry.
DemotionResult get_dual_signature_power_demotion_assigned_classes(int power_available_class,
                                                                  const ClassArg& pri_requested_class,
                                                                  const ClassArg& sec_requested_class);

}  // namespace vantrel
