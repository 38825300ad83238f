#pragma once
// What the tests ask of the system, the same on every platform.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vantrel::test {

int process_id();
// The running test program's own file, to start it again as a child.
std::string own_program();
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
// Paths that name something other than a regular file, which a reader must refuse without waiting
// on it (a device that never ends, a FIFO without a writer); made in `dir` where they must be.
std::vector<std::string> special_files(const std::filesystem::path& dir);

// A program run to its end: its exit status (-1 when it did not exit normally, by a signal or a
// crash) and what it wrote, each line ending in a line feed as the program meant it.
struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Starts `program` with `args` and this process's environment with the variables of `set` set and
// those of `unset` removed; its standard input is empty. Waits for it to end.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& set = {},
                          const std::vector<std::string>& unset = {});

}  // namespace vantrel::test
