#include "support/test_platform.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace vantrel::test {

int process_id() { return static_cast<int>(::getpid()); }

void set_env(const std::string& name, const std::string& value) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) throw std::runtime_error("setenv " + name);
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::string> special_files(const std::filesystem::path& dir) {
    const std::string fifo = (dir / "fifo.json").string();
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo);
    return {"/dev/zero", fifo};
}

}  // namespace vantrel::test
