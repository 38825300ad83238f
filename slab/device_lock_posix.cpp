#include "device_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace slab {

namespace {

// Only device files can carry the lock; other back ends (libusb paths, virtual bridges) are
// exclusive within the process only.
bool is_device_file(const std::string& path) { return path.rfind("/dev/", 0) == 0; }

}  // namespace

bool locked_elsewhere(const std::string& path) {
    if (!is_device_file(path)) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

int lock(const std::string& path, bool& held) {
    held = false;
    if (!is_device_file(path)) return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        held = errno == EWOULDBLOCK;
        ::close(fd);
        fd = -1;
    }
    return fd;
}

void unlock(int token) {
    if (token >= 0) ::close(token);
}

}  // namespace slab
