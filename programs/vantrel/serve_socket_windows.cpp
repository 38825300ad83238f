// Windows: Winsock's WSAPoll, recv and send, and exclusive use of the listening address.

#include <winsock2.h>
#include <windows.h>

#include "serve_socket.hpp"

namespace vantrel::cli {

void set_listening_options(socket_t sock) {
    // Without it Windows lets another socket bind the same port (with SO_REUSEADDR, which the library's
    // default sets first, and which makes its own SO_EXCLUSIVEADDRUSE fail) and take its connections.
    BOOL yes = TRUE;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

bool socket_wait(socket_t sock, bool for_writing, int ms) {
    WSAPOLLFD p{sock, static_cast<SHORT>(for_writing ? POLLOUT : POLLIN), 0};
    return WSAPoll(&p, 1, ms) > 0;
}

ssize_t socket_receive(socket_t sock, char* data, std::size_t size) {
    return ::recv(sock, data, static_cast<int>(size), 0);
}

ssize_t socket_send(socket_t sock, const char* data, std::size_t size, bool wait) {
    if (!wait) {
        // Nothing is sent on this socket after: it may as well stay non-blocking.
        u_long on = 1;
        ioctlsocket(sock, FIONBIO, &on);
    }
    return ::send(sock, data, static_cast<int>(size), 0);
}

void socket_shutdown(socket_t sock) { ::shutdown(sock, SD_BOTH); }

void socket_close(socket_t sock) { ::closesocket(sock); }

std::string socket_error_text() {
    const int code = WSAGetLastError();
    char text[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string out(text, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
    return out.empty() ? "Winsock error " + std::to_string(code) : out;
}

std::optional<std::uint64_t> socket_bytes_unacknowledged(socket_t) {
    // Winsock tells the bytes in flight (SIO_TCP_INFO) but not those still queued behind a closed
    // window, which is what a client that stopped reading leaves: nothing honest to give. Such a
    // stream still ends, once the send buffer is full and a write times out.
    return std::nullopt;
}

}  // namespace vantrel::cli
