#pragma once
// What status and watch show, read in one place: the chip's status view (the blocks it decodes) and
// the events latched since the last pass, read with the state in one sweep.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <vantrel/pse.hpp>
#include <vantrel/vocabulary.hpp>

namespace vantrel::cli {

struct PortState {
    int port = 0;
    int mode = 0;
    int detection = 0;
    int class_code = 0;
    bool power_enable = false;
    bool power_good = false;
    double voltage_v = 0;
    double current_a = 0;
    double power_w = 0;
    int assigned_class = 0;
    std::optional<double> power_limit_w;  // the port's power allocation; none for a code without power
};

struct ChipState {
    std::string model;
    int i2c_address = 0;
    int firmware_revision = 0;
    double temperature_c = 0;
    double vpwr_v = 0;
    std::vector<PortState> ports;
};

// The state of every port of the model, or of `only_port`, from one read of the status view. Reads
// only, and no clear-on-read register.
ChipState read_chip_state(PSE& chip, const std::string& model, std::optional<int> only_port = std::nullopt);
ChipState chip_state_of(const PSE& chip, const ChipSnapshot& snapshot, const std::string& model,
                        std::optional<int> only_port = std::nullopt);

// The status document (schema in README: "vantrel status --json").
nlohmann::json state_json(const PSE& chip, const ChipState& state);
// The table a person reads: a chip line, then a row per port. Every line ends in "\n".
std::vector<std::string> state_lines(const PSE& chip, const ChipState& state);

struct ChipEvent {
    std::optional<int> port;  // none for an event of a whole quad (supply, temperature)
    int quad = 0;
    EventKind kind = EventKind::power_on;
    std::optional<std::string> text;    // the result's display text in the map (detection, class, power-on fault)
    std::optional<std::string> result;  // the same result's name in the vocabulary ("valid", "class_3")
};

// The events of one read of each quad's clear-on-read event registers (PSE::read_events), so no
// event is lost or reported twice. Detection and class results and whether a port is now on come
// from `after`, a snapshot taken after the events were read, or else from single reads of the
// ports concerned.
std::vector<ChipEvent> describe_events(PSE& chip, const ChipEvents& latched, const ChipSnapshot* after);

// A chip in AUTO or SEMI_AUTO mode detects an empty port again and again, each time with a new
// detection-done event. This keeps a detection or class event only when its result differs from
// the last one shown for the port; every other event passes.
class RepeatFilter {
public:
    bool keep(const ChipEvent& event);

private:
    std::map<std::pair<int, EventKind>, std::string> last_;  // (port, kind) to text
};

// "port 2: power on", "port 2: detection VALID", "quad 0: OVER_TEMP"
std::string event_text(const ChipEvent& event);
nlohmann::json event_json(const ChipEvent& event);

// RFC 3339 in UTC with milliseconds, as every JSON document has it: "2026-12-15T04:14:55.887Z".
std::string utc_timestamp(std::chrono::system_clock::time_point when);
inline std::string timestamp_now() { return utc_timestamp(std::chrono::system_clock::now()); }
// The same instant for a person: local time with milliseconds, "2026-12-15 05:14:55.887".
std::string local_timestamp(std::chrono::system_clock::time_point when);

}  // namespace vantrel::cli
