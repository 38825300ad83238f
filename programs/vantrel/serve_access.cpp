#include "serve_access.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/core.h>

#include "serve_system.hpp"

namespace vantrel::cli {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFreeFailures = 5;
constexpr int kLongestWait = 60;  // seconds
constexpr std::size_t kMostRecords = 4096;
constexpr auto kForgetAfter = std::chrono::minutes(10);

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

Sessions::Sessions(std::chrono::seconds lifetime, std::size_t most) : lifetime_(lifetime), most_(most) {}

std::string Sessions::create() {
    std::array<unsigned char, 32> bytes{};
    random_bytes(bytes.data(), bytes.size());
    std::string id;
    for (const auto b : bytes) id += fmt::format("{:02x}", b);
    const auto now = Clock::now();
    std::lock_guard<std::mutex> hold(mutex_);
    std::erase_if(expiry_, [&](const auto& entry) { return entry.second <= now; });
    if (expiry_.size() >= most_) {
        // Full of live sessions: the one closest to its end makes room.
        expiry_.erase(std::min_element(expiry_.begin(), expiry_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    expiry_.emplace(id, now + lifetime_);
    return id;
}

bool Sessions::valid(const std::string& id) {
    if (id.size() != 64) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = expiry_.find(id);
    if (it == expiry_.end()) return false;
    if (it->second <= Clock::now()) {
        expiry_.erase(it);
        return false;
    }
    return true;
}

int Backoff::wait_seconds(const std::string& address) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = records_.find(address);
    if (it == records_.end()) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second.until - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) + 1 : 0;
}

void Backoff::failed(const std::string& address) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> hold(mutex_);
    if (records_.size() >= kMostRecords) {
        std::erase_if(records_, [&](const auto& entry) { return now - entry.second.last > kForgetAfter; });
        if (records_.size() >= kMostRecords) records_.erase(records_.begin());
    }
    auto& r = records_[address];
    if (now - r.last > kForgetAfter) r.failures = 0;
    r.last = now;
    if (++r.failures > kFreeFailures) {
        const int wait = std::min(kLongestWait, 1 << std::min(r.failures - kFreeFailures - 1, 6));
        r.until = now + std::chrono::seconds(wait);
    }
}

void Backoff::succeeded(const std::string& address) {
    std::lock_guard<std::mutex> hold(mutex_);
    records_.erase(address);
}

bool host_allowed(std::string_view host_header, const std::vector<std::string>& names) {
    if (host_header.empty()) return true;
    if (host_header.front() == '[') return host_header.find(']') != std::string_view::npos;  // an IPv6 address
    std::string host = lower(host_header.substr(0, host_header.rfind(':')));
    if (host_header.find(':') == std::string_view::npos) host = lower(host_header);
    if (!host.empty() && host.back() == '.') host.pop_back();  // "localhost." is localhost
    if (is_ipv4_address(host)) return true;
    if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return lower(name) == host; });
}

std::string bearer_token(std::string_view authorization) {
    const auto space = authorization.find(' ');
    if (space == std::string_view::npos || lower(authorization.substr(0, space)) != "bearer") return {};
    auto token = authorization.substr(space + 1);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    return std::string(token);
}

}  // namespace vantrel::cli
