#include "support/test_platform.hpp"

#include <windows.h>

#include <cstdlib>
#include <stdexcept>

namespace vantrel::test {

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

// Both the C runtime's copy (getenv) and the process's (what a child inherits) change.
void set_env(const std::string& name, const std::string& value) {
    if (_putenv_s(name.c_str(), value.c_str()) != 0) throw std::runtime_error("_putenv_s " + name);
    SetEnvironmentVariableA(name.c_str(), value.c_str());
}

void unset_env(const std::string& name) {
    _putenv_s(name.c_str(), "");
    SetEnvironmentVariableA(name.c_str(), nullptr);
}

// Windows has no FIFOs in the file system; NUL is its device that reads as nothing, forever writable.
std::vector<std::string> special_files(const std::filesystem::path&) { return {"NUL"}; }

}  // namespace vantrel::test
