#pragma once
// What vantrel serve's connection guard asks of a connected TCP socket beyond POSIX; one source per
// platform (serve_socket_linux.cpp).

#include <cstdint>
#include <optional>

namespace vantrel::cli {

// Bytes written to the socket that its peer has not acknowledged yet (sent or still queued); none
// where the system cannot say.
std::optional<std::uint64_t> socket_bytes_unacknowledged(int sock);

}  // namespace vantrel::cli
