#include "chip_state.hpp"

#include <chrono>
#include <ctime>

#include <fmt/core.h>

#include <vantrel/errors.hpp>
#include <vantrel/utilities.hpp>

#include "output.hpp"

namespace vantrel::cli {

namespace {

std::optional<std::string_view> detection_text(const PSE& chip, int code) {
    const auto* e = field_encoding(chip.DEFS.REG.PORT1_PROBE_STATUS, "DETECTION_STATUS");
    return e != nullptr ? e->STR(code) : std::nullopt;
}

std::optional<std::string_view> class_text(const PSE& chip, int code) {
    const auto* e = field_encoding(chip.DEFS.REG.PORT1_PROBE_STATUS, "PROBED_CLASS");
    return e != nullptr ? e->STR(code) : std::nullopt;
}

std::optional<std::string_view> assigned_text(const PSE& chip, int code) {
    const auto* e = field_encoding(chip.DEFS.REG.PORT1_ASSIGNED_CLASS_RESULTS, "ASSIGNED");
    return e != nullptr ? e->STR(code) : std::nullopt;
}

std::optional<std::string_view> mode_text(const PSE& chip, int mode) { return chip.DEFS.REG.PORT_MODE.ENCODING().STR(mode); }

// An allocation code the model does not define gives no power.
std::optional<double> allocation_or_none(PSE& chip, int port) {
    try {
        return chip.get_power_allocation(port);
    } catch (const LookupError&) {
        return std::nullopt;
    }
}

}  // namespace

ChipState read_chip_state(PSE& chip, const std::string& model, std::optional<int> only_port) {
    ChipState s;
    s.model = model;
    s.i2c_address = chip.get_slave_address_quad0();
    chip.address_quad(0);
    s.firmware_revision = chip.get_firmware_revision();
    s.temperature_c = chip.get_global_temperature();
    s.vpwr_v = chip.get_vpwr_voltage();
    std::vector<int> ports = chip.DEFS.PORTS;
    if (only_port) {
        chip._validate_port_arg(*only_port);
        ports = {*only_port};
    }
    std::map<int, int> power_status;  // by quad, one read each
    for (const int port : ports) {
        PortState p;
        p.port = port;
        const int quad = chip.port_to_quad(port);
        if (power_status.count(quad) == 0) power_status[quad] = chip.get_power_status(quad);
        p.power_enable = chip.bit_port_power_enable(power_status[quad], port) != 0;
        p.power_good = chip.bit_port_power_good(power_status[quad], port) != 0;
        p.mode = chip.get_port_mode(port);
        p.detection = chip.get_probed_detection_status(port);
        p.class_code = chip.get_probed_class_status(port);
        p.voltage_v = chip.get_port_voltage(port);
        p.current_a = chip.get_port_current(port);
        p.power_w = p.voltage_v * p.current_a;
        p.assigned_class = chip.get_port_class_assigned(port);
        p.power_limit_w = allocation_or_none(chip, port);
        s.ports.push_back(p);
    }
    chip.address_quad(0);
    return s;
}

nlohmann::json state_json(const PSE& chip, const ChipState& s) {
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& p : s.ports) {
        ports.push_back({{"port", p.port},
                         {"mode", text_or_null(mode_text(chip, p.mode))},
                         {"detection", text_or_null(detection_text(chip, p.detection))},
                         {"detection_code", p.detection},
                         {"class", text_or_null(class_text(chip, p.class_code))},
                         {"class_code", p.class_code},
                         {"powered", p.power_enable && p.power_good},
                         {"power_enable", p.power_enable},
                         {"power_good", p.power_good},
                         {"voltage_v", p.voltage_v},
                         {"current_a", p.current_a},
                         {"power_w", p.power_w},
                         {"assigned_class", text_or_null(assigned_text(chip, p.assigned_class))},
                         {"assigned_class_code", p.assigned_class},
                         {"power_limit_w", p.power_limit_w ? nlohmann::json(*p.power_limit_w) : nlohmann::json(nullptr)}});
    }
    return {{"model", s.model},
            {"i2c_address", s.i2c_address},
            {"firmware_revision", s.firmware_revision},
            {"temperature_c", s.temperature_c},
            {"vpwr_v", s.vpwr_v},
            {"ports", ports}};
}

std::vector<std::string> state_lines(const PSE& chip, const ChipState& s) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("{} at 0x{:02x}  firmware 0x{:02x}  temperature {:.2f} C  VPWR {:.2f} V\n", s.model,
                                s.i2c_address, s.firmware_revision, s.temperature_c, s.vpwr_v));
    Table table({"PORT", "MODE", "DETECTION", "CLASS", "POWER", "VOLTAGE", "CURRENT", "WATTS", "ASSIGNED", "LIMIT"});
    for (const auto& p : s.ports) {
        const bool on = p.power_enable && p.power_good;
        table.add({std::to_string(p.port), text_or_hex(mode_text(chip, p.mode), p.mode),
                   text_or_hex(detection_text(chip, p.detection), p.detection),
                   text_or_hex(class_text(chip, p.class_code), p.class_code),
                   on ? "on" : (p.power_enable ? "starting" : "off"),
                   on ? fmt::format("{:.2f} V", p.voltage_v) : "-", on ? fmt::format("{:.3f} A", p.current_a) : "-",
                   on ? fmt::format("{:.2f} W", p.power_w) : "-",
                   on ? text_or_hex(assigned_text(chip, p.assigned_class), p.assigned_class) : "-",
                   p.power_limit_w ? fmt::format("{:g} W", *p.power_limit_w) : "none"});
    }
    std::string rendered = table.render();
    std::size_t start = 0;
    while (start < rendered.size()) {
        const auto end = rendered.find('\n', start);
        lines.push_back(rendered.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

namespace {

// The bit of one port in a field that holds a bit per quad port.
bool port_bit(const RegisterDescriptor& reg, std::string_view field, int value, int quad_port) {
    return ((field_bits(reg, field).value_of(value) >> quad_port) & 1) != 0;
}

}  // namespace

std::vector<ChipEvent> read_events(PSE& chip) {
    const auto& R = chip.DEFS.REG;
    std::vector<ChipEvent> events;
    for (const int quad : chip.DEFS.QUADS) {
        chip.address_quad(quad);
        const int power = chip.read(R.POWER_EVENT_COR.ADDR);
        const int probe = chip.read(R.PROBE_EVENT_COR.ADDR);
        const int disconnect_pcut = chip.read(R.DISCONNECT_PCUT_FAULT_COR.ADDR);
        const int ilim_start = chip.read(R.ILIM_START_FAULT_COR.ADDR);
        const int supply = chip.read(R.SUPPLY_EVENT_COR.ADDR);
        std::optional<int> power_status;
        for (const int port : chip.DEFS.QUAD_PORTS.at(quad)) {
            const int qp = chip.port_to_quad_port(port);
            if (port_bit(R.POWER_EVENT_COR, "POWER_ENABLE_CHANGE", power, qp)) {
                if (!power_status) power_status = chip.get_power_status(quad);
                events.push_back({port, quad, chip.bit_port_power_enable(*power_status, port) ? "power_on" : "power_off",
                                  std::nullopt});
            }
            if (port_bit(R.PROBE_EVENT_COR, "DETECT_CC_DONE", probe, qp)) {
                const int code = chip.get_probed_detection_status(port);
                events.push_back({port, quad, "detection", std::string(text_or_hex(detection_text(chip, code), code))});
            }
            if (port_bit(R.PROBE_EVENT_COR, "CLASS_DONE", probe, qp)) {
                const int code = chip.get_probed_class_status(port);
                events.push_back({port, quad, "class", std::string(text_or_hex(class_text(chip, code), code))});
            }
            for (const auto* field : {"PCUT_FAULT", "DISCONNECT"})
                if (port_bit(R.DISCONNECT_PCUT_FAULT_COR, field, disconnect_pcut, qp))
                    events.push_back({port, quad, field, std::nullopt});
            for (const auto* field : {"START_FAULT", "ILIM_FAULT"})
                if (port_bit(R.ILIM_START_FAULT_COR, field, ilim_start, qp))
                    events.push_back({port, quad, field, std::nullopt});
        }
        for (const auto& f : R.SUPPLY_EVENT_COR.fields)
            if (field_bits(R.SUPPLY_EVENT_COR, f.name).value_of(supply) != 0)
                events.push_back({std::nullopt, quad, f.name, std::nullopt});
    }
    chip.address_quad(0);
    return events;
}

bool RepeatFilter::keep(const ChipEvent& e) {
    if (!e.port || (e.kind != "detection" && e.kind != "class")) return true;
    auto& last = last_[{*e.port, e.kind}];
    const std::string text = e.text.value_or("");
    if (last == text) return false;
    last = text;
    return true;
}

std::string event_text(const ChipEvent& e) {
    const std::string where = e.port ? fmt::format("port {}", *e.port) : fmt::format("quad {}", e.quad);
    if (e.kind == "power_on") return where + ": power on";
    if (e.kind == "power_off") return where + ": power off";
    return fmt::format("{}: {}{}", where, e.kind, e.text ? " " + *e.text : "");
}

nlohmann::json event_json(const ChipEvent& e) {
    return {{"port", e.port ? nlohmann::json(*e.port) : nlohmann::json(nullptr)},
            {"quad", e.quad},
            {"event", e.kind},
            {"text", e.text ? nlohmann::json(*e.text) : nlohmann::json(nullptr)}};
}

std::string timestamp_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("{}.{:03d}", buffer, static_cast<int>(ms));
}

}  // namespace vantrel::cli
