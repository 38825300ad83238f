#pragma once
// Runs a firmware updater (px881x_bootloader or `vantrel flash`) as the bench sees it go wrong: with
// its standard output full or closed, or stopped by a signal part-way through the image.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "terminal_run.hpp"

namespace vantrel::testing {

enum class Stdout { Full, Closed };

// Standard output is /dev/full (every write fails: no space left) or closed; standard error is
// captured in `err`; `out` stays empty.
inline RunResult run_with_stdout(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env, Stdout stdout_kind) {
    const std::string err_path = ::testing::TempDir() + "run_with_stdout_err_" + std::to_string(getpid()) + ".txt";
    ChildEnvironment environment(env);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int full = open("/dev/full", O_WRONLY);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || full < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(err, 2);
        if (stdout_kind == Stdout::Full) {
            dup2(full, 1);
        } else {
            close(1);
        }
        close(in);
        close(full);
        close(err);
        execve(program.c_str(), argv.data(), environment.envp());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    RunResult result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.err = read_file(err_path);
    std::remove(err_path.c_str());
    return result;
}

// Runs the program with standard error on a terminal, as a user does, and sends `signal_number`
// once the terminal shows `marker`. Returns the exit status (-1 for a death by signal) and what the
// terminal showed.
inline std::pair<int, std::string> signal_when_shown(const std::string& program, const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env,
                                                     const std::string& marker, int signal_number) {
    ChildEnvironment environment(env);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int terminal = -1;
    int peer = -1;
    if (openpty(&terminal, &peer, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(peer, 2);
        close(terminal);
        signal(signal_number, SIG_DFL);
        execve(program.c_str(), argv.data(), environment.envp());
        _exit(127);
    }
    close(peer);
    std::string shown;
    bool sent = false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0) break;  // the child's side is gone
        shown.append(buffer, static_cast<std::size_t>(n));
        if (!sent && shown.find(marker) != std::string::npos) {
            kill(pid, signal_number);
            sent = true;
        }
    }
    close(terminal);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, shown};
}

// The signals that stop an update part-way, and the error each one prints.
struct StopCase {
    const char* name;
    int signal_number;
    const char* error;
};
inline const StopCase stop_cases[] = {{"CtrlC", SIGINT, "Error: Interrupted by the user"},
                                      {"SIGTERM", SIGTERM, R"(Error: Terminated \(SIGTERM\))"}};

// The updater, streaming a 20000-byte image, is stopped by `stop` once it shows progress: the chips
// were erased and hold part of the image, so the user hears they need the update again, and the
// status is the shell's for the signal (130, 143).
inline void expect_stopped_mid_stream(const std::string& program, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env, const StopCase& stop) {
    const auto [status, shown] = signal_when_shown(program, args, env, "Flashing: ", stop.signal_number);
    EXPECT_EQ(status, 128 + stop.signal_number) << shown;
    const std::regex stopped(std::string(R"(\rFlashing: (\d+) of 20000 bytes\r\n)") + stop.error +
                             R"(\r\nThe firmware update was interrupted: .* may need the update again\.\r\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown, m, stopped)) << shown.substr(shown.size() > 600 ? shown.size() - 600 : 0);
    EXPECT_LT(std::stoi(m[1]), 20000);
}

}  // namespace vantrel::testing
