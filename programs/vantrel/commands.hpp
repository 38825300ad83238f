#pragma once
// The command table of `vantrel`: every subcommand with its arguments and options, in one place.
// The parser, the help texts and the shell completions are all built from it, so they cannot drift.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::cli {

// The numbers an option or argument takes: checked once by the parser, before anything opens a
// bridge, so that a handler reads the number (Invocation::number, Invocation::integer) instead of the text.
struct NumberRange {
    double min;
    double max;
    bool integer;
    std::string what;  // "seconds": "--time 20: seconds 0.001 to 10 are wanted"
};

// "seconds 0.001 to 10", as errors, help and manual pages say it.
std::string range_text(const NumberRange& range);

struct OptionSpec {
    std::string name;        // "--quad"
    std::string short_name;  // "-q", or empty
    std::string value;       // the value's name ("Q"); empty for a flag
    std::string help;
    std::vector<std::string> choices = {};  // the accepted values, in any case; empty: any value
    bool file = false;                 // the value names a file
    std::optional<NumberRange> range = std::nullopt;  // a number in this range; none: any text
};

struct ArgSpec {
    std::string name;
    std::string help;
    std::vector<std::string> choices = {};
    bool required = true;
    bool file = false;
    std::optional<NumberRange> range = std::nullopt;
};

// What the command line said, by option name without its dashes ("quad") or argument name ("NAME").
struct Invocation {
    std::string command;
    std::string action;  // the nested subcommand (port N on: "on"), or empty
    std::map<std::string, std::vector<std::string>> values;
    std::map<std::string, int> flags;
    std::map<std::string, double> numbers;  // the values of options and arguments with a range, checked

    bool has(const std::string& name) const;
    // The value given, or `fallback`.
    std::string get(const std::string& name, const std::string& fallback = "") const;
    bool flag(const std::string& name) const;
    // The number an option with a range was given, or `fallback`.
    double number(const std::string& name, double fallback) const;
    // The same for an integer range.
    long long integer(const std::string& name, long long fallback) const;
};

using Handler = int (*)(const Invocation&);

struct CommandSpec {
    std::string name;
    std::string help;
    std::vector<ArgSpec> args;
    std::vector<OptionSpec> options;
    Handler run;
    // Nested subcommands (port N on), each with its own arguments and options; their parent's
    // handler runs them and finds the one chosen in Invocation::action.
    std::vector<CommandSpec> actions = {};
};

// The options every subcommand takes (before or after its name).
const std::vector<OptionSpec>& common_options();
const std::vector<CommandSpec>& command_table();

// Parses the command line and runs the subcommand; returns the exit status.
int run(int argc, char** argv);

// The completion script for "bash" or "zsh"; UsageError for another shell.
std::string completion_script(std::string_view shell);

// The manual pages, from the same table: vantrel.1 and vantrel-SUBCOMMAND.1 for each subcommand,
// as (file name, roff text).
std::vector<std::pair<std::string, std::string>> man_pages();
// Writes them into `directory`, which must exist; throws naming the file it could not write.
void write_man_pages(const std::string& directory);

}  // namespace vantrel::cli
