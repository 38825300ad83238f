// vantrel serve: one poll loop on the chip feeding an HTTP server: a live dashboard, Prometheus
// metrics, the status document and the event stream. Read-only: nothing served changes the chip.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <httplib.h>

#include <vantrel/errors.hpp>
#include <vantrel/utilities.hpp>

#include "chip.hpp"
#include "chip_state.hpp"
#include "output.hpp"
#include "serve_access.hpp"
#include "serve_faults.hpp"
#include "serve_guard.hpp"
#include "serve_hub.hpp"
#include "serve_process.hpp"
#include "serve_socket.hpp"
#include "serve_system.hpp"
#include "subcommands.hpp"
#include "web_assets.hpp"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "0.1.0"
#endif

namespace vantrel::cli {

namespace {

constexpr int kDefaultPort = 9881;
constexpr std::size_t kEventRing = 1000;       // events a reconnecting stream can still catch up on
constexpr std::size_t kRecentEvents = 200;     // events /api/v1/events/recent gives
constexpr int kMaxStreams = 64;                // open event and sample streams at once
constexpr std::size_t kWorkersKept = 16;  // threads kept while idle; more are started as connections need them
constexpr std::size_t kWorkersMost = 512;  // connections served at once (each holds a thread); beyond, they queue
constexpr std::size_t kBodyMost = 4096;    // nothing served takes a body beyond the token form
constexpr int kListenBacklog = 128;  // the Windows build compiles the library with it (CMakeLists.txt)
constexpr auto kSessionLifetime = std::chrono::hours(24 * 7);
constexpr std::size_t kSessionsMost = 1024;
constexpr auto kKeepAliveEvery = std::chrono::seconds(15);
constexpr double kBackoffFirst = 0.25;  // seconds before the first reopening
constexpr double kBackoffMost = 8.0;    // the back-off doubles up to this
constexpr int kFailuresBeforeReopen = 3;  // passes failing in a row (not on the connection) before a reopening

struct Listen {
    std::string host;
    int port = kDefaultPort;
};

Listen parse_listen(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        throw UsageError(fmt::format("--listen {}: ADDRESS:PORT is wanted (127.0.0.1:{})", text, kDefaultPort));
    Listen l;
    l.host = text.substr(0, colon);
    if (l.host.size() >= 2 && l.host.front() == '[' && l.host.back() == ']') l.host = l.host.substr(1, l.host.size() - 2);
    const auto port = parse_number(text.substr(colon + 1));
    if (l.host.empty() || !port || *port < 0 || *port > 65535)
        throw UsageError(fmt::format("--listen {}: ADDRESS:PORT is wanted, a port 0 to 65535 (0: any free port)", text));
    l.port = static_cast<int>(*port);
    return l;
}

bool is_loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// RFC 6750's token characters: a token that is also safe as a cookie value.
bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~+/=").find(c) != std::string_view::npos;
}

std::string read_token(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::is_regular_file(status))
        throw RuntimeError(fmt::format("--token-file {}: not a readable file", path));
    if (const auto why = too_open(path, status)) throw RuntimeError(fmt::format("--token-file {}: {}", path, *why));
    if (std::filesystem::file_size(path, error) > 4096 || error)
        throw RuntimeError(fmt::format("--token-file {}: over 4096 bytes; the token is its first line", path));
    std::ifstream in(path);
    std::string token;
    if (!in || !std::getline(in, token)) throw RuntimeError(fmt::format("--token-file {}: cannot read the token", path));
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) token.pop_back();
    if (token.size() < 16)
        throw RuntimeError(fmt::format("--token-file {}: the token is shorter than 16 characters", path));
    if (!std::all_of(token.begin(), token.end(), is_token_char))
        throw RuntimeError(fmt::format("--token-file {}: the token may hold only letters, digits and - . _ ~ + / =", path));
    return token;
}

// Equal texts, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i % (b.empty() ? 1 : b.size())]);
    return diff == 0 && !b.empty();
}

std::string cookie_value(const httplib::Request& req, std::string_view name) {
    const auto header = req.get_header_value("Cookie");
    std::size_t start = 0;
    while (start < header.size()) {
        auto end = header.find(';', start);
        if (end == std::string::npos) end = header.size();
        auto item = std::string_view(header).substr(start, end - start);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
            return std::string(item.substr(name.size() + 1));
        start = end + 1;
    }
    return {};
}

constexpr const char* kSessionCookie = "vantrel_session";

constexpr const char* kLoginPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>vantrel serve: token</title></head>
<body><h1>vantrel serve</h1><p>This server needs its access token.</p>
<form method="post" action="/login"><label>Token <input type="password" name="token" autocomplete="current-password" autofocus></label>
<button type="submit">Open the dashboard</button></form></body></html>
)";

double interval_option(const Invocation& in) {
    return in.number("interval", 1.0);
}

std::size_t history_option(const Invocation& in) {
    return static_cast<std::size_t>(in.integer("history", 600));
}

std::shared_ptr<const Vocabulary> vocabulary_of(const PSE& chip) {
    auto v = std::make_shared<Vocabulary>();
    const auto& probe = chip.DEFS.REG.PORT1_PROBE_STATUS;
    if (const auto* e = field_encoding(probe, "DETECTION_STATUS"))
        for (const auto& value : e->values) v->detection.emplace_back(value.value, name_of(detection_of(value.value)));
    if (const auto* e = field_encoding(probe, "PROBED_CLASS"))
        for (const auto& value : e->values)
            v->class_status.emplace_back(value.value, name_of(class_result_of(chip.DEFS, value.value)));
    if (const auto* e = field_encoding(chip.DEFS.REG.PORT1_ASSIGNED_CLASS_RESULTS, "ASSIGNED"))
        for (const auto& [code, cls] : e->TO_CLASS)
            if (cls) v->assigned_class_number.emplace(code, cls->number);
    for (const auto& term : terms(EventKind{})) {
        // The supply events follow the port events in the vocabulary's order.
        const bool supply = term.value >= EventKind::over_temp;
        (supply ? v->supply_event_kinds : v->port_event_kinds).emplace_back(term.name);
    }
    for (const auto& term : terms(PortMode{})) v->modes.emplace_back(term.name);
    return v;
}

// A chip in its bootloader answers 0xFF for every register, its identification (CHIP_REVISION,
// whose three fields cover all eight bits, in the status view's blocks) among them.
bool in_bootloader(const ChipSnapshot& snapshot) {
    return snapshot.quads[0].registers[base_defs().REG.CHIP_REVISION.ADDR] == 0xFF;
}

// A line of the server's log (standard error), stamped with the time.
void log(const std::string& line) {
    fmt::print(stderr, "{}  {}\n", timestamp_now(), line);
    std::fflush(stderr);
}

// One chip's share of the poll loop: its passes, its counters and what it publishes to its hub.
class Poller {
public:
    Poller(const Invocation& in, Hub& hub, double interval, std::size_t history, int address) : hub_(hub) {
        base_.interval_s = interval;
        base_.history_samples = history;
        base_.address = address;
        // The series carry the serial asked for from the start, not only once that bridge appears.
        if (in.has("serial")) base_.bridge.serial = in.get("serial");
    }

    bool is_open() const { return open_ != nullptr; }
    int address() const { return base_.address; }

    void attach(OpenChip open) {
        const bool again = ever_opened_;
        base_.bridge = open.bridge;
        base_.model = open.model;
        if (!base_.vocabulary) base_.vocabulary = vocabulary_of(*open.chip);
        if (again) ++base_.reconnects;
        ever_opened_ = true;
        open_ = std::make_unique<OpenChip>(std::move(open));
        faults_.opened();
        init_counters();
        log(fmt::format("reading {} at 0x{:02x} behind {}", base_.model, base_.address, base_.bridge.label()));
    }

    // The chip let go of, as when its bridge is reopened; says nothing.
    void detach() {
        open_.reset();
        failures_ = 0;
    }

    // An opening that failed, published like a pass.
    void open_failed(const std::string& error) { down(error, false); }

    enum class Outcome { read, chip_lost, bridge_lost };

    // One pass. Whatever went wrong, the pass is lost and the server goes on: a lost connection
    // loses the bridge; failures in a row, or a chip found in its bootloader, lose the chip, which
    // is opened again.
    Outcome pass_once(std::chrono::steady_clock::time_point started) {
        try {
            pass(started);
        } catch (const std::exception& e) {
            ++base_.bus_errors;
            const bool bridge = dynamic_cast<const ConnectionError*>(&e) != nullptr;
            const bool lost = bridge || ++failures_ >= kFailuresBeforeReopen;
            if (lost) detach();
            down(e.what(), true);
            if (bridge) return Outcome::bridge_lost;
        }
        return open_ ? Outcome::read : Outcome::chip_lost;
    }

    const OpenChip* opened() const { return open_.get(); }

private:

    void init_counters() {
        const auto& voc = *base_.vocabulary;
        for (int q = 0; q < static_cast<int>(open_->chip->DEFS.QUADS.size()); ++q)
            for (const auto& k : voc.supply_event_kinds) base_.quad_events.try_emplace({q, k}, 0);
        for (const auto& [quad, ports] : open_->chip->DEFS.QUAD_PORTS)
            for (const int port : ports)
                for (const auto& k : voc.port_event_kinds) base_.port_events.try_emplace({port, k}, 0);
    }

    void pass(std::chrono::steady_clock::time_point started) {
        ++base_.pass;
        // The events and the state they led to in one sweep: each clear-on-read register is read
        // once per pass, so no event is lost or counted twice.
        open_->chip->read_pass(pass_);
        const ChipSnapshot& snapshot_ = pass_.state;
        if (in_bootloader(snapshot_)) {
            // An update begun elsewhere switched the chip to its bootloader: nothing read in this
            // pass is its state. Down until an opening finds firmware running again.
            open_.reset();
            failures_ = 0;
            down(in_bootloader_message(base_.address), true);
            return;
        }
        auto events = describe_events(*open_->chip, pass_.events, &snapshot_);
        failures_ = 0;
        // A pass can find a port detected, classified and powered at once: list them in the order
        // the chip did them, so the log reads as it happened. Each port's events come together.
        auto rank = [](const ChipEvent& e) { return e.kind == EventKind::detection ? 0 : e.kind == EventKind::class_ ? 1 : 2; };
        for (auto run = events.begin(); run != events.end();) {
            const auto end = std::find_if(run, events.end(), [&](const ChipEvent& e) { return e.port != run->port; });
            std::stable_sort(run, end, [&](const ChipEvent& a, const ChipEvent& b) { return rank(a) < rank(b); });
            run = end;
        }
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ++base_.polls;
        base_.last_poll_seconds = spent;
        base_.poll_seconds_total += spent;
        base_.t = unix_now();
        base_.up = true;
        base_.error.clear();
        base_.down_cause.clear();
        base_.last_good_t = base_.t;
        base_.firmware_revision = snapshot_.quads[0].firmware_revision;
        faults_.note(*open_->chip, events, base_.t, snapshot_.quads[0].vpwr);

        std::vector<StreamEvent> stream;
        if (announced_down_) stream.push_back(bridge_event(true, ""));
        announced_down_ = false;
        for (const auto& e : events) {
            const std::string kind(name_of(e.kind));
            if (e.port) {
                ++base_.port_events[{*e.port, kind}];
                if (is_fault_event(e.kind)) faulted_[*e.port] = true;
                if (e.kind == EventKind::power_on) faulted_[*e.port] = false;
            } else {
                const int q = static_cast<int>(std::find(open_->chip->DEFS.QUADS.begin(), open_->chip->DEFS.QUADS.end(), e.quad) -
                                               open_->chip->DEFS.QUADS.begin());
                ++base_.quad_events[{q, kind}];
            }
            if (!filter_.keep(e)) continue;
            if (e.port && e.kind == EventKind::detection) faulted_[*e.port] = false;  // a new result: the PD changed
            auto data = event_json(e);
            data["t"] = base_.t;
            data["time"] = iso_time(base_.t);
            stream.push_back({0, "chip", data.dump()});
        }

        auto state = chip_state_of(*open_->chip, snapshot_, open_->model);
        auto view = std::make_shared<PassView>(base_);
        view->status = state_json(*open_->chip, state);
        view->status["bridge"] = {{"kind", open_->bridge.kind}, {"serial", open_->bridge.serial}};
        for (int q = 0; q < snapshot_.num_quads; ++q)
            view->quads.push_back({q, snapshot_.quads[static_cast<std::size_t>(q)].temperature,
                                   snapshot_.quads[static_cast<std::size_t>(q)].vpwr});
        view->power_budget_w = power_budget_w(*open_->chip, snapshot_);
        HistoryRow row;
        row.t = base_.t;
        row.power_w.fill(std::nan(""));
        nlohmann::json sample_ports = nlohmann::json::array();
        for (std::size_t i = 0; i < state.ports.size(); ++i) {
            const auto& p = state.ports[i];
            const auto& doc = view->status["ports"][i];
            // A port the chip turned off or would not power says why until it powers or is emptied.
            std::string state_now = port_state(p, faulted_[p.port]);
            if (state_now == "empty") faults_.forget(p.port);
            else if (faults_.fault(p.port) != nullptr && state_now != "powered" && state_now != "off") state_now = "fault";
            view->port_states.push_back(state_now);
            if (p.port >= 0 && p.port < static_cast<int>(row.power_w.size())) {
                row.ports.push_back(p.port);
                row.power_w[static_cast<std::size_t>(p.port)] = p.power_w;
            }
            sample_ports.push_back({{"port", p.port},
                                    {"state", view->port_states.back()},
                                    {"mode", doc["mode"]},
                                    {"detection", doc["detection"]},
                                    {"class", doc["class"]},
                                    {"assigned_class", doc["assigned_class"]},
                                    {"power_w", p.power_w},
                                    {"voltage_v", p.voltage_v},
                                    {"current_a", p.current_a},
                                    {"power_limit_w", doc["power_limit_w"]},
                                    {"fault", FaultBook::fault_json(faults_.fault(p.port))}});
        }
        view->sample = nlohmann::json{{"t", base_.t},
                                      {"time", iso_time(base_.t)},
                                      {"up", true},
                                      {"error", nullptr},
                                      {"temperature_c", state.temperature_c},
                                      {"vpwr_v", state.vpwr_v},
                                      {"firmware_revision", state.firmware_revision},
                                      {"power_budget_w", view->power_budget_w ? nlohmann::json(*view->power_budget_w) : nlohmann::json(nullptr)},
                                      {"alarms", faults_.alarms_json()},
                                      {"ports", sample_ports}}
                           .dump();
        view->state = std::move(state);
        view->metrics = render_metrics(*view);
        hub_.publish(std::move(view), std::move(stream), std::move(row));
    }

    // The dashboard's state of a port, from its status and whether a fault was seen since it was
    // last powered or its detection result changed.
    std::string port_state(const PortState& p, bool faulted) const {
        const auto& defs = open_->chip->DEFS;
        return std::string(name_of(port_state_of(port_mode_of(p.mode), detection_of(p.detection),
                                                 class_result_of(defs, p.class_code), p.power_enable, p.power_good,
                                                 faulted)));
    }

    StreamEvent bridge_event(bool up, const std::string& error) const {
        nlohmann::json data{{"t", unix_now()}, {"up", up}, {"error", up ? nlohmann::json(nullptr) : nlohmann::json(error)},
                            {"cause", up ? nlohmann::json(nullptr) : nlohmann::json(base_.down_cause)}};
        data["time"] = iso_time(data["t"].get<double>());
        return {0, "bridge", data.dump()};
    }

    void down(const std::string& error, bool bus_error) {
        if (!bus_error) {
            // A failed opening is published like a pass, so the streams tell their clients at once.
            ++base_.bus_errors;
            ++base_.pass;
        }
        const bool announce = !announced_down_;
        announced_down_ = true;
        base_.up = false;
        base_.t = unix_now();
        base_.down_cause = down_cause(std::current_exception());  // called while handling the failure, if any
        if (error != base_.error) log(fmt::format("cannot read the chip: {}", error));
        base_.error = error;
        auto view = std::make_shared<PassView>(base_);
        view->sample = nlohmann::json{{"t", base_.t}, {"time", iso_time(base_.t)}, {"up", false}, {"error", error},
                                      {"cause", base_.down_cause},
                                      {"last_good_t", base_.last_good_t > 0 ? nlohmann::json(base_.last_good_t) : nlohmann::json(nullptr)},
                                      {"ports", nlohmann::json::array()}}
                           .dump();
        std::vector<StreamEvent> stream;
        if (announce) stream.push_back(bridge_event(false, error));
        HistoryRow gap;
        gap.t = base_.t;
        gap.power_w.fill(std::nan(""));
        view->metrics = render_metrics(*view);
        hub_.publish(std::move(view), std::move(stream), gap);
    }

    Hub& hub_;
    PassView base_;  // the counters and the chip's identity, carried from pass to pass
    std::unique_ptr<OpenChip> open_;
    bool ever_opened_ = false;
    bool announced_down_ = false;  // a "bridge" event told the streams the chip is out of reach
    int failures_ = 0;
    ChipPass pass_;
    RepeatFilter filter_;
    std::map<int, bool> faulted_;
    FaultBook faults_;
};

// The poll loop: the only code that touches the chips. Every chip served is read in each pass,
// one after the other over the one bridge they share. The bridge is opened with the first chip
// that answers; a chip that cannot be opened, or is lost, is tried again on the same bridge while
// the others go on; when the bridge is lost, it is opened again for all of them.
class PollLoop {
public:
    PollLoop(const Invocation& in, std::vector<std::unique_ptr<Hub>>& hubs, const std::vector<int>& addresses,
             double interval, std::size_t history)
        : in_(in), stop_(*hubs.front()), interval_(interval) {
        in_.flags.erase("all");  // the chips were found once, at the start: the same ones are served throughout
        for (std::size_t i = 0; i < addresses.size(); ++i)
            chips_.push_back(std::make_unique<Poller>(in, *hubs[i], interval, history, addresses[i]));
        if (in.has("serial")) serial_ = in.get("serial");
    }

    void run() {
        double backoff = kBackoffFirst;
        auto retry_at = std::chrono::steady_clock::now();
        while (!stop_.stopping()) {
            const auto started = std::chrono::steady_clock::now();
            if (anchor() == nullptr) {
                if (!open_bridge()) {
                    wait(backoff);
                    backoff = std::min(backoff * 2, kBackoffMost);
                    continue;
                }
                backoff = kBackoffFirst;
                retry_at = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(kBackoffMost));
            } else if (started >= retry_at) {
                open_missing();
                retry_at = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(kBackoffMost));
            }
            bool bridge_lost = false;
            for (auto& chip : chips_) {
                if (!chip->is_open()) continue;
                if (chip->pass_once(started) == Poller::Outcome::bridge_lost) {
                    bridge_lost = true;
                    break;  // the chips after it would only fail the same way
                }
            }
            if (bridge_lost) {
                for (auto& chip : chips_) chip->detach();
                continue;  // reopen after the first back-off
            }
            if (anchor() == nullptr) continue;
            const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            wait(interval_ - spent);
        }
    }

private:
    // An open chip, whose bridge another chip can be opened on; none while the bridge is closed.
    const OpenChip* anchor() const {
        for (const auto& chip : chips_)
            if (chip->is_open()) return chip->opened();
        return nullptr;
    }

    Invocation for_chip(int address) const {
        Invocation in = in_;
        // Once a bridge served, reconnect to that one, not whichever is plugged in now.
        if (!serial_.empty() && !in.has("bus")) in.values["serial"] = {serial_};
        in.values["address"] = {fmt::format("0x{:02x}", address)};
        return in;
    }

    // Opens the bridge with the first chip that answers, then the others on it.
    bool open_bridge() {
        for (auto& chip : chips_) {
            try {
                auto opened = open_chip(for_chip(chip->address()));
                serial_ = opened.bridge.serial;
                chip->attach(std::move(opened));
                break;
            } catch (const UsageError&) {
                throw;
            } catch (const ConnectionError& e) {
                // No bridge to open: every chip is out of reach.
                for (auto& c : chips_) c->open_failed(e.what());
                return false;
            } catch (const std::exception& e) {
                chip->open_failed(e.what());
            }
        }
        if (anchor() == nullptr) return false;
        open_missing();
        return true;
    }

    // The chips not open, each tried on the bridge the open ones use.
    void open_missing() {
        for (auto& chip : chips_) {
            const OpenChip* sibling = anchor();
            if (chip->is_open() || sibling == nullptr) continue;
            try {
                chip->attach(vantrel::open_beside(*sibling, open_options(for_chip(chip->address())), chip->address()));
            } catch (const std::exception& e) {
                chip->open_failed(e.what());
            }
        }
    }

    // Sleeps, but wakes at once when the server stops.
    void wait(double seconds) const {
        if (seconds > 0) stop_.wait_stop(std::chrono::duration<double>(seconds));
    }

    Invocation in_;
    Hub& stop_;  // the first chip's hub: the server stops every hub at once
    double interval_;
    std::vector<std::unique_ptr<Poller>> chips_;
    std::string serial_;
};

// One /metrics text of several chips' expositions: each family's HELP and TYPE once, then its
// samples from every chip (they differ in their chip_address label).
std::string merge_metrics(const std::vector<std::string>& texts) {
    if (texts.size() == 1) return texts.front();
    std::vector<std::string> order;
    std::map<std::string, std::pair<std::string, std::string>> families;  // name: (header lines, samples)
    for (const auto& text : texts) {
        std::string family;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start) + "\n";
            start = end + 1;
            if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
                const auto name_end = line.find(' ', 7);
                family = line.substr(7, name_end - 7);
                auto [it, added] = families.try_emplace(family);
                if (added) order.push_back(family);
                if (it->second.first.find(line) == std::string::npos) it->second.first += line;
            } else {
                auto [it, added] = families.try_emplace(family);
                if (added) order.push_back(family);
                it->second.second += line;
            }
        }
    }
    std::string out;
    for (const auto& name : order) out += families[name].first + families[name].second;
    return out;
}

void send_json(httplib::Response& res, const nlohmann::json& doc, int status = 200) {
    res.status = status;
    res.set_content(doc.dump() + "\n", "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, {{"error", message}}, status);
}

// A text/event-stream of what `next` yields: each call waits for news (or a keep-alive) and
// returns the text to send, empty for none; the stream ends when the server stops or the client goes.
template <class Next>
void stream(httplib::Response& res, Hub& hub, std::atomic<int>& open_streams, Next next) {
    if (open_streams.fetch_add(1) >= kMaxStreams) {
        open_streams.fetch_sub(1);
        res.set_header("Retry-After", "10");
        send_error(res, 503, fmt::format("too many open streams (at most {})", kMaxStreams));
        return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    res.set_header("Connection", "close");  // a stream ends only when the client or the server goes
    auto quiet_since = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    res.set_chunked_content_provider(
        "text/event-stream",
        [&hub, next, quiet_since, first = std::make_shared<bool>(true)](std::size_t, httplib::DataSink& sink) mutable {
            // The server is stopping: end the connection now. A clean end of the stream would leave
            // the connection waiting out its keep-alive time before the server could stop.
            if (hub.stopping()) return false;
            // A client that stopped reading would hold its slot for good: its stream ends instead.
            if (!ConnectionGuard::stream_keeps_up()) return false;
            std::string text;
            if (*first) {
                text = "retry: 2000\n\n";  // reconnect soon after a restart
                *first = false;
            }
            text += next();
            const auto now = std::chrono::steady_clock::now();
            if (text.empty() && now - *quiet_since >= kKeepAliveEvery) text = ": keep-alive\n\n";
            if (text.empty()) return sink.is_writable();
            *quiet_since = now;
            return sink.write(text.data(), text.size());
        },
        [&open_streams](bool) { open_streams.fetch_sub(1); });
}

std::string sse_message(const std::string& event, const std::string& data, std::optional<std::uint64_t> id) {
    std::string out;
    if (id) out += fmt::format("id: {}\n", *id);
    out += fmt::format("event: {}\ndata: {}\n\n", event, data);
    return out;
}

}  // namespace

int run_serve(const Invocation& in) {
    const Listen listen = parse_listen(in.get("listen", fmt::format("127.0.0.1:{}", kDefaultPort)));
    const double interval = interval_option(in);
    const std::size_t history = history_option(in);
    if (in.has("bus") && (in.has("bridge") || in.has("serial")))
        throw UsageError("--bus names an I2C adapter; --bridge and --serial choose a USB bridge: give one or the other");
    // A malformed address is a usage error now, not a retry forever; --all looks for the chips once.
    const std::vector<int> addresses = chosen_addresses(in);
    const std::string token = in.has("token-file") ? read_token(in.get("token-file")) : std::string();

    // The requests to stop go to one thread that stops everything in order.
    take_stop_requests();

    // One hub a chip; a request names its chip with ?chip=0x24 (the first chip without one).
    std::vector<std::unique_ptr<Hub>> hubs;
    for (std::size_t i = 0; i < addresses.size(); ++i) hubs.push_back(std::make_unique<Hub>(history, kEventRing));
    Hub& first_hub = *hubs.front();  // stopped with the others; the stop thread watches it
    const auto hub_of = [&hubs, &addresses](const httplib::Request& req) -> Hub* {
        if (!req.has_param("chip")) return hubs.front().get();
        const auto address = parse_number(req.get_param_value("chip"));
        for (std::size_t i = 0; i < addresses.size(); ++i)
            if (address && *address == addresses[i]) return hubs[i].get();
        return nullptr;
    };
    const auto stop_all = [&hubs] {
        for (auto& h : hubs) h->stop();
    };
    const auto no_chip = [&addresses](const httplib::Request& req, httplib::Response& res) {
        std::vector<std::string> served;
        for (const int a : addresses) served.push_back(fmt::format("0x{:02x}", a));
        send_error(res, 404, fmt::format("chip {}: not served here (served: {})", req.get_param_value("chip"), fmt::join(served, ", ")));
    };
    std::atomic<int> open_streams{0};
    // Each connection holds a worker thread while cpp-httplib reads its request; the guard bounds
    // how long a request may take in all, and how many connections one address holds.
    ConnectionGuard guard(GuardLimits{});
    GuardedServer server(guard);
    server.new_task_queue = [] { return new ElasticPool(kWorkersKept, kWorkersMost, std::chrono::seconds(30)); };
    server.set_socket_options(set_listening_options);
    server.set_payload_max_length(kBodyMost);
    server.set_read_timeout(5);  // each read; the guard's deadline bounds the whole request
    server.set_write_timeout(10);
    server.set_keep_alive_timeout(5);
    server.set_keep_alive_max_count(1000);  // a page or a scraper keeps its connection (the library's default is 5 requests)
    server.set_tcp_nodelay(true);  // headers and body go out as two writes: Nagle held the body for the client's delayed ACK (40 ms)
    server.set_default_headers({{"Content-Security-Policy", "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"X-Frame-Options", "DENY"},
                                {"Referrer-Policy", "no-referrer"}});
    // After each answer the connection waits for its next request, under the deadline again.
    server.set_logger([](const httplib::Request&, const httplib::Response&) { ConnectionGuard::response_sent(); });

    std::vector<std::string> allowed_hosts{listen.host};
    for (std::string names = in.get("allow-host"); !names.empty();) {
        const auto comma = names.find(',');
        if (const auto name = names.substr(0, comma); !name.empty()) allowed_hosts.push_back(name);
        names = comma == std::string::npos ? std::string() : names.substr(comma + 1);
    }
    Sessions sessions(kSessionLifetime, kSessionsMost);
    Backoff backoff;

    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        const bool login = req.method == "POST" && req.path == "/login";
        if (!login) ConnectionGuard::request_read();  // the login form's body is read by its handler
        if (req.method != "GET" && req.method != "HEAD" && !login) {
            res.set_header("Allow", "GET, HEAD");
            send_error(res, 405, fmt::format("{} is not served: vantrel serve is read-only", req.method));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (login && req.has_header("Content-Length") && std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > kBodyMost) {
            ConnectionGuard::request_read();
            send_error(res, 413, fmt::format("the body is over {} bytes", kBodyMost));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (token.empty()) {
            // Nothing but the Host keeps a page elsewhere from reading this through DNS rebinding.
            if (host_allowed(req.get_header_value("Host"), allowed_hosts)) return httplib::Server::HandlerResponse::Unhandled;
            ConnectionGuard::request_read();
            send_error(res, 421, fmt::format("not served under the name {}: name it with --allow-host", req.get_header_value("Host")));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (login) return httplib::Server::HandlerResponse::Unhandled;
        if (sessions.valid(cookie_value(req, kSessionCookie))) return httplib::Server::HandlerResponse::Unhandled;
        const std::string given = bearer_token(req.get_header_value("Authorization"));
        if (!given.empty()) {
            if (const int wait = backoff.wait_seconds(req.remote_addr); wait > 0) {
                res.set_header("Retry-After", std::to_string(wait));
                send_error(res, 429, "too many wrong tokens from this address: wait");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (same_secret(given, token)) {
                backoff.succeeded(req.remote_addr);
                return httplib::Server::HandlerResponse::Unhandled;
            }
            backoff.failed(req.remote_addr);
        }
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer realm=\"vantrel\"");
        if (req.path == "/" || req.path == "/index.html") res.set_content(kLoginPage, "text/html; charset=utf-8");
        else res.set_content("{\"error\": \"a bearer token is needed\"}\n", "application/json");
        return httplib::Server::HandlerResponse::Handled;
    });

    server.Post("/login", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
        // Read through a receiver so that a chunked body too stops at the cap.
        std::string body;
        bool too_big = false;
        const bool whole = read([&](const char* data, std::size_t size) {
            too_big = body.size() + size > kBodyMost;
            if (!too_big) body.append(data, size);
            return !too_big;
        });
        ConnectionGuard::request_read();
        if (too_big || res.status == 413) return send_error(res, 413, fmt::format("the body is over {} bytes", kBodyMost));
        if (!whole) return send_error(res, 400, "the body could not be read");
        // A form posted from another site's page is not a login here.
        if (const auto origin = req.get_header_value("Origin");
            req.has_header("Origin") && origin != "http://" + req.get_header_value("Host"))
            return send_error(res, 403, "the login form is only taken from this server's own page");
        if (token.empty()) {
            res.set_header("Location", "/");
            res.status = 303;
            return;
        }
        if (const int wait = backoff.wait_seconds(req.remote_addr); wait > 0) {
            res.set_header("Retry-After", std::to_string(wait));
            return send_error(res, 429, "too many wrong tokens from this address: wait");
        }
        httplib::Params form;
        httplib::detail::parse_query_text(body, form);
        const auto given = form.find("token");
        if (given == form.end() || !same_secret(given->second, token)) {
            backoff.failed(req.remote_addr);
            res.status = 401;
            res.set_content(kLoginPage, "text/html; charset=utf-8");
            return;
        }
        backoff.succeeded(req.remote_addr);
        // The cookie names a session kept here, never the token: browsers send a host's cookies to
        // every port of it, so another service on this machine would otherwise learn the token.
        res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict", kSessionCookie,
                                                 sessions.create(), sessions.lifetime().count()));
        res.set_header("Location", "/");
        res.status = 303;
    });

    server.Get(R"(/|/index\.html|/assets/[A-Za-z0-9._-]+)", [](const httplib::Request& req, httplib::Response& res) {
        const WebAsset* asset = find_web_asset(req.path);
        if (asset == nullptr) return send_error(res, 404, "no such file");
        res.set_header("Cache-Control", req.path.rfind("/assets/", 0) == 0 ? "max-age=3600" : "no-cache");
        res.set_content(std::string(asset->body), std::string(asset->content_type));
    });

    // Browsers ask for an icon on their own; the page has none, and a 404 would read as a fault.
    server.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

    server.Get("/metrics", [&hubs](const httplib::Request&, httplib::Response& res) {
        // Every chip's series in one exposition, told apart by their chip_address label.
        std::vector<std::string> texts;
        for (const auto& h : hubs) {
            const auto view = h->view();
            // Before the poll loop's first record there is nothing rendered yet.
            texts.push_back(view->metrics.empty() ? render_metrics(*view) : view->metrics);
        }
        // The process's own figures are of this moment, not of the pass.
        res.set_content(merge_metrics(texts) + render_process_metrics(read_process_figures()),
                        "text/plain; version=0.0.4; charset=utf-8");
    });

    server.Get("/api/v1/info", [&](const httplib::Request& req, httplib::Response& res) {
        Hub* chosen = hub_of(req);
        if (chosen == nullptr) return no_chip(req, res);
        const auto v = chosen->view();
        nlohmann::json chips = nlohmann::json::array();
        for (const auto& h : hubs) {
            const auto c = h->view();
            chips.push_back({{"address", c->address},
                             {"model", c->model.empty() ? nlohmann::json(nullptr) : nlohmann::json(c->model)},
                             {"up", c->up}});
        }
        nlohmann::json ports = nlohmann::json::array();
        if (v->state)
            for (const auto& p : v->state->ports) ports.push_back(p.port);
        send_json(res, {{"version", VANTREL_VERSION},
                        {"bridge", v->bridge.kind.empty() ? nlohmann::json(nullptr)
                                                          : nlohmann::json{{"kind", v->bridge.kind}, {"serial", v->bridge.serial}}},
                        {"model", v->model.empty() ? nlohmann::json(nullptr) : nlohmann::json(v->model)},
                        {"address", v->address},
                        {"up", v->up},
                        {"interval_s", v->interval_s},
                        {"history_samples", v->history_samples},
                        {"ports", ports},
                        {"chips", chips}});
    });

    server.Get("/api/v1/status", [&](const httplib::Request& req, httplib::Response& res) {
        Hub* chosen = hub_of(req);
        if (chosen == nullptr) return no_chip(req, res);
        const auto v = chosen->view();
        if (!v->up || !v->state) {
            res.set_header("Retry-After", "1");
            return send_json(res, {{"error", v->error.empty() ? "no pass over the chip yet" : v->error}, {"up", false}}, 503);
        }
        send_json(res, v->status);
    });

    server.Get("/api/v1/history", [&](const httplib::Request& req, httplib::Response& res) {
        Hub* chosen = hub_of(req);
        if (chosen == nullptr) return no_chip(req, res);
        send_json(res, chosen->history_json());
    });

    server.Get("/api/v1/events/recent", [&](const httplib::Request& req, httplib::Response& res) {
        Hub* chosen = hub_of(req);
        if (chosen == nullptr) return no_chip(req, res);
        send_json(res, chosen->recent_chip_events(kRecentEvents));
    });

    server.Get("/api/v1/events", [&](const httplib::Request& req, httplib::Response& res) {
        Hub* chosen = hub_of(req);
        if (chosen == nullptr) return no_chip(req, res);
        Hub& chip_hub = *chosen;
        // A client that comes back with Last-Event-ID gets what it missed, as far as the ring holds it;
        // `?after=N` does the same for a first connection (the page gives the last id of
        // /api/v1/events/recent, so nothing falls between the two). Without either, it starts now.
        std::uint64_t after = chip_hub.last_event_id();
        const std::string given = req.has_header("Last-Event-ID") ? req.get_header_value("Last-Event-ID")
                                                                  : req.get_param_value("after");
        if (const auto id = parse_number(given); id && *id >= 0 && static_cast<std::uint64_t>(*id) <= after)
            after = static_cast<std::uint64_t>(*id);
        auto cursor = std::make_shared<std::uint64_t>(after);
        stream(res, chip_hub, open_streams, [h = &chip_hub, cursor]() {
            std::uint64_t missed = 0;
            std::string text;
            const auto events = h->wait_events(*cursor, std::chrono::milliseconds(500), missed);
            if (missed > 0) text += fmt::format(": {} events were dropped before this client read them\n\n", missed);
            for (const auto& e : events) {
                text += sse_message(e.name, e.data, e.id);
                *cursor = e.id;
            }
            return text;
        });
    });

    server.Get("/api/v1/samples", [&](const httplib::Request& req, httplib::Response& res) {
        Hub* chosen = hub_of(req);
        if (chosen == nullptr) return no_chip(req, res);
        Hub& chip_hub = *chosen;
        auto last = std::make_shared<std::uint64_t>(0);
        stream(res, chip_hub, open_streams, [h = &chip_hub, last]() {
            // A slow client skips passes rather than queueing them: it always gets the newest.
            const auto v = h->wait_pass(*last, std::chrono::milliseconds(500));
            if (v->pass <= *last || v->sample.empty()) return std::string();
            *last = v->pass;
            return sse_message("sample", v->sample, std::nullopt);
        });
    });

    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send_error(res, 500, "internal error");
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) send_error(res, res.status, res.status == 404 ? "not found" : "request refused");
    });

    int port = listen.port;
    if (port == 0) {
        port = server.bind_to_any_port(listen.host);
        if (port < 0) throw RuntimeError(fmt::format("cannot listen on {}: no free port", listen.host));
    } else if (!server.bind_to_port(listen.host, port)) {
        throw RuntimeError(fmt::format("cannot listen on {}:{}: the address is in use or not this machine's", listen.host, port));
    }
    if (!server.set_backlog(kListenBacklog))
        throw RuntimeError(fmt::format("cannot listen on {}:{}: {}", listen.host, port, socket_error_text()));
    const std::string host = listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host;
    fmt::print("vantrel serve: listening on http://{}:{}/\n", host, port);
    if (!is_loopback(listen.host) && token.empty())
        fmt::print(stderr, "Warning: listening on {} without --token-file: anyone who reaches this machine can read the chip's state\n",
                   listen.host);
    std::fflush(stdout);

    PollLoop poller(in, hubs, addresses, interval, history);
    std::exception_ptr poll_failure;
    std::thread poll_thread([&] {
        try {
            poller.run();
        } catch (...) {
            poll_failure = std::current_exception();
        }
        stop_all();
        guard.close_all();
        server.stop();
    });
    std::optional<std::string> stop_request;
    std::thread stop_thread([&] {
        while (!first_hub.stopping() && !(stop_request = wait_stop_request(std::chrono::milliseconds(200)))) {
        }
        stop_all();
        guard.close_all();  // every connection ends now, whatever its client does
        server.stop();
    });
    server.listen_after_bind();
    stop_all();
    poll_thread.join();
    stop_thread.join();
    server_stopped();
    if (poll_failure) std::rethrow_exception(poll_failure);
    // Every connection ended and the bridge let go of: the log tells when, and why.
    if (stop_request) log(fmt::format("stopped on {}", *stop_request));
    return kExitOk;
}

}  // namespace vantrel::cli
