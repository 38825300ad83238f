#pragma once
// The autonomous-mode monitors: fourpair_watch_meter (long screen and log file), fourpair_watch and
// twopair_watch (short screen). One poll loop and one screen builder serve all three.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <vantrel/pse.hpp>

#include "common/console.hpp"
#include "common/setup.hpp"

namespace spdlog {
class logger;
}

namespace vantrel::programs {

enum class ScreenForm {
    Short,  // fourpair_watch, twopair_watch
    Long,   // fourpair_watch_meter: adds date and time, firmware, detection resistance and capacitance
};

// What one poll reads of a port, in the order it is read.
struct PortRecord {
    int port = 0;
    bool on = false;              // power good
    int detection = 0;            // DETECT code of the probe status
    double resistance = 0.0;      // ohms, long form only
    double capacitance = 0.0;     // farads, long form only
    int connection_check = 0;     // code of the port's pair
    int probed_class = 0;         // CLASS code of the probe status: kept, shown nowhere
    int requested_class = 0;      // class result codes
    int assigned_class = 0;
    double power = 0.0;           // watts: port voltage x port current
};

struct PollRecord {
    double temperature = 0.0;  // degrees C
    double vpwr = 0.0;         // volts
    std::vector<PortRecord> ports;
};

// One port's items; leaves the port's quad addressed. The long form reads ten registers, the short eight.
PortRecord read_port(PSE& pse, int port, ScreenForm form);
// Temperature and VPWR at the current quad, then every port in ascending order.
PollRecord read_poll(PSE& pse, ScreenForm form);

// A port's screen line: the long or short line of a port that is on or off.
std::string port_line(const DefinitionsSet& defs, const PortRecord& record, ScreenForm form);
// The poll's lines as the log file takes them and the screen shows them below its date-time line:
// "PSE FW: ..." (long form only), temperature, VPWR, then one line per port.
std::vector<std::string> poll_lines(const DefinitionsSet& defs, const PollRecord& poll, ScreenForm form,
                                    int firmware_revision);

// Local date and time as "2024-01-31 15:45:02.123456"; the fraction is left out when it is 0.
std::string datetime_text(std::chrono::system_clock::time_point t);
// "fourpair_watch_20240131-154502.log" for the local time `start`.
std::string log_file_name(std::chrono::system_clock::time_point start);
// The meter's logger: appends to `path` (created with its directories when missing), one record per
// line after the local time with milliseconds, each record flushed when written. Throws when the
// file cannot be opened, and a record that cannot be written throws from the logging call.
std::shared_ptr<spdlog::logger> open_poll_log(const std::string& path);

// Polls one chip and redraws the console after each poll.
class Monitor {
public:
    // `log`, when given, takes the poll's lines after each redraw.
    Monitor(PSE& pse, ScreenForm form, Console& console, spdlog::logger* log = nullptr);

    // After the port set-up: the long form reads the firmware revision once, at the current quad.
    void start();
    // One poll: read, redraw, log. A screen or a record that cannot be written throws.
    void poll_once();
    // Polls without pause until `stop` is set (checked before each poll).
    void run(const std::atomic<bool>& stop);

    const PollRecord& last_poll() const { return last_; }

private:
    void draw();

    PSE& pse_;
    ScreenForm form_;
    Console& console_;
    spdlog::logger* log_;
    int firmware_ = 0;
    PollRecord last_;
};

// What distinguishes the three monitor programs.
struct WatchProgram {
    ScreenForm form;
    PowerPlan power;
    bool log_file;                  // fourpair_watch_meter's log in the working directory
    std::optional<int> dev_index;   // get_bus device index, the bus handed to the chip; none: the chip opens its own
};

// The whole program: log file, exit guard, chip, set-up and the endless poll loop. Returns the exit status.
int watch_main(const WatchProgram& program);

}  // namespace vantrel::programs
