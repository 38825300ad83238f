#include "vboard/cues.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vantrel::vboard {

bool cue_given(const std::string& name) {
    const char* dir = std::getenv(kCueDirectoryVariable);
    if (dir == nullptr || *dir == '\0') return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(dir) / name, ec);
}

bool valid_cue_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace vantrel::vboard
