#pragma once
// Internal: the small builder the register maps are written with, one block per register.

#include <functional>
#include <initializer_list>

#include <vantrel/defs.hpp>

namespace vantrel::detail {

class Reg {
public:
    Reg(std::string ident, std::uint8_t addr, std::optional<std::string> rw);
    // A register that derives from `parent`: it has every member the parent has.
    static Reg derived(const RegisterDescriptor& parent, std::string ident, std::uint8_t addr);

    Reg& name(std::string n);
    Reg& rw(std::string r);
    // A write that acts (push buttons), or a flash programming register.
    Reg& command();
    Reg& flash();
    Reg& def(std::uint8_t v);
    Reg& def_mask(std::uint8_t m);
    Reg& category(std::string c);
    Reg& measurement();
    Reg& por_value(std::uint8_t v);
    Reg& field(std::string name, std::uint8_t mask, std::uint8_t pos);
    Reg& field_pos(std::string name, std::uint8_t pos);    // positions only
    Reg& field_mask(std::string name, std::uint8_t mask);  // masks only
    Reg& table(std::string name, std::vector<std::string> fields);
    Reg& encoding(Encoding e);  // replaces a group of the same name
    // Adds an encoding's extra tables (documented settings, class maps, ...) to the group of that
    // name, so that the order of the groups cannot move a table; a group the register lacks throws.
    Reg& encoding_tables(std::string_view group, const std::function<void(Encoding&)>& edit);
    // Register constants and anything else the rows above do not cover.
    Reg& with(const std::function<void(RegisterDescriptor&)>& edit);

    RegisterPtr build() const;
    const RegisterDescriptor& peek() const { return d_; }

private:
    RegisterDescriptor d_;
};

// An encoding group from {value, identifier, text} rows; a row without text has no display text.
struct Row {
    int value;
    std::string id;
    std::optional<std::string> str = std::nullopt;  // no display text
};
Encoding enc(std::string group, std::initializer_list<Row> rows);

// A row of a class encoding: value, identifier, display text, IS_VALID (absent: the group has no
// IS_VALID table) and the PD class the value stands for (std::nullopt: no class).
struct ClassRow {
    int value;
    std::string id;
    std::string str;
    std::optional<bool> is_valid;
    ClassValue to_class;
};
Encoding class_enc(std::string group, std::initializer_list<ClassRow> rows);

// The reverse class tables shared by the class encodings: no class gives 0, class 0 gives 6,
// classes 1 to 4 give 1 to 4; the 4-pair tables add the single-signature codes 8 to 11 for
// classes 5 to 8, and the dual-signature ones "0d" to "5d" with 5 and "5d" on 13.
std::map<ClassValue, int> from_2p_class();
std::map<ClassValue, int> from_4p_ss_class();
std::map<ClassValue, int> from_4p_ds_class();

// The base map's descriptors, the very pointers `base_defs()` holds; model maps share them.
std::vector<RegisterPtr> base_register_list();

// A model's register list: the base list with each model register standing in place of the base
// register of the same identifier, and the model's additions inserted in address order.
std::vector<RegisterPtr> overlay_registers(const std::vector<RegisterPtr>& base, const std::vector<RegisterPtr>& model);

// MAX_ILIM_MANUAL_POLICE (0x40), the register the PX8814 and PX8813 maps add; one descriptor.
RegisterPtr max_ilim_manual_police();

// Fills the four register sets of a definitions set from its own map.
void fill_register_sets(DefinitionsSet& set);

}  // namespace vantrel::detail
