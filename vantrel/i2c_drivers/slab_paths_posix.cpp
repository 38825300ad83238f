// The CP2112 libraries on Linux: our own, installed beside the programs or in the library directory.

#include <vantrel/i2c_drivers/slab_paths.hpp>

#include <filesystem>

#include <vantrel/platform/dynlib.hpp>

#ifndef VANTREL_INSTALL_LIBDIR
#define VANTREL_INSTALL_LIBDIR "/usr/local/lib"
#endif
#ifndef VANTREL_LIBDIR_FROM_BINDIR
#define VANTREL_LIBDIR_FROM_BINDIR "../lib"
#endif
// The installed library directory as seen from the Python module's directory; empty where this
// code is not built into the module.
#ifndef VANTREL_LIBDIR_FROM_MODULEDIR
#define VANTREL_LIBDIR_FROM_MODULEDIR ""
#endif

namespace vantrel::slab_paths {

const char* const kHidDeviceFile = "libslabhiddevice.so.1.0";
const char* const kSmbusFile = "libslabhidtosmbus.so.1.0";

std::vector<std::string> default_directories() {
    std::vector<std::string> dirs;
    auto add = [&dirs](std::string dir) {
        // Only absolute directories: anything else would be taken from the working directory.
        if (dir.empty() || dir.front() != '/') return;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();  // "lib/" from "x/../" is "lib"
        for (const auto& known : dirs) {
            if (known == dir) return;
        }
        dirs.push_back(dir);
    };
    // The libraries installed with the module come before any beside the interpreter running it.
    const std::string object = platform::module_directory();
    if (!object.empty()) {
        add(object);
        if (*VANTREL_LIBDIR_FROM_MODULEDIR != '\0')
            add((std::filesystem::path(object) / VANTREL_LIBDIR_FROM_MODULEDIR).lexically_normal().string());
    }
    const std::string own = platform::program_directory();
    if (!own.empty()) {
        add(own);
        // An installed program finds the libraries installed with it, wherever the tree was put.
        add((std::filesystem::path(own) / VANTREL_LIBDIR_FROM_BINDIR).lexically_normal().string());
    }
    // A program of the user's own carries the library directory of the prefix it was built against in
    // its run-time search path (the CMake package and the pkg-config file add it), so the search path
    // the loader would use for the program comes next.
    for (const auto& dir : platform::loader_search_path()) add(dir);
    add(VANTREL_INSTALL_LIBDIR);
    return dirs;
}

}  // namespace vantrel::slab_paths
