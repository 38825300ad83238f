#pragma once
// What vantrel serve asks of the system beyond its sockets (serve_socket.hpp) and its process figures
// (serve_process.hpp): the requests to stop, random bytes, whether the token file is private, what an
// IPv4 address looks like. One source per platform (serve_system_linux.cpp, serve_system_windows.cpp).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::cli {

// Starts taking the requests to stop: Ctrl+C and SIGTERM (Windows: Ctrl+C, Ctrl+Break, the console
// closing, logoff and shutdown). Called before serve starts any thread: on POSIX every thread started
// after blocks the signals, which only wait_stop_request() takes. A write to a client that has gone is
// that write's error, never the end of the process.
void take_stop_requests();
// Waits up to `most` for a request to stop; once one came (now or before), what it was, for the log
// ("SIGTERM", "Ctrl+C").
std::optional<std::string> wait_stop_request(std::chrono::milliseconds most);
// The server has stopped. Where the system ends the process once its stop handler returns (Windows, when
// the console closes), the handler waits for this, as long as the system lets it.
void server_stopped();

// Random bytes for secrets (session identifiers), from the system's generator; throws when it has none.
void random_bytes(unsigned char* data, std::size_t size);

// Why a secret's file is readable by others than its owner, or nothing.
std::optional<std::string> too_open(const std::filesystem::path& path, const std::filesystem::file_status& status);

// Whether `text` is an IPv4 address in dotted decimal, as inet_pton reads it.
bool is_ipv4_address(const std::string& text);

}  // namespace vantrel::cli
