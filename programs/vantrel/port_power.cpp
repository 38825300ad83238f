// vantrel port and vantrel power: the driver's port, pair and power operations by name. The driver
// checks every argument against the model before it touches the bus.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <fmt/format.h>

#include <vantrel/errors.hpp>
#include <vantrel/utilities.hpp>
#include <vantrel/vocabulary.hpp>

#include "chip.hpp"
#include "chip_state.hpp"
#include "output.hpp"
#include "subcommands.hpp"

namespace vantrel::cli {

namespace {

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

int number_argument(const std::string& what, const std::string& text) {
    const auto n = parse_number(text);
    if (!n || *n < -1000 || *n > 1000) throw UsageError(fmt::format("{} {}: a number is wanted", what, text));
    return static_cast<int>(*n);
}

// A value of an encoding by identifier (any case) or number.
int encoded_value(const Encoding& encoding, const std::string& what, const std::string& text) {
    if (const auto n = parse_number(text)) return static_cast<int>(std::clamp<long long>(*n, -1, 1000));
    std::vector<std::string> ids;
    for (const auto& v : encoding.values) {
        if (upper(v.id) == upper(text)) return v.value;
        ids.push_back(v.id);
    }
    throw ValueError(fmt::format("{} {}: one of {} is wanted", what, text, fmt::join(ids, ", ")));
}

// The names of the allocation codes of a 2P/4P mode in the model's map, or nullptr.
const Encoding* allocation_encoding(const RegisterDescriptor& reg, int mode) {
    const auto it = reg.MODE_STR.find(mode);
    if (it != reg.MODE_STR.end() && reg.has_encoding("MODE_" + it->second)) return &reg.ENCODING("MODE_" + it->second);
    return reg.has_encoding("") ? &reg.ENCODING("") : nullptr;
}

// The port's allocation in watts; none for a code without power or one the model does not define.
std::optional<double> allocation_or_none(PSE& chip, int port) {
    try {
        return chip.get_power_allocation(port);
    } catch (const LookupError&) {
        return std::nullopt;
    }
}

std::string mode_name(const PSE& chip, int mode) {
    const auto text = chip.DEFS.REG.PORT_MODE.ENCODING().STR(mode);
    return text_or_hex(text, mode);
}

// ---- What a push button did ----

// One look at the port: its status, the power-on fault the chip keeps for it, and whether a
// detection and a classification finished since the quad's probe events were last cleared. Only
// read-only views: the events stay latched for whoever serves them (watch, serve).
struct PortLook {
    vantrel::cli::PortState status;
    int power_on_fault = 0;
    int detect_done = 0;
    int class_done = 0;

    bool powered() const { return status.power_enable && status.power_good; }
    Detection detection() const { return detection_of(status.detection); }
};

PortLook look_at(PSE& chip, const std::string& model, int port) {
    PortLook look{read_chip_state(chip, model, port).ports.front()};
    look.power_on_fault = chip.get_port_power_on_fault(port, 0);
    // Both done bits from one read of the read-only view.
    const int probe_events = chip.read_register(chip.DEFS.REG.PROBE_EVENT_RO, chip.port_to_quad(port));
    look.detect_done = chip.bit_port_detect_connection_check_done(probe_events, port);
    look.class_done = chip.bit_port_class_done(probe_events, port);
    chip.address_quad(0);
    return look;
}

bool class_valid(const PSE& chip, int code) {
    const auto cls = class_result_of(chip.DEFS, code);
    return class_is_valid(cls) && cls != ClassResult::mismatch;
}

// What a push button led to: `ok` decides the exit status; `outcome` and `reason` are names a
// script compares, `said` the line a person reads.
struct Outcome {
    bool ok = false;
    std::string outcome;
    std::optional<std::string> reason;
    std::string said;
};

using Clock = std::chrono::steady_clock;

// Polls the port until `settled` says so or `wait` seconds have passed; the last look. A poll
// every few milliseconds is enough: the chip's own steps take tens of milliseconds and more.
template <typename Settled>
PortLook wait_for(PSE& chip, const std::string& model, int port, double wait, Settled settled, double& waited) {
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
    for (;;) {
        const auto look = look_at(chip, model, port);
        const auto now = Clock::now();
        waited = std::chrono::duration<double>(now - start).count();
        if (settled(look) || now >= end) return look;
        std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(5)));
    }
}

std::string detection_said(const PSE& chip, int code) {
    const auto* e = field_encoding(chip.DEFS.REG.PORT1_PROBE_STATUS, "DETECTION_STATUS");
    return text_or_hex(e != nullptr ? e->STR(code) : std::nullopt, code);
}

std::string class_said(const PSE& chip, int code) {
    const auto* e = field_encoding(chip.DEFS.REG.PORT1_PROBE_STATUS, "PROBED_CLASS");
    return text_or_hex(e != nullptr ? e->STR(code) : std::nullopt, code);
}

// Why a port is not powered after PB_POWER: a fault the chip reported for this push, else power
// enabled that did not become good in time, else what its results show, else a fault it kept from
// before, else that the chip did not enable it.
Outcome not_powered(const PSE& chip, const PortLook& before, const PortLook& look, double wait) {
    const bool new_fault = look.power_on_fault != 0 && look.power_on_fault != before.power_on_fault;
    // MANUAL powers without looking at the detection or class.
    const auto manual = port_mode_of(look.status.mode) == PortMode::manual;
    std::string reason;
    if (new_fault) {
        reason = name_of(power_on_fault_of(look.power_on_fault));
    } else if (look.status.power_enable) {
        reason = "not_power_good";
    } else if (!manual && look.detection() != Detection::valid) {
        reason = name_of(PowerOnFault::invalid_detect);
    } else if (!manual && !class_valid(chip, look.status.class_code)) {
        reason = name_of(PowerOnFault::classification_error);
    } else if (look.power_on_fault != 0) {
        reason = name_of(power_on_fault_of(look.power_on_fault));
    } else {
        reason = "not_enabled";
    }
    std::string why;
    if (reason == "invalid_detect") why = fmt::format("no valid detection ({})", detection_said(chip, look.status.detection));
    else if (reason == "classification_error") why = fmt::format("class fault ({})", class_said(chip, look.status.class_code));
    else if (reason == "insufficient_power") why = "the pair's power allocation is too small for the class";
    else if (reason == "not_power_good") why = fmt::format("power enabled but not good within {:g} s", wait);
    else why = fmt::format("the chip did not enable power within {:g} s", wait);
    return {false, "not_powered", reason, "not powered: " + why};
}

Outcome mode_off(int port, const std::string& outcome, const std::string& what) {
    return {false, outcome, "mode_off",
            fmt::format("{}: the port is in mode OFF (vantrel port {} mode semi_auto, or auto)", what, port)};
}

// The chip never probes a powered port: a restart of detection or class there does nothing.
Outcome probe_refused_while_powered(const std::string& what) {
    return {false, "not_done", "powered", what + ": the port is powered, and the chip probes only ports without power"};
}

// PB_POWER ON, then power good, or why not.
Outcome port_on(PSE& chip, const std::string& model, int port, double wait, double& waited) {
    const auto before = look_at(chip, model, port);
    if (port_mode_of(before.status.mode) == PortMode::off) return mode_off(port, "not_powered", "not powered");
    chip.push_button_port_on(port);
    chip.address_quad(0);
    // A fault new since the push is the chip's answer, except in AUTO, where the chip goes on
    // detecting and may still power the port within the wait.
    const bool retries = port_mode_of(before.status.mode) == PortMode::auto_;
    const auto look = wait_for(chip, model, port, wait, [&](const PortLook& l) {
        return l.powered() || (!retries && l.power_on_fault != 0 && l.power_on_fault != before.power_on_fault);
    }, waited);
    if (look.powered()) return {true, "powered", std::nullopt, fmt::format("powered ({})", class_said(chip, look.status.class_code))};
    return not_powered(chip, before, look, wait);
}

// PB_POWER OFF or PB_RESET, then power enable gone.
Outcome port_off(PSE& chip, const std::string& model, int port, bool reset, double wait, double& waited) {
    if (reset) {
        chip.push_button_reset_port(port);
    } else {
        chip.push_button_port_off(port);
    }
    chip.address_quad(0);
    const auto look = wait_for(chip, model, port, wait, [](const PortLook& l) { return !l.status.power_enable; }, waited);
    if (look.status.power_enable)
        return {false, "powered", "still_powered", fmt::format("still powered {:g} s after the {}", wait, reset ? "reset" : "push")};
    // Said, since the port is off now but may not stay so. A reset port stays off: the reset
    // clears its detection and class enables.
    if (!reset && port_mode_of(look.status.mode) == PortMode::auto_)
        return {true, "off", std::nullopt, "off (in AUTO the chip powers it again when it detects a PD)"};
    return {true, "off", std::nullopt, reset ? "reset, off" : "off"};
}

// PB_DETECT_CLASS, then the new result. The chip keeps a done event latched until the quad's
// events are read clear; one latched before the push cannot be told from a new one, and then the
// whole wait passes before the result is read.
Outcome port_probe(PSE& chip, const std::string& model, int port, bool classify, double wait, double& waited) {
    const auto before = look_at(chip, model, port);
    const std::string what = classify ? "classification" : "detection";
    if (port_mode_of(before.status.mode) == PortMode::off) return mode_off(port, "not_done", what + " not done");
    if (before.status.power_enable) return probe_refused_while_powered(what + " not done");
    // The chip classifies only after a valid detection.
    if (classify && before.detection() != Detection::valid)
        return {false, "not_done", "invalid_detect",
                fmt::format("classification not done: no valid detection ({})", detection_said(chip, before.status.detection))};
    if (classify) {
        chip.push_button_port_restart_class(port);
    } else {
        chip.push_button_port_restart_detect(port);
    }
    chip.address_quad(0);
    const bool latched = (classify ? before.class_done : before.detect_done) != 0;
    const auto look = wait_for(chip, model, port, wait, [&](const PortLook& l) {
        return !latched && (classify ? l.class_done : l.detect_done) != 0;
    }, waited);
    const bool done = latched || (classify ? look.class_done : look.detect_done) != 0;
    if (!done) return {false, "not_done", "no_result", fmt::format("no {} result within {:g} s", what, wait)};
    if (classify) {
        const auto name = std::string(name_of(class_result_of(chip.DEFS, look.status.class_code)));
        const bool ok = class_valid(chip, look.status.class_code);
        return {ok, name, ok ? std::nullopt : std::optional<std::string>("classification_error"),
                fmt::format("class {}", class_said(chip, look.status.class_code))};
    }
    const auto name = std::string(name_of(look.detection()));
    const bool ok = look.detection() == Detection::valid;
    return {ok, name, ok ? std::nullopt : std::optional<std::string>("invalid_detect"),
            fmt::format("detection {}", detection_said(chip, look.status.detection))};
}

}  // namespace

int run_port(const Invocation& in) {
    // The parser has checked the numbers: a mistake on the command line touches nothing.
    const double wait = in.number("wait", 1.0);
    const int port = static_cast<int>(in.integer("N", 0));
    const std::string action = upper(in.action);
    const std::string level = upper(in.get("P"));
    std::optional<int> multi_bit;
    if (action == "PRIORITY" && level != "HIGH" && level != "LOW") {
        const auto n = parse_number(level);
        if (!n || *n < 0 || *n > 7)
            throw UsageError(fmt::format("port {} priority {}: high, low or 0 to 7 is wanted", port, in.get("P")));
        multi_bit = static_cast<int>(*n);
    }
    auto open = open_chip(in);
    auto& chip = *open.chip;
    check_in_model("port", port, chip.DEFS.PORTS, open.model);

    if (action.empty()) {
        const auto state = read_chip_state(chip, open.model, port);
        if (in.flag("json")) {
            print_json(state_json(chip, state));
        } else {
            for (const auto& line : state_lines(chip, state)) fmt::print("{}", line);
        }
        return kExitOk;
    }
    const bool json = in.flag("json");
    if (action == "ON" || action == "OFF" || action == "RESET" || action == "DETECT" || action == "CLASSIFY") {
        double waited = 0;
        Outcome o;
        if (action == "ON") o = port_on(chip, open.model, port, wait, waited);
        else if (action == "OFF" || action == "RESET") o = port_off(chip, open.model, port, action == "RESET", wait, waited);
        else o = port_probe(chip, open.model, port, action == "CLASSIFY", wait, waited);
        if (json) {
            const auto state = read_chip_state(chip, open.model, port);
            chip.address_quad(0);
            print_json({{"port", port},
                        {"action", lower(action)},
                        {"ok", o.ok},
                        {"outcome", o.outcome},
                        {"reason", o.reason ? nlohmann::json(*o.reason) : nlohmann::json(nullptr)},
                        {"waited_s", waited},
                        {"status", state_json(chip, state)["ports"][0]}});
        } else {
            fmt::print("port {}: {}\n", port, o.said);
        }
        return o.ok ? kExitOk : kExitError;
    }
    if (action == "MODE") {
        const int wanted = encoded_value(chip.DEFS.REG.PORT_MODE.ENCODING(), "mode", in.get("MODE"));
        chip.set_port_mode(port, wanted);
        const int mode = chip.get_port_mode(port);
        chip.address_quad(0);
        if (json) {
            print_json({{"port", port}, {"action", "mode"}, {"mode", name_of(port_mode_of(mode))}, {"kept", mode == wanted}});
        } else {
            fmt::print("port {}: mode {}\n", port, mode_name(chip, mode));
        }
        return kExitOk;
    }
    if (action == "PRIORITY") {
        nlohmann::json priority;
        if (!multi_bit) {
            chip.set_port_power_priority(port, level == "LOW" ? 1 : 0);
            priority = chip.get_port_power_priority(port) != 0 ? "low" : "high";
        } else {
            chip.set_port_multi_bit_priority(port, *multi_bit);
            priority = chip.get_port_multi_bit_priority(port);
        }
        chip.address_quad(0);
        if (json) {
            print_json({{"port", port}, {"action", "priority"}, {"priority", priority}});
        } else {
            fmt::print("port {}: priority {}\n", port, priority.is_string() ? priority.get<std::string>() : priority.dump());
        }
        return kExitOk;
    }
    // POLICE: the only action left, the parser takes no other.
    chip.set_2p_port_police_power_w(port, in.number("W", 0));
    const double police = chip.get_2p_port_police_power_w(port);
    chip.address_quad(0);
    if (json) {
        print_json({{"port", port}, {"action", "police"}, {"police_w", police}});
    } else {
        fmt::print("port {}: police {:g} W\n", port, police);
    }
    return kExitOk;
}

int run_power(const Invocation& in) {
    auto open = open_chip(in);
    auto& chip = *open.chip;
    const auto& reg = chip.DEFS.REG.POWER_ALLOCATION;
    std::optional<bool> kept;  // after a write: whether the chip kept what was written
    if (in.has("allocation") || in.has("mode")) {
        if (!in.has("pair") || !in.has("allocation")) throw UsageError("--allocation needs --pair (and --mode only with them)");
        const int pair = static_cast<int>(in.integer("pair", 0));
        check_in_model("port pair", pair, chip.DEFS.PORT_PAIRS, open.model);
        const auto [even, odd] = chip.port_pair_to_even_odd_ports(pair);
        const auto [code_now, mode_now] = chip.get_power_config(even);
        (void)code_now;
        (void)odd;
        int mode = mode_now;
        if (in.has("mode")) {
            const std::string wanted = upper(in.get("mode"));
            const auto it = std::find_if(reg.MODE_STR.begin(), reg.MODE_STR.end(),
                                         [&wanted](const auto& m) { return m.second == wanted; });
            if (it == reg.MODE_STR.end())
                throw ValueError(fmt::format("--mode {}: the {} has no such power mode", in.get("mode"), open.model));
            mode = it->first;
        }
        const auto* encoding = allocation_encoding(reg, mode);
        const int code = encoding != nullptr ? encoded_value(*encoding, "--allocation", in.get("allocation"))
                                             : number_argument("--allocation", in.get("allocation"));
        if (in.has("mode")) {
            // The whole register of the pair's quad is written: the other pair keeps its settings.
            const int quad = chip.port_pair_to_quad(pair);
            const auto& pairs = chip.DEFS.QUAD_PORT_PAIRS.at(quad);
            std::vector<std::pair<int, int>> config;  // (mode, code) per quad pair
            for (const int p : pairs) {
                const auto [c, m] = chip.get_power_config(chip.port_pair_to_even_odd_ports(p).first);
                config.emplace_back(p == pair ? mode : m, p == pair ? code : c);
            }
            chip.set_power_config(quad, config[0].first, config[0].second, config[1].first, config[1].second);
        } else {
            chip.set_power_allocation(pair, code);
        }
        // The chip keeps a pair's code while a port of it is powered, and the mode bits after the
        // first write since reset: say so rather than let the table below pass for success.
        const auto [code_after, mode_after] = chip.get_power_config(even);
        kept = code_after == code && mode_after == mode;
        if (!kept && !in.flag("json"))
            fmt::print(stderr, "Warning: the chip kept allocation code {} in mode {} (wrote code {} in mode {})\n",
                       code_after, mode_after, code, mode);
    }
    if (in.has("pair")) check_in_model("port pair", static_cast<int>(in.integer("pair", 0)), chip.DEFS.PORT_PAIRS, open.model);
    nlohmann::json doc = {{"model", open.model}, {"pairs", nlohmann::json::array()}};
    Table table({"PAIR", "PORTS", "MODE", "ALLOCATION", "WATTS"});
    for (const int pair : chip.DEFS.PORT_PAIRS) {
        if (in.has("pair") && in.integer("pair", 0) != pair) continue;
        const auto [even, odd] = chip.port_pair_to_even_odd_ports(pair);
        const auto [code, mode] = chip.get_power_config(even);
        const auto* encoding = allocation_encoding(reg, mode);
        const auto id = encoding != nullptr ? encoding->id(code) : std::nullopt;
        const auto mode_it = reg.MODE_STR.find(mode);
        const std::string mode_text = mode_it != reg.MODE_STR.end() ? mode_it->second : "2P";
        const auto watts_even = allocation_or_none(chip, even);
        const auto watts_odd = allocation_or_none(chip, odd);
        auto watts = [](const std::optional<double>& w) { return w ? fmt::format("{:g}", *w) : std::string("none"); };
        table.add({std::to_string(pair), fmt::format("{} {}", even, odd), mode_text, text_or_hex(id, code),
                   fmt::format("{} / {}", watts(watts_even), watts(watts_odd))});
        auto json_watts = [](const std::optional<double>& w) { return w ? nlohmann::json(*w) : nlohmann::json(nullptr); };
        doc["pairs"].push_back({{"pair", pair},
                                {"ports", {even, odd}},
                                {"mode", mode_text},
                                {"allocation", text_or_null(id)},
                                {"allocation_code", code},
                                {"power_w", {json_watts(watts_even), json_watts(watts_odd)}}});
    }
    chip.address_quad(0);
    if (kept) doc["kept"] = *kept;
    if (in.flag("json")) {
        print_json(doc);
    } else {
        fmt::print("{}", table.render());
    }
    return kExitOk;
}

}  // namespace vantrel::cli
