#include "commands.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <set>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <fmt/ranges.h>

#include <vantrel/defs.hpp>
#include <vantrel/utilities.hpp>
#include <vantrel/trace.hpp>

#include "output.hpp"
#include "platform/terminal.hpp"
#include "subcommands.hpp"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "0.1.0"
#endif

namespace vantrel::cli {

bool Invocation::has(const std::string& name) const {
    const auto it = values.find(name);
    return it != values.end() && !it->second.empty();
}

std::string Invocation::get(const std::string& name, const std::string& fallback) const {
    const auto it = values.find(name);
    return it != values.end() && !it->second.empty() ? it->second.front() : fallback;
}

double Invocation::number(const std::string& name, double fallback) const {
    const auto it = numbers.find(name);
    return it != numbers.end() ? it->second : fallback;
}

long long Invocation::integer(const std::string& name, long long fallback) const {
    const auto it = numbers.find(name);
    return it != numbers.end() ? static_cast<long long>(it->second) : fallback;
}

std::string range_text(const NumberRange& range) {
    auto bound = [&range](double v) { return range.integer ? std::to_string(static_cast<long long>(v)) : fmt::format("{}", v); };
    return fmt::format("{} {} to {}", range.what, bound(range.min), bound(range.max));
}

bool Invocation::flag(const std::string& name) const {
    const auto it = flags.find(name);
    return it != flags.end() && it->second > 0;
}

namespace {

std::vector<std::string> port_mode_names() {
    std::vector<std::string> names;
    for (const auto& v : px8814_defs().REG.PORT_MODE.ENCODING().values) names.push_back(v.id);
    return names;
}

// The ranges of the largest model; a smaller one refuses the rest when it is open.
NumberRange port_numbers() { return {0, static_cast<double>(px8814_defs().NUM_PORTS - 1), true, "port numbers"}; }
NumberRange pair_numbers() {
    return {0, static_cast<double>(px8814_defs().NUM_PORT_PAIRS.value_or(4) - 1), true, "port pair numbers"};
}
NumberRange police_watts() {
    double most = 0;
    for (const auto* defs : {&px8814_defs(), &px8813_defs(), &px8812_defs()}) most = std::max(most, defs->MAX_POLICE_POWER_W);
    return {0, most, false, "watts"};
}
const NumberRange kIntervalSeconds{0, 3600, false, "seconds"};
const NumberRange kPasses{1, 1e9, true, "numbers of passes"};

OptionSpec wait_option() {
    return {"--wait", "", "S", "seconds to wait for the chip's answer (default 1; 0: look once)", {}, false,
            NumberRange{0, 60, false, "seconds"}};
}

}  // namespace

const std::vector<OptionSpec>& common_options() {
    static const std::vector<OptionSpec> options = {
        {"--bridge", "", "KIND", "auto (the one bridge found), cp2112 or ft260", {"auto", "cp2112", "ft260"}},
        {"--serial", "", "S", "the bridge with this USB serial number", {}},
        {"--bus", "", "ADAPTER",
         "a Linux I2C adapter instead of a USB bridge: /dev/i2c-N or N (a bridge its kernel driver "
         "holds, or the host's own I2C bus)",
         {}},
        {"--address", "", "A",
         "7-bit I2C address of the chip's quad 0, hex or decimal (default 0x20); status, watch and serve take several: "
         "0x20,0x24",
         {}},
        {"--model", "", "MODEL", "auto (from the chip's identification registers), PX8814, PX8813 or PX8812",
         {"auto", "PX8814", "PX8813", "PX8812"}},
        {"--json", "", "", "machine-readable output (one JSON document; JSON lines where said)", {}},
        {"--quiet", "", "", "nothing on standard output: the exit status tells, errors still go to standard error", {}},
        {"--debug", "", "", "the driver's register trace on standard error (writes and 16-bit reads)", {}},
    };
    return options;
}

const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table = {
        {"list", "Every bridge found and the chips answering behind each (reads only).", {}, {}, run_list},
        {"status",
         "The chip at a glance: per port detection, class, power; per chip temperature, VPWR, firmware.",
         {},
         {{"--port", "-p", "N", "this port only", {}, false, port_numbers()},
          {"--all", "", "", "every chip list finds on the bus (or name several with --address 0x20,0x24)", {}}},
         run_status},
        {"dump",
         "Every named register with its value and decoded fields. Clear-on-read registers are left "
         "unread unless --clear is given.",
         {},
         {{"--quad", "-q", "Q", "this quad only", {}, false, NumberRange{0, 1, true, "quad numbers"}},
          {"--raw", "", "", "a 16-column hex grid like i2cdump", {}},
          {"--clear", "", "", "read the clear-on-read registers too (clears their latched events)", {}}},
         run_dump},
        {"get",
         "A register or field by name (any case) or address, with its decoded fields and the ports it concerns "
         "(register names count a quad's ports PORT1-PORT4; vantrel counts the chip's 0-7). An address the map "
         "names no register at is read as a plain byte.",
         {{"NAME", "REGISTER, REGISTER.FIELD, an address (0x12, 0x12.FIELD), or a quad's I2C address and the "
                   "register's (0x21:0x12 is PORT_MODE of quad 1)"}},
         {{"--quad", "-q", "Q", "the quad to read (default 0)", {}, false, NumberRange{0, 1, true, "quad numbers"}}},
         run_get},
        {"set",
         "Writes a register or field (read-modify-write) and prints the value read back. Only registers the map "
         "names are written, with its guards.",
         {{"NAME", "REGISTER, REGISTER.FIELD, an address (0x12, 0x12.FIELD), or a quad's I2C address and the "
                   "register's (0x21:0x12)"},
          {"VALUE", "a number, or the identifier of an encoded value"}},
         {{"--quad", "-q", "Q", "the quad to write (default 0)", {}, false, NumberRange{0, 1, true, "quad numbers"}}},
         run_set},
        {"port",
         "A port's status, or an action on it: vantrel port N ACTION (on, off, reset, detect, classify, mode MODE, "
         "priority P, police W; vantrel port N ACTION --help tells more).",
         {{"N", "port number", {}, true, false, port_numbers()}},
         {},
         run_port,
         {{"on", "Powers the port and waits for power good; says why not (status 1) when it does not power.", {},
           {wait_option()}, nullptr},
          {"off", "Turns the port's power off and waits until it is off.", {}, {wait_option()}, nullptr},
          {"reset", "Resets the port (its power off) and waits until it is off.", {}, {wait_option()}, nullptr},
          {"detect", "Starts a detection and waits for its result; status 1 unless it is valid.", {}, {wait_option()},
           nullptr},
          {"classify", "Starts a classification and waits for its result; status 1 unless it finds a class.", {},
           {wait_option()}, nullptr},
          {"mode", "Sets the port's mode and prints the mode read back.",
           {{"MODE", "the mode (" + fmt::format("{}", fmt::join(port_mode_names(), ", ")) + ") or its number"}}, {},
           nullptr},
          {"priority", "Sets the port's priority: high or low, or a multi-bit priority 0-7.",
           {{"P", "high, low or 0-7"}}, {}, nullptr},
          {"police", "Sets the port's police power.", {{"W", "watts", {}, true, false, police_watts()}}, {}, nullptr}}},
        {"power",
         "Power allocation of each port pair; with --pair and --allocation, sets one.",
         {},
         {{"--pair", "", "P", "the port pair", {}, false, pair_numbers()},
          {"--allocation", "", "CODE", "an allocation code or its identifier (P_90W, P13_30W_P24_30W, ...)", {}},
          {"--mode", "", "MODE", "2P or 4P: write the quad's whole power configuration (taken once per reset)",
           {"2P", "4P"}}},
         run_power},
        {"watch",
         "A live screen of the chip, redrawn in place, with events as they arrive, until Ctrl+C.",
         {},
         {{"--interval", "-i", "S", "seconds from one pass's start to the next's (default 0.5; 0: without pause)", {},
           false, kIntervalSeconds},
          {"--csv", "", "FILE", "one CSV record per pass, flushed each record", {}, true},
          {"--jsonl", "", "FILE", "one JSON line per pass, flushed each record", {}, true},
          {"--count", "-n", "N", "stop after N passes", {}, false, kPasses},
          {"--all", "", "", "every chip list finds on the bus (or name several with --address 0x20,0x24)", {}}},
         run_watch},
        {"events",
         "The event stream: one line per event with a timestamp, until Ctrl+C.",
         {},
         {{"--jsonl", "", "", "one JSON document per line", {}},
          {"--interval", "-i", "S", "seconds from one pass's start to the next's (default 0.1; 0: without pause)", {},
           false, kIntervalSeconds},
          {"--count", "-n", "N", "stop after N passes", {}, false, kPasses}},
         run_events},
        {"flash",
         "Loads a firmware image (a C source file) into every chip on the bus, as px881x_bootloader does.",
         {{"FILE", "the image", {}, true, true}},
         {{"--packet-size", "", "N", "bytes per write transaction (default 16; 0: the bridge's largest)", {}, false,
           NumberRange{0, 65535, true, "bytes"}}},
         run_flash},
        {"serve",
         "A live dashboard and Prometheus metrics of the chip over HTTP, until Ctrl+C. Read-only.",
         {},
         {{"--listen", "-l", "ADDR:PORT",
           "where to listen (default 127.0.0.1:9881; another address makes it reachable from other machines; port 0: "
           "any free port)",
           {}},
          {"--interval", "-i", "S", "seconds between passes over the chip (default 1)", {}, false, kIntervalSeconds},
          {"--token-file", "", "FILE", "every request needs the bearer token on this file's first line", {}, true},
          {"--allow-host", "", "NAMES",
           "without a token, also answer requests for these host names (comma-separated; IP addresses and localhost "
           "always are)",
           {}},
          {"--history", "", "N", "samples of each port's power kept for the chart (default 600)", {}, false,
           NumberRange{2, 86400, true, "numbers of samples"}},
          {"--all", "", "", "every chip list finds on the bus (or name several with --address 0x20,0x24)", {}}},
         run_serve},
        {"line",
         "The bridge's lines to the chips: int reads INTb (low: a quad signals an event); reset pulses RSTb low, "
         "and every chip restarts; oss pulses the OSS input (one rising edge: the OSS shutdown in every quad, the "
         "line left where it was) or toggles it. The FT260 board wires no OSS line.",
         {{"LINE", "int, reset or oss", {"int", "reset", "oss"}},
          {"ACTION", "reset: pulse (the default); oss: pulse (the default) or toggle", {"pulse", "toggle"}, false}},
         {{"--time", "", "S", "how long reset holds RSTb low (default 0.1; 0.001 to 10)", {}, false,
           NumberRange{0.001, 10, false, "seconds"}}},
         run_line},
        {"completion", "A completion script for bash or zsh.", {{"SHELL", "bash or zsh", {"bash", "zsh"}}}, {},
         run_completion},
        // Answered by the parser itself, which holds every help text.
        {"help", "This help, or a subcommand's (vantrel help SUBCOMMAND).", {{"SUBCOMMAND", "a subcommand", {}, false}}, {},
         nullptr},
    };
    return table;
}

namespace {

std::string key_of(const std::string& name) {
    std::size_t i = 0;
    while (i < name.size() && name[i] == '-') ++i;
    return name.substr(i);
}

// The help of an option or argument, with the numbers it takes.
std::string help_of(const std::string& help, const std::optional<NumberRange>& range) {
    return range ? fmt::format("{} [{}]", help, range_text(*range)) : help;
}

void add_option(CLI::App& app, const OptionSpec& entry, Invocation& in) {
    const std::string names = entry.short_name.empty() ? entry.name : entry.short_name + "," + entry.name;
    const std::string key = key_of(entry.name);
    if (entry.value.empty()) {
        app.add_flag(names, in.flags[key], entry.help);
        return;
    }
    auto* option = app.add_option(names, in.values[key], help_of(entry.help, entry.range))->type_name(entry.value)->expected(1);
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    if (!entry.choices.empty()) option->check(CLI::IsMember(entry.choices, CLI::ignore_case));
}

}  // namespace

namespace {


// The value given as `key`, if any, is a number in `range`, or a command-line mistake that names
// `label` ("--quad", "port N") and the range.
void check_number(Invocation& in, const std::string& key, const std::string& label, const NumberRange& range) {
    if (!in.has(key)) return;
    const std::string text = in.get(key);
    std::optional<double> value;
    if (range.integer) {
        if (const auto n = parse_number(text)) value = static_cast<double>(*n);
    } else {
        value = parse_real(text);
    }
    // Written so that NaN fails too.
    if (!value || !(*value >= range.min && *value <= range.max))
        throw UsageError(fmt::format("{} {}: {} are wanted", label, text, range_text(range)));
    in.numbers[key] = *value;
}

// Options and arguments with a range are numbers in it, or a command-line mistake named before
// anything runs.
void check_numbers(const CommandSpec& command, const CommandSpec* action, Invocation& in) {
    auto check = [&in](const CommandSpec* c, const std::string& path) {
        for (const auto& a : c->args)
            if (a.range) check_number(in, a.name, path + " " + a.name, *a.range);
        for (const auto& o : c->options)
            if (o.range) check_number(in, key_of(o.name), o.name, *o.range);
    };
    for (const auto& o : common_options())
        if (o.range) check_number(in, key_of(o.name), o.name, *o.range);
    check(&command, command.name);
    if (action != nullptr) check(action, command.name + " " + action->name);
}

std::string common_options_footer() {
    std::vector<std::string> names;
    for (const auto& o : common_options()) names.push_back(o.name);
    return fmt::format("The options of every subcommand ({}): vantrel --help", fmt::join(names, ", "));
}

std::string command_names() {
    std::vector<std::string> names;
    for (const auto& c : command_table()) names.push_back(c.name);
    return fmt::format("{}", fmt::join(names, ", "));
}

// What was left over after parsing, as a command-line mistake that names it.
UsageError leftover_error(const std::string& word, bool have_command) {
    if (word.size() > 1 && word.front() == '-') return UsageError(fmt::format("unknown option {} (vantrel --help lists them)", word));
    if (!have_command)
        return UsageError(fmt::format("unknown subcommand {}; the subcommands: {}", word, command_names()));
    return UsageError(fmt::format("unexpected argument {}", word));
}

}  // namespace

int run(int argc, char** argv) {
    // Used by the build, which installs what it writes: not an option anyone else needs.
    if (argc == 3 && std::string_view(argv[1]) == "--man") {
        write_man_pages(argv[2]);
        return kExitOk;
    }
    CLI::App app{"vantrel: the PX881x PoE PSE controllers from the command line.", "vantrel"};
    app.set_version_flag("--version", std::string("vantrel ") + VANTREL_VERSION);
    // Options begin with '-' on every system: on Windows the parser would take a path such as
    // /images/fw.c for an option ("/opt") and leave FILE missing.
    app.allow_windows_style_options(false);
    // At most one subcommand; none, and words nobody took, are refused below by name, which the
    // parser's own "A subcommand is required" does not give.
    app.require_subcommand(0, 1);
    app.fallthrough();
    Invocation in;
    for (const auto& entry : common_options()) add_option(app, entry, in);
    std::map<CLI::App*, const CommandSpec*> by_app;
    std::map<std::string, CLI::App*> by_name;
    // Positional arguments fill one string each, so that one does not swallow the next one's value.
    std::map<std::string, std::string> positional;
    struct Positional {
        std::string name;
        const std::string* text;
        CLI::Option* option;
        bool required;
    };
    std::map<CLI::App*, std::vector<Positional>> positionals;
    auto add_command = [&](CLI::App& parent, const CommandSpec& command, const std::string& path) {
        auto* sub = parent.add_subcommand(command.name, command.help);
        sub->footer(common_options_footer());
        by_app[sub] = &command;
        for (const auto& arg : command.args) {
            auto& text = positional[path + " " + arg.name];
            auto* option = sub->add_option(arg.name, text, help_of(arg.help, arg.range));
            if (arg.range) option->type_name(arg.range->integer ? "INTEGER" : "NUMBER");
            if (arg.required) option->required();
            if (!arg.choices.empty()) option->check(CLI::IsMember(arg.choices, CLI::ignore_case));
            positionals[sub].push_back({arg.name, &text, option, arg.required});
        }
        for (const auto& entry : command.options) add_option(*sub, entry, in);
        return sub;
    };
    for (const auto& command : command_table()) {
        auto* sub = add_command(app, command, command.name);
        by_name[command.name] = sub;
        for (const auto& action : command.actions) add_command(*sub, action, command.name + " " + action.name);
        if (!command.actions.empty()) sub->require_subcommand(0, 1);
    }
    // Set after the subcommands were added, which would otherwise inherit it: words no subcommand
    // takes fall through to here and are named in the error below.
    app.allow_extras();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // An action's missing value is named below with the words before it ("port 3 mode: a value
        // is wanted"), which the parser's own "MODE is required" does not give.
        const auto missing_value = [&] {
            if (dynamic_cast<const CLI::RequiredError*>(&e) == nullptr) return false;
            for (auto* sub : app.get_subcommands())
                for (auto* nested : sub->get_subcommands())
                    for (const auto& p : positionals[nested])
                        if (p.required && p.option->count() == 0) return true;
            return false;
        };
        if (!missing_value()) {
            if (e.get_exit_code() != 0 && json_errors()) {
                print_error(e.what(), "usage");
                return kExitUsage;
            }
            // --help and --version end with 0; every command-line mistake with 2.
            return app.exit(e) == 0 ? kExitOk : kExitUsage;
        }
    }
    const CommandSpec* command = nullptr;
    const CommandSpec* action = nullptr;
    std::vector<CLI::App*> chosen;
    for (auto* sub : app.get_subcommands()) {
        command = by_app.at(sub);
        chosen.push_back(sub);
        for (auto* nested : sub->get_subcommands()) {
            action = by_app.at(nested);
            chosen.push_back(nested);
        }
    }
    try {
        if (const auto rest = app.remaining(true); !rest.empty()) throw leftover_error(rest.front(), command != nullptr);
        if (command == nullptr)
            throw UsageError(fmt::format("a subcommand is wanted: {} (vantrel help SUBCOMMAND tells more)", command_names()));
        in.command = command->name;
        std::string said = command->name;
        for (auto* sub : chosen) {
            for (const auto& p : positionals[sub]) {
                if (p.option->count() > 0) {
                    in.values[p.name] = {*p.text};
                    said += " " + *p.text;
                } else if (p.required) {
                    throw UsageError(fmt::format("{}: a value is wanted", said));
                }
            }
            if (action != nullptr && sub != chosen.back()) said += " " + action->name;
        }
        if (action != nullptr) in.action = action->name;
        check_numbers(*command, action, in);
    } catch (const UsageError& e) {
        print_error(e.what());
        return kExitUsage;
    }
    // The trace goes beside the results, not into them: --json documents stay whole.
    if (in.flag("debug")) set_trace_stream(stderr);
    if (in.flag("quiet") && !programs::platform::silence_standard_output()) {
        print_error("--quiet: the null device cannot be opened");
        return kExitError;
    }
    try {
        if (command->name == "help") {
            if (!in.has("SUBCOMMAND")) {
                // Not app.help(), which would describe the help subcommand chosen here.
                fmt::print("{}", app.get_formatter()->make_help(&app, "vantrel", CLI::AppFormatMode::Normal));
            } else {
                const auto it = by_name.find(in.get("SUBCOMMAND"));
                if (it == by_name.end())
                    throw UsageError(fmt::format("no subcommand {}; the subcommands: {}", in.get("SUBCOMMAND"), command_names()));
                fmt::print("{}", it->second->help("vantrel"));
            }
            return kExitOk;
        }
        return command->run(in);
    } catch (const UsageError& e) {
        print_error(e.what());
        return kExitUsage;
    } catch (const std::system_error& e) {
        // fmt's own words for a write it could not make ("cannot write to file") do not say where.
        const bool output = std::ferror(stdout) != 0;
        print_error(output ? "cannot write to standard output: " + e.code().message() : std::string(e.what()));
        return kExitError;
    } catch (const std::exception& e) {
        print_error(e.what());
        return kExitError;
    }
}

namespace {

std::string words(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, " ")); }

std::vector<std::string> option_names(const std::vector<OptionSpec>& options) {
    std::vector<std::string> names;
    for (const auto& o : options) {
        if (!o.short_name.empty()) names.push_back(o.short_name);
        names.push_back(o.name);
    }
    return names;
}

// The words of the register maps: every register and REGISTER.FIELD of every model, in order.
std::vector<std::string> register_words() {
    std::set<std::string> words;
    for (const auto* defs : {&px8814_defs(), &px8813_defs(), &px8812_defs()})
        for (const auto* r : defs->REG.registers()) {
            words.insert(r->ident);
            for (const auto& f : r->fields) words.insert(r->ident + "." + f.name);
        }
    return {words.begin(), words.end()};
}

// A bash case that prints the identifiers a register or field takes, by its name in upper case.
std::string encoding_cases() {
    std::map<std::string, std::set<std::string>> ids;
    for (const auto* defs : {&px8814_defs(), &px8813_defs(), &px8812_defs()})
        for (const auto* r : defs->REG.registers()) {
            if (r->has_encoding())
                for (const auto& v : r->ENCODING().values) ids[r->ident].insert(v.id);
            for (const auto& f : r->fields)
                if (const Encoding* e = field_encoding(*r, f.name))
                    for (const auto& v : e->values) ids[r->ident + "." + f.name].insert(v.id);
        }
    std::string s;
    for (const auto& [name, values] : ids)
        s += fmt::format("        {}) echo \"{}\" ;;\n", name, fmt::join(values, " "));
    return s;
}

std::string numbers(int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i) out.push_back(std::to_string(i));
    return fmt::format("{}", fmt::join(out, " "));
}

// The numbers of a short integer range (ports, pairs, quads), offered one by one; none for the rest.
std::string counted_words(const std::optional<NumberRange>& range) {
    if (!range || !range->integer || range->max - range->min > 15) return "";
    return numbers(static_cast<int>(range->min), static_cast<int>(range->max));
}

// The completion of an option's value: its choices, file names, or nothing to offer.
std::string value_case(const OptionSpec& o) {
    std::string pattern = o.short_name.empty() ? o.name : o.short_name + "|" + o.name;
    // The serial numbers list finds, asked of the vantrel being completed; the kernel's adapters.
    if (o.name == "--serial")
        return fmt::format("            {}) COMPREPLY=($(compgen -W \"$(\"${{COMP_WORDS[0]}}\" list --json 2>/dev/null | "
                           "sed -n 's/.*\"serial\": \"\\([^\"]*\\)\".*/\\1/p')\" -- \"$cur\")); return ;;\n",
                           pattern);
    if (o.name == "--bus")
        return fmt::format("            {}) COMPREPLY=($(compgen -W \"$(ls /dev/i2c-* 2>/dev/null)\" -- \"$cur\")); return ;;\n", pattern);
    const std::string counted = counted_words(o.range);
    if (!counted.empty())
        return fmt::format("            {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")); return ;;\n", pattern, counted);
    if (!o.choices.empty())
        return fmt::format("            {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")); return ;;\n", pattern,
                           words(o.choices));
    if (o.file) return fmt::format("            {}) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n", pattern);
    return fmt::format("            {}) return ;;\n", pattern);
}

std::string bash_script() {
    std::vector<std::string> names;
    for (const auto& c : command_table()) names.push_back(c.name);
    auto common = option_names(common_options());
    common.insert(common.end(), {"--help", "--version"});

    std::string s;
    s += "# bash completion for vantrel; generated by `vantrel completion bash` from its command table.\n";
    s += fmt::format("_vantrel_registers=\"{}\"\n", words(register_words()));
    s += "_vantrel_values() {\n    case \"${1^^}\" in\n" + encoding_cases() + "    esac\n}\n";
    s += "_vantrel() {\n";
    s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
    s += "    local cmd=\"\" i w npos=0 skip=0 pos=()\n";
    // Words that take a value, so the value is not taken for a positional argument.
    std::set<std::string> valued;
    auto note_valued = [&valued](const std::vector<OptionSpec>& options) {
        for (const auto& o : options) {
            if (o.value.empty()) continue;
            valued.insert(o.name);
            if (!o.short_name.empty()) valued.insert(o.short_name);
        }
    };
    note_valued(common_options());
    for (const auto& c : command_table()) {
        note_valued(c.options);
        for (const auto& a : c.actions) note_valued(a.options);
    }
    s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
    s += "        w=\"${COMP_WORDS[i]}\"\n";
    s += "        if ((skip)); then skip=0; continue; fi\n";
    s += fmt::format("        case \"$w\" in\n            {}) skip=1; continue ;;\n            -*) continue ;;\n        esac\n",
                     fmt::join(valued, "|"));
    s += "        if [[ -z \"$cmd\" ]]; then cmd=\"$w\"; else pos+=(\"$w\"); npos=$((npos + 1)); fi\n";
    s += "    done\n";
    s += "    case \"$prev\" in\n";
    for (const auto& o : common_options())
        if (!o.value.empty()) s += value_case(o);
    s += "    esac\n";
    s += "    case \"$cmd\" in\n";
    s += fmt::format("        \"\") COMPREPLY=($(compgen -W \"{} {}\" -- \"$cur\")); return ;;\n", words(names),
                     words(common));
    for (const auto& c : command_table()) {
        s += fmt::format("        {})\n", c.name);
        // The options of the command and of its nested subcommands: the words before them say which.
        std::vector<OptionSpec> own = c.options;
        for (const auto& a : c.actions)
            for (const auto& o : a.options)
                if (std::none_of(own.begin(), own.end(), [&o](const OptionSpec& k) { return k.name == o.name; })) own.push_back(o);
        s += "            case \"$prev\" in\n";
        for (const auto& o : own)
            if (!o.value.empty()) s += "    " + value_case(o);
        s += "            esac\n";
        auto opts = option_names(own);
        opts.insert(opts.end(), common.begin(), common.end() - 1);
        s += fmt::format("            if [[ \"$cur\" == -* ]]; then COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")); return; fi\n",
                         words(opts));
        s += "            case \"$npos\" in\n";
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            const auto& a = c.args[i];
            const auto& offered = c.name == "help" ? names : a.choices;
            // Registers and fields by name; the identifiers of the one named; port numbers and the
            // values of a port action.
            if (a.name == "NAME") {
                s += fmt::format("                {}) COMPREPLY=($(compgen -W \"$_vantrel_registers\" -- \"$cur\")) ;;\n", i);
            } else if (c.name == "set" && a.name == "VALUE") {
                s += fmt::format("                {}) COMPREPLY=($(compgen -W \"$(_vantrel_values \"${{pos[0]}}\")\" -- \"$cur\")) ;;\n", i);
            } else if (const auto counted = counted_words(a.range); !counted.empty()) {
                s += fmt::format("                {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")) ;;\n", i, counted);
            } else if (!offered.empty())
                s += fmt::format("                {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")) ;;\n", i, words(offered));
            else if (a.file)
                s += fmt::format("                {}) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n", i);
        }
        if (!c.actions.empty()) {
            // The nested subcommands after the arguments, then the value of the one chosen.
            const std::size_t at = c.args.size();
            std::vector<std::string> actions;
            std::string values;
            for (const auto& a : c.actions) {
                actions.push_back(a.name);
                if (a.args.empty()) continue;
                const auto& arg = a.args.front();
                const std::string offered = arg.name == "MODE" ? words(port_mode_names())
                                            : arg.name == "P"  ? "high low " + numbers(0, 7)
                                            : !arg.choices.empty() ? words(arg.choices)
                                                                   : counted_words(arg.range);
                if (!offered.empty())
                    values += fmt::format("                       {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")) ;;\n", a.name, offered);
            }
            s += fmt::format("                {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")) ;;\n", at, words(actions));
            s += fmt::format("                {}) case \"${{pos[{}],,}}\" in\n{}                   esac ;;\n", at + 1, at, values);
        }
        s += "            esac ;;\n";
    }
    s += "    esac\n";
    s += "}\n";
    s += "complete -F _vantrel vantrel\n";
    return s;
}

}  // namespace

std::string completion_script(std::string_view shell) {
    if (shell == "bash") return bash_script();
    if (shell == "zsh") {
        // zsh runs the bash completion through its own bashcompinit, so both come from one script.
        return "# zsh completion for vantrel; generated by `vantrel completion zsh`. Source it from ~/.zshrc.\n"
               "autoload -U +X compinit && compinit\nautoload -U +X bashcompinit && bashcompinit\n" +
               bash_script();
    }
    throw UsageError(fmt::format("no completion for the shell {}: bash or zsh", shell));
}

int run_completion(const Invocation& in) {
    fmt::print("{}", completion_script(in.get("SHELL")));
    return kExitOk;
}

}  // namespace vantrel::cli
