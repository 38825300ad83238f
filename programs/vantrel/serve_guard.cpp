#include "serve_guard.hpp"

#include <algorithm>
#include <cstring>

#include "serve_socket.hpp"

namespace vantrel::cli {

namespace {

using Clock = std::chrono::steady_clock;
constexpr long long kStopCheckMs = 100;  // a connection's waits look this often whether the server stops

// httplib.h brings the system's socket interface (Winsock's ws2tcpip.h on Windows), whose address
// calls are the same everywhere.
std::string address_text(const sockaddr_storage& a, int* port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        if (port) *port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        if (port) *port = ntohs(v6->sin6_port);
    }
    return text;
}

std::string peer_of(socket_t sock, int* port = nullptr) {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    return getpeername(sock, reinterpret_cast<sockaddr*>(&a), &size) == 0 ? address_text(a, port) : std::string();
}

// A connection as the library's request parser reads and writes it. A request, from the first byte
// it is read for, must be in by the deadline, however its bytes trickle; the library's per-read
// timeout still bounds each wait.
class GuardedStream : public httplib::Stream {
public:
    GuardedStream(socket_t sock, const ConnectionGuard& guard, int read_timeout_ms, int write_timeout_ms)
        : sock_(sock), guard_(guard), limits_(guard.limits()), read_timeout_ms_(read_timeout_ms),
          write_timeout_ms_(write_timeout_ms) {}

    // Between requests: waits up to `ms` for the next one's first byte.
    bool wait_request(int ms) const { return off_ < size_ || wait(false, ms); }

    bool is_readable() const override { return off_ < size_ || wait(false, read_wait_ms()); }
    bool is_writable() const override { return wait(true, write_timeout_ms_); }

    ssize_t read(char* ptr, size_t size) override {
        if (!answering_ && !request_since_) request_since_ = Clock::now();
        if (off_ >= size_) {
            const int wait_ms = read_wait_ms();
            if (wait_ms <= 0 || !wait(false, wait_ms)) return -1;
            const ssize_t n = socket_receive(sock_, buffer_, sizeof buffer_);
            if (n <= 0) return n;
            off_ = 0;
            size_ = static_cast<std::size_t>(n);
        }
        const std::size_t take = std::min(size, size_ - off_);
        std::memcpy(ptr, buffer_ + off_, take);
        off_ += take;
        return static_cast<ssize_t>(take);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        return socket_send(sock_, ptr, size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = peer_of(sock_, &port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t size = sizeof a;
        ip = getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &size) == 0 ? address_text(a, &port) : std::string();
    }
    socket_t socket() const override { return sock_; }

    void request_read() { answering_ = true; }
    void response_sent() {
        answering_ = false;
        request_since_.reset();
    }

    bool stream_keeps_up() {
        const auto queued = socket_bytes_unacknowledged(sock_);
        if (!queued || *queued == 0) {
            unread_since_.reset();
            return true;
        }
        const auto now = Clock::now();
        if (!unread_since_) unread_since_ = now;
        return now - *unread_since_ < limits_.stalled_stream;
    }

private:
    // Waits as socket_wait() does, and gives up once the server stops: where shutting a socket down does
    // not wake a wait on it (wine's WSAPoll), the wait would otherwise run its whole time.
    bool wait(bool for_writing, int ms) const {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (guard_.stopping()) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (socket_wait(sock_, for_writing, static_cast<int>(std::clamp<long long>(left, 0, kStopCheckMs)))) return true;
            if (left <= kStopCheckMs) return false;
        }
    }

    // How long the next read may wait: the per-read timeout, and while a request is read, no later
    // than its deadline.
    int read_wait_ms() const {
        if (answering_ || !request_since_) return read_timeout_ms_;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*request_since_ + limits_.request_deadline -
                                                                                Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, read_timeout_ms_));
    }

    socket_t sock_;
    const ConnectionGuard& guard_;
    const GuardLimits& limits_;
    int read_timeout_ms_, write_timeout_ms_;
    char buffer_[4096];
    std::size_t off_ = 0, size_ = 0;
    bool answering_ = false;
    std::optional<Clock::time_point> request_since_;
    std::optional<Clock::time_point> unread_since_;
};

thread_local GuardedStream* t_stream = nullptr;  // the connection the calling worker serves

}  // namespace

bool ConnectionGuard::admit(socket_t sock, const std::string& address) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopping_ || per_address_[address] >= limits_.per_address) return false;
    ++per_address_[address];
    sockets_.emplace(sock, address);
    return true;
}

void ConnectionGuard::release(socket_t sock) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = sockets_.find(sock);
    if (it == sockets_.end()) return;
    if (auto count = per_address_.find(it->second); count != per_address_.end() && --count->second == 0) per_address_.erase(count);
    sockets_.erase(it);
}

void ConnectionGuard::request_read() {
    if (t_stream) t_stream->request_read();
}

void ConnectionGuard::response_sent() {
    if (t_stream) t_stream->response_sent();
}

bool ConnectionGuard::stream_keeps_up() { return !t_stream || t_stream->stream_keeps_up(); }

void ConnectionGuard::close_all() {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
    for (const auto& [sock, address] : sockets_) socket_shutdown(sock);  // its reads and writes end at once
}

bool GuardedServer::set_backlog(int backlog) {
    const socket_t sock = svr_sock_;
    return sock != INVALID_SOCKET && ::listen(sock, backlog) == 0;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    const std::string address = peer_of(sock);
    if (!guard_.admit(sock, address)) {
        // Its address holds enough connections already (or the server is stopping): a short answer,
        // never waited for.
        static constexpr char kBusy[] =
            "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Type: text/plain\r\nContent-Length: 39\r\n"
            "Connection: close\r\n\r\ntoo many connections from this address\n";
        [[maybe_unused]] const auto sent = socket_send(sock, kBusy, sizeof kBusy - 1, false);
        socket_shutdown(sock);
        socket_close(sock);
        return false;
    }
    auto ms = [](time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); };
    GuardedStream stream(sock, guard_, ms(read_timeout_sec_, read_timeout_usec_), ms(write_timeout_sec_, write_timeout_usec_));
    t_stream = &stream;
    bool ok = true;
    // The keep-alive loop, as the library's: up to its count of requests, each within its wait.
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        if (!stream.wait_request(ms(keep_alive_timeout_sec_, 0))) break;
        bool closed = false;
        ok = process_request(stream, left == 1, closed, nullptr);
        if (!ok || closed) break;
    }
    t_stream = nullptr;
    socket_shutdown(sock);
    guard_.release(sock);  // before the number can be reused
    socket_close(sock);
    return ok;
}

ElasticPool::ElasticPool(std::size_t kept, std::size_t most, std::chrono::seconds idle) : kept_(kept), most_(most), idle_(idle) {}

ElasticPool::~ElasticPool() { shutdown(); }

void ElasticPool::enqueue(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        reap();
        jobs_.push_back(std::move(fn));
        if (waiting_ < jobs_.size() && live_ < most_) {
            ++live_;
            threads_.emplace_back([this] { work(); });
        }
    }
    cond_.notify_one();
}

void ElasticPool::shutdown() {
    std::list<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (shutdown_ && threads_.empty()) return;
        shutdown_ = true;
        threads.swap(threads_);
    }
    cond_.notify_all();
    for (auto& t : threads) t.join();
}

void ElasticPool::work() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        ++waiting_;
        const bool woken = cond_.wait_for(hold, idle_, [&] { return !jobs_.empty() || shutdown_; });
        --waiting_;
        if (jobs_.empty()) {
            if (shutdown_ || (!woken && live_ > kept_)) {
                --live_;
                ended_.push_back(std::this_thread::get_id());
                return;
            }
            continue;
        }
        auto fn = std::move(jobs_.front());
        jobs_.pop_front();
        hold.unlock();
        fn();
        hold.lock();
    }
}

void ElasticPool::reap() {
    for (const auto id : ended_)
        for (auto it = threads_.begin(); it != threads_.end(); ++it)
            if (it->get_id() == id) {
                it->join();  // it has left work(): the join only waits for its last instructions
                threads_.erase(it);
                break;
            }
    ended_.clear();
}

}  // namespace vantrel::cli
