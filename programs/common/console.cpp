#include "common/console.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <fmt/core.h>

#include <vantrel/i2c_drivers/slabhidtosmbus.hpp>

#if defined(_WIN32)
#include <io.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vantrel::programs {

namespace {

// Lock-free, so the handler may store to it.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_sigint(int) { g_interrupted.store(true); }

void install_sigint_handler() {
#if defined(_WIN32)
    std::signal(SIGINT, on_sigint);
#else
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    // Bus transfers in progress are restarted, not failed: the loop stops at its next check.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
#endif
}

// At the prompt a second Ctrl+C ends the program at once, as it would anywhere else.
void restore_sigint_default() { std::signal(SIGINT, SIG_DFL); }

bool stdout_is_terminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

}  // namespace

std::atomic<bool>& interrupt_flag() { return g_interrupted; }

Console Console::standard() { return Console(std::cout, stdout_is_terminal()); }

void Console::clear() {
    if (!terminal_) {
        out_ << '\f';
        return;
    }
    out_.flush();
    std::fflush(stdout);
#if defined(_WIN32)
    std::system("cls");
#else
    // Not system(): it ignores SIGINT in this process until the command has been reaped, and a
    // Ctrl+C typed after the command ended but before system() returned was lost. Our handler stays
    // in place instead (only the flag is set; exec gives the shell the default action), and a
    // command killed by SIGINT still counts in case the signal reached only the shell's group.
    char shell[] = "sh";
    char dash_c[] = "-c";
    char command[] = "clear";
    char* argv[] = {shell, dash_c, command, nullptr};
    pid_t child = -1;
    if (posix_spawnp(&child, "sh", nullptr, nullptr, argv, environ) != 0) return;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) g_interrupted.store(true);
#endif
}

int exit_status(ExitKind kind) {
    switch (kind) {
        case ExitKind::Returned: return 0;
        case ExitKind::Interrupted: return 128 + SIGINT;
        case ExitKind::Failed: return 1;
    }
    return 1;
}

int run_guarded(const std::function<void()>& body, std::istream& in) {
    g_interrupted.store(false);
    install_sigint_handler();
    std::optional<std::string> error;
    try {
        body();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    restore_sigint_default();
    std::cout.flush();
    fmt::print("Press enter to exit.");
    std::fflush(stdout);
    std::string line;
    std::getline(in, line);
    if (error) {
        fmt::print(stderr, "Error: {}\n", *error);
        return exit_status(ExitKind::Failed);
    }
    return exit_status(g_interrupted.load() ? ExitKind::Interrupted : ExitKind::Returned);
}

int run_guarded(const std::function<void()>& body) { return run_guarded(body, std::cin); }

bool load_bridge_libraries() {
    try {
        load_hid_smbus_library();
        return true;
    } catch (const std::exception& e) {
        fmt::print(stderr, "Error: {}\n", e.what());
        return false;
    }
}

void line_buffer_stdout() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

}  // namespace vantrel::programs
