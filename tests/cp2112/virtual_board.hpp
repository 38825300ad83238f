#pragma once
// The environment that runs a program on the virtual board's own hidapi library with one of this
// folder's scenarios.

#include <map>
#include <string>

#include "run_program.hpp"

namespace vantrel::testing {

inline std::map<std::string, std::string> board_environment(const std::string& scenario) {
    return {{"VANTREL_HIDAPI", CP2112_TEST_VBOARD_HIDAPI},
            {"VANTREL_VBOARD", std::string(CP2112_TEST_SCENARIO_DIR) + "/" + scenario}};
}

}  // namespace vantrel::testing
