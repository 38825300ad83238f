// Run-time loading on POSIX systems: dlopen, /proc/self/exe, the loader's own search list.

#include <vantrel/platform/dynlib.hpp>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <filesystem>
#include <system_error>

namespace vantrel::platform {

void* load_library(const std::string& file, bool global, std::string& error) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (handle == nullptr) {
        const char* err = dlerror();
        error = err != nullptr ? err : "cannot be loaded";
    }
    return handle;
}

void* library_symbol(void* library, const char* name) { return dlsym(library, name); }

void unload_library(void* library) { dlclose(library); }

bool is_absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string program_directory() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

std::string module_directory() {
    static const char anchor = 0;
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(&anchor, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) return {};
    // The program's own entry has no name; a shared object's is the path it was loaded from.
    if (map->l_name == nullptr || map->l_name[0] != '/') return {};
    std::error_code error;
    const auto object = std::filesystem::canonical(map->l_name, error);
    if (error) return {};
    return object.parent_path().string();
}

std::vector<std::string> loader_search_path() {
    std::vector<std::string> dirs;
    void* self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    if (self == nullptr) return dirs;
    Dl_serinfo size{};
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
        auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
        info->dls_size = size.dls_size;
        info->dls_cnt = size.dls_cnt;
        if (dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned i = 0; i < info->dls_cnt; ++i) {
                if (info->dls_serpath[i].dls_name != nullptr) dirs.emplace_back(info->dls_serpath[i].dls_name);
            }
        }
    }
    dlclose(self);
    return dirs;
}

void add_library_directory(const std::string&) {}

}  // namespace vantrel::platform
