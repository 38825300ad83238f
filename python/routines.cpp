// The routines and the class demotion helpers, module functions taking the chip.

#include <pybind11/stl.h>

#include <fmt/format.h>

#include "bindings.hpp"

namespace vantrel::python {

// A function pointer does not carry C++ default arguments, so the defaults Python sees are the
// ones written here. The py::arg names are matched to parameters by position: swapping two of them
// still compiles but mislabels the arguments. Functions that take the chip go through routine; the
// demotion helpers below are bound without it.
void init_routines(py::module_& m) {
    m.def("report_id", routine(&report_id), py::arg("chip"), "Logs and returns the identification registers.");
    m.def("configure_port_2p_auto", routine(&configure_port_2p_auto), py::arg("chip"), py::arg("port"),
          "AUTO mode with detection and classification enabled, for one port.");
    m.def("configure_port_pair_4p_auto", routine(&configure_port_pair_4p_auto), py::arg("chip"),
          py::arg("port_pair"), "AUTO mode with detection and classification, for both ports of a pair.");
    m.def("get_port_voltage_and_current", routine(&get_port_voltage_and_current), py::arg("chip"), py::arg("port"),
          py::arg("do_print") = false, "The port's voltage and current.");
    m.def("get_port_power_consumption", routine(&get_port_power_consumption), py::arg("chip"), py::arg("port"),
          py::arg("do_print") = false, "The port's power, watts.");
    m.def("time_port_on", routine(&time_port_on), py::arg("chip"), py::arg("port"), py::arg("timeout") = 2.0,
          py::arg("do_print") = false, "Waits until the port is enabled and good.");
    m.def("time_port_off", routine(&time_port_off), py::arg("chip"), py::arg("port"), py::arg("timeout") = 1.0,
          py::arg("do_print") = false, "Waits until the port is neither enabled nor good.");
    // Here clear_on_read comes before timeout, whereas time_port_on has timeout in third place.
    // Passing these by keyword avoids giving a timeout to the wrong parameter.
    m.def("time_port_detect_cc", routine(&time_port_detect_cc), py::arg("chip"), py::arg("port"),
          py::arg("clear_on_read") = false, py::arg("timeout") = 1.0, py::arg("do_print") = false,
          "Waits for the port's detection/connection-check done bit.");
    m.def("time_port_class_done", routine(&time_port_class_done), py::arg("chip"), py::arg("port"),
          py::arg("clear_on_read") = false, py::arg("timeout") = 1.0, py::arg("do_print") = false,
          "Waits for the port's class-done bit.");
    m.def("time_all_ports_on", routine(&time_all_ports_on), py::arg("chip"), py::arg("timeout") = 5.0,
          py::arg("do_print") = false, "Waits until every port is on.");
    // The timeout has no default here, so the caller must choose one.
    m.def("poll_for_interrupt", routine(&poll_for_interrupt), py::arg("chip"), py::arg("timeout"),
          py::arg("do_print") = false, "Waits until some quad's INTERRUPT is not zero.");
    m.def("poll_for_autoclass_power_measurement", routine(&poll_for_autoclass_power_measurement), py::arg("chip"),
          py::arg("port"), py::arg("timeout") = 4.0, "Waits for the port's autoclass power.");

    // ---- Class demotion (pure functions: no bus, the GIL is kept) ----
    m.def("get_power_demotion_assigned_class", &get_power_demotion_assigned_class,
          py::arg("pse_power_available_class"), py::arg("pd_requested_class"),
          "The class a single-signature PD is assigned with the pair's available class, or None.");
    // Turns a Python class argument into a ClassArg. The helpers below take py::object so that
    // every kind of value reaches this check and a wrong one gets its message, instead of
    // pybind11's refusal of the arguments.
    auto class_arg = [](const py::object& v) -> ClassArg {
        if (v.is_none()) return ClassArg(std::nullopt);
        // Must come before the int test: bool is a subclass of int in Python, so True would
        // otherwise pass as class 1.
        if (py::isinstance<py::bool_>(v)) throw TypeError("a class is a number or a label, not a bool");
        if (py::isinstance<py::int_>(v)) return ClassArg(v.cast<int>());
        // The label is passed on as it is; its spelling is not checked here.
        if (py::isinstance<py::str>(v)) return ClassArg(v.cast<std::string>());
        // Names the offending type: 2.5 gives 'a class is a number or a label, not float'.
        throw TypeError(fmt::format("a class is a number or a label, not {}",
                                    py::type::of(v).attr("__name__").cast<std::string>()));
    };
    // class_arg is a local variable, so it is captured by copy: the bound function is called after
    // init_routines has returned.
    m.def("convert_dual_signature_class_to_int",
          [class_arg](py::object c) { return convert_dual_signature_class_to_int(class_arg(c)); },
          py::arg("dual_sig_class"), "The number of a class or label ('3d' gives 3); None stays None.");
    m.def("convert_dual_signature_class_to_d_str",
          [class_arg](py::object c) { return convert_dual_signature_class_to_d_str(class_arg(c)); },
          py::arg("dual_sig_class"), "The dual-signature label of a class (3 gives '3d'); None stays None.");
    m.def("get_dual_signature_power_demotion_assigned_classes",
          [class_arg](int available, py::object pri, py::object sec) {
              // The available class is a plain int, so None is refused there, while either
              // requested class may be a number, a label or None.
              return get_dual_signature_power_demotion_assigned_classes(available, class_arg(pri), class_arg(sec));
          },
          py::arg("power_available_class"), py::arg("pri_requested_class"), py::arg("sec_requested_class"),
          "(primary, secondary) classes assigned to a dual-signature PD.");

}

}  // namespace vantrel::python
