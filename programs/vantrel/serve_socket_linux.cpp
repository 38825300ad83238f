// Linux: the send queue's length (SIOCOUTQ).

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "serve_socket.hpp"

namespace vantrel::cli {

std::optional<std::uint64_t> socket_bytes_unacknowledged(int sock) {
    int queued = 0;
    if (ioctl(sock, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::uint64_t>(queued);
}

}  // namespace vantrel::cli
