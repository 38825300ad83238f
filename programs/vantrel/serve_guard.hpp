#pragma once
// `vantrel serve`: the guard on its HTTP connections. cpp-httplib 0.11 bounds each read of a request
// but not the whole request, and a connection holds a worker thread while its request trickles in;
// it also listens with a backlog of 5. The guard caps the connections of one client address, ends a
// connection whose request is not in within a deadline from its first byte, tells a stream whose
// client stopped reading, and ends every connection at once when the server stops. It watches the

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace vantrel::cli {

struct GuardLimits {
    std::size_t per_address = 96;                     // connections of one client address at once
    std::chrono::milliseconds request_deadline{5000};  // from a request's first byte to its last (headers and body)
    std::chrono::milliseconds stalled_stream{10000};   // a stream whose sent data sat unread this long is dropped
};

// The connections being served: how many each address holds, and every socket, to end them all at once.
class ConnectionGuard {
public:
    explicit ConnectionGuard(GuardLimits limits) : limits_(limits) {}
    const GuardLimits& limits() const { return limits_; }

    // Whether to serve `sock` (its address has room and the server is not stopping); release() it after.
    bool admit(socket_t sock, const std::string& address);
    void release(socket_t sock);

    // The calling worker's request is in: no deadline while it is answered (the login form's body
    // is read by its handler, which says so after).
    static void request_read();
    // The calling worker's answer is sent: the deadline applies again from the next request's first byte.
    static void response_sent();
    // Whether the calling worker's stream client keeps reading what it is sent.
    static bool stream_keeps_up();

    // Ends every connection now, and refuses new ones: the server is stopping.
    void close_all();
    bool stopping() const { return stopping_; }

private:
    GuardLimits limits_;
    std::mutex mutex_;
    std::map<socket_t, std::string> sockets_;
    std::map<std::string, std::size_t> per_address_;
    std::atomic<bool> stopping_{false};  // set under the mutex; read without it by the waits
};

// A cpp-httplib server whose connections pass the guard. It runs each connection's keep-alive loop
// itself, over a stream of its own that holds a request to the deadline: the library's own stream
// bounds each read, so a client sending a byte now and then would hold its thread for ever.
class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(ConnectionGuard& guard) : guard_(guard) {}
    // Listens again with `backlog` once bound: the library's own is 5 (Windows keeps the first one, and
    // the Windows build compiles the library with serve's).
    bool set_backlog(int backlog);

private:
    bool process_and_close_socket(socket_t sock) override;

    ConnectionGuard& guard_;
};

// A task queue whose threads are started as connections need them, up to `most`; beyond `kept`,
// a thread idle for `idle` ends. A connection holds its thread, so a fixed pool would let that many
// slow clients hold off every other.
class ElasticPool : public httplib::TaskQueue {
public:
    ElasticPool(std::size_t kept, std::size_t most, std::chrono::seconds idle);
    ~ElasticPool() override;
    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

private:
    void work();
    void reap();  // under the lock: joins the threads that ended

    std::size_t kept_, most_;
    std::chrono::seconds idle_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::list<std::function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::list<std::thread::id> ended_;
    std::size_t live_ = 0, waiting_ = 0;
    bool shutdown_ = false;
};

}  // namespace vantrel::cli
