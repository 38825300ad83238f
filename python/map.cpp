// The register maps: registers, fields, encodings and a model's definitions set.

#include <pybind11/stl.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "bindings.hpp"

namespace vantrel::python {

namespace {

// Takes its argument by value, so the transform works on a private copy and the caller's string
// keeps its case. The definitions function uses it to match model names in any case: 'px8814'
// becomes 'PX8814'.
std::string upper(std::string s) {
    // std::toupper is defined for the values of an unsigned char and EOF. Taking each character as
    // unsigned char keeps a non-ASCII byte, which is negative where char is signed, inside that
    // range.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

}  // namespace

// Binds the inner types before the ones that hold or return them. pybind11 writes type names into
// a signature when a function is bound, so a type registered later would appear there under its
// C++ name. No class here binds a constructor, so Python receives these objects from C++ and
// cannot build them.
void init_map(py::module_& m) {
    py::class_<EncodingValue>(m, "EncodingValue", "One named value of an encoding.")
        .def_readonly("value", &EncodingValue::value, "The value.")
        .def_readonly("id", &EncodingValue::id, "Its identifier.")
        .def_readonly("text", &EncodingValue::str, "Its display text, or None.")
        .def("__repr__", [](const EncodingValue& v) { return fmt::format("EncodingValue({}, '{}')", v.value, v.id); });
    // The lookups differ on a miss: going from identifier to number raises, while going from
    // number to text or identifier gives None, so a code read from a chip can be looked up without
    // a try block.
    py::class_<Encoding>(m, "Encoding", "The named values of a field, or of a whole register (group '').")
        .def_readonly("group", &Encoding::group, "The field it encodes; '' for the whole register.")
        .def_readonly("values", &Encoding::values, "Every named value.")
        .def("value", &Encoding::value, py::arg("id"), "The value of an identifier (AttributeError if unknown).")
        .def(
            "text", [](const Encoding& e, int v) -> std::optional<std::string> {
                // The result is tested before it is dereferenced, then copied into a std::string
                // that owns its characters, so the value handed to pybind11 does not depend on the
                // encoding's storage. An empty result becomes nullopt, which Python sees as None.
                auto s = e.STR(v);
                return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
            },
            py::arg("value"), "The display text of a value, or None.")
        .def(
            "id", [](const Encoding& e, int v) -> std::optional<std::string> {
                auto s = e.id(v);
                return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
            },
            py::arg("value"), "The identifier of a value, or None.");
    py::class_<FieldDef>(m, "Field", "One bit field of a register.")
        .def_readonly("name", &FieldDef::name, "The field's name.")
        .def_readonly("mask", &FieldDef::mask, "Its mask in the register, or None.")
        .def_readonly("pos", &FieldDef::pos, "Its lowest bit's position, or None.")
        .def("__repr__", [](const FieldDef& f) { return fmt::format("Field('{}')", f.name); });
    // The overload_casts pick the overloads that take a name as a string_view. A field or encoding
    // is returned with reference_internal: it points into this register and keeps the register's
    // Python object alive. The repr pads the address to two hex digits, so address 5 prints as
    // 0x05.
    py::class_<RegisterDescriptor>(m, "Register", "One register of a model's map.")
        .def_readonly("ident", &RegisterDescriptor::ident, "Its identifier in the map.")
        .def_readonly("name", &RegisterDescriptor::NAME, "Its name.")
        .def_readonly("addr", &RegisterDescriptor::ADDR, "Its address.")
        .def_readonly("rw", &RegisterDescriptor::RW, "Its access ('RO', 'RW', ...), or None.")
        .def_readonly("default", &RegisterDescriptor::DEFAULT, "Its reset value, or None.")
        .def_property_readonly("readable", &RegisterDescriptor::readable, "Whether a read returns its value.")
        .def_property_readonly("writable", &RegisterDescriptor::writable, "Whether a write sets it.")
        .def_property_readonly("clears_on_read", &RegisterDescriptor::clears_on_read,
                               "Whether a read clears what it latched.")
        .def_property_readonly("is_command", &RegisterDescriptor::is_command,
                               "Whether a write acts (push buttons) rather than sets a value.")
        .def_property_readonly("is_flash", &RegisterDescriptor::is_flash,
                               "Whether it is a flash programming register, which only a firmware update writes.")
        .def(
            "safe_to_read", [](const RegisterDescriptor& r, bool clearing) { return safe_to_read(r, clearing); },
            py::arg("clearing") = false,
            "Whether a read changes nothing: readable, not flash programming, and clear-on-read only when "
            "`clearing` says the caller keeps what the read clears.")
        .def_readonly("fields", &RegisterDescriptor::fields, "Its fields.")
        .def_readonly("encodings", &RegisterDescriptor::encodings, "Its encodings.")
        .def("field", py::overload_cast<std::string_view>(&RegisterDescriptor::field, py::const_),
             py::return_value_policy::reference_internal, py::arg("name"),
             "The field of a name (AttributeError if the register has none).")
        .def("mask", py::overload_cast<std::string_view>(&RegisterDescriptor::FIELD, py::const_), py::arg("field"),
             "A field's mask (AttributeError if unknown).")
        .def("pos", py::overload_cast<std::string_view>(&RegisterDescriptor::POS, py::const_), py::arg("field"),
             "A field's position (AttributeError if unknown).")
        .def("has_field", &RegisterDescriptor::has_field, py::arg("field"), "Whether the register has the field.")
        .def("encoding", &RegisterDescriptor::ENCODING, py::return_value_policy::reference_internal,
             py::arg("group") = "", "An encoding by field name; '' the register's own (AttributeError if none).")
        .def("__repr__", [](const RegisterDescriptor& r) { return fmt::format("Register('{}', 0x{:02x})", r.ident, r.ADDR); });
    py::class_<DefinitionsSet>(m, "Definitions", "A model's definitions set: its register map and constants.")
        .def_readonly("name", &DefinitionsSet::name, "'DEFS', 'PX8814DEFS', ...")
        .def(
            "register", [](const DefinitionsSet& d, std::string_view ident) -> const RegisterDescriptor& {
                // The lambda spells out its reference return type because a deduced one would drop
                // the reference and copy the descriptor. With reference_internal, the result
                // points into the map and keeps the Python Definitions object alive.
                return d.REG.at(ident);
            },
            py::return_value_policy::reference_internal, py::arg("ident"),
            "The register of an identifier (AttributeError if the map has none).")
        .def_property_readonly(
            "registers", [](const DefinitionsSet& d) {
                py::list out;
                // The descriptors stay owned by the map: the reference policy makes Python objects
                // that neither copy nor free them. The list itself is new at each access, so
                // changing it leaves the map as it was.
                for (const auto* r : d.REG.registers()) out.append(py::cast(r, py::return_value_policy::reference));
                return out;
            },
            "Every register of the map, by identifier.")
        .def("register_at", [](const DefinitionsSet& d, int addr) { return reg_lookup(d, addr); },
             py::return_value_policy::reference, py::arg("addr"), "The register at an address, or None.")
        .def_readonly("ports", &DefinitionsSet::PORTS, "The model's system ports.")
        .def_readonly("port_pairs", &DefinitionsSet::PORT_PAIRS, "The model's port pairs.")
        .def_readonly("quads", &DefinitionsSet::QUADS, "The model's quads.");
    // The reference policy leaves ownership in C++: dropping the Python object frees nothing, so a
    // set must outlive every Python object that points to it or into it.
    m.def("definitions", [](const std::string& model) -> const DefinitionsSet& {
        // The comparisons below use the upper-case copy, while the error message quotes the model
        // as the caller typed it.
        const std::string u = upper(model);
        if (u == "PX8814") return px8814_defs();
        if (u == "PX8813") return px8813_defs();
        if (u == "PX8812") return px8812_defs();
        // Two spellings lead to the base set, in any case: 'base' and 'defs'.
        if (u == "BASE" || u == "DEFS") return base_defs();
        // Thrown as the library's ValueError, which the module's translator raises as
        // vantrel.ValueError. An empty name ends here too.
        throw ValueError(fmt::format("Invalid model: {} (PX8814, PX8813, PX8812 or base)", model));
    }, py::return_value_policy::reference, py::arg("model"), "The definitions set of a model.");

}

}  // namespace vantrel::python
