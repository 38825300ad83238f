// The manual pages of vantrel, in roff (man(7)), from the command table that also builds the help
// and the completions. The build writes them with `vantrel --man DIR` and installs them.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <vantrel/errors.hpp>

#include "commands.hpp"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "0.1.0"
#endif

namespace vantrel::cli {

namespace {

// Text as roff shows it: backslashes and hyphens escaped, no line taken for a request.
std::string roff(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
    return out;
}

std::string header(const std::string& name, const std::string& summary) {
    return fmt::format(".TH {} 1 \"\" \"vantrel {}\" \"vantrel manual\"\n.SH NAME\n{} \\- {}\n", [&] {
        std::string upper;
        for (const char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return roff(upper);
    }(), VANTREL_VERSION, roff(name), roff(summary));
}

// What a value may be, from the table the parser checks it with.
std::string accepted(const std::vector<std::string>& choices, const std::optional<NumberRange>& range) {
    if (range) return fmt::format(". Accepted: {}.", range_text(*range));
    if (!choices.empty()) return fmt::format(". Accepted: {}.", fmt::join(choices, ", "));
    return "";
}

std::string option_items(const std::vector<OptionSpec>& options) {
    std::string out;
    for (const auto& o : options) {
        std::string names = o.short_name.empty() ? fmt::format("\\fB{}\\fR", roff(o.name))
                                                 : fmt::format("\\fB{}\\fR, \\fB{}\\fR", roff(o.short_name), roff(o.name));
        if (!o.value.empty()) names += fmt::format(" \\fI{}\\fR", roff(o.value));
        out += fmt::format(".TP\n{}\n{}\n", names, roff(o.help + accepted(o.choices, o.range)));
    }
    return out;
}

// The NAME line's summary: the help up to its first stop, colon, semicolon or parenthesis.
std::string first_sentence(const std::string& text) {
    std::size_t end = text.size();
    for (const char* stop : {". ", ": ", "; ", " ("}) end = std::min(end, text.find(stop));
    std::string s = text.substr(0, end);
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (!s.empty()) s.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(s.front())));
    return s;
}

const char* kExitStatus =
    ".SH EXIT STATUS\n"
    ".TP\n0\nsuccess\n"
    ".TP\n1\nan error: no bridge or chip, a refusal, a bus error (said on standard error as \"Error: ...\")\n"
    ".TP\n2\na command\\-line mistake\n";

// "vantrel [OPTIONS] port N on [--wait S]": the words of a command, its options and arguments.
std::string synopsis_of(const std::string& words, const CommandSpec& c) {
    std::string synopsis = fmt::format("\\fBvantrel\\fR [\\fIOPTIONS\\fR] {}", words);
    for (const auto& o : c.options)
        synopsis += o.value.empty() ? fmt::format(" [\\fB{}\\fR]", roff(o.name))
                                    : fmt::format(" [\\fB{}\\fR \\fI{}\\fR]", roff(o.name), roff(o.value));
    for (const auto& a : c.args)
        synopsis += a.required ? fmt::format(" \\fI{}\\fR", roff(a.name)) : fmt::format(" [\\fI{}\\fR]", roff(a.name));
    return synopsis;
}

std::string argument_items(const std::vector<ArgSpec>& args) {
    std::string out;
    for (const auto& a : args)
        out += fmt::format(".TP\n\\fI{}\\fR\n{}\n", roff(a.name), roff(a.help + accepted(a.choices, a.range)));
    return out;
}

std::string command_page(const CommandSpec& c) {
    std::string command_words = fmt::format("\\fB{}\\fR", roff(c.name));
    std::string synopsis = synopsis_of(command_words, c);
    // The nested subcommands: one synopsis each, after the parent's arguments.
    std::string parent_words = command_words;
    for (const auto& a : c.args) parent_words += fmt::format(" \\fI{}\\fR", roff(a.name));
    for (const auto& action : c.actions)
        synopsis += "\n.br\n" + synopsis_of(parent_words + fmt::format(" \\fB{}\\fR", roff(action.name)), action);
    std::string page = header("vantrel-" + c.name, first_sentence(c.help));
    page += ".SH SYNOPSIS\n" + synopsis + "\n.SH DESCRIPTION\n" + roff(c.help) + "\n";
    if (!c.args.empty()) page += ".SH ARGUMENTS\n" + argument_items(c.args);
    if (!c.options.empty()) page += ".SH OPTIONS\n" + option_items(c.options);
    if (!c.actions.empty()) {
        page += ".SH SUBCOMMANDS\n";
        for (const auto& action : c.actions) {
            page += fmt::format(".SS {}\n{}\n", roff(action.name), roff(action.help));
            if (!action.args.empty()) page += argument_items(action.args);
            page += option_items(action.options);
        }
    }
    page += ".SH COMMON OPTIONS\n" + option_items(common_options());
    page += kExitStatus;
    page += ".SH SEE ALSO\n\\fBvantrel\\fR(1)\n";
    return page;
}

std::string main_page() {
    std::string page = header("vantrel", "the PX881x PoE PSE controllers from the command line");
    page += ".SH SYNOPSIS\n\\fBvantrel\\fR [\\fIOPTIONS\\fR] \\fISUBCOMMAND\\fR [\\fIARGUMENTS\\fR]\n";
    page += ".br\n\\fBvantrel\\fR \\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR\n";
    page += ".SH DESCRIPTION\n"
            "\\fBvantrel\\fR reaches the chips through a CP2112 or FT260 USB bridge, a bridge its kernel driver "
            "holds (hid\\-cp2112, hid\\-ft260), or a Linux I2C adapter named with \\fB\\-\\-bus\\fR. With one bridge "
            "attached it needs no option to find it. Reading subcommands write nothing to the chip.\n";
    page += ".SH SUBCOMMANDS\n";
    for (const auto& c : command_table())
        page += fmt::format(".TP\n\\fB{}\\fR\n{} See \\fBvantrel\\-{}\\fR(1).\n", roff(c.name), roff(c.help), roff(c.name));
    page += ".SH OPTIONS\nThese go before or after the subcommand.\n" + option_items(common_options());
    page += kExitStatus;
    page += ".SH SEE ALSO\n";
    std::string sep;
    for (const auto& c : command_table()) {
        page += fmt::format("{}\\fBvantrel\\-{}\\fR(1)", sep, roff(c.name));
        sep = ",\n";
    }
    page += "\n";
    return page;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> man_pages() {
    std::vector<std::pair<std::string, std::string>> pages{{"vantrel.1", main_page()}};
    for (const auto& c : command_table()) pages.emplace_back("vantrel-" + c.name + ".1", command_page(c));
    return pages;
}

void write_man_pages(const std::string& directory) {
    for (const auto& [name, text] : man_pages()) {
        const std::string path = directory + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out << text;
        out.close();
        if (!out) throw RuntimeError(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    }
}

}  // namespace vantrel::cli
