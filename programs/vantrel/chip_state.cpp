#include "chip_state.hpp"

#include <chrono>
#include <ctime>

#include <fmt/chrono.h>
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

}  // namespace

ChipState chip_state_of(const PSE& chip, const ChipSnapshot& snap, const std::string& model, std::optional<int> only_port) {
    ChipState s;
    s.model = model;
    s.i2c_address = chip.get_slave_address_quad0();
    s.firmware_revision = snap.quads[0].firmware_revision;
    s.temperature_c = snap.quads[0].temperature;
    s.vpwr_v = snap.quads[0].vpwr;
    for (int i = 0; i < snap.num_ports; ++i) {
        const auto& p = snap.ports[static_cast<std::size_t>(i)];
        if (only_port && p.port != *only_port) continue;
        s.ports.push_back({p.port, p.mode, p.detection_status, p.class_status, p.power_enable != 0, p.power_good != 0,
                           p.voltage, p.current, p.power, p.class_assigned, p.power_allocation_w});
    }
    return s;
}

ChipState read_chip_state(PSE& chip, const std::string& model, std::optional<int> only_port) {
    if (only_port) chip._validate_port_arg(*only_port);
    // The status view alone: the blocks it decodes, never a clear-on-read register.
    ChipSnapshot snap;
    chip.read_status(snap);
    return chip_state_of(chip, snap, model, only_port);
}

nlohmann::json state_json(const PSE& chip, const ChipState& s) {
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& p : s.ports) {
        const auto assigned = class_result_of(chip.DEFS, p.assigned_class);
        ports.push_back({{"port", p.port},
                         {"mode", name_of(port_mode_of(p.mode))},
                         {"detection", name_of(detection_of(p.detection))},
                         {"detection_code", p.detection},
                         {"class", name_of(class_result_of(chip.DEFS, p.class_code))},
                         {"class_code", p.class_code},
                         {"powered", p.power_enable && p.power_good},
                         {"power_enable", p.power_enable},
                         {"power_good", p.power_good},
                         {"voltage_v", p.voltage_v},
                         {"current_a", p.current_a},
                         {"power_w", p.power_w},
                         // The assigned class's codes name the same classes as the probe status's.
                         {"assigned_class", assigned_text(chip, p.assigned_class) ? nlohmann::json(name_of(assigned))
                                                                                   : nlohmann::json(nullptr)},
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

std::vector<ChipEvent> describe_events(PSE& chip, const ChipEvents& latched, const ChipSnapshot* after) {
    const auto& supply = chip.DEFS.REG.SUPPLY_EVENT_COR;
    std::vector<ChipEvent> events;
    for (int q = 0; q < latched.num_quads; ++q) {
        const int quad = chip.DEFS.QUADS[static_cast<std::size_t>(q)];
        for (const int port : chip.DEFS.QUAD_PORTS.at(quad)) {
            const auto& e = latched.ports[static_cast<std::size_t>(port)];
            const auto* now = after != nullptr ? &after->ports[static_cast<std::size_t>(port)] : nullptr;
            if (e.power_enable_change != 0) {
                const bool on = now != nullptr ? now->power_enable != 0 : chip.get_port_power_enable(port) != 0;
                events.push_back({port, quad, on ? EventKind::power_on : EventKind::power_off, std::nullopt, std::nullopt});
            }
            if (e.detect_cc_done != 0) {
                const int code = now != nullptr ? now->detection_status : chip.get_probed_detection_status(port);
                events.push_back({port, quad, EventKind::detection, std::string(text_or_hex(detection_text(chip, code), code)),
                                  std::string(name_of(detection_of(code)))});
            }
            if (e.class_done != 0) {
                const int code = now != nullptr ? now->class_status : chip.get_probed_class_status(port);
                events.push_back({port, quad, EventKind::class_, std::string(text_or_hex(class_text(chip, code), code)),
                                  std::string(name_of(class_result_of(chip.DEFS, code)))});
            }
            const std::pair<int, EventKind> faults[] = {{e.pcut_fault, EventKind::pcut_fault},
                                                        {e.disconnect, EventKind::disconnect},
                                                        {e.start_fault, EventKind::start_fault},
                                                        {e.ilim_fault, EventKind::ilim_fault}};
            for (const auto& [bit, kind] : faults)
                if (bit != 0) events.push_back({port, quad, kind, std::nullopt, std::nullopt});
            if (e.power_on_fault != 0) {
                const auto text = chip.DEFS.REG.POWER_ON_FAULT_COR.ENCODING().STR(e.power_on_fault);
                events.push_back({port, quad, EventKind::power_on_fault, std::string(text_or_hex(text, e.power_on_fault)),
                                  std::string(name_of(power_on_fault_of(e.power_on_fault)))});
            }
        }
        for (const auto& f : supply.fields) {
            const auto kind = supply_event_of(f.name);
            if (kind && field_bits(supply, f.name).value_of(latched.quads[static_cast<std::size_t>(q)].supply_event) != 0)
                events.push_back({std::nullopt, quad, *kind, std::nullopt, std::nullopt});
        }
    }
    chip.address_quad(0);
    return events;
}

bool RepeatFilter::keep(const ChipEvent& e) {
    if (!e.port || (e.kind != EventKind::detection && e.kind != EventKind::class_)) return true;
    auto& last = last_[{*e.port, e.kind}];
    const std::string text = e.text.value_or("");
    if (last == text) return false;
    last = text;
    return true;
}

// The map's name of a supply event's field, as the screens show it ("OVER_TEMP").
std::string_view shown_kind(EventKind kind) {
    switch (kind) {
    case EventKind::power_on: return "power on";
    case EventKind::power_off: return "power off";
    case EventKind::detection: return "detection";
    case EventKind::class_: return "class";
    case EventKind::disconnect: return "DISCONNECT";
    case EventKind::pcut_fault: return "PCUT_FAULT";
    case EventKind::ilim_fault: return "ILIM_FAULT";
    case EventKind::start_fault: return "START_FAULT";
    case EventKind::power_on_fault: return "POWER_ON_FAULT";
    case EventKind::over_temp: return "OVER_TEMP";
    case EventKind::vdd_uvlo_fail: return "VDD_UVLO_FAIL";
    case EventKind::vdd_uvlo_warn: return "VDD_UVLO_WARN";
    case EventKind::vpwr_uvlo: return "VPWR_UVLO";
    case EventKind::port12_pcut: return "PORT12_PCUT";
    case EventKind::port34_pcut: return "PORT34_PCUT";
    case EventKind::oss: return "OSS_EVENT";
    }
    return "?";
}

std::string event_text(const ChipEvent& e) {
    const std::string where = e.port ? fmt::format("port {}", *e.port) : fmt::format("quad {}", e.quad);
    return fmt::format("{}: {}{}", where, shown_kind(e.kind), e.text ? " " + *e.text : "");
}

nlohmann::json event_json(const ChipEvent& e) {
    return {{"port", e.port ? nlohmann::json(*e.port) : nlohmann::json(nullptr)},
            {"quad", e.quad},
            {"event", name_of(e.kind)},
            {"text", e.result ? nlohmann::json(*e.result) : nlohmann::json(nullptr)}};
}

std::string utc_timestamp(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // fmt's gmtime is the thread-safe one on every system (gmtime_r is POSIX only).
    const std::tm utc = fmt::gmtime(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03d}Z", buffer, static_cast<int>(ms));
}

std::string local_timestamp(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // fmt's localtime is the thread-safe one on every system (localtime_r is POSIX only).
    const std::tm local = fmt::localtime(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("{}.{:03d}", buffer, static_cast<int>(ms));
}

}  // namespace vantrel::cli
