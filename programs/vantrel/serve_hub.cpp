#include "serve_hub.hpp"

#include <cmath>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/core.h>

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "0.1.0"
#endif

namespace vantrel::cli {

Hub::Hub(std::size_t history_samples, std::size_t event_ring)
    : view_(std::make_shared<PassView>()), history_samples_(history_samples), event_ring_(event_ring) {}

void Hub::publish(std::shared_ptr<const PassView> view, std::vector<StreamEvent> events, std::optional<HistoryRow> row) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        view_ = std::move(view);
        for (auto& e : events) {
            e.id = next_event_id_++;
            if (e.name == "chip") e.data.insert(1, fmt::format("\"id\":{},", e.id));  // the page orders and dedups by it
            events_.push_back(std::move(e));
            if (events_.size() > event_ring_) events_.pop_front();
        }
        if (row) {
            history_.push_back(std::move(*row));
            if (history_.size() > history_samples_) history_.pop_front();
        }
    }
    changed_.notify_all();
}

std::shared_ptr<const PassView> Hub::view() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return view_;
}

std::shared_ptr<const PassView> Hub::wait_pass(std::uint64_t pass, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, timeout, [&] { return stopping_ || view_->pass > pass; });
    return view_;
}

std::vector<StreamEvent> Hub::wait_events(std::uint64_t after, std::chrono::milliseconds timeout,
                                          std::uint64_t& missed) const {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, timeout, [&] { return stopping_ || next_event_id_ - 1 > after; });
    std::vector<StreamEvent> out;
    missed = 0;
    if (!events_.empty() && events_.front().id > after + 1) missed = events_.front().id - after - 1;
    for (const auto& e : events_)
        if (e.id > after) out.push_back(e);
    return out;
}

// The readers below copy under the lock and build their answer after it, so that the poll loop's
// next publish never waits for a client's JSON.
nlohmann::json Hub::recent_chip_events(std::size_t most) const {
    std::vector<std::string> chosen;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto it = events_.rbegin(); it != events_.rend() && chosen.size() < most; ++it)
            if (it->name == "chip") chosen.push_back(it->data);
    }
    nlohmann::json out = nlohmann::json::array();
    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) out.push_back(nlohmann::json::parse(*it));
    return out;
}

std::uint64_t Hub::last_event_id() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return next_event_id_ - 1;
}

nlohmann::json Hub::history_json() const {
    std::vector<HistoryRow> history;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        history.assign(history_.begin(), history_.end());
    }
    // The columns are the ports of the newest row; a row of a pass that read nothing has none.
    std::vector<int> ports;
    for (auto it = history.rbegin(); it != history.rend() && ports.empty(); ++it) ports = it->ports;
    nlohmann::json t = nlohmann::json::array();
    std::vector<nlohmann::json> series(ports.size(), nlohmann::json::array());
    for (const auto& row : history) {
        t.push_back(row.t);
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const auto at = static_cast<std::size_t>(ports[i]);
            const bool has = at < row.power_w.size() && std::isfinite(row.power_w[at]) &&
                             std::find(row.ports.begin(), row.ports.end(), ports[i]) != row.ports.end();
            series[i].push_back(has ? nlohmann::json(row.power_w[at]) : nlohmann::json(nullptr));
        }
    }
    return {{"ports", ports}, {"t", t}, {"power_w", series}};
}

void Hub::stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

bool Hub::stopping() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return stopping_;
}

bool Hub::wait_stop(std::chrono::duration<double> timeout) const {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] { return stopping_; });
}

std::string metric_label_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

namespace {

// The text format writes numbers as Go's strconv does; NaN and infinities have their own words.
std::string number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", v);
}

class Writer {
public:
    explicit Writer(std::string base) : base_(std::move(base)) {}

    void family(const char* name, const char* type, const char* help) {
        out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }
    // A sample with the base labels, then `extra` ("port=\"1\"", ...).
    void sample(const char* name, const std::string& extra, double value) {
        out_ += name;
        out_ += '{';
        out_ += base_;
        if (!extra.empty()) out_ += "," + extra;
        out_ += "} ";
        out_ += number(value);
        out_ += '\n';
    }
    std::string take() { return std::move(out_); }

private:
    std::string base_;
    std::string out_;
};

std::string port_label(int port) { return fmt::format("port=\"{}\"", port); }

}  // namespace

std::string render_metrics(const PassView& v) {
    Writer w(fmt::format("bridge_serial=\"{}\",chip_address=\"0x{:02x}\"", metric_label_value(v.bridge.serial), v.address));
    w.family("vantrel_up", "gauge", "1 while the last pass read the chip, 0 while the bridge or chip cannot be reached.");
    w.sample("vantrel_up", "", v.up ? 1 : 0);
    w.family("vantrel_info", "gauge", "The chip and bridge served, as labels; always 1.");
    w.sample("vantrel_info",
             fmt::format("bridge_kind=\"{}\",model=\"{}\",firmware_revision=\"{}\"", metric_label_value(v.bridge.kind),
                         metric_label_value(v.model), v.firmware_revision >= 0 ? fmt::format("0x{:02x}", v.firmware_revision) : ""),
             1);
    w.family("vantrel_build_info", "gauge", "The version of vantrel serving, as a label; always 1.");
    w.sample("vantrel_build_info", fmt::format("version=\"{}\"", metric_label_value(VANTREL_VERSION)), 1);
    // Kept through a loss, so an alert can say since when nothing was read.
    if (v.last_good_t > 0) {
        w.family("vantrel_last_good_read_timestamp_seconds", "gauge", "Unix time of the last pass that read the chip.");
        w.sample("vantrel_last_good_read_timestamp_seconds", "", v.last_good_t);
    }
    w.family("vantrel_polls_total", "counter", "Passes over the chip that read it.");
    w.sample("vantrel_polls_total", "", static_cast<double>(v.polls));
    w.family("vantrel_bus_errors_total", "counter", "Passes and bridge openings that failed.");
    w.sample("vantrel_bus_errors_total", "", static_cast<double>(v.bus_errors));
    w.family("vantrel_reconnects_total", "counter", "Bridge openings after the bridge or chip was lost.");
    w.sample("vantrel_reconnects_total", "", static_cast<double>(v.reconnects));
    w.family("vantrel_poll_duration_seconds", "gauge", "Time the last pass took on the bus.");
    w.sample("vantrel_poll_duration_seconds", "", v.last_poll_seconds);
    w.family("vantrel_poll_seconds_total", "counter", "Time all passes took on the bus.");
    w.sample("vantrel_poll_seconds_total", "", v.poll_seconds_total);

    // Counters stay through a loss: Prometheus sees them continue, not reset.
    if (v.vocabulary) {
        w.family("vantrel_port_events_total", "counter", "Port events read from the chip's event registers, by kind.");
        for (const auto& [key, count] : v.port_events)
            w.sample("vantrel_port_events_total", fmt::format("{},kind=\"{}\"", port_label(key.first), key.second),
                     static_cast<double>(count));
        w.family("vantrel_chip_events_total", "counter", "Supply events of each quad read from the chip, by kind.");
        for (const auto& [key, count] : v.quad_events)
            w.sample("vantrel_chip_events_total", fmt::format("quad=\"{}\",kind=\"{}\"", key.first, key.second),
                     static_cast<double>(count));
    }
    if (!v.up || !v.state || !v.vocabulary) return w.take();

    const auto& voc = *v.vocabulary;
    w.family("vantrel_chip_temperature_celsius", "gauge", "Die temperature of each quad.");
    for (const auto& q : v.quads) w.sample("vantrel_chip_temperature_celsius", fmt::format("quad=\"{}\"", q.quad), q.temperature_c);
    w.family("vantrel_chip_vpwr_volts", "gauge", "VPWR supply voltage of each quad.");
    for (const auto& q : v.quads) w.sample("vantrel_chip_vpwr_volts", fmt::format("quad=\"{}\"", q.quad), q.vpwr_v);

    const auto& ports = v.state->ports;
    auto each_port = [&](const char* name, const char* type, const char* help, auto value) {
        w.family(name, type, help);
        for (const auto& p : ports) w.sample(name, port_label(p.port), value(p));
    };
    each_port("vantrel_port_power_watts", "gauge", "Power delivered by the port.", [](const PortState& p) { return p.power_w; });
    each_port("vantrel_port_voltage_volts", "gauge", "Port voltage.", [](const PortState& p) { return p.voltage_v; });
    each_port("vantrel_port_current_amperes", "gauge", "Port current.", [](const PortState& p) { return p.current_a; });
    each_port("vantrel_port_power_good", "gauge", "1 while the port's power is good.",
              [](const PortState& p) { return p.power_good ? 1.0 : 0.0; });
    each_port("vantrel_port_power_enabled", "gauge", "1 while the port's power is enabled.",
              [](const PortState& p) { return p.power_enable ? 1.0 : 0.0; });
    w.family("vantrel_port_power_limit_watts", "gauge", "The port's power allocation (absent for a code without power).");
    for (const auto& p : ports)
        if (p.power_limit_w) w.sample("vantrel_port_power_limit_watts", port_label(p.port), *p.power_limit_w);
    if (v.power_budget_w) {
        w.family("vantrel_chip_power_budget_watts", "gauge", "The ports' power allocations together, a 4-pair pair once.");
        w.sample("vantrel_chip_power_budget_watts", "", *v.power_budget_w);
    }
    w.family("vantrel_port_mode", "gauge", "The port's operating mode, one series per mode: 1 for the current one.");
    for (std::size_t i = 0; i < ports.size() && i < v.status["ports"].size(); ++i) {
        const auto& mode = v.status["ports"][i]["mode"];
        for (const auto& m : voc.modes)
            w.sample("vantrel_port_mode", fmt::format("{},mode=\"{}\"", port_label(ports[i].port), metric_label_value(m)),
                     mode.is_string() && mode.get<std::string>() == m ? 1 : 0);
    }
    w.family("vantrel_port_assigned_class", "gauge", "The PoE class assigned to the port (absent while none).");
    for (const auto& p : ports)
        if (const auto it = voc.assigned_class_number.find(p.assigned_class); it != voc.assigned_class_number.end() && p.power_enable)
            w.sample("vantrel_port_assigned_class", port_label(p.port), it->second);

    w.family("vantrel_port_detection_status", "gauge", "The port's last detection result, one series per result: 1 for the current one.");
    for (const auto& p : ports)
        for (const auto& [code, text] : voc.detection)
            w.sample("vantrel_port_detection_status", fmt::format("{},status=\"{}\"", port_label(p.port), metric_label_value(text)),
                     p.detection == code ? 1 : 0);
    w.family("vantrel_port_class_status", "gauge", "The port's last classification result, one series per result: 1 for the current one.");
    for (const auto& p : ports)
        for (const auto& [code, text] : voc.class_status)
            w.sample("vantrel_port_class_status", fmt::format("{},status=\"{}\"", port_label(p.port), metric_label_value(text)),
                     p.class_code == code ? 1 : 0);
    w.family("vantrel_port_state", "gauge", "The port's state as the dashboard colours it: 1 for the current one.");
    for (std::size_t i = 0; i < ports.size() && i < v.port_states.size(); ++i)
        for (const auto& state : terms(vantrel::PortState{}))
            w.sample("vantrel_port_state", fmt::format("{},state=\"{}\"", port_label(ports[i].port), state.name),
                     v.port_states[i] == state.name ? 1 : 0);
    return w.take();
}

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string iso_time(double unix_seconds) {
    const auto whole = static_cast<std::time_t>(std::floor(unix_seconds));
    int ms = static_cast<int>(std::lround((unix_seconds - static_cast<double>(whole)) * 1000.0));
    std::time_t secs = whole;
    if (ms >= 1000) {
        ms -= 1000;
        ++secs;
    }
    // fmt's gmtime is the thread-safe one on every system (gmtime_r is POSIX only).
    const std::tm utc = fmt::gmtime(secs);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03d}Z", buffer, ms);
}

}  // namespace vantrel::cli
