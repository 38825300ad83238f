// The bootloader: firmware updates of every chip on one bus, as an object to use in a `with` block
// and as one call, flash(), that raises when the update did not succeed.

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include "bindings.hpp"

namespace vantrel::python {

namespace {

using Progress = std::function<void(std::size_t, std::size_t)>;

// The bootloader with the bus it was given, which it closes at the end of a `with` block; once
// closed it makes no transfer.
struct PyBootloader {
    std::unique_ptr<Bus> bus;  // null when the bootloader opened its own
    std::unique_ptr<Bootloader> loader;

    Bootloader& get() {
        if (!loader) throw ConnectionError("the bootloader is closed");
        return *loader;
    }
    void close() {
        loader.reset();
        if (bus) bus->Close();
        bus.reset();
    }
};

// The bridge a choice names, as open() and vantrel flash choose it; none: the bootloader's own.
std::unique_ptr<Bus> chosen_bus(const std::optional<std::string>& bridge, const std::optional<std::string>& serial,
                                std::optional<int> dev_index, double baud) {
    if (!bridge && !serial && !dev_index) return nullptr;
    OpenOptions options;
    options.bridge = bridge.value_or("auto");
    options.serial = serial.value_or("");
    options.cp2112_index = dev_index;
    auto bus = open_bridge(choose_bridge(options));
    bus->update_baud(baud);
    return bus;
}

void set_progress(Bootloader& b, const std::optional<Progress>& progress) {
    if (progress) {
        b.set_progress([progress](std::size_t sent, std::size_t total) {
            py::gil_scoped_acquire acquire;
            (*progress)(sent, total);
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        });
    } else {
        b.set_progress([](std::size_t, std::size_t) { InterruptibleClock::check_signals(); });
    }
}

std::string bootload(Bootloader& b, const FirmwareImage& image, const std::optional<Progress>& progress) {
    set_progress(b, progress);
    py::gil_scoped_release release;
    return b.bootload(image);
}

// The result text of an update that did not succeed is an error; a warning is returned with success.
void raise_unless_success(const std::string& result, const Bootloader& b) {
    if (result.rfind("Error", 0) != 0) return;
    throw RuntimeError(b.flashing_incomplete() ? result + " (the chips need the update again)" : result);
}

}  // namespace

void init_bootloader(py::module_& m) {
    py::class_<PyBootloader>(m, "Bootloader",
                             "Loads firmware into every PX881x chip on one bus; use it in a `with` block to close "
                             "the bus.")
        .def(py::init([](std::optional<std::vector<int>> addresses, double baud, std::optional<std::string> bridge,
                         std::optional<std::string> serial, std::optional<int> dev_index) {
                 auto out = std::make_unique<PyBootloader>();
                 out->bus = chosen_bus(bridge, serial, dev_index, baud);
                 out->loader = std::make_unique<Bootloader>(out->bus.get(), std::move(addresses), baud, &interruptible_sleep);
                 return out;
             }),
             py::arg("addresses") = py::none(), py::arg("baud") = 400000.0, py::kw_only(),
             py::arg("bridge") = py::none(), py::arg("serial") = py::none(), py::arg("dev_index") = py::none(),
             py::call_guard<py::gil_scoped_release>(),
             "Opens a bus and finds the chips (or takes `addresses`); resets the chips. `bridge`, `serial` and "
             "`dev_index` choose the bridge as open() does; without them the first bridge found is used.")
        .def("__enter__", [](py::object self) { return self; }, "The bootloader itself, for a `with` block.")
        .def(
            "__exit__", [](PyBootloader& self, py::args) {
                py::gil_scoped_release release;
                self.close();
                return false;
            },
            "Closes the bus, also when the block ends with an error.")
        .def("close", &PyBootloader::close, py::call_guard<py::gil_scoped_release>(),
             "Closes the bus; the bootloader makes no transfer afterwards.")
        .def(
            "bootload",
            [](PyBootloader& self, const std::string& path, std::optional<Progress> progress) {
                Bootloader& b = self.get();
                auto checked = Bootloader::check_image_file(path);
                if (checked.refusal) return *checked.refusal;
                return bootload(b, checked.image, progress);
            },
            py::arg("path"), py::arg("progress") = py::none(),
            "Updates every chip from an image file; returns the result text ('Success', or 'Error: ...' "
            "without raising: flash() raises). `progress(sent, total)` is called as the image streams.")
        .def_property_readonly(
            "addresses", [](PyBootloader& self) { return self.get().valid_i2c_addresses(); }, "The chips' addresses.")
        .def_property_readonly(
            "flashing_incomplete", [](PyBootloader& self) { return self.loader && self.loader->flashing_incomplete(); },
            "True when a flashing sequence began and did not end: the chips need the update again.");

    m.def(
        "flash",
        [](const std::string& path, std::optional<Progress> progress, std::optional<std::string> bridge,
           std::optional<std::string> serial, std::optional<int> dev_index, std::optional<std::vector<int>> addresses,
           int packet_size) {
            // The image is read and checked before the bus is opened, so a bad file leaves the chips alone.
            auto checked = Bootloader::check_image_file(path);
            if (checked.refusal) throw ValueError(*checked.refusal);
            PyBootloader loader;
            std::string result;
            {
                py::gil_scoped_release release;
                OpenOptions options;
                options.bridge = bridge.value_or("auto");
                options.serial = serial.value_or("");
                options.cp2112_index = dev_index;
                loader.bus = open_bridge(choose_bridge(options));
                // Before the chips are reset: a size the bridge cannot carry is refused first.
                Bootloader::check_packet_size(*loader.bus, packet_size);
                loader.bus->update_baud(400000);
                loader.loader = std::make_unique<Bootloader>(loader.bus.get(), std::move(addresses), 400000.0,
                                                             &interruptible_sleep);
                loader.loader->set_packet_size(packet_size);
            }
            try {
                result = bootload(*loader.loader, checked.image, progress);
                raise_unless_success(result, *loader.loader);
            } catch (...) {
                py::gil_scoped_release release;
                loader.close();
                throw;
            }
            py::gil_scoped_release release;
            loader.close();
            return result;
        },
        py::arg("path"), py::kw_only(), py::arg("progress") = py::none(), py::arg("bridge") = py::none(),
        py::arg("serial") = py::none(), py::arg("dev_index") = py::none(), py::arg("addresses") = py::none(),
        py::arg("packet_size") = 16,
        "Updates every chip behind the chosen bridge from an image file, as vantrel flash does, and returns "
        "the result text ('Success', or a warning). Raises on failure: a refused image (ValueError, before "
        "the bus is opened), a bridge choice as open() (ValueError, ConnectionError), a bad update "
        "(RuntimeError with the result text), a bus error, or KeyboardInterrupt on Ctrl+C; after the last two "
        "the chips may be left without firmware and need the update again. `progress(sent, "
        "total)` is called as the image streams; `packet_size` is the data bytes per stream write.");
}

}  // namespace vantrel::python
