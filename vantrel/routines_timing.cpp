// Event polling and timing measurement, and the routines' clock.

#include <vantrel/routines.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vantrel/errors.hpp>
#include <vantrel/routines_poll.hpp>

namespace vantrel {

using detail::poll_until;
using detail::Stopwatch;

namespace {

// Waits for chip conditions by polling and measures how long they take; this class is the clock
// that routine_clock() hands out when no replacement is installed. Each timing routine passes
// poll_until a condition that reads the chip, then uses the result's met and seconds for optional
// output. What a condition learns is kept in locals captured by reference, so it survives from
// pass to pass and remains available after a timeout. With clear_on_read, a poll can consume the
// very event it waits for. handle_port_pair_class_done goes further and commands ports while it
// polls.
class SteadyRoutineClock : public RoutineClock {
public:
    // Seconds since the steady clock's own epoch, which is not a calendar time: only differences
    // between two readings mean anything. A change of the system time does not disturb them.
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
};

// The single slot shared by routine_clock() and set_routine_clock(). It is returned by reference
// so the setter can exchange its content; an empty pointer means the steady clock is in use.
std::shared_ptr<RoutineClock>& replacement_clock() {
    static std::shared_ptr<RoutineClock> clock;
    return clock;
}

const char* true_false(bool value) { return value ? "True" : "False"; }

// The port's power-enable bit, then its power-good bit, as two reads.
std::pair<int, int> enable_and_good(PSE& pse, int port) {
    const int enable = pse.get_port_power_enable(port);
    const int good = pse.get_port_power_good(port);
    return {enable, good};
}

// Both bits must be 1. A port with only one of them set counts as neither on here nor off in
// port_off, so the two functions are not opposites.
bool port_on(PSE& pse, int port) {
    const auto [enable, good] = enable_and_good(pse, port);
    return enable == 1 && good == 1;
}

// Both bits must be 0, so a port that is no longer enabled but still reports power good keeps the
// caller waiting.
bool port_off(PSE& pse, int port) {
    const auto [enable, good] = enable_and_good(pse, port);
    return enable == 0 && good == 0;
}

// Waits for one event bit of a port; `read` is the PSE operation.
template <typename Read>
TimedResult time_port_event(PSE& pse, int port, bool clear_on_read, double timeout, Read read) {
    pse._validate_port_arg(port);
    return poll_until(timeout, [&](Stopwatch&) { return (pse.*read)(port, clear_on_read ? 1 : 0) == 1; });
}

// Waits until both event bits of a pair have been seen, ORing successive reads at the current
// address so that two ports finishing in different reads (each clearing the events) are caught.
template <typename Decode>
TimedResult time_port_pair_event(PSE& pse, int port_pair, bool clear_on_read, double timeout, Decode decode) {
    pse._validate_port_pair_arg(port_pair);
    const auto& R = pse.DEFS.REG;
    // The two addresses are views of the same events: reading the COR one clears them, reading the
    // RO one leaves them latched.
    const int addr = clear_on_read ? R.PROBE_EVENT_COR.ADDR : R.PROBE_EVENT_RO.ADDR;
    // Lives outside the lambda so that bits gathered in earlier passes are kept; a fresh value per
    // pass would lose events that a clearing read had already consumed.
    int seen = 0;
    return poll_until(timeout, [&](Stopwatch&) {
        // For example, a pass that decodes to 1 followed by one that decodes to 2 gives 1 | 2 = 3,
        // which ends the wait although no single read showed both ports.
        seen |= (pse.*decode)(pse.read(addr), port_pair);
        return seen == 3;
    });
}

}  // namespace

// Looks at the slot on every call, so a replacement takes effect at the next call. Do not keep the
// reference across set_routine_clock(): the slot gives up its ownership of the old clock there.
RoutineClock& routine_clock() {
    static SteadyRoutineClock steady;
    auto& replacement = replacement_clock();
    return replacement ? *replacement : steady;
}

// Returns the previous replacement, or an empty pointer if the steady clock was in use. Passing
// that result back later restores the earlier state in both cases.
std::shared_ptr<RoutineClock> set_routine_clock(std::shared_ptr<RoutineClock> clock) {
    return std::exchange(replacement_clock(), std::move(clock));
}

TimedResult poll_for_interrupt(PSE& pse, double timeout, bool do_print) {
    std::vector<std::pair<int, int>> last;  // (address, INTERRUPT) of each quad, from the last pass
    const auto r = poll_until(timeout, [&](Stopwatch&) {
        // Without this the list would grow with every pass, and the printed line would repeat each
        // quad with outdated values.
        last.clear();
        bool any = false;
        for (int quad : pse.DEFS.QUADS) {
            const int value = pse.get_global_interrupt_status(quad);
            // The address is taken right after this quad's status call; keep the two together so
            // that value and address stay paired.
            last.emplace_back(pse.slave_address(), value);
            // The loop does not stop at the first non-zero value, so a successful pass lists the
            // status of every quad.
            any = any || value != 0;
        }
        return any;
    });
    if (do_print) {
        if (r.met) {
            std::vector<std::string> groups;
            for (const auto& [address, value] : last) groups.push_back(fmt::format("I2C 0x{:02x} INT=0x{:02x}", address, value));
            fmt::print("Interrupt active ({:.1f} sec): {}\n", r.seconds, fmt::join(groups, "  "));
        } else {
            fmt::print("Interrupt NOT active ({:.1f} sec)\n", r.seconds);
        }
    }
    return r;
}

PinPollResult poll_for_interrupt_pin(PSE& pse, double timeout, bool active, bool do_print) {
    Bus* bus = pse.i2c_bus();
    // Checked before polling, because the condition below dereferences the bus pointer on each
    // pass.
    if (bus == nullptr) throw ConnectionError("No I2C bus: no bridge was opened, or the chip object was closed");
    // Keeps the last pin level read, whether or not it was the wanted one; stays empty if no pass
    // ran.
    std::optional<bool> state;
    const auto r = poll_until(timeout, [&](Stopwatch&) {
        state = bus->get_interrupt_active();
        // Waits for either level: with active = false the wait ends when the interrupt is
        // released.
        return *state == active;
    });
    if (do_print) {
        // Reports the level of the pin, not the success of the wait. With active = false, "NOT
        // active" is the wanted outcome. An empty state compares unequal to true and also lands in
        // the second message.
        if (state == true)
            fmt::print("Interrupt active ({:.1f} sec)\n", r.seconds);
        else
            fmt::print("Interrupt NOT active ({:.1f} sec)\n", r.seconds);
    }
    // No met flag is passed on here; a caller learns the outcome by comparing the returned state
    // with the level it asked for.
    return {state, r.seconds};
}

TimedResult poll_for_detect_class_events(PSE& pse, double timeout, bool clear_on_read, bool do_print) {
    const auto& R = pse.DEFS.REG;
    const int addr = clear_on_read ? R.PROBE_EVENT_COR.ADDR : R.PROBE_EVENT_RO.ADDR;
    const auto r = poll_until(timeout, [&](Stopwatch&) {
        bool any = false;
        for (int quad : pse.DEFS.QUADS) {
            // pse.read takes only a register address, so the quad has to be selected before each
            // read.
            pse.address_quad(quad);
            // Every quad is read in each pass, even after an event was found.
            if (pse.read(addr) != 0) any = true;
        }
        // The result tells only that some quad had an event, not which one. After clearing reads
        // that detail cannot be read back from the chip.
        return any;
    });
    if (do_print) {
        if (r.met)
            fmt::print("DET/CLASS events occurred in {:.3f}s\n", r.seconds);
        else
            fmt::print("DET/CLASS events did NOT occur in {:.3f}s\n", r.seconds);
    }
    return r;
}

TimedResult time_port_detect_cc(PSE& pse, int port, bool clear_on_read, double timeout, bool do_print) {
    const auto r = time_port_event(pse, port, clear_on_read, timeout, &PSE::get_port_detect_connection_check_done);
    if (do_print) {
        if (r.met)
            fmt::print("Port {} detect/cc done in {:4.3f}s\n", port, r.seconds);
        else
            fmt::print("Port {} detect/cc NOT done in {:4.3f}s\n", port, r.seconds);
    }
    return r;
}

TimedResult time_port_class_done(PSE& pse, int port, bool clear_on_read, double timeout, bool do_print) {
    const auto r = time_port_event(pse, port, clear_on_read, timeout, &PSE::get_port_class_done);
    if (do_print) {
        if (r.met)
            fmt::print("Port {} classification done in {:.3f}s\n", port, r.seconds);
        else
            fmt::print("Port {} classification NOT done in {:.3f}s\n", port, r.seconds);
    }
    return r;
}

TimedResult time_port_on(PSE& pse, int port, double timeout, bool do_print) {
    // The argument is checked here because the condition calls port_on, which has no check of its
    // own.
    pse._validate_port_arg(port);
    const auto r = poll_until(timeout, [&](Stopwatch&) { return port_on(pse, port); });
    if (do_print) {
        if (r.met)
            fmt::print("Port {} turned on in {:4.3f}s\n", port, r.seconds);
        else
            fmt::print("Port {} did NOT turn on in {:4.3f}s\n", port, r.seconds);
    }
    return r;
}

TimedResult time_port_off(PSE& pse, int port, double timeout, bool do_print) {
    pse._validate_port_arg(port);
    const auto r = poll_until(timeout, [&](Stopwatch&) { return port_off(pse, port); });
    if (do_print) {
        if (r.met)
            fmt::print("Port {} turned off in {:4.3f}s\n", port, r.seconds);
        else
            fmt::print("Port {} did NOT turn off in {:4.3f}s\n", port, r.seconds);
    }
    return r;
}

PowerInterruptBitsResult time_power_interrupt_bits(PSE& pse, int quad, double timeout, bool do_print) {
    pse._validate_quad_arg(quad);
    PowerInterruptBitsResult out;
    bool enable_seen = false;
    bool good_seen = false;
    const auto r = poll_until(timeout, [&](Stopwatch& watch) {
        // Written straight into the result, so after a timeout the caller can see which of the two
        // bits was still missing.
        out.power_enable = pse.get_power_enable_event_interrupt(quad);
        // The seen flags only limit the message to the first sighting; they play no part in ending
        // the wait.
        if (out.power_enable == 1 && !enable_seen) {
            enable_seen = true;
            if (do_print) fmt::print("QUAD {} POWER_ENABLE interrupt bit: {:.3f}s\n", quad, watch.elapsed());
        }
        out.power_good = pse.get_power_good_event_interrupt(quad);
        if (out.power_good == 1 && !good_seen) {
            good_seen = true;
            if (do_print) fmt::print("QUAD {} POWER_GOOD interrupt bit: {:.3f}s\n", quad, watch.elapsed());
        }
        // Both bits must be 1 in the same pass. If enable reads 1 and then drops to 0 as good
        // becomes 1, both messages have been printed but polling goes on.
        return out.power_enable == 1 && out.power_good == 1;
    });
    out.seconds = r.seconds;
    return out;
}

TimedResult time_port_pair_on(PSE& pse, int port_pair, double timeout, bool do_print) {
    const auto [even, odd] = pse.port_pair_to_even_odd_ports(port_pair);
    bool even_on = false;  // a state never read prints as not on
    bool odd_on = false;
    const auto r = poll_until(timeout, [&](Stopwatch&) {
        // Both ports are read into variables before they are combined. Calling port_on twice
        // inside the && would skip the odd port while the even one is off, and the timeout report
        // would show an old state.
        even_on = port_on(pse, even);
        odd_on = port_on(pse, odd);
        return even_on && odd_on;
    });
    if (do_print) {
        if (r.met) {
            fmt::print("Ports {}+{} turned on in {:4.3f}s\n", even, odd, r.seconds);
        } else {
            fmt::print("Ports {}+{} did NOT turn on in {:4.3f}s\n", even, odd, r.seconds);
            fmt::print("Port {} on: {}\n", even, even_on ? 1 : 0);
            fmt::print("Port {} on: {}\n", odd, odd_on ? 1 : 0);
        }
    }
    return r;
}

TimedResult time_port_pair_off(PSE& pse, int port_pair, double timeout, bool do_print) {
    const auto [even, odd] = pse.port_pair_to_even_odd_ports(port_pair);
    bool even_off = false;  // a state never read prints as not off
    bool odd_off = false;
    const auto r = poll_until(timeout, [&](Stopwatch&) {
        even_off = port_off(pse, even);
        odd_off = port_off(pse, odd);
        return even_off && odd_off;
    });
    if (do_print) {
        if (r.met) {
            fmt::print("Ports {}+{} turned off in {:4.3f}s\n", even, odd, r.seconds);
        } else {
            fmt::print("Ports {}+{} did NOT turn off in {:4.3f}s\n", even, odd, r.seconds);
            // False here means that at least one of the port's two bits was still set, or that it
            // was never read; it does not prove the port is fully on.
            fmt::print("Port {} off: {}\n", even, true_false(even_off));
            fmt::print("Port {} off: {}\n", odd, true_false(odd_off));
        }
    }
    return r;
}

TurnOnOrderResult poll_for_primary_secondary_turn_on(PSE& pse, int port_pair, double timeout, bool do_print) {
    const auto [even, odd] = pse.port_pair_to_even_odd_ports(port_pair);
    TurnOnOrderResult out;
    out.first_port = even;
    out.second_port = odd;
    const auto r = poll_until(timeout, [&](Stopwatch&) {
        // Reads go through out.first_port and out.second_port, so after a swap each flag still
        // belongs to the port stored beside it.
        out.first_on = pse.get_port_power_enable_and_good(out.first_port);
        out.second_on = pse.get_port_power_enable_and_good(out.second_port);
        // The order is fixed once, in the first pass that finds exactly one port on, and later
        // changes do not revise it.
        if (!out.order_determined && out.first_on != out.second_on) {
            if (out.second_on) {
                // Ports and flags are swapped together. With ports 2 and 3 and only 3 on, (2, 3)
                // with (false, true) becomes (3, 2) with (true, false).
                std::swap(out.first_port, out.second_port);
                std::swap(out.first_on, out.second_on);
            }
            out.order_determined = true;
            if (do_print) fmt::print("Port {} turned on first, assigning primary\n", out.first_port);
        }
        return out.met();
    });
    out.seconds = r.seconds;
    if (do_print) {
        // Reached when neither port came on, or when both came on between two passes. The result
        // then keeps the even port first.
        if (!out.order_determined) fmt::print("Ports never turned on one at a time, no order determined\n");
        if (r.met) {
            fmt::print("Ports {}+{} turned on in {:4.3f}s\n", out.first_port, out.second_port, r.seconds);
        } else {
            fmt::print("Ports {}+{} did NOT both turn on in {:4.3f}s\n", out.first_port, out.second_port, r.seconds);
            fmt::print("Port {} on: {}\n", out.first_port, true_false(out.first_on));
            fmt::print("Port {} on: {}\n", out.second_port, true_false(out.second_on));
        }
    }
    return out;
}

TimedResult time_port_pair_detect_cc_done(PSE& pse, int port_pair, bool clear_on_read, double timeout,
                                          bool do_print) {
    const auto r = time_port_pair_event(pse, port_pair, clear_on_read, timeout, &PSE::bit_port_pair_detect_cc_done);
    if (do_print) {
        if (r.met)
            fmt::print("Port pair {} detect/cc done in {:.3f}s\n", port_pair, r.seconds);
        else
            fmt::print("Port pair {} detect/cc NOT done in {:.3f}s\n", port_pair, r.seconds);
    }
    return r;
}

TimedResult time_port_pair_class_done(PSE& pse, int port_pair, bool clear_on_read, double timeout, bool do_print) {
    const auto r = time_port_pair_event(pse, port_pair, clear_on_read, timeout, &PSE::bit_port_pair_class_done);
    if (do_print) {
        if (r.met)
            fmt::print("Port pair {} classification done in {:.3f}s\n", port_pair, r.seconds);
        else
            fmt::print("Port pair {} classification NOT done in {:.3f}s\n", port_pair, r.seconds);
    }
    return r;
}

TimedResult handle_port_pair_class_done(PSE& pse, int port_pair, double timeout, bool do_print) {
    const auto [even, odd] = pse.port_pair_to_even_odd_ports(port_pair);
    // Uses the clear-on-read register without a choice, so an event shows up in one read only.
    // Both ports must therefore be decoded from the same byte.
    const int addr = pse.DEFS.REG.PROBE_EVENT_COR.ADDR;
    bool sent_even = false;
    bool sent_odd = false;
    const auto r = poll_until(timeout, [&](Stopwatch& watch) {
        const int data = pse.read(addr);
        // Taken before any command is sent, so two ports found in the same read print the same
        // time and the cost of the first command is not counted.
        const double t = watch.elapsed();
        // Each port is paired with a pointer to its flag, so setting *sent updates the outer
        // variable and is remembered in later passes.
        for (auto [port, sent] : {std::pair<int, bool*>{even, &sent_even}, std::pair<int, bool*>{odd, &sent_odd}}) {
            // The flag keeps a repeated class event from sending a second power-on command to a
            // port already handled.
            if (pse.bit_port_class_done(data, port) == 1 && !*sent) {
                if (do_print) fmt::print("CLASS_DONE on port {} after {:.3f} - Sending PB-ON\n", port, t);
                pse.push_button_port_on(port);
                *sent = true;
            }
        }
        // Success means that both commands were sent, not that the ports have power. After a
        // timeout, one port may already have been commanded.
        return sent_even && sent_odd;
    });
    if (do_print) {
        if (r.met)
            fmt::print("Port pair {} classification done in {:.3f}s\n", port_pair, r.seconds);
        else
            fmt::print("Port pair {} classification NOT done in {:.3f}s\n", port_pair, r.seconds);
    }
    return r;
}

TimedResult time_all_ports_on(PSE& pse, double timeout, bool do_print) {
    const auto r = poll_until(timeout, [&](Stopwatch&) {
        bool all_on = true;
        for (int port : pse.DEFS.PORTS) {
            // No early exit: each pass reads all ports, so its length does not depend on which
            // port is still off.
            if (!pse.get_port_power_enable_and_good(port)) all_on = false;
        }
        return all_on;
    });
    if (do_print) {
        if (r.met) {
            fmt::print("All ports turned on in {:4.3f}s\n", r.seconds);
        } else {
            fmt::print("All ports did NOT turn on in {:4.3f}s\n", r.seconds);
            pse.report_reg_both_quads(pse.DEFS.REG.POWER_STATUS);
        }
    }
    return r;
}

TimedResult time_all_ports_off(PSE& pse, double timeout, bool do_print) {
    std::vector<std::optional<int>> status(pse.DEFS.QUADS.size());  // of the last pass; empty when never read
    const auto r = poll_until(timeout, [&](Stopwatch&) {
        bool all_off = true;
        for (std::size_t i = 0; i < pse.DEFS.QUADS.size(); ++i) {
            // Indexed like DEFS.QUADS, so the report below can match each value to its quad. The
            // whole status value must be 0: a single remaining bit, such as 0x01, keeps the wait
            // going.
            status[i] = pse.get_power_status(pse.DEFS.QUADS[i]);
            if (*status[i] != 0) all_off = false;
        }
        return all_off;
    });
    if (do_print) {
        if (r.met) {
            fmt::print("All ports turned off in {:4.3f}s\n", r.seconds);
        } else {
            fmt::print("All ports did NOT turn off in {:4.3f}s\n", r.seconds);
            for (std::size_t i = 0; i < status.size(); ++i) {
                const int quad = pse.DEFS.QUADS[i];
                if (status[i])
                    fmt::print("Quad{} power status = 0x{:02x}\n", quad, *status[i]);
                else
                    fmt::print("Quad{} power status = not read\n", quad);
            }
        }
    }
    return r;
}

}  // namespace vantrel
