#include "support/test_platform.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <stdexcept>
#include <thread>

namespace vantrel::test {

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

std::string own_program() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// Both the C runtime's copy (getenv) and the process's (what a child inherits) change.
void set_env(const std::string& name, const std::string& value) {
    if (_putenv_s(name.c_str(), value.c_str()) != 0) throw std::runtime_error("_putenv_s " + name);
    SetEnvironmentVariableA(name.c_str(), value.c_str());
}

void unset_env(const std::string& name) {
    _putenv_s(name.c_str(), "");
    SetEnvironmentVariableA(name.c_str(), nullptr);
}

// Windows has no FIFOs in the file system; NUL is its device that reads as nothing, forever writable.
std::vector<std::string> special_files(const std::filesystem::path&) { return {"NUL"}; }

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::wstring upper(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towupper(c); });
    return text;
}

// One argument as the C runtime's command-line parser gives it back: quoted when it has blanks or
// quotes (or is empty), a quote escaped by a backslash, and the backslashes before a quote doubled.
void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// This process's environment changed by `set` and `unset`, as CreateProcessW takes it: NAME=VALUE
// entries, each ended by a NUL, sorted by name without regard to case (Windows' names ignore it), and
// a NUL after the last.
std::wstring environment_block(const std::map<std::string, std::string>& set, const std::vector<std::string>& unset) {
    std::vector<std::wstring> dropped;
    for (const auto& [name, value] : set) dropped.push_back(upper(widen(name)));
    for (const auto& name : unset) dropped.push_back(upper(widen(name)));
    std::vector<std::wstring> entries;
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* e = strings; *e != L'\0'; e += std::wcslen(e) + 1) {
        const std::wstring entry(e);
        // Entries such as "=C:=C:\\dir" (a drive's current directory) have a name that starts with '='.
        const std::wstring name = upper(entry.substr(0, entry.find(L'=', 1)));
        if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) entries.push_back(entry);
    }
    FreeEnvironmentStringsW(strings);
    for (const auto& [name, value] : set) entries.push_back(widen(name) + L"=" + widen(value));
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return upper(a.substr(0, a.find(L'=', 1))) < upper(b.substr(0, b.find(L'=', 1)));
    });
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// Owns a handle; closed once.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE* out() { return &h_; }
    void reset() {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// Everything until the writer's end is closed (the program and every child that inherited it ended).
std::string drain(HANDLE pipe) {
    std::string text;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
    return text;
}

std::runtime_error failure(const std::string& what) {
    return std::runtime_error(what + " failed (Windows error " + std::to_string(GetLastError()) + ")");
}

}  // namespace

// A program's standard streams are in text mode on Windows: each line feed it writes reaches the pipe
// or file as CR LF. The tests compare what it meant to write.
std::string as_written(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// Starts `program` on the given standard handles (inheritable ones), with its environment changed by
// `set` and `unset`, in `dir` ("": this process's); its process handle.
HANDLE start_process(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& set, const std::vector<std::string>& unset,
                     const std::string& dir, HANDLE in, HANDLE out, HANDLE err) {
    std::wstring command_line;
    append_argument(command_line, widen(program));
    for (const auto& a : args) append_argument(command_line, widen(a));
    std::wstring environment = environment_block(set, unset);
    const std::wstring application = widen(program);
    const std::wstring directory = widen(dir);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                        dir.empty() ? nullptr : directory.c_str(), &startup, &info)) {
        throw failure("starting " + program);
    }
    CloseHandle(info.hThread);
    return info.hProcess;
}

// An ended process's status: a crash ends with an exception code (0xC0000005 and the like), never a
// status a program returns.
int exit_status(HANDLE process) {
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return code <= 255 ? static_cast<int>(code) : -1;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& set, const std::vector<std::string>& unset) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out_read, out_write, err_read, err_write;
    if (!CreatePipe(out_read.out(), out_write.out(), &inherit, 0)) throw failure("CreatePipe");
    if (!CreatePipe(err_read.out(), err_write.out(), &inherit, 0)) throw failure("CreatePipe");
    // The test's ends stay here: a child holding one would keep the other end from ever closing.
    SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
    Handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    if (in.get() == INVALID_HANDLE_VALUE) throw failure("opening NUL");

    Handle process(start_process(program, args, set, unset, "", in.get(), out_write.get(), err_write.get()));
    // Only the child holds the writing ends now, so the reads end when it does.
    out_write.reset();
    err_write.reset();
    in.reset();

    ProcessResult result;
    // Both pipes at once: a program that fills one while the test waits on the other would stall.
    std::thread errors([&] { result.err = as_written(drain(err_read.get())); });
    result.out = as_written(drain(out_read.get()));
    errors.join();
    WaitForSingleObject(process.get(), INFINITE);
    result.status = exit_status(process.get());
    return result;
}

struct BackgroundProcess::State {
    Handle process;
    Handle input;
    std::optional<int> status;
};

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& set, const std::string& dir,
                                     const std::string& out_path, const std::string& err_path)
    : state_(std::make_unique<State>()) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle in_read;
    if (!CreatePipe(in_read.out(), state_->input.out(), &inherit, 0)) throw failure("CreatePipe");
    SetHandleInformation(state_->input.get(), HANDLE_FLAG_INHERIT, 0);
    // Shared for reading, so that the test reads the files while the program writes them.
    const auto create = [&](const std::string& path) {
        return CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    Handle out(create(out_path));
    Handle err(create(err_path));
    if (out.get() == INVALID_HANDLE_VALUE || err.get() == INVALID_HANDLE_VALUE) throw failure("creating " + out_path);

    *state_->process.out() = start_process(program, args, set, {}, dir, in_read.get(), out.get(), err.get());
}

BackgroundProcess::~BackgroundProcess() {
    state_->input.reset();
    if (!state_->status) {
        TerminateProcess(state_->process.get(), 1);
        WaitForSingleObject(state_->process.get(), INFINITE);
    }
}

bool BackgroundProcess::write_input(const std::string& text) {
    DWORD written = 0;
    return WriteFile(state_->input.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds bound) {
    if (state_->status) return state_->status;
    if (WaitForSingleObject(state_->process.get(), static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0) return {};
    state_->status = exit_status(state_->process.get());
    return state_->status;
}

}  // namespace vantrel::test
