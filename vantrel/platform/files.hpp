#pragma once
// Reading a whole file of bounded size that must be a regular file, without blocking on a FIFO or a
// device. One source per platform (files_posix.cpp, files_windows.cpp).

#include <cstdint>
#include <string>

namespace vantrel::platform {

struct BoundedRead {
    enum class Status { ok, cannot_open, cannot_read, not_regular, too_large };
    Status status = Status::ok;
    std::string text;   // the file's bytes when ok
    std::string error;  // the system's reason for cannot_open and cannot_read
};

// Reads to the bound, not to the size first seen: the file may grow meanwhile.
BoundedRead read_regular_file(const std::string& path, std::uintmax_t max_bytes);

}  // namespace vantrel::platform
