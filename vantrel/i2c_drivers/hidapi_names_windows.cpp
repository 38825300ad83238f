// hidapi.dll on Windows: beside the program first, then the directories of the search path (PATH), by
// full path, so one in the working directory is never taken.

#include <vantrel/i2c_drivers/hidapi_names.hpp>

#include <vantrel/platform/dynlib.hpp>

namespace vantrel::hid {

std::vector<std::string> system_hidapi_candidates() {
    constexpr const char* kFile = "hidapi.dll";
    for (const auto& dir : platform::loader_search_path()) {
        const std::string path = dir + "\\" + kFile;
        if (platform::file_exists(path)) return {path};
    }
    // Nowhere: the loader's own search gives the error its words.
    return {kFile};
}

}  // namespace vantrel::hid
