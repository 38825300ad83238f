#pragma once
// Runs a program as a child process with extra environment variables and captures its standard
// output, standard error and exit status. Standard input is empty. The same on every platform (the
// process is started by the test platform's source); terminal_run.hpp has what only POSIX offers.

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_platform.hpp"

namespace vantrel::testing {

using RunResult = vantrel::test::ProcessResult;

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env = {},
                             const std::vector<std::string>& unset = {}) {
    return vantrel::test::run_process(program, args, env, unset);
}

}  // namespace vantrel::testing
