#include "commands.hpp"

#include <cstdio>
#include <exception>
#include <set>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <fmt/ranges.h>

#include <vantrel/defs.hpp>
#include <vantrel/trace.hpp>

#include "output.hpp"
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
         "7-bit I2C address of the chip's quad 0, hex or decimal (default 0x20); status and watch take several: "
         "0x20,0x24",
         {}},
        {"--model", "", "MODEL", "auto (from the chip's identification registers), PX8814, PX8813 or PX8812",
         {"auto", "PX8814", "PX8813", "PX8812"}},
        {"--json", "", "", "machine-readable output (one JSON document; JSON lines where said)", {}},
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
         {{"--port", "-p", "N", "this port only", {}},
          {"--all", "", "", "every chip list finds on the bus (or name several with --address 0x20,0x24)", {}}},
         run_status},
        {"dump",
         "Every named register with its value and decoded fields. Clear-on-read registers are left "
         "unread unless --clear is given.",
         {},
         {{"--quad", "-q", "Q", "this quad only", {}},
          {"--raw", "", "", "a 16-column hex grid like i2cdump", {}},
          {"--clear", "", "", "read the clear-on-read registers too (clears their latched events)", {}}},
         run_dump},
        {"get",
         "A register or field by name (any case), with its decoded fields.",
         {{"NAME", "REGISTER or REGISTER.FIELD"}},
         {{"--quad", "-q", "Q", "the quad to read (default 0)", {}}},
         run_get},
        {"set",
         "Writes a register or field (read-modify-write) and prints the value read back.",
         {{"NAME", "REGISTER or REGISTER.FIELD"}, {"VALUE", "a number, or the identifier of an encoded value"}},
         {{"--quad", "-q", "Q", "the quad to write (default 0)", {}}},
         run_set},
        {"port",
         "A port operation: on, off, reset, detect, classify, mode MODE, priority P (high, low or 0-7), "
         "police W; without one, the port's status.",
         {{"N", "port number"},
          {"ACTION", "on, off, reset, detect, classify, mode, priority or police",
           {"on", "off", "reset", "detect", "classify", "mode", "priority", "police"}, false},
          {"VALUE", "the mode (" + fmt::format("{}", fmt::join(port_mode_names(), ", ")) +
                        "), priority or police watts",
           {}, false}},
         {},
         run_port},
        {"power",
         "Power allocation of each port pair; with --pair and --allocation, sets one.",
         {},
         {{"--pair", "", "P", "the port pair", {}},
          {"--allocation", "", "CODE", "an allocation code or its identifier (P_90W, P13_30W_P24_30W, ...)", {}},
          {"--mode", "", "MODE", "2P or 4P: write the quad's whole power configuration (taken once per reset)",
           {"2P", "4P"}}},
         run_power},
        {"watch",
         "A live screen of the chip, redrawn in place, with events as they arrive, until Ctrl+C.",
         {},
         {{"--interval", "-i", "S", "seconds from one pass's start to the next's (default 0.5; 0: without pause)", {}},
          {"--csv", "", "FILE", "one CSV record per pass, flushed each record", {}, true},
          {"--jsonl", "", "FILE", "one JSON line per pass, flushed each record", {}, true},
          {"--count", "-n", "N", "stop after N passes", {}},
          {"--all", "", "", "every chip list finds on the bus (or name several with --address 0x20,0x24)", {}}},
         run_watch},
        {"events",
         "The event stream: one line per event with a timestamp, until Ctrl+C.",
         {},
         {{"--jsonl", "", "", "one JSON document per line", {}},
          {"--interval", "-i", "S", "seconds from one pass's start to the next's (default 0.1; 0: without pause)", {}},
          {"--count", "-n", "N", "stop after N passes", {}}},
         run_events},
        {"flash",
         "Loads a firmware image (a C source file) into every chip on the bus, as px881x_bootloader does.",
         {{"FILE", "the image", {}, true, true}},
         {{"--packet-size", "", "N", "bytes per write transaction (default 16; 0: the bridge's largest)", {}}},
         run_flash},
        {"serve",
         "A live dashboard and Prometheus metrics of the chip over HTTP, until Ctrl+C. Read-only.",
         {},
         {{"--listen", "-l", "ADDR:PORT",
           "where to listen (default 127.0.0.1:9881; another address makes it reachable from other machines; port 0: "
           "any free port)",
           {}},
          {"--interval", "-i", "S", "seconds between passes over the chip (default 1)", {}},
          {"--token-file", "", "FILE", "every request needs the bearer token on this file's first line", {}, true},
          {"--allow-host", "", "NAMES",
           "without a token, also answer requests for these host names (comma-separated; IP addresses and localhost "
           "always are)",
           {}},
          {"--history", "", "N", "samples of each port's power kept for the chart (default 600)", {}}},
         run_serve},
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

void add_option(CLI::App& app, const OptionSpec& entry, Invocation& in) {
    const std::string names = entry.short_name.empty() ? entry.name : entry.short_name + "," + entry.name;
    const std::string key = key_of(entry.name);
    if (entry.value.empty()) {
        app.add_flag(names, in.flags[key], entry.help);
        return;
    }
    auto* option = app.add_option(names, in.values[key], entry.help)->type_name(entry.value)->expected(1);
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    if (!entry.choices.empty()) option->check(CLI::IsMember(entry.choices, CLI::ignore_case));
}

}  // namespace

namespace {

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
    std::vector<std::pair<std::string, CLI::Option*>> positional_options;
    for (const auto& command : command_table()) {
        auto* sub = app.add_subcommand(command.name, command.help);
        sub->footer("The options of every subcommand (--bridge, --serial, --bus, --address, --model, --json, --debug): "
                    "vantrel --help");
        by_app[sub] = &command;
        by_name[command.name] = sub;
        for (const auto& arg : command.args) {
            auto* option = sub->add_option(arg.name, positional[command.name + " " + arg.name], arg.help);
            positional_options.emplace_back(arg.name, option);
            if (arg.required) option->required();
            if (!arg.choices.empty()) option->check(CLI::IsMember(arg.choices, CLI::ignore_case));
        }
        for (const auto& entry : command.options) add_option(*sub, entry, in);
    }
    // Set after the subcommands were added, which would otherwise inherit it: words no subcommand
    // takes fall through to here and are named in the error below.
    app.allow_extras();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end with 0; every command-line mistake with 2.
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    const CommandSpec* command = nullptr;
    for (auto* sub : app.get_subcommands()) command = by_app.at(sub);
    try {
        if (const auto rest = app.remaining(true); !rest.empty()) throw leftover_error(rest.front(), command != nullptr);
        if (command == nullptr)
            throw UsageError(fmt::format("a subcommand is wanted: {} (vantrel help SUBCOMMAND tells more)", command_names()));
    } catch (const UsageError& e) {
        print_error(e.what());
        return kExitUsage;
    }
    in.command = command->name;
    for (const auto& [name, option] : positional_options)
        if (option->count() > 0) in.values[name] = {positional[command->name + " " + name]};
    // The trace goes beside the results, not into them: --json documents stay whole.
    if (in.flag("debug")) set_trace_stream(stderr);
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

// The completion of an option's value: its choices, file names, or nothing to offer.
std::string value_case(const OptionSpec& o) {
    std::string pattern = o.short_name.empty() ? o.name : o.short_name + "|" + o.name;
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
    s += "_vantrel() {\n";
    s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
    s += "    local cmd=\"\" i w npos=0 skip=0\n";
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
    for (const auto& c : command_table()) note_valued(c.options);
    s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
    s += "        w=\"${COMP_WORDS[i]}\"\n";
    s += "        if ((skip)); then skip=0; continue; fi\n";
    s += fmt::format("        case \"$w\" in\n            {}) skip=1; continue ;;\n            -*) continue ;;\n        esac\n",
                     fmt::join(valued, "|"));
    s += "        if [[ -z \"$cmd\" ]]; then cmd=\"$w\"; else npos=$((npos + 1)); fi\n";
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
        s += "            case \"$prev\" in\n";
        for (const auto& o : c.options)
            if (!o.value.empty()) s += "    " + value_case(o);
        s += "            esac\n";
        auto opts = option_names(c.options);
        opts.insert(opts.end(), common.begin(), common.end() - 1);
        s += fmt::format("            if [[ \"$cur\" == -* ]]; then COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")); return; fi\n",
                         words(opts));
        s += "            case \"$npos\" in\n";
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            const auto& a = c.args[i];
            const auto& offered = c.name == "help" ? names : a.choices;
            if (!offered.empty())
                s += fmt::format("                {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")) ;;\n", i, words(offered));
            else if (a.file)
                s += fmt::format("                {}) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n", i);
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
