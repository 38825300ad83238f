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
    std::optional<std::string> str;
};
Encoding enc(std::string group, std::initializer_list<Row> rows);

}  // namespace vantrel::detail
