// Autoclass measurement routines.

#include <vantrel/routines.hpp>

#include <vantrel/routines_poll.hpp>

namespace vantrel {

using detail::poll_until;
using detail::Stopwatch;

// Waits for autoclass measurements by polling, then returns power in watts with the time spent
// waiting. The manual routines build on this one: the single-port version waits once and reads the
// power, and the pair version does so for the even and then the odd port. The port is checked
// outside the loop because poll_until runs no pass when the time-out is 0 or less.
TimedResult poll_for_manual_autoclass_cleared(PSE& pse, int port, double timeout) {
    pse._validate_port_arg(port);
    return poll_until(timeout, [&](Stopwatch&) { return pse.get_port_autoclass_manual_measurement(port) == 0; });
}

AutoclassPowerResult poll_for_autoclass_power_measurement(PSE& pse, int port, double timeout) {
    pse._validate_port_arg(port);
    double watts = 0.0;
    // A done flag with a power of 0 is no measurement: only the power field counts.
    const auto r = poll_until(timeout, [&](Stopwatch&) {
        // Kept outside the lambda so the value that ended the poll is returned without another
        // read.
        watts = pse.get_port_calculated_autoclass_power(port);
        return watts != 0.0;
    });
    return {watts, r.seconds};
}

ManualAutoclassResult poll_for_manual_2pp_autoclass_power_measurement(PSE& pse, int port, double timeout) {
    const auto cleared = poll_for_manual_autoclass_cleared(pse, port, timeout);
    ManualAutoclassResult out;
    out.seconds = cleared.seconds;
    // This read comes after the stopwatch has stopped, so seconds covers the wait alone.
    if (cleared.met) out.watts = pse.get_port_calculated_autoclass_power(port);
    return out;
}

ManualPairAutoclassResult poll_for_manual_4pp_autoclass_power_measurement(PSE& pse, int port_pair, double timeout) {
    const auto [even, odd] = pse.port_pair_to_even_odd_ports(port_pair);
    const auto even_cleared = poll_for_manual_autoclass_cleared(pse, even, timeout);
    // Starts only when the even wait is over, so a time-out of 4 allows about 8 seconds in total.
    const auto odd_cleared = poll_for_manual_autoclass_cleared(pse, odd, timeout);
    ManualPairAutoclassResult out;
    out.seconds = even_cleared.seconds + odd_cleared.seconds;
    // Each port depends on its own wait, so one result can be empty while the other is filled.
    if (even_cleared.met) out.even_watts = pse.get_port_calculated_autoclass_power(even);
    if (odd_cleared.met) out.odd_watts = pse.get_port_calculated_autoclass_power(odd);
    return out;
}

}  // namespace vantrel
