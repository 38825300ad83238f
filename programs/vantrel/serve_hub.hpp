#pragma once
// `vantrel serve`: what the poll loop hands to the HTTP side. The poll loop alone touches the chip;
// after each pass it publishes an immutable view, the pass's events and a history row here. Clients
// take a view by pointer and wait for newer passes or events; nothing a client does holds the poll
// loop for longer than a pointer swap under a mutex, and every store here is a ring of fixed size.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chip.hpp"
#include "chip_state.hpp"

namespace vantrel::cli {

// The texts the metrics name a port's detection and class results by: every value the map has,
// so each state set is complete. Fixed per model; shared by every view of it.
struct Vocabulary {
    std::vector<std::pair<int, std::string>> detection;
    std::vector<std::pair<int, std::string>> class_status;
    std::map<int, int> assigned_class_number;  // assigned class code to its class number, where it has one
    std::vector<std::string> port_event_kinds;    // metric kinds of port events, "power_on", ...
    std::vector<std::string> supply_event_kinds;  // metric kinds of supply events, "over_temp", ...
    std::vector<std::string> modes;               // the port modes' texts, "OFF", "AUTO", ...
};


struct QuadView {
    int quad = 0;
    double temperature_c = 0;
    double vpwr_v = 0;
};

// Everything one pass (or one failed attempt) leaves for the clients.
struct PassView {
    std::uint64_t pass = 0;  // passes and failed openings so far: the record's number; 0 before the first
    double t = 0;            // Unix time of the pass
    bool up = false;         // the last pass read the chip
    std::string error;       // why it did not, while down
    BridgeInfo bridge;       // the bridge in use, or the last one used
    std::string model;
    int address = 0;
    double interval_s = 1;
    std::size_t history_samples = 0;
    std::shared_ptr<const Vocabulary> vocabulary;  // none before the chip was first opened
    int firmware_revision = -1;  // of the last good pass; -1 before one
    double last_good_t = 0;      // Unix time of the last pass that read the chip; 0 before one
    std::string down_cause;      // while down: "bridge" (out of reach) or "chip" (does not answer)

    // The last good pass, while up.
    std::optional<ChipState> state;
    std::vector<std::string> port_states;  // beside state->ports
    std::vector<QuadView> quads;
    std::optional<double> power_budget_w;  // the ports' allocations, a 4-pair pair once
    nlohmann::json status;  // the `vantrel status --json` document
    std::string sample;     // this pass as the samples stream's data
    std::string metrics;    // the whole /metrics text, rendered once per record rather than per scrape

    // Since the server started.
    std::uint64_t polls = 0;       // passes that read the chip
    std::uint64_t bus_errors = 0;  // passes or openings that failed on the bus
    std::uint64_t reconnects = 0;  // openings after a loss
    double last_poll_seconds = 0;
    double poll_seconds_total = 0;
    std::map<std::pair<int, std::string>, std::uint64_t> port_events;  // (port, kind)
    std::map<std::pair<int, std::string>, std::uint64_t> quad_events;  // (quad, kind)
};

// One message of the events stream.
struct StreamEvent {
    std::uint64_t id = 0;
    std::string name;  // "chip" or "bridge"
    std::string data;  // one JSON object
};

// One history row: the time of a pass and each port's power, NaN where the pass could not read it.
struct HistoryRow {
    double t = 0;
    std::vector<int> ports;
    std::array<double, 8> power_w{};
};

class Hub {
public:
    Hub(std::size_t history_samples, std::size_t event_ring);

    // From the poll loop: the new view, the events of its pass (ids are given here) and its row.
    void publish(std::shared_ptr<const PassView> view, std::vector<StreamEvent> events,
                 std::optional<HistoryRow> row);
    std::shared_ptr<const PassView> view() const;

    // Waits up to `timeout` for a pass after `pass`; the newest view then (which may be the same).
    std::shared_ptr<const PassView> wait_pass(std::uint64_t pass, std::chrono::milliseconds timeout) const;
    // The events after id `after`, waiting up to `timeout` for one. `missed` counts events that
    // fell out of the ring before this client read them.
    std::vector<StreamEvent> wait_events(std::uint64_t after, std::chrono::milliseconds timeout,
                                         std::uint64_t& missed) const;
    // The last events of the ring (chip events only), oldest first, as JSON objects.
    nlohmann::json recent_chip_events(std::size_t most) const;
    std::uint64_t last_event_id() const;
    // {"ports": [...], "t": [...], "power_w": [[...], ...]}, oldest first.
    nlohmann::json history_json() const;

    // Ends every wait at once; they return what they have.
    void stop();
    bool stopping() const;
    // Waits up to `timeout` for stop(); whether it came.
    bool wait_stop(std::chrono::duration<double> timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::shared_ptr<const PassView> view_;
    std::deque<StreamEvent> events_;
    std::deque<HistoryRow> history_;
    std::size_t history_samples_;
    std::size_t event_ring_;
    std::uint64_t next_event_id_ = 1;
    bool stopping_ = false;
};

// Prometheus text exposition of a view.
std::string render_metrics(const PassView& view);
// A label value escaped for the text format: backslash, double quote and line feed.
std::string metric_label_value(std::string_view text);

// ISO 8601 UTC with milliseconds: "2026-12-15T12:00:00.123Z".
std::string iso_time(double unix_seconds);
double unix_now();

}  // namespace vantrel::cli
