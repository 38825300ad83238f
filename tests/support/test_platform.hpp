#pragma once
// What the tests ask of the system, the same on every platform.

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::test {

int process_id();
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
// Paths that name something other than a regular file, which a reader must refuse without waiting
// on it (a device that never ends, a FIFO without a writer); made in `dir` where they must be.
std::vector<std::string> special_files(const std::filesystem::path& dir);

}  // namespace vantrel::test
