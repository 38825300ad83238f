#pragma once
// Where the CP2112 libraries are looked for, and their file names: one source per platform
// (slab_paths_posix.cpp, slab_paths_windows.cpp). VANTREL_SLAB_DIR is handled before these.

#include <string>
#include <vector>

namespace vantrel::slab_paths {

// The HID layer, loaded first so that the SMBus library's dependency is met by it.
extern const char* const kHidDeviceFile;
// The library the binding calls.
extern const char* const kSmbusFile;

// The directories searched, in order; only absolute ones, never the working directory.
std::vector<std::string> default_directories();

}  // namespace vantrel::slab_paths
