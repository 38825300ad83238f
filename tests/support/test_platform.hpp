#pragma once
// What the tests ask of the system, the same on every platform.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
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

// What a program meant to write, from what reached a file through its standard output or error:
// Windows' text mode turns each line feed it writes into CR LF there.
std::string as_written(std::string text);

// A program running in the background while the test watches it: its standard input is a pipe the
// test writes to, its standard output and error go to files, it runs in `dir` with this process's
// environment and the variables of `set` set. Killed if still running when the object goes.
class BackgroundProcess {
public:
    BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& set, const std::string& dir,
                      const std::string& out_path, const std::string& err_path);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // Writes to its standard input; false when that failed (the program no longer reads it).
    bool write_input(const std::string& text);
    // Its exit status once it has ended, waiting at most `bound` for that (-1 when it did not exit
    // normally); nothing while it still runs.
    std::optional<int> wait(std::chrono::milliseconds bound);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vantrel::test
