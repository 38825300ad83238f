// The plain records the chip and the routines return: read-only fields, ==, repr and to_dict.

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "bindings.hpp"

namespace vantrel::python {

namespace {

// ---- Plain records ----

// Binds a record's fields read-only and remembers their names for to_dict, __eq__ and __repr__.
template <class T>
class Record {
public:
    // Creates the Python class in the module at once; field, computed and finish then add to it.
    // No constructor is bound, so Python code can read records but not create them.
    Record(py::module_& m, const char* name, const char* doc) : cls_(m, name, doc) {}

    // Returns the same Record so that calls can be chained on a temporary, which lives until the
    // end of the full expression. The order of the calls is the order of the keys in to_dict and
    // of the values in the repr.
    template <class V>
    Record& field(const char* name, V T::*member, const char* doc = "") {
        cls_.def_readonly(name, member, doc);
        names_->push_back(name);
        return *this;
    }
    // For a value that needs converting before Python sees it, such as an array cut to its used
    // length. The getter runs at each access, and so also for each to_dict, comparison and repr.
    template <class F>
    Record& computed(const char* name, F getter, const char* doc = "") {
        cls_.def_property_readonly(name, getter, doc);
        names_->push_back(name);
        return *this;
    }
    // Ends the chain by adding the methods that work on the whole record. They go through the
    // collected names, so one field or computed call is enough to put a value in the dict, the
    // comparison and the repr.
    py::class_<T>& finish() {
        // The lambdas capture this local copy of the shared pointer. Using names_ directly would
        // capture this, and the Record is a temporary that is gone long before Python calls the
        // methods.
        auto names = names_;
        cls_.def(
            "to_dict",
            [names](py::object self) {
                py::dict d;
                // Reads each value through its Python attribute, so plain and computed fields take
                // the same path and arrive already converted to Python objects.
                for (const auto& n : *names) d[py::str(n)] = plain(py::getattr(self, n.c_str()));
                return d;
            },
            "The record as a dict of plain values (nested records as dicts, bytes as a list), for JSON.");
        cls_.def("__eq__", [](py::object self, py::object other) -> py::object {
            // NotImplemented lets Python try the other operand and then fall back to identity, so
            // comparing a record with 3 gives False instead of an error. It is a shared singleton,
            // hence the borrowed reference.
            if (!py::isinstance(other, py::type::of(self))) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            // Comparing the dicts also compares nested records and lists by value. Each to_dict
            // makes new float objects, so a record holding a NaN is unequal even to itself.
            return self.attr("to_dict")().equal(other.attr("to_dict")()) ? py::bool_(true) : py::bool_(false);
        }, "Equal when every value is.");
        // Records compare by value, so the default hash by identity would give equal records
        // different hashes and break sets and dict keys. With None here, hash(record) raises
        // TypeError.
        cls_.attr("__hash__") = py::none();
        cls_.def("__repr__", [names](py::object self) {
            // The name comes from the object's own type, so a Python subclass shows its own name.
            std::string out = py::type::of(self).attr("__name__").cast<std::string>() + "(";
            for (std::size_t i = 0; i < names->size(); ++i) {
                if (i) out += ", ";
                // Uses each value's own repr, so strings are quoted and nested records print in
                // the same form. A TimedResult with met true and seconds 0.5 prints as
                // TimedResult(met=True, seconds=0.5).
                out += (*names)[i] + "=" + py::repr(py::getattr(self, (*names)[i].c_str())).cast<std::string>();
            }
            return out + ")";
        });
        // The reference is to a member of this Record. When the Record is a temporary, as in
        // init_records, it is valid until the end of that statement; copy the class_ to keep it
        // longer.
        return cls_;
    }

private:
    // Reduces a value to what JSON can hold, calling itself for list items. Numbers, strings and
    // None come back unchanged, and so does a tuple, whose items are not visited.
    static py::object plain(py::object v) {
        // Recognises a nested record by its to_dict method rather than its type, so any class
        // finished by this template nests without being named here.
        if (py::hasattr(v, "to_dict")) return v.attr("to_dict")();
        // JSON has no bytes type. Iterating bytes yields integers, so b'\x01\xff' becomes [1,
        // 255].
        if (py::isinstance<py::bytes>(v)) return py::list(v);
        if (py::isinstance<py::list>(v)) {
            py::list out;
            for (auto item : v) out.append(plain(py::reinterpret_borrow<py::object>(item)));
            return out;
        }
        return v;
    }

    py::class_<T> cls_;
    // Shared with the bound methods, which keep the list alive for as long as the Python class
    // holds them.
    std::shared_ptr<std::vector<std::string>> names_ = std::make_shared<std::vector<std::string>>();
};

template <class T, std::size_t N>
py::list first(const std::array<T, N>& items, int count) {
    py::list out;
    // Stops at the smaller of count and N: with N 4, a count of 2 gives two items and a count of 9
    // gives four. Zero or a negative count gives an empty list. Each item is copied into its
    // Python object, so it stays valid after the record is gone.
    for (int i = 0; i < count && i < static_cast<int>(N); ++i) out.append(items[static_cast<std::size_t>(i)]);
    return out;
}

}  // namespace

// Binds the inner records before the snapshots that nest them. The names given here are attribute
// names, dict keys and repr labels at once, so renaming one changes the JSON as well.
void init_records(py::module_& m) {
    // Because the fields are not shifted, they must be compared with unshifted constants: a field
    // in the upper four bits of a byte 0x3A would read 0x30, not 3.
    Record<ChipId>(m, "ChipId", "Identification registers, each byte masked by its field and left in place.")
        .field("manufacturer_id", &ChipId::manufacturer_id, "VENDOR_ID manufacturer field, masked in place.")
        .field("ic_id", &ChipId::ic_id, "VENDOR_ID IC field, masked in place.")
        .field("firmware_major_revision", &ChipId::firmware_major_revision, "FIRMWARE_REVISION major field, masked in place.")
        .field("firmware_minor_revision", &ChipId::firmware_minor_revision, "FIRMWARE_REVISION minor field, masked in place.")
        .field("firmware_micro_version", &ChipId::firmware_micro_version, "FIRMWARE_MICRO_VERSION.")
        .field("device_id", &ChipId::device_id, "CHIP_REVISION device ID field, masked in place (not shifted).")
        .field("silicon_revision", &ChipId::silicon_revision, "CHIP_REVISION silicon revision field, masked in place.")
        .field("sense_resistor", &ChipId::sense_resistor, "CHIP_REVISION sense resistor field, masked in place.")
        .finish();
    Record<PortEvents>(m, "PortEvents", "One port's event bits (0 or 1); power_on_fault is the 2-bit code.")
        .field("power_enable_change", &PortEvents::power_enable_change, "get_port_power_enable_change")
        .field("power_good_change", &PortEvents::power_good_change, "get_port_power_good_change")
        .field("detect_cc_done", &PortEvents::detect_cc_done, "get_port_detect_connection_check_done")
        .field("class_done", &PortEvents::class_done, "get_port_class_done")
        .field("pcut_fault", &PortEvents::pcut_fault, "get_port_2p_pcut_fault")
        .field("disconnect", &PortEvents::disconnect, "get_port_disconnect_fault")
        .field("start_fault", &PortEvents::start_fault, "get_port_start_fault")
        .field("ilim_fault", &PortEvents::ilim_fault, "get_port_ilim_fault")
        .field("power_on_fault", &PortEvents::power_on_fault, "get_port_power_on_fault")
        .finish();
    // Unlike PortEvents, these bytes are not split into ports: the caller has to mask the bits.
    Record<QuadEvents>(m, "QuadEvents", "One quad's event registers as read, whole bytes.")
        .field("power_event", &QuadEvents::power_event, "POWER_EVENT byte.")
        .field("probe_event", &QuadEvents::probe_event, "PROBE_EVENT byte.")
        .field("disconnect_pcut_fault", &QuadEvents::disconnect_pcut_fault, "DISCONNECT_PCUT_FAULT byte.")
        .field("ilim_start_fault", &QuadEvents::ilim_start_fault, "ILIM_START_FAULT byte.")
        .field("supply_event", &QuadEvents::supply_event, "get_supply_event")
        .field("power_on_fault", &QuadEvents::power_on_fault, "POWER_ON_FAULT byte.")
        .finish();
    // The arrays have a fixed size and the counts say how much of it is used. Binding them
    // directly would also show the unused tail; this way len(events.ports) is the number of ports.
    Record<ChipEvents>(m, "ChipEvents", "The latched events of every quad and port, from one read of each register.")
        .computed("quads", [](const ChipEvents& e) { return first(e.quads, e.num_quads); }, "QuadEvents per quad.")
        .computed("ports", [](const ChipEvents& e) { return first(e.ports, e.num_ports); }, "PortEvents by system port.")
        .finish();
    // The 4-pair police power and the connection check belong to the pair, so both ports of a pair
    // report them.
    Record<PortSnapshot>(m, "PortSnapshot", "One port's state; each value is what the single operation returns.")
        .field("port", &PortSnapshot::port, "system port")
        .field("detection_status", &PortSnapshot::detection_status, "get_probed_detection_status")
        .field("class_status", &PortSnapshot::class_status, "get_probed_class_status")
        .field("power_enable", &PortSnapshot::power_enable, "get_port_power_enable")
        .field("power_good", &PortSnapshot::power_good, "get_port_power_good")
        .field("mode", &PortSnapshot::mode, "get_port_mode")
        .field("disconnect_enable", &PortSnapshot::disconnect_enable, "get_port_disconnect_enable")
        .field("detection_enable", &PortSnapshot::detection_enable, "get_port_detection_connection_check_enable")
        .field("classification_enable", &PortSnapshot::classification_enable, "get_port_classification_enable")
        .field("power_priority", &PortSnapshot::power_priority, "get_port_power_priority (1: low priority)")
        .field("disable_pcut", &PortSnapshot::disable_pcut, "get_port_disable_pcut")
        .field("multi_bit_priority", &PortSnapshot::multi_bit_priority, "get_port_multi_bit_priority")
        .field("police_2p_w", &PortSnapshot::police_2p_w, "get_2p_port_police_power_w")
        .field("police_4p_w", &PortSnapshot::police_4p_w, "get_4p_police_power_w of the port's pair")
        .field("power_allocation_code", &PortSnapshot::power_allocation_code, "get_power_config().first")
        .field("power_2p4p_mode", &PortSnapshot::power_2p4p_mode, "get_power_config().second")
        .field("power_allocation_w", &PortSnapshot::power_allocation_w, "get_power_allocation; empty where that has no power or refuses the code")
        .field("voltage", &PortSnapshot::voltage, "get_port_voltage, volts")
        .field("current", &PortSnapshot::current, "get_port_current, amperes")
        .field("power", &PortSnapshot::power, "voltage x current, watts")
        .field("resistance", &PortSnapshot::resistance, "port_get_resistance, ohms")
        .field("capacitance", &PortSnapshot::capacitance, "port_get_capacitance, farads")
        .field("class_requested", &PortSnapshot::class_requested, "get_port_class_requested")
        .field("class_assigned", &PortSnapshot::class_assigned, "get_port_class_assigned")
        .field("autoclass_detected", &PortSnapshot::autoclass_detected, "get_port_autoclass_detected")
        .field("autoclass_power_raw", &PortSnapshot::autoclass_power_raw, "get_raw_port_autoclass_power")
        .field("autoclass_power_w", &PortSnapshot::autoclass_power_w, "get_port_calculated_autoclass_power")
        .field("connection_check", &PortSnapshot::connection_check, "get_port_pair_connection_check of the port's pair")
        .field("events", &PortSnapshot::events, "from the read-only views: nothing is cleared")
        .finish();
    Record<QuadSnapshot>(m, "QuadSnapshot", "One quad's state.")
        .field("interrupt", &QuadSnapshot::interrupt, "get_global_interrupt_status")
        .field("interrupt_mask", &QuadSnapshot::interrupt_mask, "get_global_interrupt_mask")
        .field("events", &QuadSnapshot::events, "the read-only views of the event registers")
        .field("temperature", &QuadSnapshot::temperature, "get_global_temperature, degrees C")
        .field("vpwr", &QuadSnapshot::vpwr, "get_vpwr_voltage, volts")
        .field("firmware_revision", &QuadSnapshot::firmware_revision, "get_firmware_revision")
        .field("id", &QuadSnapshot::id, "global_get_id")
        .computed(
            "registers",
            [](const QuadSnapshot& q) {
                // The explicit length is needed because register bytes may be 0, and a bare char
                // pointer would end the string at the first one. A byte is found by its address,
                // as in quad.registers[0x10]; to_dict turns the whole into a list of integers.
                return py::bytes(reinterpret_cast<const char*>(q.registers.data()), q.registers.size());
            },
            "The 256 register bytes read in this pass by address; every other byte is 0.")
        .finish();
    Record<ChipSnapshot>(m, "ChipSnapshot", "The chip's state from one pass over its registers.")
        .computed("quads", [](const ChipSnapshot& s) { return first(s.quads, s.num_quads); }, "QuadSnapshot per quad.")
        .computed("ports", [](const ChipSnapshot& s) { return first(s.ports, s.num_ports); }, "PortSnapshot by system port.")
        .finish();
    // No truth value is bound, so a TimedResult is true in an if even when the wait failed: test
    // .met.
    Record<TimedResult>(m, "TimedResult", "Whether a routine's condition was met, and the seconds it took.")
        .field("met", &TimedResult::met, "Whether the awaited condition was met.")
        .field("seconds", &TimedResult::seconds, "Seconds from the start to the end of the poll.")
        .finish();
    // There is no met flag here, so a caller recognises a missing measurement by watts being 0.
    Record<AutoclassPowerResult>(m, "AutoclassPowerResult", "Autoclass power in watts (0 when none came) and seconds.")
        .field("watts", &AutoclassPowerResult::watts, "Autoclass power, watts (0 when no measurement came).")
        .field("seconds", &AutoclassPowerResult::seconds, "Seconds the poll took.")
        .finish();
    // Not a tuple: read it by attribute, since no iteration is bound for unpacking.
    Record<VoltageCurrent>(m, "VoltageCurrent", "A port's voltage and current.")
        .field("volts", &VoltageCurrent::volts, "The port voltage, volts.")
        .field("amperes", &VoltageCurrent::amperes, "The port current, amperes.")
        .finish();

}

}  // namespace vantrel::python
