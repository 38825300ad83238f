#pragma once
// A built program running as a child process on the virtual board: its standard input is a pipe the
// test writes to, its standard output and error go to files the test reads while it runs, and it
// runs in a directory of its own.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "terminal_run.hpp"

namespace vantrel::programs_test {

using vantrel::testing::ChildEnvironment;
using vantrel::testing::read_file;

// Bounds on waiting for a program, far above what a healthy run takes. They only keep a broken
// program from hanging the suite; no test asserts how fast anything happens.
inline constexpr std::chrono::seconds kOutputDeadline{30};
inline constexpr std::chrono::seconds kExitDeadline{20};

// Where a program's standard output goes.
enum class Output {
    File,     // a file the test reads (output())
    DevFull,  // /dev/full: every write fails with "no space left"
    Closed,   // no standard output at all
};

class ProgramRun {
public:
    // With `file_size_limit` (bytes), no file the program writes grows past it (RLIMIT_FSIZE, with
    // SIGXFSZ ignored as a shell's ulimit -f leaves it): a write beyond fails with EFBIG.
    ProgramRun(const std::string& program, const std::map<std::string, std::string>& env, const std::string& dir,
               const std::vector<std::string>& args = {}, Output output = Output::File, long file_size_limit = -1)
        : dir_(dir), out_path_(dir + "/stdout.txt"), err_path_(dir + "/stderr.txt") {
        std::filesystem::create_directories(dir);
        ChildEnvironment environment(env);
        std::string path = program;
        std::vector<std::string> arg_texts = args;
        std::vector<char*> argv{path.data()};
        for (auto& a : arg_texts) argv.push_back(a.data());
        argv.push_back(nullptr);
        const bool closed = output == Output::Closed;
        // output() then reads an empty file.
        const std::string out_open_path = output == Output::DevFull ? "/dev/full" : out_path_;

        int in_pipe[2];
        if (pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int out = open(out_open_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || chdir(dir_.c_str()) != 0) _exit(126);
            dup2(in_pipe[0], 0);
            dup2(out, 1);
            dup2(err, 2);
            close(in_pipe[1]);
            close(out);
            close(err);
            if (closed) close(1);
            // The test's own SIGINT disposition must not leak into the child.
            signal(SIGINT, SIG_DFL);
            if (file_size_limit >= 0) {
                signal(SIGXFSZ, SIG_IGN);
                const struct rlimit limit {static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
            }
            execve(path.c_str(), argv.data(), environment.envp());
            _exit(127);
        }
        close(in_pipe[0]);
        in_ = in_pipe[1];
    }

    ~ProgramRun() {
        if (in_ >= 0) close(in_);
        if (!exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    std::string output() const { return read_file(out_path_); }
    std::string errors() const { return read_file(err_path_); }
    const std::string& dir() const { return dir_; }

    // Waits until the output satisfies `done`; false when the program ended or the deadline passed first.
    bool wait_for(const std::function<bool(const std::string&)>& done) {
        const auto end = std::chrono::steady_clock::now() + kOutputDeadline;
        while (std::chrono::steady_clock::now() < end) {
            if (done(output())) return true;
            if (poll_exit()) return done(output());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool wait_for_text(const std::string& text) {
        return wait_for([&](const std::string& out) { return out.find(text) != std::string::npos; });
    }

    void interrupt() { kill(pid_, SIGINT); }
    void send_line(const std::string& line = "") {
        const std::string data = line + "\n";
        if (write(in_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) ADD_FAILURE() << "stdin write";
    }

    // The exit status, 128 + n for a program killed by signal n, or -1 when it did not end in time.
    int wait_exit() {
        const auto end = std::chrono::steady_clock::now() + kExitDeadline;
        while (!poll_exit()) {
            if (std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    bool running() { return !poll_exit(); }

private:
    bool poll_exit() {
        if (exited_) return true;
        int wstatus = 0;
        if (waitpid(pid_, &wstatus, WNOHANG) != pid_) return false;
        exited_ = true;
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        return true;
    }

    std::string dir_;
    std::string out_path_;
    std::string err_path_;
    pid_t pid_ = -1;
    int in_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

// A built program on a terminal of its own (a pseudo-terminal): the test reads the screen as the
// terminal receives it and types keys, Ctrl+C included, which the terminal turns into SIGINT for
// the program's whole process group.
class TerminalRun {
public:
    TerminalRun(const std::string& program, const std::map<std::string, std::string>& env, const std::string& dir) {
        std::filesystem::create_directories(dir);
        ChildEnvironment environment(env);
        std::string path = program;
        char* argv[] = {path.data(), nullptr};
        struct winsize size {};
        size.ws_row = 40;
        size.ws_col = 200;
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            signal(SIGINT, SIG_DFL);
            execve(path.c_str(), argv, environment.envp());
            _exit(127);
        }
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = read(master_, buffer, sizeof buffer);
                if (n <= 0) break;  // EIO once the program has closed the terminal
                std::lock_guard lock(mutex_);
                screen_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }

    ~TerminalRun() {
        if (!exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
        if (reader_.joinable()) reader_.join();
    }

    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    std::string screen() {
        std::lock_guard lock(mutex_);
        return screen_;
    }
    bool wait_for(const std::function<bool(const std::string&)>& done) {
        const auto end = std::chrono::steady_clock::now() + kOutputDeadline;
        while (std::chrono::steady_clock::now() < end) {
            if (done(screen())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void type(const std::string& keys) {
        if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) ADD_FAILURE() << "pty write";
    }
    int wait_exit() {
        const auto end = std::chrono::steady_clock::now() + kExitDeadline;
        for (;;) {
            int wstatus = 0;
            if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::string screen_;
};

}  // namespace vantrel::programs_test
