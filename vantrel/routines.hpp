#pragma once
// Test routines: free functions that chain PSE operations into set-ups, reports, register dumps,
// event polls and timing measurements. They print to standard output (report_id logs instead) and
// leave the chip addressed where the last operation they call leaves it.
//
// The timing routines poll without pause until their condition is met or the time-out has passed;
// a time-out is never an error, it comes back in the result with the elapsed seconds.

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <vantrel/defs.hpp>
#include <vantrel/pse.hpp>

namespace vantrel {

// ---- Time source of the timing routines ----

// Seconds from some fixed start, never decreasing. The routines read it to time their polls.
class RoutineClock {
public:
    virtual ~RoutineClock() = default;
    virtual double now() = 0;
};

// The clock the routines read: the steady clock unless one was set with set_routine_clock.
RoutineClock& routine_clock();
// Makes the routines read `clock` (nullptr: the steady clock again); returns the clock set before.
std::shared_ptr<RoutineClock> set_routine_clock(std::shared_ptr<RoutineClock> clock);

// Sets a routine clock for the lifetime of the object, then restores the previous one.
class ScopedRoutineClock {
public:
    explicit ScopedRoutineClock(std::shared_ptr<RoutineClock> clock) : previous_(set_routine_clock(std::move(clock))) {}
    ~ScopedRoutineClock() { set_routine_clock(std::move(previous_)); }
    ScopedRoutineClock(const ScopedRoutineClock&) = delete;
    ScopedRoutineClock& operator=(const ScopedRoutineClock&) = delete;

private:
    std::shared_ptr<RoutineClock> previous_;
};

// ---- Results ----

// Whether the awaited condition was met, and the seconds from the start to the end of the poll.
struct TimedResult {
    bool met = false;
    double seconds = 0.0;
};

// The last interrupt-pin state read (true = active; empty when the time-out let no read happen).
struct PinPollResult {
    std::optional<bool> active;
    double seconds = 0.0;
};

// The POWER_ENABLE_EVENT and POWER_GOOD_EVENT summary bits of the last pass (0 when none ran).
struct PowerInterruptBitsResult {
    int power_enable = 0;
    int power_good = 0;
    double seconds = 0.0;
};

// Which port of a pair came up first. Until an order is settled, first_port is the even port and
// second_port the odd one; the on states are the last read (false when never read).
struct TurnOnOrderResult {
    bool order_determined = false;
    int first_port = 0;
    bool first_on = false;
    int second_port = 0;
    bool second_on = false;
    double seconds = 0.0;

    // The order was settled and both ports came on.
    bool met() const { return order_determined && first_on && second_on; }
};

// Autoclass power in watts (0 when no measurement came).
struct AutoclassPowerResult {
    double watts = 0.0;
    double seconds = 0.0;
};

// Autoclass power of a finished manual measurement, or nothing when it did not finish in time.
struct ManualAutoclassResult {
    std::optional<double> watts;
    double seconds = 0.0;
};

// Manual autoclass power of both ports of a pair (even port first); seconds is the sum of both waits.
struct ManualPairAutoclassResult {
    std::optional<double> even_watts;
    std::optional<double> odd_watts;
    double seconds = 0.0;
};

// A port's voltage and current.
struct VoltageCurrent {
    double volts = 0.0;
    double amperes = 0.0;
};

// Register address to value, for one quad.
using RegisterValues = std::map<int, int>;
// The same for both quads; on a single-quad chip the quad 1 map holds each address without a value.
struct BothQuadsRegisterValues {
    RegisterValues quad0;
    std::map<int, std::optional<int>> quad1;
};

// ---- Set-up, reports and register dumps ----

// Reads the identification registers and logs them at information level on spdlog's default
// logger, one line per value; returns them as global_get_id does. Reads at the current quad.
ChipId report_id(PSE& pse);

// Clears the supply events latched at power-up in every quad, then writes the power configuration
// of both pairs of every quad (when an allocation is given) and the port remap of every quad (when
// one is given). Arguments are checked before the first transfer.
void exit_power_on_reset(PSE& pse, int power_4p, std::optional<int> power_allocation,
                         std::optional<int> port_remap = 0xE4);

// AUTO mode with detection/connection check and classification enabled, for one port.
void configure_port_2p_auto(PSE& pse, int port);
// AUTO mode for both ports of a pair, then detection/connection check, then classification (which
// prints its own line).
void configure_port_pair_4p_auto(PSE& pse, int port_pair);

// Prints and returns the port's (detection status code, class status code).
std::pair<int, int> report_detection_class_status(PSE& pse, int port);
// Prints and returns the port's (requested class code, assigned class code).
std::pair<int, int> report_class_requested_and_assigned(PSE& pse, int port);

// Prints the four probe status registers, POWER_STATUS and PIN_STATUS of `quad`.
RegisterValues report_status_registers(PSE& pse, int quad = 0);
// Prints the six _COR event registers of both quads (clearing their events); ends at quad 0.
BothQuadsRegisterValues report_event_registers_clear_on_read_both_quads(PSE& pse);
// The same with the _RO views, which clear nothing.
BothQuadsRegisterValues report_event_registers_both_quads(PSE& pse);

// The port's voltage and current; with do_print one line each.
VoltageCurrent get_port_voltage_and_current(PSE& pse, int port, bool do_print = false);
// The port's power in watts (volts x amperes).
double get_port_power_consumption(PSE& pse, int port, bool do_print = false);
// The sum of both ports' power; with do_print each port's lines, then the pair's.
double get_port_pair_power_consumption(PSE& pse, int port_pair, bool do_print = false);

// Prints registers 0 to MAX_REG_ADDR - 1 of `quad`; with print_null false, zeros are not printed.
void report_all_regs(PSE& pse, bool print_null = true, int quad = 0);
// Prints the non-zero registers 0 to MAX_REG_ADDR - 1 of every quad, with register 21 also read
// after 19 and FIRMWARE_MICRO_VERSION after 65.
void dump_all_regs(PSE& pse);

// The registers, with the mask of their bits, that the chip clears when `port` goes into shutdown
// mode, in a fixed order. Reads nothing from the chip.
RegisterSet get_shutdown_mode_reset_regs(PSE& pse, int port);

// ---- Event polling and timing ----
//
// Every routine checks its port, pair or quad before the first transfer, so a bad argument fails
// even with a time-out of zero and never costs latched events. With do_print each prints one line
// at the end (the NOT line on a time-out) and some print more, as said below.

// Reads INTERRUPT of every quad each pass; met when one is non-zero. Ends with the last quad addressed.
TimedResult poll_for_interrupt(PSE& pse, double timeout, bool do_print = false);
// Reads the bus's interrupt pin until it equals `active`; the result is the last state read.
PinPollResult poll_for_interrupt_pin(PSE& pse, double timeout, bool active = true, bool do_print = false);
// Reads PROBE_EVENT (the _COR view when clear_on_read) of every quad each pass; met on any event.
TimedResult poll_for_detect_class_events(PSE& pse, double timeout = 2, bool clear_on_read = true,
                                         bool do_print = false);
// Waits for the port's detect/cc-done (class-done) event bit.
TimedResult time_port_detect_cc(PSE& pse, int port, bool clear_on_read = false, double timeout = 1,
                                bool do_print = false);
TimedResult time_port_class_done(PSE& pse, int port, bool clear_on_read = false, double timeout = 1,
                                 bool do_print = false);
// Waits until the port's power-enable and power-good bits are both 1 (on) or both 0 (off).
TimedResult time_port_on(PSE& pse, int port, double timeout = 2, bool do_print = false);
TimedResult time_port_off(PSE& pse, int port, double timeout = 1, bool do_print = false);
// Waits until the quad's POWER_ENABLE_EVENT and POWER_GOOD_EVENT summary bits are set in one
// pass; with do_print each bit's time is printed once, when first seen.
PowerInterruptBitsResult time_power_interrupt_bits(PSE& pse, int quad, double timeout = 2, bool do_print = false);
// Waits until both ports of the pair are on (off); on a time-out also prints each port's state.
TimedResult time_port_pair_on(PSE& pse, int port_pair, double timeout = 2, bool do_print = false);
TimedResult time_port_pair_off(PSE& pse, int port_pair, double timeout = 1, bool do_print = false);
// Finds which port of the pair comes on first, then waits for the other. Ports first seen on in
// the same pass settle no order, and the routine then runs to its time-out.
TurnOnOrderResult poll_for_primary_secondary_turn_on(PSE& pse, int port_pair, double timeout = 3,
                                                     bool do_print = false);
// Wait until both ports of the pair have had their detect/cc-done (class-done) bit, in one read or
// in different ones. They read PROBE_EVENT at the current address: the caller must have the pair's
// quad addressed (its last command to the pair does that).
TimedResult time_port_pair_detect_cc_done(PSE& pse, int port_pair, bool clear_on_read = false, double timeout = 2,
                                          bool do_print = false);
TimedResult time_port_pair_class_done(PSE& pse, int port_pair, bool clear_on_read = false, double timeout = 2,
                                      bool do_print = false);
// Reads PROBE_EVENT_COR (same precondition) and sends push-button ON to each port of the pair as
// soon as its class-done bit is seen; met when both got it.
TimedResult handle_port_pair_class_done(PSE& pse, int port_pair, double timeout = 3, bool do_print = false);
// Waits until every port of the chip is on (off).
TimedResult time_all_ports_on(PSE& pse, double timeout = 5, bool do_print = false);
TimedResult time_all_ports_off(PSE& pse, double timeout = 1, bool do_print = false);

// ---- Autoclass measurement (print nothing) ----

// Waits until the port's manual-measurement bit reads 0.
TimedResult poll_for_manual_autoclass_cleared(PSE& pse, int port, double timeout = 4);
// Waits until the port's calculated autoclass power is not 0; returns the last power read.
AutoclassPowerResult poll_for_autoclass_power_measurement(PSE& pse, int port, double timeout = 4);
// Waits for the port's manual measurement to end, then reads its power; nothing on a time-out, so
// a stale result of an earlier measurement is never returned.
ManualAutoclassResult poll_for_manual_2pp_autoclass_power_measurement(PSE& pse, int port, double timeout = 4);
// The same for both ports of a pair, one wait after the other, each with the full time-out.
ManualPairAutoclassResult poll_for_manual_4pp_autoclass_power_measurement(PSE& pse, int port_pair,
                                                                          double timeout = 4);

}  // namespace vantrel
