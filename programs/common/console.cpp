#include "common/console.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include <vantrel/errors.hpp>

#include <vantrel/i2c_drivers/slabhidtosmbus.hpp>

#include "platform/terminal.hpp"

namespace vantrel::programs {

namespace {

// Lock-free, so the handler may store to it.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_sigint(int) { g_interrupted.store(true); }

bool stdout_is_terminal() { return platform::is_terminal(1); }

// The reason a stream failed: errno of the failing call, or that of the write before it, which
// stdio does not keep; EIO when neither says.
std::string failure_reason(int now, int before) {
    const int reason = now != 0 ? now : before != 0 ? before : EIO;
    return std::strerror(reason);
}

}  // namespace

std::atomic<bool>& interrupt_flag() { return g_interrupted; }

InterruptCatcher::InterruptCatcher(bool terminate, bool restart) {
    platform::install_stop_handlers(on_sigint, terminate, restart);
}

// After it, a second Ctrl+C ends the program at once (at the exit guard's prompt, say), as it would anywhere else.
InterruptCatcher::~InterruptCatcher() { platform::restore_stop_handlers(); }

bool sleep_unless_interrupted(std::chrono::steady_clock::time_point end) {
    while (!g_interrupted.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(10)));
    }
    return false;
}

Console Console::standard() {
    return Console(std::cout, stdout_is_terminal() ? terminal_clear_sequence() : std::string("\f"));
}

void Console::clear() {
    // A console that takes no sequences is cleared through its own interface (Windows' older one).
    if (screen_start_.empty() && &out_ == &std::cout && stdout_is_terminal()) {
        std::cout.flush();
        std::fflush(stdout);
        platform::clear_console();
        return;
    }
    out_ << screen_start_;
}

void Console::flush() {
    if (&out_ == &std::cout) {
        flush_standard_output();
        return;
    }
    errno = 0;
    out_.flush();
    if (!out_.fail()) return;
    // The reason is known only when this flush failed; an earlier write may have failed instead.
    const int reason = errno;
    throw std::runtime_error(reason == 0 ? std::string("cannot write to standard output")
                                         : fmt::format("cannot write to standard output: {}", std::strerror(reason)));
}

void flush_standard_output() {
    const int before = errno;
    errno = 0;
    // std::cout shares stdout's buffer (the streams are synchronised), so one check covers both.
    std::cout.flush();
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && std::ferror(stdout) == 0 && !std::cout.fail()) return;
    throw RuntimeError("cannot write to standard output: " + failure_reason(errno, before));
}

int finish_standard_output(int status) {
    try {
        flush_standard_output();
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}

std::string terminal_clear_sequence() { return platform::terminal_clear_sequence(); }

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
    std::optional<std::string> error;
    {
        // Bus transfers in progress are restarted, not failed: the loop stops at its next check.
        InterruptCatcher catcher(false, true);
        try {
            body();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
    }
    // The prompt is written even when standard output has failed, and never throws: the error
    // that ended the body is what gets reported.
    std::cout.flush();
    std::fputs("Press enter to exit.", stdout);
    if (!error) {
        // A body that ended well may still have lost its last lines, or the prompt: that is an error too.
        try {
            flush_standard_output();
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    std::fflush(stdout);
    std::string line;
    std::getline(in, line);
    if (error) {
        std::fprintf(stderr, "Error: %s\n", error->c_str());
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

std::string usage_text(const ProgramInfo& info) {
    return fmt::format(
        "Usage: {0}\n"
        "\n"
        "{1}\n"
        "\n"
        "It takes no options. It opens the chip at 0x20 on the bridge that get_bus picks (a CP2112 or an\n"
        "FT260), resets and configures it, and polls it without pause until Ctrl+C or an error; then it\n"
        "prints \"Press enter to exit.\" and waits for Enter. Exit status: 130 after Ctrl+C, 1 after an error.\n"
        "Without hardware, run it on the virtual board:\n"
        "  VANTREL_HIDAPI=<build>/bin/libvantrel_vboard_hidapi.so VANTREL_VBOARD=<scenario.json> {0}\n",
        info.name, info.summary);
}

int program_main(int argc, const char* const* argv, const ProgramInfo& info, const std::function<int()>& run) {
    try {
        if (platform::standard_output_closed()) {
            std::fputs("Error: standard output is closed\n", stderr);
            return 1;
        }
        if (argc > 1) {
            if (argc == 2 && std::string_view(argv[1]) == "--help") {
                const std::string text = usage_text(info);
                std::fwrite(text.data(), 1, text.size(), stdout);
                return finish_standard_output(0);
            }
            std::string given;
            for (int i = 1; i < argc; ++i) given += fmt::format("{}\"{}\"", i > 1 ? " " : "", argv[i]);
            const std::string text =
                fmt::format("{} takes no arguments; given: {}\n\n{}", info.name, given, usage_text(info));
            std::fwrite(text.data(), 1, text.size(), stderr);
            return 1;
        }
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Error: unknown error\n");
    }
    return 1;
}

}  // namespace vantrel::programs
