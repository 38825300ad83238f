// The CP2112 libraries on Windows: the bridge maker's SLABHIDtoSMBus.dll in Libraries\Windows\x64
// (x86 for a 32-bit process) beside the binding first, then the loader's search path, where our own
// DLLs beside the programs are found when the maker's package is not there.

#include <vantrel/i2c_drivers/slab_paths.hpp>

#include <filesystem>

#include <vantrel/platform/dynlib.hpp>

namespace vantrel::slab_paths {

const char* const kHidDeviceFile = "SLABHIDDevice.dll";
const char* const kSmbusFile = "SLABHIDtoSMBus.dll";

std::vector<std::string> default_directories() {
    std::vector<std::string> dirs;
    auto add = [&dirs](std::string dir) {
        // Only absolute directories: anything else would be taken from the working directory.
        if (!platform::is_absolute(dir)) return;
        for (const auto& known : dirs) {
            if (known == dir) return;
        }
        dirs.push_back(dir);
    };
    const char* const arch = sizeof(void*) == 8 ? "x64" : "x86";
    // The binding is in a DLL of its own (the Python module) or in the program.
    std::string binding = platform::module_directory();
    if (binding.empty()) binding = platform::program_directory();
    if (!binding.empty()) {
        const std::string vendor = (std::filesystem::path(binding) / "Libraries" / "Windows" / arch).string();
        add(vendor);
        // The maker's libraries depend on each other by name: that folder is searched for them too.
        if (std::filesystem::is_directory(vendor)) platform::add_library_directory(vendor);
    }
    for (const auto& dir : platform::loader_search_path()) add(dir);
    return dirs;
}

}  // namespace vantrel::slab_paths
