// vantrel: one command line for the PX881x chips, with subcommands (vantrel --help).

#include <cstdio>
#include <exception>
#include <string_view>

#include "commands.hpp"
#include "output.hpp"
#include "platform/terminal.hpp"

int main(int argc, char** argv) {
    using namespace vantrel::cli;
    // Known before parsing, so that a command-line mistake is reported as JSON too. "--" ends the
    // options: a word after it is a value, whatever it looks like.
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i)
        if (std::string_view(argv[i]) == "--json") set_json_errors(true);
    // Without a standard output, the first file opened (a --csv record, a bridge) would take its
    // place and receive the results; and nothing printed could be seen.
    if (vantrel::programs::platform::standard_output_closed()) {
        print_error("standard output is closed", "output");
        return kExitError;
    }
    // Line by line, so a pipe or a log sees each line as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int status = run(argc, argv);
    // Whatever a successful command printed must have arrived, --help and --version included: a
    // full disk or a closed pipe is an error, not a success. A failed command has said why already.
    if (status != kExitOk) return status;
    try {
        flush_standard_output();
    } catch (const std::exception& e) {
        print_error(e.what(), "output");
        return kExitError;
    }
    return kExitOk;
}
