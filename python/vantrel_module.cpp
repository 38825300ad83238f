// The native part of the Python package `vantrel`: the library's chips, snapshot records, register
// maps, routines, demotion helpers and bootloader; each error kind of the library is raised as an
// exception class of the module.
//
// Every operation that may touch the bus releases the GIL and holds the chip's own lock, so Python
// threads drive different benches at once while two threads sharing one chip take turns (the C++
// object serves one caller at a time).

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <vantrel/vantrel.hpp>
#include <vantrel/open_chip.hpp>

namespace py = pybind11;
using namespace vantrel;

namespace {

// ---- Chips with a lock of their own ----

struct ChipLock {
    std::mutex mutex;
    virtual ~ChipLock() = default;
};

template <class Model>
struct Locked final : Model, ChipLock {
    using Model::Model;
};

std::mutex& lock_of(const PSE& chip) {
    // Every chip object the module hands out is a Locked<...>.
    return const_cast<ChipLock&>(dynamic_cast<const ChipLock&>(chip)).mutex;
}

// Wraps a member function: the GIL is released and the chip locked for the call.
template <class C, class R, class... A>
auto op(R (C::*f)(A...)) {
    return [f](C& self, A... a) -> R {
        py::gil_scoped_release release;
        std::lock_guard lock(lock_of(self));
        return (self.*f)(a...);
    };
}
template <class C, class R, class... A>
auto op(R (C::*f)(A...) const) {
    return [f](const C& self, A... a) -> R {
        py::gil_scoped_release release;
        std::lock_guard lock(lock_of(self));
        return (self.*f)(a...);
    };
}
// The same for a routine taking the chip as its first argument.
template <class R, class... A>
auto routine(R (*f)(PSE&, A...)) {
    return [f](PSE& chip, A... a) -> R {
        py::gil_scoped_release release;
        std::lock_guard lock(lock_of(chip));
        return f(chip, a...);
    };
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

std::unique_ptr<PSE> make_chip(const std::string& model, int address, std::unique_ptr<Bus> bus,
                               const BusOptions& options) {
    if (model == "PX8814") return std::make_unique<Locked<PX8814>>(address, std::move(bus), options);
    if (model == "PX8813") return std::make_unique<Locked<PX8813>>(address, std::move(bus), options);
    if (model == "PX8812") return std::make_unique<Locked<PX8812>>(address, std::move(bus), options);
    throw ValueError(fmt::format("Invalid model: {} (PX8814, PX8813 or PX8812)", model));
}

// The library's one chip opening, building the module's locked chip objects.
std::unique_ptr<PSE> open_chip(std::optional<std::string> model, int address, std::optional<std::string> bridge,
                               std::optional<std::string> serial, std::optional<int> dev_index,
                               std::optional<double> baud, std::optional<std::string> i2c_bus) {
    OpenOptions options;
    options.model = model && !model->empty() ? *model : "auto";
    options.address = address;
    options.bridge = bridge ? *bridge : "auto";
    options.serial = serial.value_or("");
    options.cp2112_index = dev_index;
    options.baud = baud;
    options.adapter = i2c_bus.value_or("");
    options.factory = make_chip;
    return vantrel::open_chip(options).chip;
}

// ---- Plain records ----

// Binds a record's fields read-only and remembers their names for to_dict, __eq__ and __repr__.
template <class T>
class Record {
public:
    Record(py::module_& m, const char* name, const char* doc) : cls_(m, name, doc) {}

    template <class V>
    Record& field(const char* name, V T::*member, const char* doc = "") {
        cls_.def_readonly(name, member, doc);
        names_->push_back(name);
        return *this;
    }
    template <class F>
    Record& computed(const char* name, F getter, const char* doc = "") {
        cls_.def_property_readonly(name, getter, doc);
        names_->push_back(name);
        return *this;
    }
    py::class_<T>& finish() {
        auto names = names_;
        cls_.def(
            "to_dict",
            [names](py::object self) {
                py::dict d;
                for (const auto& n : *names) d[py::str(n)] = plain(py::getattr(self, n.c_str()));
                return d;
            },
            "The record as a dict of plain values (nested records as dicts, bytes as a list), for JSON.");
        cls_.def("__eq__", [](py::object self, py::object other) -> py::object {
            if (!py::isinstance(other, py::type::of(self))) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            return self.attr("to_dict")().equal(other.attr("to_dict")()) ? py::bool_(true) : py::bool_(false);
        }, "Equal when every value is.");
        cls_.attr("__hash__") = py::none();
        cls_.def("__repr__", [names](py::object self) {
            std::string out = py::type::of(self).attr("__name__").cast<std::string>() + "(";
            for (std::size_t i = 0; i < names->size(); ++i) {
                if (i) out += ", ";
                out += (*names)[i] + "=" + py::repr(py::getattr(self, (*names)[i].c_str())).cast<std::string>();
            }
            return out + ")";
        });
        return cls_;
    }

private:
    static py::object plain(py::object v) {
        if (py::hasattr(v, "to_dict")) return v.attr("to_dict")();
        if (py::isinstance<py::bytes>(v)) return py::list(v);
        if (py::isinstance<py::list>(v)) {
            py::list out;
            for (auto item : v) out.append(plain(py::reinterpret_borrow<py::object>(item)));
            return out;
        }
        return v;
    }

    py::class_<T> cls_;
    std::shared_ptr<std::vector<std::string>> names_ = std::make_shared<std::vector<std::string>>();
};

template <class T, std::size_t N>
py::list first(const std::array<T, N>& items, int count) {
    py::list out;
    for (int i = 0; i < count && i < static_cast<int>(N); ++i) out.append(items[static_cast<std::size_t>(i)]);
    return out;
}

// ---- Ctrl+C ----

// The routines' clock: the steady clock, which also lets a pending Ctrl+C end a routine of the main
// thread as a KeyboardInterrupt. Signals are looked at about every 50 ms, so polls stay fast.
class InterruptibleClock final : public RoutineClock {
public:
    explicit InterruptibleClock(std::thread::id main) : main_(main) {}
    double now() override {
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        if (std::this_thread::get_id() == main_ && t - last_check_ >= 0.05) {
            last_check_ = t;
            check_signals();
        }
        return t;
    }
    static void check_signals() {
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }

private:
    std::thread::id main_;
    double last_check_ = 0;
};

// A sleep for the bootloader's waits that ends early with KeyboardInterrupt on Ctrl+C.
void interruptible_sleep(double seconds) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    const clock::duration step = std::chrono::milliseconds(20);
    while (true) {
        InterruptibleClock::check_signals();
        const clock::duration left = end - clock::now();
        if (left <= clock::duration::zero()) return;
        std::this_thread::sleep_for(std::min(left, step));
    }
}

// ---- Errors ----

struct Exceptions {
    py::object error, value, type, nak, timeout, connection, runtime, attribute, lookup, hid_smbus;
};

py::object make_exception(py::module_& m, const char* name, py::handle base, py::handle builtin, const char* doc) {
    py::object bases = builtin ? py::object(py::make_tuple(base, builtin)) : py::tuple(py::make_tuple(base));
    py::object cls = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc((std::string("vantrel.") + name).c_str(), doc, bases.ptr(), nullptr));
    if (!cls) throw py::error_already_set();
    m.attr(name) = cls;
    return cls;
}

}  // namespace

void init_vocabulary(py::module_& m);  // vocabulary.cpp

PYBIND11_MODULE(_vantrel, m) {
    m.doc() = "Native part of the vantrel package: PX881x PoE PSE chips over USB-I2C bridges.";

    // ---- Exceptions ----
    // Never freed: the translator may run until the interpreter ends, and a reference dropped after
    // that would touch a finalised interpreter.
    static Exceptions& ex = *new Exceptions;
    ex.error = make_exception(m, "Error", PyExc_Exception, nullptr, "Every error the library reports.");
    ex.value = make_exception(m, "ValueError", ex.error, PyExc_ValueError, "A bad argument value.");
    ex.type = make_exception(m, "TypeError", ex.error, PyExc_TypeError, "An argument of the wrong kind.");
    ex.nak = make_exception(m, "NAKError", ex.error, PyExc_OSError, "A slave that does not acknowledge its address.");
    ex.timeout = make_exception(m, "TimeoutError", ex.error, PyExc_TimeoutError,
                                "A bridge exchange that did not finish in time.");
    ex.connection = make_exception(m, "ConnectionError", ex.error, PyExc_ConnectionError,
                                   "The bridge could not be reached or went away.");
    ex.runtime = make_exception(m, "RuntimeError", ex.error, PyExc_RuntimeError,
                                "A failure of the bridge or its library that fits no narrower kind.");
    ex.attribute = make_exception(m, "AttributeError", ex.error, PyExc_AttributeError,
                                  "A name or a state that an object does not have.");
    ex.lookup = make_exception(m, "LookupError", ex.error, PyExc_LookupError, "A key that a table does not hold.");
    ex.hid_smbus = make_exception(m, "HidSmbusError", ex.error, PyExc_OSError,
                                  "A failing status of the CP2112 library; .status is its code, .name its name.");
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const HidSmbusError& e) {
            py::object err = ex.hid_smbus(e.what());
            err.attr("status") = e.status();
            err.attr("name") = e.name();
            PyErr_SetObject(ex.hid_smbus.ptr(), err.ptr());
        } catch (const ValueError& e) {
            PyErr_SetString(ex.value.ptr(), e.what());
        } catch (const TypeError& e) {
            PyErr_SetString(ex.type.ptr(), e.what());
        } catch (const NAKError& e) {
            PyErr_SetString(ex.nak.ptr(), e.what());
        } catch (const TimeoutError& e) {
            PyErr_SetString(ex.timeout.ptr(), e.what());
        } catch (const ConnectionError& e) {
            PyErr_SetString(ex.connection.ptr(), e.what());
        } catch (const RuntimeError& e) {
            PyErr_SetString(ex.runtime.ptr(), e.what());
        } catch (const AttributeError& e) {
            PyErr_SetString(ex.attribute.ptr(), e.what());
        } catch (const LookupError& e) {
            PyErr_SetString(ex.lookup.ptr(), e.what());
        } catch (const Error& e) {
            PyErr_SetString(ex.error.ptr(), e.what());
        }
    });

    set_routine_clock(std::make_shared<InterruptibleClock>(std::this_thread::get_id()));

    // ---- Records ----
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
    Record<QuadEvents>(m, "QuadEvents", "One quad's event registers as read, whole bytes.")
        .field("power_event", &QuadEvents::power_event, "POWER_EVENT byte.")
        .field("probe_event", &QuadEvents::probe_event, "PROBE_EVENT byte.")
        .field("disconnect_pcut_fault", &QuadEvents::disconnect_pcut_fault, "DISCONNECT_PCUT_FAULT byte.")
        .field("ilim_start_fault", &QuadEvents::ilim_start_fault, "ILIM_START_FAULT byte.")
        .field("supply_event", &QuadEvents::supply_event, "get_supply_event")
        .field("power_on_fault", &QuadEvents::power_on_fault, "POWER_ON_FAULT byte.")
        .finish();
    Record<ChipEvents>(m, "ChipEvents", "The latched events of every quad and port, from one read of each register.")
        .computed("quads", [](const ChipEvents& e) { return first(e.quads, e.num_quads); }, "QuadEvents per quad.")
        .computed("ports", [](const ChipEvents& e) { return first(e.ports, e.num_ports); }, "PortEvents by system port.")
        .finish();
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
                return py::bytes(reinterpret_cast<const char*>(q.registers.data()), q.registers.size());
            },
            "The 256 register bytes read in this pass by address; every other byte is 0.")
        .finish();
    Record<ChipSnapshot>(m, "ChipSnapshot", "The chip's state from one pass over its registers.")
        .computed("quads", [](const ChipSnapshot& s) { return first(s.quads, s.num_quads); }, "QuadSnapshot per quad.")
        .computed("ports", [](const ChipSnapshot& s) { return first(s.ports, s.num_ports); }, "PortSnapshot by system port.")
        .finish();
    Record<TimedResult>(m, "TimedResult", "Whether a routine's condition was met, and the seconds it took.")
        .field("met", &TimedResult::met, "Whether the awaited condition was met.")
        .field("seconds", &TimedResult::seconds, "Seconds from the start to the end of the poll.")
        .finish();
    Record<AutoclassPowerResult>(m, "AutoclassPowerResult", "Autoclass power in watts (0 when none came) and seconds.")
        .field("watts", &AutoclassPowerResult::watts, "Autoclass power, watts (0 when no measurement came).")
        .field("seconds", &AutoclassPowerResult::seconds, "Seconds the poll took.")
        .finish();
    Record<VoltageCurrent>(m, "VoltageCurrent", "A port's voltage and current.")
        .field("volts", &VoltageCurrent::volts, "The port voltage, volts.")
        .field("amperes", &VoltageCurrent::amperes, "The port current, amperes.")
        .finish();

    // ---- Register maps ----
    py::class_<EncodingValue>(m, "EncodingValue", "One named value of an encoding.")
        .def_readonly("value", &EncodingValue::value, "The value.")
        .def_readonly("id", &EncodingValue::id, "Its identifier.")
        .def_readonly("text", &EncodingValue::str, "Its display text, or None.")
        .def("__repr__", [](const EncodingValue& v) { return fmt::format("EncodingValue({}, '{}')", v.value, v.id); });
    py::class_<Encoding>(m, "Encoding", "The named values of a field, or of a whole register (group '').")
        .def_readonly("group", &Encoding::group, "The field it encodes; '' for the whole register.")
        .def_readonly("values", &Encoding::values, "Every named value.")
        .def("value", &Encoding::value, py::arg("id"), "The value of an identifier (AttributeError if unknown).")
        .def(
            "text", [](const Encoding& e, int v) -> std::optional<std::string> {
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
    py::class_<RegisterDescriptor>(m, "Register", "One register of a model's map.")
        .def_readonly("ident", &RegisterDescriptor::ident, "Its identifier in the map.")
        .def_readonly("name", &RegisterDescriptor::NAME, "Its name.")
        .def_readonly("addr", &RegisterDescriptor::ADDR, "Its address.")
        .def_readonly("rw", &RegisterDescriptor::RW, "Its access ('RO', 'RW', ...), or None.")
        .def_readonly("default", &RegisterDescriptor::DEFAULT, "Its reset value, or None.")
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
                return d.REG.at(ident);
            },
            py::return_value_policy::reference_internal, py::arg("ident"),
            "The register of an identifier (AttributeError if the map has none).")
        .def_property_readonly(
            "registers", [](const DefinitionsSet& d) {
                py::list out;
                for (const auto* r : d.REG.registers()) out.append(py::cast(r, py::return_value_policy::reference));
                return out;
            },
            "Every register of the map, by identifier.")
        .def("register_at", [](const DefinitionsSet& d, int addr) { return reg_lookup(d, addr); },
             py::return_value_policy::reference, py::arg("addr"), "The register at an address, or None.")
        .def_readonly("ports", &DefinitionsSet::PORTS, "The model's system ports.")
        .def_readonly("port_pairs", &DefinitionsSet::PORT_PAIRS, "The model's port pairs.")
        .def_readonly("quads", &DefinitionsSet::QUADS, "The model's quads.");
    m.def("definitions", [](const std::string& model) -> const DefinitionsSet& {
        const std::string u = upper(model);
        if (u == "PX8814") return px8814_defs();
        if (u == "PX8813") return px8813_defs();
        if (u == "PX8812") return px8812_defs();
        if (u == "BASE" || u == "DEFS") return base_defs();
        throw ValueError(fmt::format("Invalid model: {} (PX8814, PX8813, PX8812 or base)", model));
    }, py::return_value_policy::reference, py::arg("model"), "The definitions set of a model.");

    // ---- Chips ----
    py::class_<PSE> pse(m, "PSE", "One PX881x chip, both of its quads, over the bus it owns.");
    pse.def_property_readonly("model", [](const PSE& c) { return std::string(c.class_name()); }, "'PX8814', ...")
        .def_property_readonly("defs", [](const PSE& c) -> const DefinitionsSet& { return c.DEFS; },
                               py::return_value_policy::reference_internal, "The model's definitions set.")
        .def_property_readonly("slave_address", &PSE::slave_address, "The current 7-bit address.")
        .def_property_readonly("is_open", [](const PSE& c) { return c.device() != nullptr; }, "Whether the bus is open.")
        .def_property_readonly("bridge", [](const PSE& c) -> std::optional<std::string> {
            return c.device() ? std::optional<std::string>(c.device()->name()) : std::nullopt;
        }, "The bus driver's name ('BusCP2112', 'BusFT260EV1'), or None once closed.")
        .def("close", op(&PSE::close), "Closes the bus; the chip makes no transfer afterwards.")
        .def("__enter__", [](py::object self) { return self; }, "The chip itself, for a `with` block.")
        .def("__exit__", [](PSE& self, py::args) {
            py::gil_scoped_release release;
            std::lock_guard lock(lock_of(self));
            self.close();
            return false;
        }, "Closes the bus, also when the block ends with an error.")
        .def("pulse_reset", op(&PSE::pulse_reset), py::arg("reset_time_sec") = 0.1, "Pulses the reset line.")
        .def("hw_reset_pse", op(&PSE::hw_reset_pse), "Pulses the reset line and waits for the chip to boot.")
        .def("hw_oss_toggle", op(&PSE::hw_oss_toggle), "Inverts the OSS (emergency shutdown) line.")
        .def("address_quad", op(&PSE::address_quad), py::arg("quad"), "Addresses a quad; returns the new address.")
        .def("read", op(&PSE::read), py::arg("reg_addr"), py::arg("do_print") = false, py::arg("print_null") = true,
             "Reads one register at the current address.")
        .def("read16", op(&PSE::read16), py::arg("reg_addr"), "Reads two registers, the given one as the low byte.")
        .def("write", op(&PSE::write), py::arg("reg_addr"), py::arg("data"), "Writes one register.")
        .def("read_mod_write_mask", op(&PSE::read_mod_write_mask), py::arg("reg_addr"), py::arg("data"),
             py::arg("mask"), "Replaces the bits under mask with those of data.")
        // Events and faults
        .def("get_global_interrupt_status", op(&PSE::get_global_interrupt_status), py::arg("quad") = 0,
             "The INTERRUPT byte of a quad.")
        .def("get_global_interrupt_mask", op(&PSE::get_global_interrupt_mask), py::arg("quad") = 0,
             "The INTERRUPT_MASK byte of a quad.")
        .def("set_global_interrupt_mask", op(&PSE::set_global_interrupt_mask), py::arg("mask"), py::arg("quad") = 0,
             "Writes INTERRUPT_MASK of a quad (1 = kind enabled).")
        .def("get_port_power_enable_change", op(&PSE::get_port_power_enable_change), py::arg("port"),
             py::arg("clear_on_read") = 0, "The port's power-enable change bit.")
        .def("get_port_power_good_change", op(&PSE::get_port_power_good_change), py::arg("port"),
             py::arg("clear_on_read") = 0, "The port's power-good change bit.")
        .def("get_port_detect_connection_check_done", op(&PSE::get_port_detect_connection_check_done),
             py::arg("port"), py::arg("clear_on_read") = 0, "The port's detection/connection-check done bit.")
        .def("get_port_class_done", op(&PSE::get_port_class_done), py::arg("port"), py::arg("clear_on_read") = 0,
             "The port's class-done bit.")
        .def("get_port_disconnect_fault", op(&PSE::get_port_disconnect_fault), py::arg("port"),
             py::arg("clear_on_read") = 0, "The port's disconnect bit.")
        .def("get_port_start_fault", op(&PSE::get_port_start_fault), py::arg("port"), py::arg("clear_on_read") = 0,
             "The port's start fault bit.")
        .def("get_port_ilim_fault", op(&PSE::get_port_ilim_fault), py::arg("port"), py::arg("clear_on_read") = 0,
             "The port's current-limit fault bit.")
        .def("get_port_power_on_fault", op(&PSE::get_port_power_on_fault), py::arg("port"),
             py::arg("clear_on_read") = 0, "The port's POWER_ON_FAULT code 0-3.")
        .def("get_supply_event", op(&PSE::get_supply_event), py::arg("quad") = 0, py::arg("clear_on_read") = 0,
             "The SUPPLY_EVENT byte of a quad.")
        .def("read_events", [](PSE& self) {
            py::gil_scoped_release release;
            std::lock_guard lock(lock_of(self));
            return self.read_events();
        }, "The latched events of every quad and port; reads the clear-on-read views, which clears them.")
        // Port status
        .def("get_probed_detection_status", op(&PSE::get_probed_detection_status), py::arg("port"),
             "The DETECT code of the port's probe status.")
        .def("get_probed_class_status", op(&PSE::get_probed_class_status), py::arg("port"),
             "The CLASS code of the port's probe status.")
        .def("get_power_status", op(&PSE::get_power_status), py::arg("quad") = 0, "The POWER_STATUS byte of a quad.")
        .def("get_port_power_enable", op(&PSE::get_port_power_enable), py::arg("port"), "The port's power-enable bit.")
        .def("get_port_power_good", op(&PSE::get_port_power_good), py::arg("port"), "The port's power-good bit.")
        .def("get_port_power_enable_and_good", op(&PSE::get_port_power_enable_and_good), py::arg("port"),
             "Whether the port is enabled and good.")
        .def("get_port_pair_connection_check", op(&PSE::get_port_pair_connection_check), py::arg("port_pair"),
             py::arg("do_print") = false, "The pair's connection check code 0-3.")
        // Modes and enables
        .def("set_port_mode", op(&PSE::set_port_mode), py::arg("port"), py::arg("mode"), py::arg("do_print") = false,
             "Sets a port's mode (0 OFF, 1 MANUAL, 2 SEMI_AUTO, 3 AUTO).")
        .def("set_port_mode_shutdown", op(&PSE::set_port_mode_shutdown), py::arg("port"), py::arg("do_print") = false,
             "Puts a port into OFF mode.")
        .def("set_port_mode_manual", op(&PSE::set_port_mode_manual), py::arg("port"), py::arg("do_print") = false,
             "Puts a port into MANUAL mode.")
        .def("set_port_mode_semi_auto", op(&PSE::set_port_mode_semi_auto), py::arg("port"),
             py::arg("do_print") = false, "Puts a port into SEMI_AUTO mode.")
        .def("set_port_mode_auto", op(&PSE::set_port_mode_auto), py::arg("port"), py::arg("do_print") = false,
             "Puts a port into AUTO mode.")
        .def("set_all_ports_mode", op(&PSE::set_all_ports_mode), py::arg("mode"), py::arg("do_print") = false,
             "Sets every port's mode.")
        .def("get_port_mode", op(&PSE::get_port_mode), py::arg("port"), "The port's mode.")
        .def("set_port_detection_connection_check_classification_enable",
             op(&PSE::set_port_detection_connection_check_classification_enable), py::arg("port"),
             py::arg("value") = 1, "Enables (1) or disables (0) the port's detection and classification.")
        .def("set_port_dc_disconnect_enable", op(&PSE::set_port_dc_disconnect_enable), py::arg("port"),
             py::arg("value") = 1, "Enables the port's DC disconnect.")
        .def("set_port_power_priority", op(&PSE::set_port_power_priority), py::arg("port"), py::arg("value") = 1,
             "1 makes the port low priority: an OSS event shuts it down.")
        .def("get_port_disconnect_enable", op(&PSE::get_port_disconnect_enable), py::arg("port"),
             "The port's DC disconnect enable bit.")
        .def("set_port_detection_connection_check_enable", op(&PSE::set_port_detection_connection_check_enable),
             py::arg("port"), py::arg("value") = 1, "Enables the port's detection and connection check.")
        .def("get_port_detection_connection_check_enable", op(&PSE::get_port_detection_connection_check_enable),
             py::arg("port"), "The port's detection/connection-check enable bit.")
        .def("set_port_classification_enable", op(&PSE::set_port_classification_enable), py::arg("port"),
             py::arg("value") = 1, "Enables the port's classification.")
        .def("get_port_classification_enable", op(&PSE::get_port_classification_enable), py::arg("port"),
             "The port's classification enable bit.")
        .def("get_port_power_priority", op(&PSE::get_port_power_priority), py::arg("port"),
             "The port's priority bit (1: low priority).")
        .def("set_port_disable_pcut", op(&PSE::set_port_disable_pcut), py::arg("port"), py::arg("value") = 1,
             "1 disables the port's power cut.")
        .def("get_port_disable_pcut", op(&PSE::get_port_disable_pcut), py::arg("port"), "The port's pcut-disable bit.")
        .def("set_port_pair_mode", op(&PSE::set_port_pair_mode), py::arg("port_pair"), py::arg("mode"),
             py::arg("do_print") = false, "Sets both ports of a pair to a mode in one write.")
        .def("set_port_pair_detection_connection_check_classification_enable",
             op(&PSE::set_port_pair_detection_connection_check_classification_enable), py::arg("port_pair"),
             py::arg("value") = 1, py::arg("do_print") = false,
             "Enables detection and classification of both ports of a pair.")
        .def("set_port_multi_bit_priority", op(py::overload_cast<int, int>(&PSE::set_port_multi_bit_priority)),
             py::arg("port"), py::arg("priority"), "The port's multi-bit priority, 0 highest to 7 lowest.")
        .def("get_port_multi_bit_priority", op(&PSE::get_port_multi_bit_priority), py::arg("port"),
             "The port's multi-bit priority.")
        .def("get_port_pair_power_enable_and_good", op(&PSE::get_port_pair_power_enable_and_good),
             py::arg("port_pair"), "Whether both ports of the pair are enabled and good.")
        .def("get_port_2p_pcut_fault", op(&PSE::get_port_2p_pcut_fault), py::arg("port"),
             py::arg("clear_on_read") = 0, "The port's 2-pair power cut fault bit.")
        .def("get_4p_pcut_fault", op(&PSE::get_4p_pcut_fault), py::arg("port_pair"), py::arg("clear_on_read") = 0,
             "The pair's 4-pair power cut bit.")
        .def("get_over_temperature_event", op(&PSE::get_over_temperature_event), py::arg("quad") = 0,
             py::arg("clear_on_read") = 0, "The quad's over-temperature event bit.")
        .def("get_vpwr_uvlo_event", op(&PSE::get_vpwr_uvlo_event), py::arg("quad") = 0, py::arg("clear_on_read") = 0,
             "The quad's VPWR under-voltage event bit.")
        .def("get_port_map", op(&PSE::get_port_map), "The logical-to-physical port map, p8 first.")
        .def("set_port_map", op(&PSE::set_port_map), py::arg("p8"), py::arg("p7"), py::arg("p6"), py::arg("p5"),
             py::arg("p4"), py::arg("p3"), py::arg("p2"), py::arg("p1"),
             "Maps logical ports 8..1 onto physical ports 0-7 (the chip takes it once per reset).")
        .def("get_global_auto_mode_status", op(&PSE::get_global_auto_mode_status),
             "1 when the current quad's AUTO pin selects AUTO mode.")
        .def("get_global_slave_address", op(&PSE::get_global_slave_address),
             "The current quad's address-pin setting (its address minus 0x20).")
        .def("global_write", op(&PSE::global_write), py::arg("reg_addr"), py::arg("value"),
             "Writes to the broadcast address every chip accepts.")
        .def("write_both_quads", op(&PSE::write_both_quads), py::arg("reg_addr"), py::arg("data"),
             "Writes quad 0, then quad 1 where the model has it.")
        .def("get_4p_police_power_w", op(&PSE::get_4p_police_power_w), py::arg("port_pair"),
             py::arg("do_print") = false, "The pair's 4-pair police power in watts.")
        .def("set_4p_police_power_w", op(&PSE::set_4p_police_power_w), py::arg("port_pair"), py::arg("power"),
             "Sets the pair's 4-pair police power in watts.")
        .def("get_firmware_micro_revision", op(&PSE::get_firmware_micro_revision), py::arg("do_print") = false,
             "FIRMWARE_MICRO_VERSION.")
        .def("set_port_autoclass_manual_measurement", op(&PSE::set_port_autoclass_manual_measurement),
             py::arg("port"), "Starts an autoclass measurement of the port.")
        .def("get_raw_port_autoclass_power", op(&PSE::get_raw_port_autoclass_power), py::arg("port"),
             py::arg("do_print") = false, "The port's 7-bit measured autoclass power.")
        // Push buttons
        .def("push_button_port_on", op(&PSE::push_button_port_on), py::arg("port"), "Powers the port on.")
        .def("push_button_port_off", op(&PSE::push_button_port_off), py::arg("port"), "Powers the port off.")
        .def("push_button_port_pair_on", op(&PSE::push_button_port_pair_on), py::arg("port_pair"),
             py::arg("do_print") = false, "Powers both ports of a pair on.")
        .def("push_button_port_pair_off", op(&PSE::push_button_port_pair_off), py::arg("port_pair"),
             "Powers both ports of a pair off.")
        .def("push_button_all_ports_on", op(&PSE::push_button_all_ports_on), "Powers every port on.")
        .def("push_button_all_ports_off", op(&PSE::push_button_all_ports_off), "Powers every port off.")
        .def("push_button_port_restart_detect_and_class", op(&PSE::push_button_port_restart_detect_and_class),
             py::arg("port"), "Restarts the port's detection and classification.")
        .def("push_button_reset_port", op(&PSE::push_button_reset_port), py::arg("port"), "Resets the port.")
        .def("push_button_clear_all_interrupts", op(&PSE::push_button_clear_all_interrupts), py::arg("quad") = 0,
             "Clears every latched event of a quad.")
        // Power
        .def("set_2p_port_police_power_w", op(&PSE::set_2p_port_police_power_w), py::arg("port"), py::arg("power"),
             "Sets the port's 2-pair police power in watts.")
        .def("get_2p_port_police_power_w", op(&PSE::get_2p_port_police_power_w), py::arg("port"),
             py::arg("do_print") = false, "The port's 2-pair police power in watts.")
        .def("get_power_config", op(&PSE::get_power_config), py::arg("port"),
             "(allocation code, 2P/4P mode bit) of a port.")
        .def("get_power_allocation", op(&PSE::get_power_allocation), py::arg("port"), py::arg("do_print") = false,
             "Watts allocated to the port, or None for an allocation without power.")
        .def("set_power_config", op(&PSE::set_power_config), py::arg("quad"), py::arg("pair0_power_4p"),
             py::arg("pair0_power_allocation"), py::arg("pair1_power_4p"), py::arg("pair1_power_allocation"),
             "Writes the whole POWER_ALLOCATION of a quad.")
        .def("set_power_allocation", op(&PSE::set_power_allocation), py::arg("port_pair"),
             py::arg("power_allocation"), "Changes only the pair's allocation code.")
        // Measurements and identification
        .def("global_get_id", op(&PSE::global_get_id), "The identification registers of the current quad.")
        .def("get_firmware_revision", op(&PSE::get_firmware_revision), py::arg("do_print") = false,
             "FIRMWARE_REVISION.")
        .def("get_global_temperature", op(&PSE::get_global_temperature), "Die temperature, degrees C.")
        .def("get_vpwr_voltage", op(&PSE::get_vpwr_voltage), "Supply voltage VPWR, volts.")
        .def("get_port_voltage", op(&PSE::get_port_voltage), py::arg("port"), "The port's voltage, volts.")
        .def("get_port_current", op(&PSE::get_port_current), py::arg("port"), "The port's current, amperes.")
        .def("port_get_resistance", op(&PSE::port_get_resistance), py::arg("port"),
             "The port's detection resistance, ohms.")
        .def("port_get_capacitance", op(&PSE::port_get_capacitance), py::arg("port"),
             "The port's detection capacitance, farads.")
        .def("get_port_class_requested", op(&PSE::get_port_class_requested), py::arg("port"),
             "The class code the PD requested.")
        .def("get_port_class_assigned", op(&PSE::get_port_class_assigned), py::arg("port"),
             "The class code the chip assigned.")
        .def("get_port_calculated_autoclass_power", op(&PSE::get_port_calculated_autoclass_power), py::arg("port"),
             "The port's autoclass power, watts.")
        .def("snapshot", [](PSE& self) {
            py::gil_scoped_release release;
            std::lock_guard lock(lock_of(self));
            return self.snapshot();
        }, "The whole chip read in one pass, without clearing anything latched.");

    py::class_<PX8814, PSE>(m, "PX8814", "The 8-port, 4-pair model.")
        .def("set_port_manual_police", op(&PX8814::set_port_manual_police), py::arg("port"), py::arg("enable") = 1,
             "1: the host sets the port's police registers.")
        .def("set_port_foldback", op(&PX8814::set_port_foldback), py::arg("port"), py::arg("enable"),
             "Optional foldback (1) or the default (0).")
        .def("set_port_inrush", op(&PX8814::set_port_inrush), py::arg("port"), py::arg("enable"),
             "Optional inrush (1) or the default (0).")
        .def("get_port_manual_police", op(&PX8814::get_port_manual_police), py::arg("port"),
             py::arg("do_print") = false, "1 when the host sets the port's police registers.")
        .def("get_port_foldback", op(&PX8814::get_port_foldback), py::arg("port"), "The port's foldback bit.")
        .def("get_port_inrush", op(&PX8814::get_port_inrush), py::arg("port"), "The port's inrush bit.");
    py::class_<PX8813, PX8814>(m, "PX8813", "The 8-port model with 2-pair power only.");
    py::class_<PX8812, PX8813>(m, "PX8812", "The single-quad, 4-port model.");

    m.def(
        "open",
        [](std::optional<std::string> model, int address, std::optional<std::string> bridge,
           std::optional<std::string> serial, std::optional<int> dev_index, std::optional<double> baud,
           std::optional<std::string> bus) -> py::object {
            std::unique_ptr<PSE> chip;
            {
                py::gil_scoped_release release;
                chip = open_chip(std::move(model), address, std::move(bridge), std::move(serial), dev_index, baud,
                                 std::move(bus));
            }
            // Cast as the model's class: the object's own type (Locked<...>) is not one Python knows.
            const std::string name = chip->class_name();
            if (name == "PX8812") return py::cast(std::unique_ptr<PX8812>(static_cast<PX8812*>(chip.release())));
            if (name == "PX8813") return py::cast(std::unique_ptr<PX8813>(static_cast<PX8813*>(chip.release())));
            return py::cast(std::unique_ptr<PX8814>(static_cast<PX8814*>(chip.release())));
        },
        py::arg("model") = py::none(), py::arg("address") = 0x20, py::kw_only(), py::arg("bridge") = py::none(),
        py::arg("serial") = py::none(), py::arg("dev_index") = py::none(), py::arg("baud") = py::none(),
        py::arg("bus") = py::none(),
        "Opens the chip at `address` on a bridge and returns it as its model's class; use it in a `with` "
        "block to close the bus. `model` (PX8814, PX8813, PX8812) defaults to the one the chip names; "
        "`bridge` ('CP2112' or 'FT260') and `serial` choose the bridge, `dev_index` the CP2112 by its index "
        "among those of its product ID, `baud` the I2C clock; `bus` ('/dev/i2c-3' or '3') a Linux I2C adapter "
        "instead of a USB bridge. Several bridges and none chosen is a ValueError naming them; a choice no "
        "bridge matches, a ConnectionError naming those found; a chip in its bootloader, a RuntimeError.");

    // ---- Routines ----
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
    m.def("time_port_detect_cc", routine(&time_port_detect_cc), py::arg("chip"), py::arg("port"),
          py::arg("clear_on_read") = false, py::arg("timeout") = 1.0, py::arg("do_print") = false,
          "Waits for the port's detection/connection-check done bit.");
    m.def("time_port_class_done", routine(&time_port_class_done), py::arg("chip"), py::arg("port"),
          py::arg("clear_on_read") = false, py::arg("timeout") = 1.0, py::arg("do_print") = false,
          "Waits for the port's class-done bit.");
    m.def("time_all_ports_on", routine(&time_all_ports_on), py::arg("chip"), py::arg("timeout") = 5.0,
          py::arg("do_print") = false, "Waits until every port is on.");
    m.def("poll_for_interrupt", routine(&poll_for_interrupt), py::arg("chip"), py::arg("timeout"),
          py::arg("do_print") = false, "Waits until some quad's INTERRUPT is not zero.");
    m.def("poll_for_autoclass_power_measurement", routine(&poll_for_autoclass_power_measurement), py::arg("chip"),
          py::arg("port"), py::arg("timeout") = 4.0, "Waits for the port's autoclass power.");

    // ---- Class demotion (pure functions: no bus, the GIL is kept) ----
    m.def("get_power_demotion_assigned_class", &get_power_demotion_assigned_class,
          py::arg("pse_power_available_class"), py::arg("pd_requested_class"),
          "The class a single-signature PD is assigned with the pair's available class, or None.");
    auto class_arg = [](const py::object& v) -> ClassArg {
        if (v.is_none()) return ClassArg(std::nullopt);
        if (py::isinstance<py::bool_>(v)) throw TypeError("a class is a number or a label, not a bool");
        if (py::isinstance<py::int_>(v)) return ClassArg(v.cast<int>());
        if (py::isinstance<py::str>(v)) return ClassArg(v.cast<std::string>());
        throw TypeError(fmt::format("a class is a number or a label, not {}",
                                    py::type::of(v).attr("__name__").cast<std::string>()));
    };
    m.def("convert_dual_signature_class_to_int",
          [class_arg](py::object c) { return convert_dual_signature_class_to_int(class_arg(c)); },
          py::arg("dual_sig_class"), "The number of a class or label ('3d' gives 3); None stays None.");
    m.def("convert_dual_signature_class_to_d_str",
          [class_arg](py::object c) { return convert_dual_signature_class_to_d_str(class_arg(c)); },
          py::arg("dual_sig_class"), "The dual-signature label of a class (3 gives '3d'); None stays None.");
    m.def("get_dual_signature_power_demotion_assigned_classes",
          [class_arg](int available, py::object pri, py::object sec) {
              return get_dual_signature_power_demotion_assigned_classes(available, class_arg(pri), class_arg(sec));
          },
          py::arg("power_available_class"), py::arg("pri_requested_class"), py::arg("sec_requested_class"),
          "(primary, secondary) classes assigned to a dual-signature PD.");

    // ---- Bootloader ----
    py::class_<Bootloader>(m, "Bootloader",
                           "Loads firmware into every PX881x chip on one bus, through a bus it opens itself.")
        .def(py::init([](std::optional<std::vector<int>> addresses, double baud) {
                 return std::make_unique<Bootloader>(nullptr, std::move(addresses), baud, &interruptible_sleep);
             }),
             py::arg("addresses") = py::none(), py::arg("baud") = 400000.0, py::call_guard<py::gil_scoped_release>(),
             "Opens a bus and finds the chips (or takes `addresses`); resets the chips.")
        .def("bootload",
             [](Bootloader& b, const std::string& path, std::optional<std::function<void(std::size_t, std::size_t)>> progress) {
                 if (progress) {
                     b.set_progress([progress](std::size_t sent, std::size_t total) {
                         py::gil_scoped_acquire acquire;
                         (*progress)(sent, total);
                         if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                     });
                 } else {
                     b.set_progress([](std::size_t, std::size_t) { InterruptibleClock::check_signals(); });
                 }
                 py::gil_scoped_release release;
                 return b.bootload(path);
             },
             py::arg("path"), py::arg("progress") = py::none(),
             "Updates every chip from an image file; returns the result text. `progress(sent, total)` is "
             "called as the image streams.")
        .def_property_readonly("addresses", &Bootloader::valid_i2c_addresses, "The chips' addresses.")
        .def_property_readonly("flashing_incomplete", &Bootloader::flashing_incomplete,
                               "True when a flashing sequence began and did not end: the chips need the update again.");

    init_vocabulary(m);
}
