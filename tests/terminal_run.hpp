#pragma once
// What only POSIX offers a test that starts a program: the child's environment built for execve, and
// a run with standard error on a pseudo-terminal. Used by the tests that build only on POSIX systems.

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.hpp"

namespace vantrel::testing {

// This process's environment with the variables of `set` set and those of `unset` removed, ready
// for execve. Built before the fork, so that the child only redirects and execs.
class ChildEnvironment {
public:
    explicit ChildEnvironment(const std::map<std::string, std::string>& set,
                              const std::vector<std::string>& unset = {}) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            bool drop = set.count(name) != 0;
            for (const auto& u : unset) drop = drop || u == name;
            if (!drop) entries_.push_back(entry);
        }
        for (const auto& [name, value] : set) entries_.push_back(name + "=" + value);
        for (auto& e : entries_) pointers_.push_back(e.data());
        pointers_.push_back(nullptr);
    }
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;

    char** envp() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// Standard error is a pseudo-terminal and `err` holds what reached it (the terminal turns each line
// feed into a carriage return and a line feed); standard output is captured as by run_program.
inline RunResult run_with_stderr_terminal(const std::string& program, const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env = {}) {
    // One file per test process: ctest runs tests of this program side by side.
    const std::string out_path = ::testing::TempDir() + "run_program_out_" + std::to_string(getpid()) + ".txt";
    ChildEnvironment environment(env);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int terminal = -1;
    int terminal_peer = -1;
    if (openpty(&terminal, &terminal_peer, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(terminal_peer, 2);
        close(terminal);
        execve(program.c_str(), argv.data(), environment.envp());
        _exit(127);
    }
    RunResult result;
    close(terminal_peer);
    // The terminal reads until the child's side is gone (EIO).
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0) break;
        result.err.append(buffer, static_cast<std::size_t>(n));
    }
    close(terminal);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.out = read_file(out_path);
    std::remove(out_path.c_str());
    return result;
}

}  // namespace vantrel::testing
