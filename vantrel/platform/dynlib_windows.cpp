// Run-time loading on Windows: LoadLibraryExW with the LOAD_LIBRARY_SEARCH flags, so neither the
// working directory nor anything a caller of SetDllDirectory put in is searched.

#include <vantrel/platform/dynlib.hpp>

#include <windows.h>

#include <cstdlib>
#include <string_view>

namespace vantrel::platform {

namespace {

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    std::string out = narrow(text);
    return out.empty() ? "Windows error " + std::to_string(code) : out + " (error " + std::to_string(code) + ")";
}

std::string directory_of(const std::wstring& file) {
    const auto slash = file.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::string() : narrow(file.substr(0, slash));
}

std::wstring module_file(HMODULE module) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return buffer.substr(0, n);
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

void* load_library(const std::string& file, bool, std::string& error) {
    // A path loads that file, its dependencies from its own directory first; a bare name is searched
    // in the program's directory, the system's and the added directories only.
    DWORD flags = LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    if (is_absolute(file)) flags |= LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;
    std::wstring name = wide(file);
    for (auto& c : name) {
        if (c == L'/') c = L'\\';  // the DLL_LOAD_DIR flag needs the system's own separators
    }
    HMODULE module = LoadLibraryExW(name.c_str(), nullptr, flags);
    if (module == nullptr) error = file + ": " + system_message(GetLastError());
    return reinterpret_cast<void*>(module);
}

void* library_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void unload_library(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

bool is_absolute(const std::string& path) {
    if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return true;
    return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

bool file_exists(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES;
}

std::string program_directory() { return directory_of(module_file(nullptr)); }

std::string module_directory() {
    static const char anchor = 0;
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&anchor), &module) ||
        module == GetModuleHandleW(nullptr)) {
        return {};
    }
    return directory_of(module_file(module));
}

std::vector<std::string> loader_search_path() {
    std::vector<std::string> dirs;
    if (auto own = program_directory(); !own.empty()) dirs.push_back(own);
    std::wstring system(MAX_PATH, L'\0');
    const UINT n = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
    if (n > 0 && n < system.size()) dirs.push_back(narrow(system.substr(0, n)));
    // Only absolute entries of PATH: a relative one would be taken from the working directory.
    const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size > 0) {
        std::wstring path(size, L'\0');
        const DWORD got = GetEnvironmentVariableW(L"PATH", path.data(), size);
        path.resize(got);
        std::size_t start = 0;
        while (start <= path.size()) {
            auto end = path.find(L';', start);
            if (end == std::wstring::npos) end = path.size();
            std::string entry = narrow(path.substr(start, end - start));
            while (entry.size() > 3 && (entry.back() == '\\' || entry.back() == '/')) entry.pop_back();
            if (is_absolute(entry)) dirs.push_back(entry);
            start = end + 1;
        }
    }
    return dirs;
}

void add_library_directory(const std::string& directory) { AddDllDirectory(wide(directory).c_str()); }

}  // namespace vantrel::platform
