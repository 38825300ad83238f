// vantrel watch and vantrel events: passes over the chip until Ctrl+C (or --count passes). Ctrl+C
// only raises a flag, so the pass under way ends and every record already begun is written whole.


#include <algorithm>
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

// Ctrl+C and SIGTERM raise the programs' one stop flag.
std::atomic<bool>& g_stop = programs::interrupt_flag();

void pause_until(std::chrono::steady_clock::time_point end) { programs::sleep_unless_interrupted(end); }

// The interval is the period between pass starts, so a pass's own bus time does not stretch it. A
// pass that overran its period starts the next one at once, and the period counts from then: the
// lost time is not made up by passes in a burst.
class PassClock {
public:
    explicit PassClock(double interval) : period_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(interval))) {}
    void next_pass() {
        if (passes_ != 0) pause_until(started_ + period_);
        started_ = std::chrono::steady_clock::now();
        ++passes_;
    }

private:
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point started_{};
    long long passes_ = 0;
};

double interval_of(const Invocation& in, double fallback) {
    return in.number("interval", fallback);
}

std::optional<long long> count_of(const Invocation& in) {
    if (!in.has("count")) return std::nullopt;
    return in.integer("count", 1);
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
    // --json: the JSON lines on standard output, as --jsonl - gives them.
    if (in.flag("json") && (in.has("csv") || in.has("jsonl")))
        throw UsageError("--json writes the JSON lines to standard output; --csv and --jsonl to a file: choose one");
    const double interval = interval_of(in, 0.5);
    const auto count = count_of(in);
    const bool csv = in.has("csv");
    std::optional<RecordFile> record;
    if (csv || in.has("jsonl") || in.flag("json")) record.emplace(csv ? in.get("csv") : in.get("jsonl", "-"));
    // Records on standard output ("-") leave no room for the screen there.
    const bool screen_shown = !record || !record->is_standard_output();
    // Identified by a read of its own: the pass's block holding CHIP_REVISION holds an event
    // register too, which a read at opening would clear.
    auto chips = open_chips(in);
    const bool several = chips.size() > 1;
    if (csv && several) {
        for (const auto& open : chips)
            if (open.chip->DEFS.PORTS.size() != chips.front().chip->DEFS.PORTS.size())
                throw UsageError("--csv: the chips have different ports, and a CSV file one set of columns; use --jsonl");
    }
    const programs::InterruptCatcher catcher(true, false);
    const bool redraw = redraws_in_place();
    std::deque<std::string> recent;
    // Per chip, in the order of `chips`.
    std::vector<RepeatFilter> filters(chips.size());
    std::vector<ChipPass> reads(chips.size());
    bool header_written = false;
    PassClock clock(interval);
    for (long long pass = 0; g_stop == 0 && (!count || pass < *count); ++pass) {
        clock.next_pass();
        if (g_stop != 0) break;
        // Records carry UTC, the screen the local time.
        const auto now = std::chrono::system_clock::now();
        const std::string time = utc_timestamp(now);
        const std::string shown_time = local_timestamp(now);
        // Each chip's events and the state they led to in one sweep.
        std::vector<ChipState> states;
        std::vector<nlohmann::json> docs;
        std::vector<std::vector<ChipEvent>> events;
        for (std::size_t c = 0; c < chips.size(); ++c) {
            auto& open = chips[c];
            open.chip->read_pass(reads[c]);
            events.push_back(shown_events(describe_events(*open.chip, reads[c].events, &reads[c].state), filters[c]));
            states.push_back(chip_state_of(*open.chip, reads[c].state, open.model));
            docs.push_back(state_json(*open.chip, states.back()));
            for (const auto& e : events.back()) {
                const std::string where = several ? fmt::format("0x{:02x} ", states.back().i2c_address) : "";
                recent.push_back(fmt::format("{}  {}{}", shown_time, where, event_text(e)));
                if (recent.size() > kEventsShown) recent.pop_front();
            }
        }
        if (record) {
            for (std::size_t c = 0; c < chips.size(); ++c) {
                if (csv) {
                    if (!header_written) {
                        const std::string header = csv_header(docs[c]);
                        record->write(several ? "address," + header : header);
                    }
                    header_written = true;
                    const std::string line = csv_record(time, docs[c], events[c]);
                    record->write(several ? fmt::format("0x{:02x},", states[c].i2c_address) + line : line);
                } else {
                    auto line = docs[c];
                    line["time"] = time;
                    line["events"] = nlohmann::json::array();
                    for (const auto& e : events[c]) line["events"].push_back(event_json(e));
                    record->write(line.dump() + "\n");
                }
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
            put(fmt::format("{}  {} {}", shown_time, chips.front().bridge.kind, chips.front().bridge.serial));
            for (std::size_t c = 0; c < chips.size(); ++c) {
                if (c != 0) put("");
                for (const auto& line : state_lines(*chips[c].chip, states[c])) put(line);
            }
            put("");
            put("Events:");
            for (const auto& line : recent) put("  " + line);
            if (redraw) screen += "\x1b[J";
            std::fwrite(screen.data(), 1, screen.size(), stdout);
            flush_standard_output();
        }
        if (count && pass + 1 >= *count) break;
    }
    if (record) record->close();
    return kExitOk;
}

int run_events(const Invocation& in) {
    const double interval = interval_of(in, 0.1);
    const auto count = count_of(in);
    auto open = open_chip(in);
    const programs::InterruptCatcher catcher(true, false);
    const bool jsonl = in.flag("jsonl") || in.flag("json");
    RepeatFilter filter;
    ChipPass read;
    PassClock clock(interval);
    for (long long pass = 0; g_stop == 0 && (!count || pass < *count); ++pass) {
        clock.next_pass();
        if (g_stop != 0) break;
        // A pass's sweep costs fewer transfers than the event registers read one by one, and
        // gives the results the events name without further reads.
        open.chip->read_pass(read);
        const auto events = shown_events(describe_events(*open.chip, read.events, &read.state), filter);
        const auto now = std::chrono::system_clock::now();
        for (const auto& e : events) {
            if (jsonl) {
                auto line = event_json(e);
                line["time"] = utc_timestamp(now);
                fmt::print("{}\n", line.dump());
            } else {
                fmt::print("{}  {}\n", local_timestamp(now), event_text(e));
            }
        }
        flush_standard_output();
        if (count && pass + 1 >= *count) break;
    }
    return kExitOk;
}

}  // namespace vantrel::cli
