// The library's vocabulary in the module: PortMode, Detection, ClassResult, PowerOnFault,
// PortState and EventKind, each an enum.IntEnum whose member names are the vocabulary's words and
// whose values are the library's, and the functions from register values to them.

#include <pybind11/pybind11.h>

#include <string>

#include <fmt/core.h>

#include <vantrel/defs.hpp>
#include <vantrel/vocabulary.hpp>

#include "bindings.hpp"

namespace py = pybind11;
using namespace vantrel;

namespace {

// "class" is a Python keyword: its member is EventKind.class_ (EventKind["class_"]).
std::string member_name(std::string_view word) {
    // The member's .name is then 'class_' as well, so code that compares names with the library's
    // word must allow for the underscore.
    return word == "class" ? std::string("class_") : std::string(word);
}

// Builds the enum from the library's own term table, so a word added there appears in Python
// without a change here.
template <typename E>
py::object make_enum(py::module_& m, const char* name, const char* doc) {
    py::list members;
    std::string text(doc);
    text += "\n\n";
    // E{} serves to select the terms overload for this enum; its value carries no meaning. Python
    // makes a second name with the same value an alias of the first, and refuses a repeated name.
    for (const auto& t : terms(E{})) {
        members.append(py::make_tuple(member_name(t.name), static_cast<int>(t.value)));
        text += fmt::format("{}: {}\n", member_name(t.name), t.meaning);
    }
    // Without the module argument, enum would work out the module from the calling frame. Pickle
    // uses this name to find the class again, as vantrel.PortMode for example.
    py::object cls = py::module_::import("enum").attr("IntEnum")(name, members, py::arg("module") = "vantrel");
    cls.attr("__doc__") = text;
    m.attr(name) = cls;
    return cls;
}

}  // namespace

// Keeps the classes that the functions below return; EventKind is not kept because no function
// here produces it.
void vantrel::python::init_vocabulary(py::module_& m) {
    const auto mode = make_enum<PortMode>(m, "PortMode", "A port's mode; the values are PORT_MODE's codes.");
    const auto detection = make_enum<Detection>(m, "Detection", "A detection result; the values are the probe status's codes.");
    const auto cls = make_enum<ClassResult>(m, "ClassResult",
                                            "A class result; the values are the PX8814 codes (see class_result for any model).");
    const auto fault = make_enum<PowerOnFault>(m, "PowerOnFault", "Why the chip did not power a port; the values are the codes.");
    const auto state = make_enum<PortState>(m, "PortState", "A port's state, as the dashboard colours it.");
    make_enum<EventKind>(m, "EventKind", "What an event reports, as `vantrel events --jsonl` names it.");

    // Calling the class with a number looks up the existing member and raises ValueError if there
    // is none, so the term table must hold every value port_mode_of can return. The lambda's copy
    // of the class object keeps it alive.
    m.def("port_mode", [mode](int code) { return mode(static_cast<int>(port_mode_of(code))); }, py::arg("code"),
          "The PortMode of PORT_MODE's 2-bit code.");
    m.def("detection", [detection](int code) { return detection(static_cast<int>(detection_of(code))); },
          py::arg("code"), "The Detection of a probe status's detection code.");
    // Takes the definitions because the meaning of a class code depends on the model, so the
    // member's value need not equal the code passed in.
    m.def("class_result", [cls](const DefinitionsSet& defs, int code) {
        return cls(static_cast<int>(class_result_of(defs, code)));
    }, py::arg("defs"), py::arg("code"), "The ClassResult of a probe status's class code, by the model's map (chip.defs).");
    m.def("power_on_fault", [fault](int code) { return fault(static_cast<int>(power_on_fault_of(code))); },
          py::arg("code"), "The PowerOnFault of a port's 2-bit POWER_ON_FAULT code.");
    m.def("port_state", [state, cls](const DefinitionsSet& defs, int mode_code, int detection_code, int class_code,
                                     bool power_enable, bool power_good, bool faulted) {
        // Decodes the three raw codes with the same library functions as port_mode, detection and
        // class_result, then combines them with the flags.
        return state(static_cast<int>(port_state_of(port_mode_of(mode_code), detection_of(detection_code),
                                                    class_result_of(defs, class_code), power_enable, power_good, faulted)));
    }, py::arg("defs"), py::arg("mode"), py::arg("detection"), py::arg("class_code"), py::arg("power_enable"),
       py::arg("power_good"), py::arg("faulted") = false,
       "The PortState of a port from its codes (as a PortSnapshot has them), as `vantrel serve` works it out.");
}
