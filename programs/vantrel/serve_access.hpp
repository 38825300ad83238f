#pragma once
// `vantrel serve`: who may read. Browser sessions after a login (the cookie holds a random session
// identifier, never the token), the back-off after wrong tokens, and the Host names answered
// without a token (a page elsewhere could otherwise read the server through DNS rebinding).

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::cli {

// Sessions in memory: they expire, and a restart drops them all.
class Sessions {
public:
    Sessions(std::chrono::seconds lifetime, std::size_t most);
    std::string create();  // a new session's identifier: 64 hex digits from the system's random source
    bool valid(const std::string& id);
    std::chrono::seconds lifetime() const { return lifetime_; }

private:
    std::chrono::seconds lifetime_;
    std::size_t most_;
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> expiry_;
};

// Wrong tokens from one address: the first few are free, then each makes that address wait twice as
// long as the one before (up to a minute) before its next token is looked at. A right one forgets them.
class Backoff {
public:
    // Seconds until a token from `address` is looked at again; 0: now.
    int wait_seconds(const std::string& address);
    void failed(const std::string& address);
    void succeeded(const std::string& address);

private:
    struct Record {
        int failures = 0;
        std::chrono::steady_clock::time_point until{};
        std::chrono::steady_clock::time_point last{};
    };
    std::mutex mutex_;
    std::map<std::string, Record> records_;
};

// Whether a request with this Host header may be answered without a token: an IP address, localhost,
// or one of `names` (the listen address and --allow-host's), in any case; no Host at all too, as
// no browser sends that.
bool host_allowed(std::string_view host_header, const std::vector<std::string>& names);

// "Bearer <token>" with the scheme in any case; empty for another scheme.
std::string bearer_token(std::string_view authorization);

}  // namespace vantrel::cli
