#pragma once
// The virtual USB of a scenario: the bridges under the key "usb", further boards under "boards",
// and the "unplug_bridge" and "plug_bridge" events. VirtualUsb builds the boards and attaches a bridge model to each
// bridge; the hidapi-ABI library serves it to programs. The format is in vboard/README.md.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/board.hpp"
#include "vboard/scenario.hpp"
#include "vboard/usb_hid.hpp"

namespace vantrel::vboard {

// The environment variable naming the scenario file that the hidapi-ABI library serves.
inline constexpr const char* kScenarioVariable = "VANTREL_VBOARD";

// One bridge of the "usb" list.
struct UsbBridgeConfig {
    std::string bridge;        // "FT260" or "CP2112"
    std::string serial;        // USB serial number, unique in the scenario
    std::optional<int> pid;    // CP2112 only: its product ID
    std::optional<int> version;  // CP2112 only: the device version report 0x05 gives (1 or 2)
    std::string board;         // the board it reaches: "" for the scenario's own, else a key of "boards"
    double latency_sec = 0.0;  // added to every report ("latency_ms" in the file)
};

// An "unplug_bridge" (plug false) or "plug_bridge" event.
struct UsbPlugEvent {
    double at;  // from the cue, when there is one
    std::string serial;
    bool plug;
    std::string cue = {};
};

// A "bridge_fault" event: from `at` on, for `duration` seconds or for good, the bridge shows `fault`.
struct UsbBridgeFault {
    double at;
    std::string serial;
    BridgeFaults fault;  // the one fault the event sets
    std::optional<double> duration;
    std::string cue = {};
};

struct UsbScenario {
    Scenario main;                           // the top-level chips and events
    std::map<std::string, Scenario> boards;  // further boards by name
    std::vector<UsbBridgeConfig> bridges;    // in file order
    std::vector<UsbPlugEvent> plug_events;   // by time, file order among equal times
    std::vector<UsbBridgeFault> bridge_faults;  // in file order
    double start_at = 0.0;  // seconds the boards have run when the scenario is loaded ("start_at")
};

// Parses a scenario with its USB part; faults are ValueErrors naming the source and the place.
UsbScenario parse_usb_scenario(std::string_view text, const std::string& source);
UsbScenario load_usb_scenario(const std::string& path);

// Builds the model of one bridge kind over the board it reaches.
using BridgeModelFactory =
    std::function<std::shared_ptr<HidBridgeModel>(const UsbBridgeConfig&, std::shared_ptr<I2cTarget>)>;
// The bridge kinds a scenario may name, with their models.
const std::map<std::string, BridgeModelFactory>& bridge_kinds();

// The boards and bridges of a scenario, running on one clock (real unless given).
class VirtualUsb {
public:
    explicit VirtualUsb(const UsbScenario& scenario, std::shared_ptr<Clock> clock = nullptr);

    // Applies the events that are due, then returns the bridges plugged in, in scenario order.
    std::vector<std::shared_ptr<UsbAttachment>> plugged();
    // The bridge with this serial number, plugged or not; nullptr when the scenario has none. A
    // bridge plugged back in is a new attachment: the one found before stays pulled out.
    std::shared_ptr<UsbAttachment> find(const std::string& serial);
    const UsbBridgeConfig* config(const std::string& serial) const;
    // "" names the scenario's own board.
    std::shared_ptr<Board> board(const std::string& name = "") const;
    // Seconds since the scenario started.
    double time() const;
    // Applies the plug, unplug and bridge-fault events that are due.
    void update();

private:
    void update_locked();  // update() with mutex_ held
    // A bridge as at power-up, showing the faults in force on its serial.
    std::shared_ptr<UsbAttachment> attach(const UsbBridgeConfig& config, const BridgeFaults& faults) const;

    struct Entry {
        UsbBridgeConfig config;
        std::shared_ptr<UsbAttachment> attachment;
        BridgeFaults faults;
    };
    // A bridge fault starting (on) or ending.
    struct FaultStep {
        double at;
        std::string serial;
        BridgeFaults fault;
        bool on;
        std::string cue = {};
    };
    // Moves the plug events and fault steps whose cue was given onto their timelines.
    void take_cues(double now);
    std::vector<UsbPlugEvent> cued_plugs_;
    std::vector<FaultStep> cued_steps_;
    double cues_checked_at_ = -1.0;
    std::shared_ptr<Clock> clock_;
    double start_;
    std::map<std::string, std::shared_ptr<Board>> boards_;
    std::vector<Entry> bridges_;  // a re-plug replaces an entry's attachment, under mutex_
    std::vector<UsbPlugEvent> plug_events_;  // not yet applied, by time
    std::vector<FaultStep> fault_steps_;  // not yet applied, by time
    mutable std::mutex mutex_;
};

}  // namespace vantrel::vboard
