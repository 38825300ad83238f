#pragma once
// Loading libraries at run time, and the places the loader would look. One source per platform
// (dynlib_posix.cpp, dynlib_windows.cpp), chosen by the build. Also compiled into our CP2112 libraries,
// which link nothing else of the toolkit.

#include <string>
#include <vector>

namespace vantrel::platform {

// What separates the entries of PATH-like variables.
#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathListSeparator = ':';
#endif

// Loads a library: by path (its dependencies then come from its own directory first, on Windows), or by
// bare name through the loader's search, which never includes the working directory. `global` makes
// its symbols available to libraries loaded later (POSIX; Windows resolves by module name anyway).
// nullptr on failure, with the reason in `error`.
void* load_library(const std::string& file, bool global, std::string& error);
void* library_symbol(void* library, const char* name);
void unload_library(void* library);

// Whether the path is absolute on this platform ("/x", "C:\x", "\\server\x").
bool is_absolute(const std::string& path);
// Whether anything is at the path (a file in the way of a library is then reported when it fails to load).
bool file_exists(const std::string& path);

// The running program's directory; empty when it cannot be told.
std::string program_directory();
// The directory of the shared library (DLL) this code is built into, found by an address within it;
// empty when the code is the program's own.
std::string module_directory();
// The directories the loader searches for a library opened by name, in its order (POSIX:
// LD_LIBRARY_PATH, the program's RUNPATH, the system's; Windows: the program's directory, the system
// directories, the directories added for this process, then PATH).
std::vector<std::string> loader_search_path();
// Adds a directory that libraries loaded later (and their dependencies) are searched in. No-op where
// the loader has no such list.
void add_library_directory(const std::string& directory);

}  // namespace vantrel::platform
