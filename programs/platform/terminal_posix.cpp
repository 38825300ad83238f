#include "platform/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace vantrel::programs::platform {

namespace {

struct sigaction g_previous_int {};
struct sigaction g_previous_term {};
bool g_term_installed = false;

}  // namespace

int interrupt_signal() { return SIGINT; }
int terminate_signal() { return SIGTERM; }

void install_stop_handlers(StopHandler handler, bool terminate, bool restart) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Bus transfers in progress are restarted, not failed: a loop stops at its next check.
    action.sa_flags = restart ? SA_RESTART : 0;
    sigaction(SIGINT, &action, &g_previous_int);
    g_term_installed = terminate;
    if (terminate) sigaction(SIGTERM, &action, &g_previous_term);
}

void restore_stop_handlers() {
    sigaction(SIGINT, &g_previous_int, nullptr);
    if (g_term_installed) sigaction(SIGTERM, &g_previous_term, nullptr);
    g_term_installed = false;
}

void end_by_signal(int signal_number) {
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

void exit_now(int status) { ::_exit(status); }

void write_stderr(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool is_terminal(int stream) { return isatty(stream) != 0; }

bool standard_output_closed() { return fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF; }

bool terminal_moves_cursor() {
    if (isatty(STDOUT_FILENO) == 0) return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

std::string terminal_clear_sequence() {
    // Asked once: a shell or `clear` started for every screen cost a process per poll (tens a
    // second) and made the screen flicker.
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    // An unknown terminal is not worth a complaint: the screens then simply follow each other.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char name[] = "clear";
    char* argv[] = {name, nullptr};
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, "clear", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string sequence;
    if (spawned == 0) {
        char buffer[256];
        for (;;) {
            const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // A clear sequence is a few bytes; anything longer is not one.
            if (sequence.size() < 64) sequence.append(buffer, static_cast<std::size_t>(n));
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || sequence.size() >= 64) sequence.clear();
    }
    close(pipe_fds[0]);
    return sequence;
}

bool clear_console() { return false; }

bool silence_standard_output() { return std::freopen("/dev/null", "w", stdout) != nullptr; }

}  // namespace vantrel::programs::platform
