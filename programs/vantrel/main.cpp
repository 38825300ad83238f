// vantrel: one command line for the PX881x chips, with subcommands (vantrel --help).

#include <cstdio>

#include "commands.hpp"

int main(int argc, char** argv) {
    // Line by line, so a pipe or a log sees each line as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return vantrel::cli::run(argc, argv);
}
