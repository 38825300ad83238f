// The chips: the operations of PSE and its models, and opening one.

#include <pybind11/stl.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <vantrel/bridge_survey.hpp>
#include <vantrel/open_chip.hpp>
#include <vantrel/utilities.hpp>

#include "bindings.hpp"

namespace vantrel::python {

namespace {

std::unique_ptr<PSE> make_chip(const std::string& model, int address, std::unique_ptr<Bus> bus,
                               const BusOptions& options) {
    if (model == "PX8814") return std::make_unique<Locked<PX8814>>(address, std::move(bus), options);
    if (model == "PX8813") return std::make_unique<Locked<PX8813>>(address, std::move(bus), options);
    if (model == "PX8812") return std::make_unique<Locked<PX8812>>(address, std::move(bus), options);
    throw ValueError(fmt::format("Invalid model: {} (PX8814, PX8813 or PX8812)", model));
}

OpenOptions open_options(std::optional<std::string> model, int address, std::optional<std::string> bridge,
                         std::optional<std::string> serial, std::optional<int> dev_index, std::optional<double> baud,
                         std::optional<std::string> i2c_bus) {
    OpenOptions options;
    options.model = model && !model->empty() ? *model : "auto";
    options.address = address;
    options.bridge = bridge ? *bridge : "auto";
    options.serial = serial.value_or("");
    options.cp2112_index = dev_index;
    options.baud = baud;
    options.adapter = i2c_bus.value_or("");
    options.factory = make_chip;
    return options;
}

// The library's one chip opening, building the module's locked chip objects.
std::unique_ptr<PSE> open_chip(std::optional<std::string> model, int address, std::optional<std::string> bridge,
                               std::optional<std::string> serial, std::optional<int> dev_index,
                               std::optional<double> baud, std::optional<std::string> i2c_bus) {
    auto opened = vantrel::open_chip(open_options(std::move(model), address, std::move(bridge), std::move(serial),
                                                  dev_index, baud, std::move(i2c_bus)));
    lock_part(*opened.chip).bridge = opened.bridge;
    return std::move(opened.chip);
}

// The chips at `addresses` on one bridge opened once. They share the bridge, so they share one
// lock too: two threads may use two of them, and their transfers take turns.
std::vector<std::unique_ptr<PSE>> open_chips(const std::vector<int>& addresses, std::optional<std::string> model,
                                             std::optional<std::string> bridge, std::optional<std::string> serial,
                                             std::optional<int> dev_index, std::optional<double> baud,
                                             std::optional<std::string> i2c_bus) {
    if (addresses.empty()) throw ValueError("open_all: no address given");
    for (std::size_t i = 0; i < addresses.size(); ++i)
        if (std::find(addresses.begin(), addresses.begin() + static_cast<std::ptrdiff_t>(i), addresses[i]) !=
            addresses.begin() + static_cast<std::ptrdiff_t>(i))
            throw ValueError(fmt::format("open_all: 0x{:02x} is named twice", addresses[i]));
    auto opened = vantrel::open_chips(open_options(std::move(model), addresses.front(), std::move(bridge),
                                                   std::move(serial), dev_index, baud, std::move(i2c_bus)),
                                      addresses);
    std::vector<std::unique_ptr<PSE>> chips;
    const auto shared = lock_part(*opened.front().chip).mutex;
    for (auto& o : opened) {
        auto& part = lock_part(*o.chip);
        part.bridge = o.bridge;
        part.mutex = shared;
        chips.push_back(std::move(o.chip));
    }
    return chips;
}

// A chip as its model's class: the object's own type (Locked<...>) is not one Python knows.
py::object as_model(std::unique_ptr<PSE> chip) {
    const std::string name = chip->class_name();
    if (name == "PX8812") return py::cast(std::unique_ptr<PX8812>(static_cast<PX8812*>(chip.release())));
    if (name == "PX8813") return py::cast(std::unique_ptr<PX8813>(static_cast<PX8813*>(chip.release())));
    return py::cast(std::unique_ptr<PX8814>(static_cast<PX8814*>(chip.release())));
}

// A value as given: an int, or an identifier of the encoding in any case.
int value_of(py::handle v, const Encoding* encoding, const std::string& name) {
    if (py::isinstance<py::bool_>(v)) throw TypeError(fmt::format("{}: a value is a number or a name, not a bool", name));
    if (py::isinstance<py::int_>(v)) return v.cast<int>();
    if (!py::isinstance<py::str>(v))
        throw TypeError(fmt::format("{}: a value is a number or a name, not {}", name,
                                    py::type::of(v).attr("__name__").cast<std::string>()));
    const auto text = v.cast<std::string>();
    auto up = [](std::string t) {
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return t;
    };
    std::vector<std::string> ids;
    if (encoding != nullptr) {
        for (const auto& e : encoding->values) {
            if (up(e.id) == up(text)) return e.value;
            ids.push_back(e.id);
        }
    }
    if (ids.empty()) throw ValueError(fmt::format("{}: {} is not a number, and no names are known for its values", name, text));
    throw ValueError(fmt::format("{}: {} is none of {}", name, text, fmt::join(ids, ", ")));
}

void check_range(const std::string& name, int value, const FieldBits& bits) {
    if (value < 0 || value > bits.max_value())
        throw ValueError(fmt::format("{}: {} is out of range 0 to {}", name, value, bits.max_value()));
}

// One transfer to the quad's address, as the command line's get reads: a flash register, which
// the library's plain reads leave to the bootloader, is read as any single register is.
int read_target(PSE& chip, const RegisterDescriptor& reg, int quad) {
    if (reg.is_flash()) {
        chip.address_quad(quad);
        return chip.read(reg.ADDR);
    }
    return chip.read_register(reg, quad);
}

std::string chip_repr(const PSE& c) {
    const auto& bridge = lock_part(c).bridge;
    if (c.device() == nullptr) return fmt::format("<vantrel.{} at 0x{:02x}, closed>", c.class_name(), c.slave_address());
    return fmt::format("<vantrel.{} at 0x{:02x} on {}>", c.class_name(), c.slave_address(),
                       bridge ? bridge->label() : std::string(c.device()->name()));
}

}  // namespace

void init_chip(py::module_& m) {
    py::class_<PSE> pse(m, "PSE", "One PX881x chip, both of its quads, over the bus it owns.");
    pse.def_property_readonly("model", [](const PSE& c) { return std::string(c.class_name()); }, "'PX8814', ...")
        .def_property_readonly("defs", [](const PSE& c) -> const DefinitionsSet& { return c.DEFS; },
                               py::return_value_policy::reference_internal, "The model's definitions set.")
        .def_property_readonly("slave_address", &PSE::slave_address, "The current 7-bit address.")
        .def_property_readonly("is_open", [](const PSE& c) { return c.device() != nullptr; }, "Whether the bus is open.")
        .def_property_readonly("bridge", [](const PSE& c) -> std::optional<std::string> {
            return c.device() ? std::optional<std::string>(c.device()->name()) : std::nullopt;
        }, "The bus driver's name ('BusCP2112', 'BusFT260EV1'), or None once closed.")
        .def("__repr__", &chip_repr)
        .def("close", op(&PSE::close), "Closes the bus; the chip makes no transfer afterwards.")
        .def(
            "read_register",
            [](PSE& self, const std::string& name, int quad) {
                const auto target = find_register(self.DEFS, name);
                check_readable(*target.reg);
                py::gil_scoped_release release;
                std::lock_guard lock(lock_of(self));
                const int value = read_target(self, *target.reg, quad);
                return target.field ? field_bits(*target.reg, *target.field).value_of(value) : value;
            },
            py::arg("name"), py::kw_only(), py::arg("quad") = 0,
            "The value of a register, or of one field with 'NAME.FIELD', read by its name in the model's map "
            "(any case). An unknown name is a LookupError naming the nearest ones; a write-only register, a "
            "ValueError, before any transfer.")
        .def(
            "read_fields",
            [](PSE& self, const std::string& name, int quad) {
                const auto target = find_register(self.DEFS, name);
                check_readable(*target.reg);
                int value = 0;
                {
                    py::gil_scoped_release release;
                    std::lock_guard lock(lock_of(self));
                    value = read_target(self, *target.reg, quad);
                }
                py::dict out;
                for (const auto& f : target.reg->fields)
                    out[py::str(f.name)] = field_bits(*target.reg, f.name).value_of(value);
                return out;
            },
            py::arg("name"), py::kw_only(), py::arg("quad") = 0,
            "Every field of a register by name, from one read: {field: value}.")
        .def(
            "write_register",
            [](PSE& self, const std::string& name, py::object value, std::optional<py::dict> fields, int quad) {
                const auto target = find_register(self.DEFS, name);
                const auto& reg = *target.reg;
                check_writable(reg);
                if (value.is_none() == !fields.has_value())
                    throw ValueError(fmt::format("{}: give either a value or fields", reg.ident));
                if (fields && target.field)
                    throw ValueError(fmt::format("{}.{}: fields= names the fields of a whole register", reg.ident,
                                                 *target.field));
                // Every value is checked before the first transfer.
                std::vector<std::pair<FieldBits, int>> parts;
                if (fields) {
                    for (const auto& [k, v] : *fields) {
                        const auto field = find_register(self.DEFS, reg.ident + "." + py::str(k).cast<std::string>());
                        const auto bits = field_bits(reg, *field.field);
                        const std::string label = reg.ident + "." + *field.field;
                        const int n = value_of(v, field_encoding(reg, *field.field), label);
                        check_range(label, n, bits);
                        parts.emplace_back(bits, n);
                    }
                } else {
                    const auto bits = target.field ? field_bits(reg, *target.field) : FieldBits{0xFF, 0};
                    const std::string label = reg.ident + (target.field ? "." + *target.field : "");
                    // A whole register takes a number: its encoding may name the values of each
                    // port's bits (PORT_MODE), not of the byte.
                    const Encoding* encoding = target.field ? field_encoding(reg, *target.field) : nullptr;
                    const int n = value_of(value, encoding, label);
                    check_range(label, n, bits);
                    parts.emplace_back(bits, n);
                }
                py::gil_scoped_release release;
                std::lock_guard lock(lock_of(self));
                self.address_quad(quad);
                const bool whole = !fields && !target.field;
                if (whole) {
                    self.write(reg.ADDR, parts.front().second);
                } else {
                    int current = read_target(self, reg, quad);
                    for (const auto& [bits, n] : parts) current = (current & ~bits.mask) | ((n << bits.pos) & bits.mask);
                    self.address_quad(quad);
                    self.write(reg.ADDR, current);
                }
                const int kept = read_target(self, reg, quad);
                return target.field ? field_bits(reg, *target.field).value_of(kept) : kept;
            },
            py::arg("name"), py::arg("value") = py::none(), py::kw_only(), py::arg("fields") = py::none(),
            py::arg("quad") = 0,
            "Writes a register by name: a whole value, one field with 'NAME.FIELD', or several fields at once "
            "with fields={'PORT1': 'AUTO', ...} (the others keep their bits). Values are numbers or the names "
            "of the field's encoding. Returns what the chip reads back, which a chip may not keep. Refused "
            "before any transfer: flash programming, read-only and push-button registers (ValueError), "
            "unknown names (LookupError naming the nearest), values out of range (ValueError).")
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
            return as_model(std::move(chip));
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

    m.def(
        "open_all",
        [](const std::vector<int>& addresses, std::optional<std::string> model, std::optional<std::string> bridge,
           std::optional<std::string> serial, std::optional<int> dev_index, std::optional<double> baud,
           std::optional<std::string> bus) {
            std::vector<std::unique_ptr<PSE>> chips;
            {
                py::gil_scoped_release release;
                chips = open_chips(addresses, std::move(model), std::move(bridge), std::move(serial), dev_index, baud,
                                   std::move(bus));
            }
            py::list out;
            for (auto& chip : chips) out.append(as_model(std::move(chip)));
            return out;
        },
        py::arg("addresses"), py::kw_only(), py::arg("model") = py::none(), py::arg("bridge") = py::none(),
        py::arg("serial") = py::none(), py::arg("dev_index") = py::none(), py::arg("baud") = py::none(),
        py::arg("bus") = py::none(),
        "Opens the bridge once and the chips at `addresses` (the quad-0 address of each, in that order) on it, "
        "each identified and refused as open does; returns them as a list in the same order. The chips share the "
        "bridge, which closes with the last of them; calls from several threads take turns on it. `model` applies "
        "to every chip; the other options are open's. No address, or one named twice, is a ValueError; any chip "
        "that cannot be opened fails the whole call and closes the bridge.");

    // As `vantrel list --json` has them, key for key: a script moves between the two unchanged.
    const auto chip_dict = [](const ChipFound& c) {
        py::dict d;
        d["addresses"] = c.addresses;
        d["state"] = c.state();
        d["model"] = c.model.empty() ? py::object(py::none()) : py::object(py::str(c.model));
        d["chip_revision"] = c.chip_revision;
        d["firmware_revision"] = c.in_bootloader ? py::object(py::none()) : py::object(py::int_(c.firmware));
        return d;
    };
    py::class_<ChipFound>(m, "BridgeChip", "A chip answering behind a bridge, as vantrel list shows it.")
        .def_readonly("addresses", &ChipFound::addresses, "Its quads' I2C addresses ([0x20, 0x21]).")
        .def_property_readonly("state", &ChipFound::state, "'running', 'bootloader' or 'unknown' (a model not driven).")
        .def_property_readonly(
            "model", [](const ChipFound& c) -> std::optional<std::string> { return c.model.empty() ? std::nullopt : std::optional(c.model); },
            "'PX8814', ...; None in the bootloader or for a model not driven.")
        .def_readonly("chip_revision", &ChipFound::chip_revision, "The CHIP_REVISION byte read.")
        .def_property_readonly(
            "firmware_revision",
            [](const ChipFound& c) -> std::optional<int> { return c.in_bootloader ? std::nullopt : std::optional(c.firmware); },
            "FIRMWARE_REVISION; None in the bootloader.")
        .def("to_dict", chip_dict, "The chip as vantrel list --json has it.")
        .def("__repr__", [](const ChipFound& c) {
            return fmt::format("<vantrel.BridgeChip 0x{:02x} {}>", c.addresses.front(), c.model.empty() ? c.state() : c.model);
        });
    py::class_<ListedBridge>(m, "Bridge", "A bridge attached: on USB, or held by its kernel driver (hid-cp2112, hid-ft260).")
        .def_readonly("kind", &ListedBridge::kind, "'CP2112' or 'FT260'.")
        .def_property_readonly(
            "serial", [](const ListedBridge& b) -> std::optional<std::string> { return b.usb ? std::optional(b.usb->serial) : std::nullopt; },
            "The USB serial number; None for a kernel-held bridge.")
        .def_property_readonly(
            "vid", [](const ListedBridge& b) -> std::optional<int> { return b.usb ? std::optional(b.usb->vid) : std::nullopt; },
            "USB vendor ID; None for a kernel-held bridge.")
        .def_property_readonly(
            "pid", [](const ListedBridge& b) -> std::optional<int> { return b.usb ? std::optional(b.usb->pid) : std::nullopt; },
            "USB product ID; None for a kernel-held bridge.")
        .def_property_readonly(
            "index", [](const ListedBridge& b) -> std::optional<int> { return b.usb ? std::optional(b.usb->index) : std::nullopt; },
            "A CP2112's index among those of its product ID (open's dev_index); None for a kernel-held bridge.")
        .def_property_readonly(
            "device",
            [](const ListedBridge& b) -> std::optional<std::string> {
                return b.kernel && !b.kernel->device.empty() ? std::optional(b.kernel->device) : std::nullopt;
            },
            "A kernel-held bridge's '/dev/i2c-N' (open's bus); None on USB.")
        .def_property_readonly(
            "driver",
            [](const ListedBridge& b) -> std::optional<std::string> { return b.kernel ? std::optional(b.kernel->driver) : std::nullopt; },
            "'hid-cp2112' or 'hid-ft260' for a kernel-held bridge; None on USB.")
        .def_readonly("label", &ListedBridge::label, "'FT260 FT0001 (0403:6030)', 'CP2112 on /dev/i2c-3 (hid-cp2112)'.")
        .def_readonly("chips", &ListedBridge::chips, "The chips answering behind it.")
        .def_readonly("error", &ListedBridge::error, "Why it could not be read, or None.")
        .def(
            "to_dict",
            [chip_dict](const ListedBridge& b) {
                py::dict d;
                const auto none = [] { return py::object(py::none()); };
                d["kind"] = b.kind;
                d["serial"] = b.usb ? py::object(py::str(b.usb->serial)) : none();
                d["vid"] = b.usb ? py::object(py::int_(b.usb->vid)) : none();
                d["pid"] = b.usb ? py::object(py::int_(b.usb->pid)) : none();
                d["device"] = b.kernel && !b.kernel->device.empty() ? py::object(py::str(b.kernel->device)) : none();
                d["driver"] = b.kernel ? py::object(py::str(b.kernel->driver)) : none();
                py::list chips;
                for (const auto& c : b.chips) chips.append(chip_dict(c));
                d["chips"] = chips;
                if (b.error) d["error"] = *b.error;
                return d;
            },
            "The bridge as vantrel list --json has it.")
        .def("__repr__", [](const ListedBridge& b) { return fmt::format("<vantrel.Bridge {}>", b.label); });
    m.def(
        "bridges",
        [] {
            py::gil_scoped_release release;
            return list_bridges();
        },
        "Every bridge attached, as vantrel list lists them: those on USB (CP2112s first, then FT260s), then those "
        "their kernel drivers hold, each with the chips answering behind it (read only: nothing on them changes).");

}

}  // namespace vantrel::python
