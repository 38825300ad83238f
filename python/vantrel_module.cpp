// The native part of the Python package `vantrel`: the library's chips, snapshot records, register
// maps, routines, demotion helpers and bootloader; each error kind of the library is raised as an
// exception class of the module.
//
// Every operation that may touch the bus releases the GIL and holds the chip's own lock, so Python
// threads drive different benches at once while two threads sharing one chip take turns (the C++
// object serves one caller at a time).

#include <pybind11/pybind11.h>

#include <cstring>
#include <thread>

#include <vantrel/vantrel.hpp>

#include "bindings.hpp"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "0.1.0"
#endif

namespace py = pybind11;
using namespace vantrel;
using namespace vantrel::python;

namespace {

// ---- Errors ----

struct Exceptions {
    py::object error, value, type, nak, timeout, connection, runtime, attribute, lookup, hid_smbus;
};

// Never freed: the translator may run until the interpreter ends, and a reference dropped after
// that would touch a finalised interpreter.
Exceptions& exceptions() {
    static Exceptions& e = *new Exceptions;
    return e;
}

py::object make_exception(py::module_& m, const char* name, py::handle base, py::handle builtin, const char* doc) {
    py::object bases = builtin ? py::object(py::make_tuple(base, builtin)) : py::tuple(py::make_tuple(base));
    py::object cls = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc((std::string("vantrel.") + name).c_str(), doc, bases.ptr(), nullptr));
    if (!cls) throw py::error_already_set();
    m.attr(name) = cls;
    return cls;
}

// pybind11 reports arguments no overload takes with a plain TypeError, raised in its dispatcher
// rather than thrown, so no exception translator sees it. Every function of the module shares that
// dispatcher: it is wrapped once, turning such a TypeError into vantrel.TypeError (a TypeError
// and a vantrel.Error).
PyCFunctionWithKeywords pybind11_dispatcher = nullptr;

// pybind11's words for arguments that no overload of a function or constructor takes.
bool is_argument_refusal(PyObject* value) {
    PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    const char* s = PyUnicode_AsUTF8(text);
    const bool refusal = s != nullptr && (std::strstr(s, "(): incompatible function arguments") != nullptr ||
                                          std::strstr(s, "(): incompatible constructor arguments") != nullptr);
    if (s == nullptr) PyErr_Clear();
    Py_DECREF(text);
    return refusal;
}

PyObject* dispatch(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* result = pybind11_dispatcher(self, args, kwargs);
    // Exactly TypeError with pybind11's words: a TypeError of a callback passes as it is.
    if (result != nullptr || PyErr_Occurred() != PyExc_TypeError) return result;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (!is_argument_refusal(value)) {
        PyErr_Restore(type, value, trace);
        return nullptr;
    }
    PyObject* text = PyObject_Str(value);
    PyErr_SetObject(exceptions().type.ptr(), text != nullptr ? text : Py_None);
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return nullptr;
}

void wrap_function(PyObject* f) {
    if (f == nullptr || !PyCFunction_Check(f)) return;
    auto* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    const auto meth = reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(def->ml_meth));
    if (meth != pybind11_dispatcher) return;
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dispatch));
}

void wrap_member(py::handle v) {
    PyObject* o = v.ptr();
    if (PyInstanceMethod_Check(o)) {
        wrap_function(PyInstanceMethod_GET_FUNCTION(o));
    } else if (PyCFunction_Check(o)) {
        wrap_function(o);
    } else if (py::isinstance(v, py::module_::import("builtins").attr("staticmethod"))) {
        wrap_function(v.attr("__func__").ptr());
    }
}

void wrap_dispatchers(py::module_& m) {
    pybind11_dispatcher = reinterpret_cast<PyCFunctionWithKeywords>(
        reinterpret_cast<void (*)()>(reinterpret_cast<PyCFunctionObject*>(m.attr("open").ptr())->m_ml->ml_meth));
    for (auto [name, v] : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        wrap_member(v);
        // A class's __dict__ is a read-only proxy, not a dict.
        if (PyType_Check(v.ptr()))
            for (auto w : v.attr("__dict__").attr("values")()) wrap_member(w);
    }
}

}  // namespace

PYBIND11_MODULE(_vantrel, m) {
    m.doc() = "Native part of the vantrel package: PX881x PoE PSE chips over USB-I2C bridges.";

    // ---- Exceptions ----
    // Never freed: the translator may run until the interpreter ends, and a reference dropped after
    // that would touch a finalised interpreter.
    m.attr("__version__") = VANTREL_VERSION;
    Exceptions& ex = exceptions();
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
        Exceptions& kinds = exceptions();
        try {
            if (p) std::rethrow_exception(p);
        } catch (const HidSmbusError& e) {
            py::object err = kinds.hid_smbus(e.what());
            err.attr("status") = e.status();
            err.attr("name") = e.name();
            PyErr_SetObject(kinds.hid_smbus.ptr(), err.ptr());
        } catch (const ValueError& e) {
            PyErr_SetString(kinds.value.ptr(), e.what());
        } catch (const TypeError& e) {
            PyErr_SetString(kinds.type.ptr(), e.what());
        } catch (const NAKError& e) {
            PyErr_SetString(kinds.nak.ptr(), e.what());
        } catch (const TimeoutError& e) {
            PyErr_SetString(kinds.timeout.ptr(), e.what());
        } catch (const ConnectionError& e) {
            PyErr_SetString(kinds.connection.ptr(), e.what());
        } catch (const RuntimeError& e) {
            PyErr_SetString(kinds.runtime.ptr(), e.what());
        } catch (const AttributeError& e) {
            PyErr_SetString(kinds.attribute.ptr(), e.what());
        } catch (const LookupError& e) {
            PyErr_SetString(kinds.lookup.ptr(), e.what());
        } catch (const Error& e) {
            PyErr_SetString(kinds.error.ptr(), e.what());
        }
    });

    set_routine_clock(std::make_shared<InterruptibleClock>(std::this_thread::get_id()));

    init_records(m);
    init_map(m);
    init_chip(m);
    init_routines(m);
    init_bootloader(m);
    init_vocabulary(m);
    wrap_dispatchers(m);
}
