// The Windows console: SetConsoleCtrlHandler for Ctrl+C, Ctrl+Break and the window closing; virtual
// terminal sequences where the console takes them (Windows 10 and later), else its own API, as "cls".

#include "platform/terminal.hpp"

#include <windows.h>
#include <io.h>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace vantrel::programs::platform {

namespace {

constexpr int kTerminate = 15;  // SIGTERM's number, which the exit statuses use
std::atomic<StopHandler> g_handler{nullptr};
std::atomic<bool> g_terminate{false};

BOOL WINAPI on_console_event(DWORD type) {
    const StopHandler handler = g_handler.load();
    const bool interrupt = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
    if (handler == nullptr || (!interrupt && !g_terminate.load())) return FALSE;
    handler(interrupt ? SIGINT : kTerminate);
    // After a close the system ends the process when this returns: the program's loop gets a moment to
    // see the flag and finish its line first.
    if (!interrupt) Sleep(2000);
    return TRUE;
}

HANDLE output_handle() { return GetStdHandle(STD_OUTPUT_HANDLE); }

}  // namespace

int interrupt_signal() { return SIGINT; }
int terminate_signal() { return kTerminate; }

void install_stop_handlers(StopHandler handler, bool terminate, bool) {
    g_handler.store(handler);
    g_terminate.store(terminate);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void restore_stop_handlers() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    g_handler.store(nullptr);
}

void end_by_signal(int signal_number) { ExitProcess(static_cast<UINT>(128 + signal_number)); }

void exit_now(int status) { ExitProcess(static_cast<UINT>(status)); }

void write_stderr(std::string_view text) noexcept {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    while (!text.empty() && err != nullptr && err != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        if (!WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

bool is_terminal(int stream) { return _isatty(stream) != 0; }

bool standard_output_closed() {
    const HANDLE out = output_handle();
    return out == nullptr || out == INVALID_HANDLE_VALUE;
}

bool silence_standard_output() { return std::freopen("NUL", "w", stdout) != nullptr; }

bool terminal_moves_cursor() {
    DWORD mode = 0;
    const HANDLE out = output_handle();
    if (!GetConsoleMode(out, &mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::string terminal_clear_sequence() {
    // Home, clear the screen and the scroll-back.
    return terminal_moves_cursor() ? std::string("\x1b[H\x1b[2J\x1b[3J") : std::string();
}

bool clear_console() {
    const HANDLE out = output_handle();
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(out, &info)) return false;
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    const COORD home{0, 0};
    DWORD done = 0;
    FillConsoleOutputCharacterW(out, L' ', cells, home, &done);
    FillConsoleOutputAttribute(out, info.wAttributes, cells, home, &done);
    SetConsoleCursorPosition(out, home);
    return true;
}

}  // namespace vantrel::programs::platform
