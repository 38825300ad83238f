#pragma once
// What vantrel serve asks of its TCP sockets beyond what cpp-httplib does for it; one source per
// platform (serve_socket_linux.cpp, serve_socket_windows.cpp). A socket is cpp-httplib's socket_t: a
// descriptor on POSIX, Winsock's SOCKET on Windows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <httplib.h>

namespace vantrel::cli {

// The listening socket's options, set before it is bound: a second server on the same port must fail
// to start rather than share the port with this one.
void set_listening_options(socket_t sock);

// Waits up to `ms` for `sock` to have something to read (or its end), or room to write; false on a
// timeout or an error.
bool socket_wait(socket_t sock, bool for_writing, int ms);
// recv and send, carried on when a signal interrupts them; a peer that has gone is this call's error.
// A send that must not wait (`wait` false) sends what fits now.
ssize_t socket_receive(socket_t sock, char* data, std::size_t size);
ssize_t socket_send(socket_t sock, const char* data, std::size_t size, bool wait = true);
// Ends the connection's reads and writes at once: a thread waiting on it returns.
void socket_shutdown(socket_t sock);
void socket_close(socket_t sock);
// The last socket call's error, as text.
std::string socket_error_text();

// Bytes written to the socket that its peer has not acknowledged yet (sent or still queued); none
// where the system cannot say.
std::optional<std::uint64_t> socket_bytes_unacknowledged(socket_t sock);

}  // namespace vantrel::cli
