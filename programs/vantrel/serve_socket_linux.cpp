// Linux: poll, recv and send without SIGPIPE, and the send queue's length (SIOCOUTQ).

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serve_socket.hpp"

namespace vantrel::cli {

void set_listening_options(socket_t sock) {
    // SO_REUSEADDR only: a restarted server binds at once while the old connections linger in
    // TIME_WAIT. The library's default also sets SO_REUSEPORT, which would let a second server on the
    // same port take half the requests instead of failing to start.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool socket_wait(socket_t sock, bool for_writing, int ms) {
    pollfd p{sock, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    for (;;) {
        const int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

ssize_t socket_receive(socket_t sock, char* data, std::size_t size) {
    ssize_t n;
    do n = ::recv(sock, data, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t socket_send(socket_t sock, const char* data, std::size_t size, bool wait) {
    ssize_t n;
    do n = ::send(sock, data, size, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    while (n < 0 && errno == EINTR);
    return n;
}

void socket_shutdown(socket_t sock) { ::shutdown(sock, SHUT_RDWR); }

void socket_close(socket_t sock) { ::close(sock); }

std::string socket_error_text() { return std::strerror(errno); }

std::optional<std::uint64_t> socket_bytes_unacknowledged(socket_t sock) {
    int queued = 0;
    if (ioctl(sock, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::uint64_t>(queued);
}

}  // namespace vantrel::cli
