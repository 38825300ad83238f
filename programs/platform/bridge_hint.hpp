#pragma once
// What "no bridge found" adds: where the bridges were looked for, and the likely causes on this
// platform. One source per platform (bridge_hint_posix.cpp, bridge_hint_windows.cpp).

#include <string>

namespace vantrel::programs::platform {

// `sysfs_root`: where the kernel's adapters were looked for ("/sys" unless the tests move it).
std::string no_bridge_hint(const std::string& sysfs_root);

}  // namespace vantrel::programs::platform
