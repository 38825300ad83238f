// vantrel: one command line for the PX881x chips, with subcommands (vantrel --help).

#include <cstdio>
#include <exception>

#include "commands.hpp"
#include "output.hpp"
#include "platform/terminal.hpp"

int main(int argc, char** argv) {
    using namespace vantrel::cli;
    // Without a standard output, the first file opened (a --csv record, a bridge) would take its
    // place and receive the results; and nothing printed could be seen.
    if (vantrel::programs::platform::standard_output_closed()) {
        print_error("standard output is closed");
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
        print_error(e.what());
        return kExitError;
    }
    return kExitOk;
}
