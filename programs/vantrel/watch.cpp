// vantrel watch and vantrel events: passes over the chip until Ctrl+C (or --count passes). Ctrl+C
// only raises a flag, so the pass under way ends and every record already begun is written whole.


#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <vantrel/errors.hpp>

#include "chip.hpp"
#include "platform/terminal.hpp"
#include "chip_state.hpp"
#include "output.hpp"
#include "subcommands.hpp"

namespace vantrel::cli {

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_interrupt(int) { g_stop = 1; }

void catch_interrupt() { programs::platform::install_stop_handlers(on_interrupt, true, false); }

// Sleeps in short steps so that Ctrl+C ends the wait at once.
void pause(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (g_stop == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

double interval_of(const Invocation& in, double fallback) {
    if (!in.has("interval")) return fallback;
    const auto s = parse_real(in.get("interval"));
    if (!s || *s < 0 || *s > 3600) throw UsageError(fmt::format("--interval {}: seconds 0 to 3600 are wanted", in.get("interval")));
    return *s;
}

std::optional<long long> count_of(const Invocation& in) {
    if (!in.has("count")) return std::nullopt;
    const auto n = parse_number(in.get("count"));
    if (!n || *n < 1) throw UsageError(fmt::format("--count {}: a number of passes from 1 is wanted", in.get("count")));
    return *n;
}

std::string csv_text(std::string_view text) {
    if (text.find_first_of(",\"\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string csv_value(const nlohmann::json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return csv_text(v.get<std::string>());
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    return v.dump();
}

// The columns of one CSV record: time, the chip's values, then each port's.
constexpr const char* kChipColumns[] = {"temperature_c", "vpwr_v"};
constexpr const char* kPortColumns[] = {"detection", "class", "powered", "voltage_v", "current_a", "power_w", "assigned_class",
                                        "power_limit_w"};

std::string csv_header(const nlohmann::json& doc) {
    std::vector<std::string> cells{"time"};
    for (const auto* c : kChipColumns) cells.push_back(c);
    for (const auto& p : doc["ports"])
        for (const auto* c : kPortColumns) cells.push_back(fmt::format("port{}_{}", p["port"].get<int>(), c));
    cells.push_back("events");
    return fmt::format("{}\n", fmt::join(cells, ","));
}

std::string csv_record(const std::string& time, const nlohmann::json& doc, const std::vector<ChipEvent>& events) {
    std::vector<std::string> cells{time};
    for (const auto* c : kChipColumns) cells.push_back(csv_value(doc[c]));
    for (const auto& p : doc["ports"])
        for (const auto* c : kPortColumns) cells.push_back(csv_value(p[c]));
    std::vector<std::string> texts;
    for (const auto& e : events) texts.push_back(event_text(e));
    cells.push_back(csv_text(fmt::format("{}", fmt::join(texts, "; "))));
    return fmt::format("{}\n", fmt::join(cells, ","));
}

constexpr std::size_t kEventsShown = 10;

// Redrawn in place only on a terminal that moves its cursor: not on a pipe or file, nor where TERM
// is unset or "dumb" (an editor's shell, a serial console).
bool redraws_in_place() { return programs::platform::terminal_moves_cursor(); }

std::vector<ChipEvent> shown_events(std::vector<ChipEvent> events, RepeatFilter& filter) {
    std::erase_if(events, [&filter](const ChipEvent& e) { return !filter.keep(e); });
    return events;
}

}  // namespace

int run_watch(const Invocation& in) {
    if (in.has("csv") && in.has("jsonl")) throw UsageError("--csv and --jsonl: choose one");
    const double interval = interval_of(in, 0.5);
    const auto count = count_of(in);
    const bool csv = in.has("csv");
    std::optional<RecordFile> record;
    if (csv || in.has("jsonl")) record.emplace(csv ? in.get("csv") : in.get("jsonl"));
    // Records on standard output ("-") leave no room for the screen there.
    const bool screen_shown = !record || !record->is_standard_output();
    auto open = open_chip(in);
    catch_interrupt();
    const bool redraw = redraws_in_place();
    std::deque<std::string> recent;
    RepeatFilter filter;
    ChipEvents latched;
    ChipSnapshot snapshot;
    bool header_written = false;
    for (long long pass = 0; g_stop == 0 && (!count || pass < *count); ++pass) {
        const std::string time = timestamp_now();
        // The events first, then the state they led to.
        open.chip->read_events(latched);
        open.chip->snapshot(snapshot);
        const auto events = shown_events(describe_events(*open.chip, latched, &snapshot), filter);
        const auto state = chip_state_of(*open.chip, snapshot, open.model);
        const auto doc = state_json(*open.chip, state);
        for (const auto& e : events) {
            recent.push_back(fmt::format("{}  {}", time, event_text(e)));
            if (recent.size() > kEventsShown) recent.pop_front();
        }
        if (record) {
            if (csv) {
                if (!header_written) record->write(csv_header(doc));
                header_written = true;
                record->write(csv_record(time, doc, events));
            } else {
                auto line = doc;
                line["time"] = time;
                line["events"] = nlohmann::json::array();
                for (const auto& e : events) line["events"].push_back(event_json(e));
                record->write(line.dump() + "\n");
            }
        }
        if (screen_shown) {
            // Cursor home, then every line overwritten and cleared to its end, then the rest of the
            // screen cleared: the screen never goes blank, so it does not flicker. Elsewhere (a pipe,
            // a file, a terminal that knows no cursor movement) each screen starts with a form feed.
            std::string screen = redraw ? "\x1b[H" : "\f";
            auto put = [&screen, redraw](std::string line) {
                if (!line.empty() && line.back() == '\n') line.pop_back();
                screen += line + (redraw ? "\x1b[K\n" : "\n");
            };
            put(fmt::format("{}  {} {}", time, open.bridge.kind, open.bridge.serial));
            for (const auto& line : state_lines(*open.chip, state)) put(line);
            put("");
            put("Events:");
            for (const auto& line : recent) put("  " + line);
            if (redraw) screen += "\x1b[J";
            std::fwrite(screen.data(), 1, screen.size(), stdout);
            flush_standard_output();
        }
        if (count && pass + 1 >= *count) break;
        pause(interval);
    }
    if (record) record->close();
    return kExitOk;
}

int run_events(const Invocation& in) {
    const double interval = interval_of(in, 0.1);
    const auto count = count_of(in);
    auto open = open_chip(in);
    catch_interrupt();
    const bool jsonl = in.flag("jsonl") || in.flag("json");
    RepeatFilter filter;
    ChipEvents latched;
    for (long long pass = 0; g_stop == 0 && (!count || pass < *count); ++pass) {
        open.chip->read_events(latched);
        const auto events = shown_events(describe_events(*open.chip, latched, nullptr), filter);
        const std::string time = timestamp_now();
        for (const auto& e : events) {
            if (jsonl) {
                auto line = event_json(e);
                line["time"] = time;
                fmt::print("{}\n", line.dump());
            } else {
                fmt::print("{}  {}\n", time, event_text(e));
            }
        }
        flush_standard_output();
        if (count && pass + 1 >= *count) break;
        pause(interval);
    }
    return kExitOk;
}

}  // namespace vantrel::cli
