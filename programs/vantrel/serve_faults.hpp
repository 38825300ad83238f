#pragma once
// `vantrel serve`: what the page raises the alarm with. The chip reports a shutdown only as events
// read once (an over-temperature, a supply sag, a power cut), and the ports it turned off then read
// like any unpowered port; this keeps, from pass to pass, the chip's alarms with their time and
// each port's reason for being off, so every record (and a page opened later) carries them.

#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chip_state.hpp"

namespace vantrel::cli {

// A supply event of one quad: over-temperature, an under-voltage, an OSS shutdown, a 4-pair cut.
struct ChipAlarm {
    int quad = 0;         // the quad's index in the model, as the metrics name it
    EventKind kind;       // the supply event: over_temp, vpwr_uvlo, ...
    double first_t = 0;   // Unix time of the first report since it was last cleared
    double last_t = 0;    // and of the latest
    std::uint64_t count = 0;
};

// Why a port is off that the chip turned off or refused to power.
struct PortFault {
    EventKind kind;  // the event: pcut_fault, start_fault, ... or the supply event that cut it
    std::optional<std::string> text;  // the power-on fault's text, where the chip gave one
    double t = 0;
};

class FaultBook {
public:
    // The chip was (re)opened: the under-voltages a chip latches at power-up, read in the first
    // pass after, are no alarm while VPWR reads normal.
    void opened() { fresh_ = true; }
    // A pass's events, in the order described, and the supply voltage it read.
    void note(const PSE& chip, const std::vector<ChipEvent>& events, double t, double vpwr_v);
    // Forgets a port's reason: nothing is plugged in there any more.
    void forget(int port) { ports_.erase(port); }

    const std::vector<ChipAlarm>& alarms() const { return alarms_; }
    const PortFault* fault(int port) const;

    nlohmann::json alarms_json() const;
    static nlohmann::json fault_json(const PortFault* fault);

private:
    std::vector<ChipAlarm> alarms_;  // active, oldest first
    std::map<int, PortFault> ports_;
    bool fresh_ = true;
    std::set<int> last_turned_off_;  // the ports turned off in the pass before
    double last_t_ = 0;              // and its time
};

// The chip's power budget: each port's allocation, a pair in 4-pair mode counted once; none when
// no port has one.
std::optional<double> power_budget_w(const PSE& chip, const ChipSnapshot& snapshot);

// Whether a pass or an opening failed because the bridge is out of reach ("bridge") or because the
// chip behind it does not answer or runs no firmware ("chip"). Called with the exception being
// handled; none (a pass that found the chip in its bootloader) is the chip's.
std::string down_cause(std::exception_ptr error);

}  // namespace vantrel::cli
