// vantrel port and vantrel power: the driver's port, pair and power operations by name. The driver
// checks every argument against the model before it touches the bus.

#include <algorithm>
#include <cctype>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <fmt/format.h>

#include <vantrel/errors.hpp>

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

}  // namespace

int run_port(const Invocation& in) {
    auto open = open_chip(in);
    auto& chip = *open.chip;
    const int port = number_argument("port", in.get("N"));
    check_in_model("port", port, chip.DEFS.PORTS, open.model);
    const std::string action = in.has("ACTION") ? upper(in.get("ACTION")) : "";
    const bool takes_value = action == "MODE" || action == "PRIORITY" || action == "POLICE";
    if (takes_value && !in.has("VALUE")) throw UsageError(fmt::format("port {} {}: a value is wanted", port, in.get("ACTION")));
    if (!takes_value && in.has("VALUE")) throw UsageError(fmt::format("unexpected value {}", in.get("VALUE")));
    const std::string value = in.get("VALUE");

    if (action.empty()) {
        const auto state = read_chip_state(chip, open.model, port);
        if (in.flag("json")) {
            print_json(state_json(chip, state));
        } else {
            for (const auto& line : state_lines(chip, state)) fmt::print("{}", line);
        }
        return kExitOk;
    }
    if (action == "ON") {
        chip.push_button_port_on(port);
    } else if (action == "OFF") {
        chip.push_button_port_off(port);
    } else if (action == "RESET") {
        chip.push_button_reset_port(port);
    } else if (action == "DETECT") {
        chip.push_button_port_restart_detect(port);
    } else if (action == "CLASSIFY") {
        chip.push_button_port_restart_class(port);
    } else if (action == "MODE") {
        chip.set_port_mode(port, encoded_value(chip.DEFS.REG.PORT_MODE.ENCODING(), "mode", value));
        fmt::print("port {}: mode {}\n", port, mode_name(chip, chip.get_port_mode(port)));
        return kExitOk;
    } else if (action == "PRIORITY") {
        const std::string level = upper(value);
        if (level == "HIGH" || level == "LOW") {
            chip.set_port_power_priority(port, level == "LOW" ? 1 : 0);
            fmt::print("port {}: priority {}\n", port, chip.get_port_power_priority(port) != 0 ? "low" : "high");
        } else {
            chip.set_port_multi_bit_priority(port, number_argument("priority", value));
            fmt::print("port {}: priority {}\n", port, chip.get_port_multi_bit_priority(port));
        }
        return kExitOk;
    } else if (action == "POLICE") {
        const auto watts = parse_real(value);
        if (!watts) throw UsageError(fmt::format("police {}: watts are wanted", value));
        chip.set_2p_port_police_power_w(port, *watts);
        fmt::print("port {}: police {:g} W\n", port, chip.get_2p_port_police_power_w(port));
        return kExitOk;
    }
    fmt::print("port {}: {} sent\n", port, in.get("ACTION"));
    return kExitOk;
}

int run_power(const Invocation& in) {
    auto open = open_chip(in);
    auto& chip = *open.chip;
    const auto& reg = chip.DEFS.REG.POWER_ALLOCATION;
    if (in.has("allocation") || in.has("mode")) {
        if (!in.has("pair") || !in.has("allocation")) throw UsageError("--allocation needs --pair (and --mode only with them)");
        const int pair = number_argument("--pair", in.get("pair"));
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
        if (code_after != code || mode_after != mode)
            fmt::print(stderr, "Warning: the chip kept allocation code {} in mode {} (wrote code {} in mode {})\n",
                       code_after, mode_after, code, mode);
    }
    if (in.has("pair")) check_in_model("port pair", number_argument("--pair", in.get("pair")), chip.DEFS.PORT_PAIRS, open.model);
    nlohmann::json doc = {{"model", open.model}, {"pairs", nlohmann::json::array()}};
    Table table({"PAIR", "PORTS", "MODE", "ALLOCATION", "WATTS"});
    for (const int pair : chip.DEFS.PORT_PAIRS) {
        if (in.has("pair") && number_argument("--pair", in.get("pair")) != pair) continue;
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
    if (in.flag("json")) {
        print_json(doc);
    } else {
        fmt::print("{}", table.render());
    }
    return kExitOk;
}

}  // namespace vantrel::cli
