#include <vantrel/platform/files.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel::platform {

BoundedRead read_regular_file(const std::string& path, std::uintmax_t max_bytes) {
    BoundedRead out;
    // Not blocking, so that a FIFO is refused below instead of waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        out.status = BoundedRead::Status::cannot_open;
        out.error = std::strerror(errno);
        return out;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        out.status = BoundedRead::Status::cannot_read;
        out.error = std::strerror(errno);
        return out;
    }
    // A device (/dev/zero), a directory or a FIFO may never end.
    if (!S_ISREG(info.st_mode)) {
        out.status = BoundedRead::Status::not_regular;
        return out;
    }
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
        out.status = BoundedRead::Status::too_large;
        return out;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.status = BoundedRead::Status::cannot_read;
            out.error = std::strerror(errno);
            out.text.clear();
            return out;
        }
        if (n == 0) break;
        out.text.append(buffer, static_cast<std::size_t>(n));
        if (out.text.size() > max_bytes) {
            out.status = BoundedRead::Status::too_large;
            out.text.clear();
            return out;
        }
    }
    return out;
}

}  // namespace vantrel::platform
