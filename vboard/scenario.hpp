#pragma once
// Scenario files: which chips sit on the virtual board and what happens to them over time (PDs
// plugged in and pulled out, temperature and supply changes). The format is in vboard/README.md.
//
// Every fault in a file is a ValueError whose message starts with the file's name and says where
// and what: "demo.json: events[3].plug.port: 9 is not a port of the PX8814 at 32 (0 to 7)".

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vboard/board.hpp"

namespace vantrel::vboard {

struct ScenarioEvent {
    double at = 0.0;         // seconds from the board's start, or from the cue when there is one
    std::string cue;         // empty, or the cue the event waits for (vboard/cues.hpp)
    std::string action;      // "plug", "pull", "temperature", "supply", "chip_fault", or an extension's action
    nlohmann::json args;     // the action's value as written
};

struct Scenario {
    std::string source;                 // the file name, for messages
    std::vector<ChipConfig> chips;
    std::vector<ScenarioEvent> events;  // in file order
    nlohmann::json document;            // the whole file, for layers that extend the format
};

// Keys and event actions that a layer above the board adds to the format (the USB bridges). The
// parser accepts them unchecked and keeps them; apply_scenario() leaves their events alone.
struct ScenarioExtensions {
    std::set<std::string> keys;
    std::set<std::string> actions;
};

// The largest scenario file read: a day of events fits many times over; a file near this bound is
// a mistake (a device, a log), and reading it whole would only exhaust memory.
inline constexpr std::size_t kMaxScenarioFileBytes = 64u << 20;
// The deepest nesting of lists and objects a scenario may have. A scenario needs a handful of
// levels; the JSON library copies and prints documents recursively, so a file nested many thousand
// deep would overflow the stack instead of being refused.
inline constexpr int kMaxScenarioDepth = 64;
// The lowest temperature a scenario may give, absolute zero.
inline constexpr double kAbsoluteZeroCelsius = -273.15;

// Parses and checks a scenario; `source` names it in error messages. A key given twice in one object
// is refused, like every other fault, and so is nesting deeper than kMaxScenarioDepth.
Scenario parse_scenario(std::string_view text, const std::string& source, const ScenarioExtensions& ext = {});
// Reads and parses a scenario file.
Scenario load_scenario(const std::string& path, const ScenarioExtensions& ext = {});
// The text of a scenario file. A file that is not a regular file or is larger than
// kMaxScenarioFileBytes is refused before it is read (ValueError naming it).
std::string read_scenario_file(const std::string& path);
// A message about the file with its control characters escaped (\xNN, and \u00NN for the C1 controls
// in UTF-8): names and values from the file are echoed in messages, and none of them may reach the
// user's terminal as a control sequence. Every fault of the loaders passes through it.
std::string escape_controls(std::string_view message);

// Adds the scenario's chips to the board and schedules its board events.
void apply_scenario(Board& board, const Scenario& scenario);
// A new board (on `clock`, a real clock when none is given) set up as the scenario says.
std::shared_ptr<Board> make_board(const Scenario& scenario, std::shared_ptr<Clock> clock = nullptr);

// The PD that a "plug" event describes; a ValueError naming `where` for a bad value.
Pd pd_from_json(const nlohmann::json& plug, const std::string& where);

}  // namespace vantrel::vboard
