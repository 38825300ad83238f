// Windows: the console's control events through SetConsoleCtrlHandler, BCryptGenRandom, Winsock's
// inet_pton.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include <atomic>
#include <stdexcept>

#include "serve_system.hpp"

namespace vantrel::cli {

namespace {

std::atomic<int> g_stop_event_type{-1};  // the console event, once one came
HANDLE g_stop_event = nullptr;     // set with the flag: the waiting thread wakes at once
HANDLE g_stopped_event = nullptr;  // set once the server has stopped

// Runs on a thread of its own, which the system starts for each event.
BOOL WINAPI on_console_event(DWORD type) {
    g_stop_event_type = static_cast<int>(type);
    SetEvent(g_stop_event);
    // After the console closes (or a logoff or shutdown) the system ends the process as soon as this
    // returns, and at the latest after 5 s: the connections are ended in order first.
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) WaitForSingleObject(g_stopped_event, 4500);
    return TRUE;
}

}  // namespace

void take_stop_requests() {
    g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_stopped_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    // Winsock reports a peer gone as the write's error: there is no SIGPIPE to ignore.
}

std::optional<std::string> wait_stop_request(std::chrono::milliseconds most) {
    if (g_stop_event_type < 0 && g_stop_event != nullptr) WaitForSingleObject(g_stop_event, static_cast<DWORD>(most.count()));
    switch (g_stop_event_type) {
        case -1: return std::nullopt;
        case CTRL_C_EVENT: return "Ctrl+C";
        case CTRL_BREAK_EVENT: return "Ctrl+Break";
        case CTRL_CLOSE_EVENT: return "the console closing";
        case CTRL_LOGOFF_EVENT: return "logoff";
        case CTRL_SHUTDOWN_EVENT: return "shutdown";
        default: return "console event " + std::to_string(g_stop_event_type.load());
    }
}

void server_stopped() {
    if (g_stopped_event != nullptr) SetEvent(g_stopped_event);
}

void random_bytes(unsigned char* data, std::size_t size) {
    if (BCryptGenRandom(nullptr, data, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
        throw std::runtime_error("no random source for a session identifier");
}

std::optional<std::string> too_open(const std::filesystem::path&, const std::filesystem::file_status&) {
    // Who may read a file is in its access control list, which the mode bits do not show; a file in the
    // user's own folders is private to that user unless shared on purpose. Not checked here.
    return std::nullopt;
}

bool is_ipv4_address(const std::string& text) {
    in_addr v4{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

}  // namespace vantrel::cli
