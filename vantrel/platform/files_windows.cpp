// Windows has no FIFOs in the file system; devices (NUL, CON) and directories are told apart by the
// handle's file type.

#include <vantrel/platform/files.hpp>

#include <windows.h>

#include <cerrno>
#include <cstring>

namespace vantrel::platform {

namespace {

// The C library's words for the common cases, so that messages read alike on every platform.
std::string message(DWORD code) {
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::strerror(ENOENT);
    if (code == ERROR_ACCESS_DENIED) return std::strerror(EACCES);
    char buffer[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                                   sizeof buffer, nullptr);
    std::string text(buffer, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text.empty() ? "Windows error " + std::to_string(code) : text;
}

std::wstring wide(const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

}  // namespace

BoundedRead read_regular_file(const std::string& path, std::uintmax_t max_bytes) {
    BoundedRead out;
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        out.status = BoundedRead::Status::cannot_open;
        out.error = message(GetLastError());
        return out;
    }
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{file};
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        out.status = BoundedRead::Status::not_regular;
        return out;
    }
    const std::uintmax_t size = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) {
        out.status = BoundedRead::Status::too_large;
        return out;
    }
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
            out.status = BoundedRead::Status::cannot_read;
            out.error = message(GetLastError());
            out.text.clear();
            return out;
        }
        if (n == 0) break;
        out.text.append(buffer, n);
        if (out.text.size() > max_bytes) {
            out.status = BoundedRead::Status::too_large;
            out.text.clear();
            return out;
        }
    }
    return out;
}

}  // namespace vantrel::platform
