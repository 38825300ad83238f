#include "support/test_platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vantrel::test {

int process_id() { return static_cast<int>(::getpid()); }

std::string own_program() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void set_env(const std::string& name, const std::string& value) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) throw std::runtime_error("setenv " + name);
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::string> special_files(const std::filesystem::path& dir) {
    const std::string fifo = (dir / "fifo.json").string();
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo);
    return {"/dev/zero", fifo};
}

namespace {

// Everything until the writer closes its end.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return text;
}

// This process's environment with the variables of `set` set and those of `unset` removed.
std::vector<std::string> environment_entries(const std::map<std::string, std::string>& set,
                                             const std::vector<std::string>& unset) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = set.count(name) != 0;
        for (const auto& u : unset) drop = drop || u == name;
        if (!drop) entries.push_back(entry);
    }
    for (const auto& [name, value] : set) entries.push_back(name + "=" + value);
    return entries;
}

// The strings as execve takes them, ended by a null pointer.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& set, const std::vector<std::string>& unset) {
    // Everything the child needs is built before the fork: it only redirects and execs.
    std::vector<std::string> entries = environment_entries(set, unset);
    std::vector<char*> envp = pointers(entries);
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(words);

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        if (in < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ProcessResult result;
    // Both pipes at once: a program that fills one while the test waits on the other would stall.
    std::thread errors([&] { result.err = drain(err[0]); });
    result.out = drain(out[0]);
    errors.join();
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

std::string as_written(std::string text) { return text; }

struct BackgroundProcess::State {
    pid_t pid = -1;
    int input = -1;
    std::optional<int> status;
};

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& set, const std::string& dir,
                                     const std::string& out_path, const std::string& err_path)
    : state_(std::make_unique<State>()) {
    std::vector<std::string> entries = environment_entries(set, {});
    std::vector<char*> envp = pointers(entries);
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(words);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    state_->pid = ::fork();
    if (state_->pid < 0) throw std::runtime_error("fork failed");
    if (state_->pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
        ::dup2(in[0], 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // The test's own SIGINT disposition must not reach the program.
        ::signal(SIGINT, SIG_DFL);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    state_->input = in[1];
}

BackgroundProcess::~BackgroundProcess() {
    ::close(state_->input);
    if (!state_->status) {
        ::kill(state_->pid, SIGKILL);
        ::waitpid(state_->pid, nullptr, 0);
    }
}

bool BackgroundProcess::write_input(const std::string& text) {
    // A program that has ended reads no more (and a write would end this process with SIGPIPE).
    if (wait(std::chrono::milliseconds(0))) return false;
    return ::write(state_->input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!state_->status) {
        int wstatus = 0;
        if (::waitpid(state_->pid, &wstatus, WNOHANG) == state_->pid) {
            state_->status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state_->status;
}

}  // namespace vantrel::test
