#pragma once
// The semi-autonomous hosts, fourpair_host and twopair_host: one structure, their differences held
// in a HostVariant. Everything is printed on standard output, where the library's register reports go.

#include <atomic>
#include <string_view>
#include <vector>

#include <vantrel/pse.hpp>

#include "common/setup.hpp"

namespace vantrel::programs {

// When a host prints a port's DETECT DONE line.
enum class DetectLine {
    // On the port's detect-done bit, with the pair's connection-check text; the detection status is
    // read for every port of the quad on each detection or class event (fourpair_host).
    OnDetectDoneWithCheck,
    // On the port's class-done bit, without connection-check text; only a class-done port is read (twopair_host).
    OnClassDone,
};

struct HostVariant {
    PowerPlan power;
    bool powers_pairs;             // the unit powered and booked: a port pair (push_button_port_pair_on) or a port
    bool report_interrupt;         // report INTERRUPT of a quad that shows events
    DetectLine detect_line;
    std::string_view detect_done_format;  // quad address, port, detection text[, connection-check text]
    std::string_view class_done_format;   // quad address, port, class text
    std::string_view sending_format;      // quad address, pair or port
    bool flags_before_power_report;       // step order on a power event
};

const HostVariant& fourpair_host_variant();
const HostVariant& twopair_host_variant();

class Host {
public:
    Host(PSE& pse, const HostVariant& variant);

    // Reset, power configuration, port map and event set-up, with their ten register lines; clears
    // the power bookkeeping.
    void start_up();
    // One pass over quad 0 and quad 1.
    void poll_pass();
    // Passes without pause until `stop` is set (checked before each pass).
    void run(const std::atomic<bool>& stop);

    // The power bookkeeping: one flag per port pair or per port, by system number.
    const std::vector<bool>& powered() const { return powered_; }

private:
    void probe_events(int quad, int address);
    void power_events(int quad);
    void rebuild_flags(int quad);
    int unit_of_port(int port) const;
    void push_on(int unit);

    PSE& pse_;
    const HostVariant& v_;
    std::vector<bool> powered_;
};

// The whole program: exit guard, chip, start-up and the endless poll loop. Returns the exit status.
int host_main(const HostVariant& variant);

}  // namespace vantrel::programs
