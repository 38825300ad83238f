// Linux: the stop signals taken by sigtimedwait in one thread, getrandom, the file's mode bits.

#include <arpa/inet.h>
#include <signal.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <fmt/core.h>

#include "serve_system.hpp"

namespace vantrel::cli {

namespace {

std::atomic<int> g_stop_signal{0};  // SIGINT or SIGTERM, once one came; lock-free, so a handler may set it
static_assert(std::atomic<int>::is_always_lock_free);
sigset_t g_signals;

}  // namespace

void take_stop_requests() {
    // The signals go to one thread that stops everything in order. Our threads block them; a thread
    // that does not (one a library started) still only raises the flag that thread watches.
    sigemptyset(&g_signals);
    sigaddset(&g_signals, SIGINT);
    sigaddset(&g_signals, SIGTERM);
    struct sigaction on_stop {};
    on_stop.sa_handler = [](int signal_number) { g_stop_signal = signal_number; };
    sigemptyset(&on_stop.sa_mask);
    sigaction(SIGINT, &on_stop, nullptr);
    sigaction(SIGTERM, &on_stop, nullptr);
    pthread_sigmask(SIG_BLOCK, &g_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-write is that write's error, not the server's end
}

std::optional<std::string> wait_stop_request(std::chrono::milliseconds most) {
    if (g_stop_signal == 0) {
        const auto ms = most.count();
        const timespec step{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
        if (const int taken = sigtimedwait(&g_signals, nullptr, &step); taken > 0) g_stop_signal = taken;
    }
    switch (g_stop_signal) {
        case 0: return std::nullopt;
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return fmt::format("signal {}", g_stop_signal.load());
    }
}

void server_stopped() {}

void random_bytes(unsigned char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const auto n = getrandom(data + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random source for a session identifier");
        }
        got += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> too_open(const std::filesystem::path&, const std::filesystem::file_status& status) {
    // As ssh with a private key: a secret others can read is no secret.
    const auto mode = static_cast<unsigned>(status.permissions());
    if ((mode & 0077) == 0) return std::nullopt;
    return fmt::format("permissions {:04o} are too open: only its owner may read it (chmod 600)", mode & 07777);
}

bool is_ipv4_address(const std::string& text) {
    in_addr v4{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

}  // namespace vantrel::cli
