#pragma once
// The system's hidapi, when VANTREL_HIDAPI names none: the files tried in order. One source per
// platform (hidapi_names_posix.cpp, hidapi_names_windows.cpp).

#include <string>
#include <vector>

namespace vantrel::hid {

std::vector<std::string> system_hidapi_candidates();

}  // namespace vantrel::hid
