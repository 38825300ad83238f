// The ports: detection, connection check, classification, power-up, policing, disconnect and
// autoclass, driven by the port modes, the enables and the push buttons.

#include <algorithm>
#include <cmath>

#include "vboard/board.hpp"
#include "vboard/chip.hpp"
#include "vboard/chip_regs.hpp"

namespace vantrel::vboard {

namespace {

// PSE output power per class (W), and the highest class an amount of power serves.
constexpr double kClassPower[9] = {15.5, 4.0, 7.0, 15.5, 30.0, 45.0, 60.0, 75.0, 90.0};

// Searches downwards, so the highest class that fits wins: 50 W gives class 5, 15.5 W class 3, and
// 3 W gives -1. Class 0 is never returned; its power is that of class 3.
int class_for_watts(double watts) {
    for (int c = 8; c >= 1; --c) {
        if (watts >= kClassPower[c]) return c;
    }
    return -1;
}

// Power a PD may draw once it is assigned a class (W): a demoted PD keeps within it.
double pd_limit(int assigned, bool dual) {
    // For a dual-signature PD the limit is per pairset, so the caller halves the draw before
    // applying it. The clamp turns an assigned class of -1 into class 0.
    constexpr double single[9] = {13.0, 3.84, 6.49, 13.0, 25.5, 40.0, 51.0, 62.0, 71.3};
    if (dual && assigned == 5) return 35.6;
    return single[std::clamp(assigned, 0, 8)];
}

// Police thresholds the firmware sets for an assigned class (W).
constexpr double kPolice2pClass[6] = {15.5, 4.0, 7.0, 15.5, 30.0, 45.0};               // one pairset
// The two pairset thresholds add up to more than the whole-port one (class 6: 2 x 39.5 = 79 W
// against 60 W), so an uneven split between the pairsets is tolerated while the total is still
// policed.
constexpr double kPolice2pOf4p[9] = {17.0, 4.0, 7.0, 17.0, 32.0, 32.0, 39.5, 45.5, 54.0};  // per pairset of a 4-pair port
constexpr double kPolice4p[9] = {17.0, 4.0, 7.0, 17.0, 32.0, 45.0, 60.0, 75.0, 90.0};      // whole 4-pair port
constexpr double kPoliceDual[6] = {15.5, 4.0, 7.0, 15.5, 30.0, 45.0};                  // per pairset, "0d" to "5d"

// Rounds to the nearest count and saturates at 255, the most an 8-bit police register holds.
std::uint8_t police_count(double watts) {
    return static_cast<std::uint8_t>(std::min(255L, std::lround(watts / px::WATTS_PER_POLICE_COUNT)));
}

// Class events a classification takes for a class.
int class_events(int cls) {
    if (cls <= 3) return 1;
    if (cls == 4) return 3;
    if (cls <= 6) return 4;
    return 5;
}

}  // namespace

// PORT_MODE has two bits per port: port 2 is in bits 5..4. DETECT_CLASS_ENABLE has the detection
// enables in its low nibble and the classification enables in its high one.
int Chip::mode(int q, int n) const { return (quads_[q].regs[px::PORT_MODE] >> (2 * n)) & 3; }
bool Chip::detect_enabled(int q, int n) const { return (quads_[q].regs[px::DETECT_CLASS_ENABLE] >> n) & 1; }
bool Chip::class_enabled(int q, int n) const { return (quads_[q].regs[px::DETECT_CLASS_ENABLE] >> (4 + n)) & 1; }

// Bit 3 of POWER_ALLOCATION makes ports 0 and 1 a 4-pair port, bit 7 ports 2 and 3. On the other
// models the bits have no such effect.
bool Chip::pair_four_pair(int q, int n) const {
    return config_.model == Model::PX8814 && ((quads_[q].regs[px::POWER_ALLOCATION] >> (3 + 4 * (n / 2))) & 1);
}

// TIMING is read as two-bit fields: shift 0 selects the disconnect time, 2 the overload time and 4
// the start time.
int Chip::timing_field(int q, int shift) const { return (quads_[q].regs[px::TIMING] >> shift) & 3; }

Chip::View Chip::view(int q, int n) const {
    const Jack& j = jacks_[physical_port(q, n)];
    return {j.pd.get(), j.pairset};
}

// The partner is found by wiring, not by logical number. With the map {0, 2, 1, 3}, logical port 0
// sits on physical 0, its neighbour is physical 1, and the result is logical port 2. The result is
// -1 unless both jacks hold the same PD.
int Chip::partner_of_pd(int q, int n) const {
    const Quad& qd = quads_[q];
    const int other = qd.map[n] ^ 1;
    for (int m = 0; m < 4; ++m) {
        if (qd.map[m] == other) {
            return jacks_[4 * q + other].pd && jacks_[4 * q + other].pd == jacks_[physical_port(q, n)].pd ? m : -1;
        }
    }
    return -1;
}

// The start may lie in the future: after a fault it is t + 1.0 by default, so the detection result
// comes at t + 1.3.
void Chip::start_cycle(int q, int n, double at) {
    Port& p = quads_[q].ports[n];
    p.cycling = true;
    p.one_shot_class = false;
    p.probe = Port::Probe::Detecting;
    p.probe_due = at + board_.timings().detection;
}

// Ends the probing alone: power state and the last detection and class results stay as they are.
void Chip::stop_probe(int q, int n) {
    Port& p = quads_[q].ports[n];
    p.probe = Port::Probe::Idle;
    p.probe_due = kNever;
    p.cycling = false;
    p.one_shot_class = false;
}

// Turns the signature of the PD into a detection code and the two measured values, then either
// goes on to classification or ends the cycle. An empty jack counts as infinite resistance.
void Chip::finish_detection(int q, int n, double t) {
    Quad& qd = quads_[q];
    Port& p = qd.ports[n];
    const View v = view(q, n);
    int code = px::DET_OPEN;
    double ohms = std::numeric_limits<double>::infinity();
    double farads = 0.0;
    if (v.pd != nullptr) {
        ohms = v.pd->signature().ohms;
        farads = v.pd->signature().farads;
        // The order decides when several tests match: 25 kOhm with 12 uF reports the capacitance,
        // not a valid signature. Both ends, 19000 and 26500, are valid, and 500 kOhm or more stays
        // open.
        if (ohms < 2000.0) {
            code = px::DET_SHORT;
        } else if (farads >= 10e-6) {
            code = px::DET_CPD_TOO_LARGE;
        } else if (ohms < 19000.0) {
            code = px::DET_LOW;
        } else if (ohms <= 26500.0) {
            code = px::DET_VALID;
        } else if (ohms < 500e3) {
            code = px::DET_HIGH;
        }
    }
    const int old = p.status & 0x0F;
    p.status = static_cast<std::uint8_t>((p.status & 0xF0) | code);
    // lround has no defined result for infinity, so an open port gets the top count directly.
    p.resistance = std::isfinite(ohms) ? static_cast<std::uint8_t>(std::min(255L, std::lround(ohms / px::OHMS_PER_COUNT)))
                                       : 0xFF;
    p.capacitance = static_cast<std::uint8_t>(std::min(255L, std::lround(farads / px::FARADS_PER_COUNT)));
    p.detect_valid = code == px::DET_VALID;
    if (!p.detect_valid) {
        // Nothing valid to classify: the last class no longer stands.
        p.status &= 0x0F;
        p.class_results = 0;
        p.seen_class = -1;
        p.class_error = false;
        qd.regs[px::AUTOCLASS_CC] &= static_cast<std::uint8_t>(~(1 << (4 + n)));
    }
    // This reads the detection state of both ports of the pair, so it must come after detect_valid
    // is set above.
    update_connection_check(q, n / 2);
    // With MISC_DETECT_CHANGE set, a repeated result latches nothing; otherwise each finished
    // detection latches the event.
    if (!(qd.regs[px::MISC] & px::MISC_DETECT_CHANGE) || code != old) latch(qd, EV_PROBE, 1 << n);

    if (p.detect_valid && (p.one_shot_class || (p.cycling && class_enabled(q, n)))) {
        p.probe = Port::Probe::Classifying;
        p.probe_due = t + class_duration(q, n);
    } else {
        end_cycle(q, n, t);
    }
}

// The number of class events is limited by what the port can offer, but not below class 3. A class
// 6 PD on a port good for class 4 takes 3 events, 30 ms by default. An empty jack or a class fault
// takes one.
double Chip::class_duration(int q, int n) const {
    const View v = view(q, n);
    int events = 1;
    if (v.pd != nullptr && !v.pd->class_fault()) {
        const int cls = v.pd->pairset_class(v.pairset);
        const bool dual = v.pd->dual_signature();
        const int top = max_class(q, n, v.pd->takes_four_pairs() && !dual, dual);
        events = class_events(std::min(cls == 0 ? 3 : cls, std::max(top, 3)));
    }
    return events * board_.timings().class_event;
}

// Single-signature classes 5 to 8 have consecutive codes on the PX8814, so class 7 is CLS_5_4P_SS
// + 2. A dual-signature PD has one code from class 5 up, and the 2-pair models have one as well.
int Chip::class_code(int pd_class, bool dual) const {
    if (pd_class == 0) return px::CLS_0;
    if (pd_class <= 4) return pd_class;
    if (config_.model != Model::PX8814) return px::CLS_5_NORMAL_2P;
    if (dual) return px::CLS_5_4P_DS;
    return px::CLS_5_4P_SS + (pd_class - 5);
}

// Gives the highest class the port's allocation serves, or -1 for none. Ports 0 and 1 use the low
// nibble, ports 2 and 3 the high one; its lower three bits are the code looked up below.
int Chip::max_class(int q, int n, bool four_pair_pd, bool dual) const {
    const std::uint8_t alloc = quads_[q].regs[px::POWER_ALLOCATION];
    const int k = n / 2;
    const int code = (alloc >> (4 * k)) & 7;
    if (pair_four_pair(q, n)) {
        constexpr double watts4p[8] = {15.5, 15.5, -1.0, 30.0, 45.0, 60.0, 75.0, 90.0};
        const double w = watts4p[code];
        if (w < 0.0) return -1;
        // The power is shared by two pairsets. Code 5 is 60 W, which makes 30 W and class 4 for
        // each pairset of a dual-signature PD, but class 6 for a single-signature 4-pair PD.
        if (dual) return std::min(class_for_watts(w / 2.0), 5);
        return four_pair_pd ? class_for_watts(w) : std::min(class_for_watts(w), 4);
    }
    if (config_.model == Model::PX8814) {
        // In 2-pair use one code sets both ports of the pair, each from its own table: code 4
        // gives the even port 7 W (class 2) and the odd port 15.5 W (class 3).
        constexpr double first[8] = {15.5, 4.0, 7.0, 30.0, 7.0, 15.5, 15.5, 30.0};
        constexpr double second[8] = {15.5, 4.0, 7.0, 30.0, 15.5, 7.0, 30.0, 15.5};
        return std::min(class_for_watts(n % 2 == 0 ? first[code] : second[code]), 4);
    }
    // PX8813 and PX8812: codes 4 and 6 serve 2-pair class 5; code 7 serves nothing.
    constexpr double watts[8] = {15.5, 4.0, 7.0, 30.0, 45.0, 45.0, 45.0, -1.0};
    if (watts[code] < 0.0) return -1;
    return std::min(class_for_watts(watts[code]), code == 4 || code == 6 ? 5 : 4);
}

void Chip::finish_classification(int q, int n, double t) {
    Quad& qd = quads_[q];
    Port& p = qd.ports[n];
    const View v = view(q, n);
    const int old = p.status >> 4;
    int code = px::CLS_UNKNOWN;
    // The results start out as a failure, so an empty jack or a class fault leaves them that way
    // with no further code.
    p.seen_class = -1;
    p.class_error = true;
    p.class_results = 0;
    bool autoclass = false;
    if (v.pd != nullptr && v.pd->class_fault()) {
        code = px::CLS_OVER_CURRENT;
    } else if (v.pd != nullptr) {
        const int cls = v.pd->pairset_class(v.pairset);
        const bool dual = v.pd->dual_signature();
        const bool four = v.pd->takes_four_pairs() && !dual;
        const int top = max_class(q, n, four, dual);
        // Class 0 has no power step of its own and needs that of class 3.
        const int need = cls == 0 ? 3 : cls;
        const int requested = class_code(cls, dual);
        // A PD asking for too much gets the port's highest class if that is at least 3. Below
        // that, the assigned code stays 0.
        int assigned = 0;
        if (top >= 0 && need <= top) {
            assigned = requested;
        } else if (top >= 3) {
            assigned = class_code(top, dual);
        }
        // With a single class event the chip cannot tell a class 4+ PD from class 4.
        code = (top <= 3 && need > 3 && !dual) ? px::CLS_4PLUS_TYPE1_LIMITED : requested;
        // The assigned class goes in the high nibble and the requested one in the low: a class 6
        // PD on a port good for class 4 has 4 above the code for class 6.
        p.class_results = static_cast<std::uint8_t>((assigned << 4) | requested);
        p.seen_class = cls;
        p.seen_dual = dual;
        p.seen_four_pair = four;
        p.class_error = false;
        autoclass = v.pd->autoclass_power().has_value();
    }
    auto& cc = qd.regs[px::AUTOCLASS_CC];
    // Bits 4 to 7 flag autoclass per port; the low nibble holds the connection check of the two
    // pairs and must be kept.
    cc = static_cast<std::uint8_t>(autoclass ? cc | (1 << (4 + n)) : cc & ~(1 << (4 + n)));
    p.status = static_cast<std::uint8_t>((code << 4) | (p.status & 0x0F));
    if (!(qd.regs[px::MISC] & px::MISC_CLASS_CHANGE) || code != old) latch(qd, EV_PROBE, 1 << (4 + n));
    end_cycle(q, n, t);
}

void Chip::end_cycle(int q, int n, double t) {
    Port& p = quads_[q].ports[n];
    // This must be read before the probe goes back to Idle below.
    const bool classified = p.probe == Port::Probe::Classifying;
    p.one_shot_class = false;
    p.probe = Port::Probe::Idle;
    p.probe_due = kNever;
    const int m = mode(q, n);
    // In AUTO with classification enabled, a detection alone does not power the port; a
    // classification must have just ended. A refused port falls through and is detected again.
    if (m == px::MODE_AUTO && p.detect_valid && (classified || !class_enabled(q, n))) try_power_on(q, n, t, false);
    // A port that is on, or waiting for its delayed start, is not probed again until it goes off.
    if (p.enabled || p.enable_due != kNever) return;
    if (p.cycling && (m == px::MODE_SEMI_AUTO || m == px::MODE_AUTO) && detect_enabled(q, n)) {
        start_cycle(q, n, t);
    } else {
        p.cycling = false;
    }
}

void Chip::update_connection_check(int q, int k) {
    Quad& qd = quads_[q];
    int result = px::CC_UNKNOWN;
    if (pair_four_pair(q, 2 * k)) {
        const Port& a = qd.ports[2 * k];
        const Port& b = qd.ports[2 * k + 1];
        const View va = view(q, 2 * k);
        const View vb = view(q, 2 * k + 1);
        // A pair with no valid signature counts as invalid if either port saw something, such as a
        // short. Two open or untested ports leave the check unknown.
        const auto idle = [](const Port& p) {
            const int d = p.status & 0x0F;
            return d == px::DET_OPEN || d == px::DET_UNKNOWN;
        };
        if (a.detect_valid && b.detect_valid) {
            result = (va.pd != nullptr && va.pd == vb.pd && va.pd->dual_signature()) ? px::CC_DUAL : px::CC_SINGLE;
        } else if (a.detect_valid || b.detect_valid) {
            result = px::CC_SINGLE;  // a 2-pair PD on one pairset of the port
        } else if (!(idle(a) && idle(b))) {
            result = px::CC_INVALID;
        }
    }
    auto& cc = qd.regs[px::AUTOCLASS_CC];
    cc = static_cast<std::uint8_t>((cc & ~(3 << (2 * k))) | (result << (2 * k)));
}

// Checks detection, class and allocation in that order and then powers the port, records a
// power-on fault, or delays the start. The class comes from the last classification, not from the
// PD itself.
void Chip::try_power_on(int q, int n, double t, bool by_push_button) {
    Quad& qd = quads_[q];
    Port& p = qd.ports[n];
    if (p.enabled || p.enable_due != kNever) return;
    const int m = mode(q, n);
    if (m == px::MODE_OFF || blocked()) return;
    if (m == px::MODE_MANUAL) {
        if (!by_push_button) return;
        // MANUAL powers on command, without looking at the detection.
        p.assigned_class = -1;
        p.demoted = false;
        enable_port(q, n, t);
        return;
    }
    int fault = 0;
    int cls = 0;
    bool dual = false;
    bool four = false;
    if (!p.detect_valid) {
        fault = px::POF_INVALID_DETECT;
    } else if (class_enabled(q, n) || p.class_error || p.seen_class >= 0) {
        if (p.seen_class < 0) {
            fault = px::POF_CLASSIFICATION_ERROR;
        } else {
            cls = p.seen_class;
            dual = p.seen_dual;
            four = p.seen_four_pair;
        }
    }
    // Without classification the PD gets class 0 power.
    int assigned = cls;
    bool demoted = false;
    if (fault == 0) {
        const int top = max_class(q, n, four, dual);
        // A class 6 PD on a port good for class 4 is powered as class 4 and marked demoted. A
        // class 3 PD on a port good for class 2 is refused, because demotion goes no lower than
        // class 3.
        const int need = cls == 0 ? 3 : cls;
        if (top < 0) {
            fault = px::POF_INSUFFICIENT_ALLOCATION;
        } else if (need > top) {
            if (top >= 3) {
                assigned = top;
                demoted = true;
            } else {
                fault = px::POF_INSUFFICIENT_ALLOCATION;
            }
        }
    }
    if (fault != 0) {
        // A 2-pair PD on the other pairset of a 4-pair port: this pairset just stays off.
        if (fault == px::POF_INVALID_DETECT && pair_four_pair(q, n) && qd.ports[n ^ 1].detect_valid) return;
        // Each port has a two-bit fault code, and a new fault replaces the old one.
        qd.power_on_fault = static_cast<std::uint8_t>((qd.power_on_fault & ~(3 << (2 * n))) | (fault << (2 * n)));
        latch(qd, EV_ILIM_START, 1 << n);
        return;
    }
    p.assigned_class = assigned;
    p.assigned_dual = dual;
    p.assigned_four_pair = four;
    p.demoted = demoted;
    // The odd channel starts after the even one: with the default gap, an even port enabled at
    // 2.000 s puts the odd one at 2.010 s. If the even port is off, or the gap has passed, the odd
    // one starts now.
    if (pair_four_pair(q, n) && n % 2 == 1) {
        const Port& even = qd.ports[n - 1];
        double start = t;
        const double gap = board_.timings().secondary_start;
        if (even.enable_due != kNever) {
            start = even.enable_due + gap;
        } else if (even.enabled && even.enabled_at + gap > t) {
            start = even.enabled_at + gap;
        }
        if (start > t) {
            // From here enable_due alone carries the start; fire() completes it with the class
            // assigned above.
            p.enable_due = start;
            p.probe = Port::Probe::Idle;
            p.probe_due = kNever;
            return;
        }
    }
    enable_port(q, n, t);
}

// Switches the port on and starts the timer for power good. The police thresholds are set from the
// assigned class, so the class must be stored before the call.
void Chip::enable_port(int q, int n, double t) {
    Quad& qd = quads_[q];
    Port& p = qd.ports[n];
    p.enabled = true;
    p.enabled_at = t;
    p.enable_due = kNever;
    p.probe = Port::Probe::Idle;
    p.probe_due = kNever;
    latch(qd, EV_POWER, 1 << n);
    p.good_due = t + px::TSTART_SECONDS[timing_field(q, 4)];

    const int c = p.assigned_class;
    const bool manual_police = (qd.regs[px::MAX_ILIM_MANUAL_POLICE] >> n) & 1;
    // A port forced on in MANUAL has no class, and a manual police bit reserves the threshold for
    // the host; in both cases the registers keep their values.
    if (c >= 0 && !manual_police) {
        const bool four_port = pair_four_pair(q, n) && p.assigned_four_pair;
        // The 2-pair tables end at class 5, so the index is capped; the 4-pair tables run to class
        // 8. A class 6 PD on a 4-pair port gets 39.5 W per pairset and 60 W for the whole port.
        double watts = kPolice2pClass[std::min(c, 5)];
        if (p.assigned_dual) {
            watts = kPoliceDual[std::min(c, 5)];
        } else if (four_port) {
            watts = kPolice2pOf4p[c];
        }
        qd.regs[px::POLICE_2P + n] = police_count(watts);
        if (four_port) qd.regs[px::POLICE_4P + n / 2] = police_count(kPolice4p[c]);
    }
    const View v = view(q, n);
    if (v.pd != nullptr && v.pd->autoclass_power() && !p.autoclass_manual) {
        p.autoclass_due = t + board_.timings().autoclass_measurement;
    }
}

// Also cancels a start still waiting, which latches no event because the port was not on yet. A
// negative delay means no new detection, as on entry to the bootloader; zero restarts at once.
void Chip::power_off(int q, int n, double t, double restart_delay) {
    Quad& qd = quads_[q];
    Port& p = qd.ports[n];
    if (!p.enabled && p.enable_due == kNever) return;
    std::uint8_t bits = 0;
    if (p.enabled) bits |= 1 << n;
    if (p.good) bits |= 1 << (4 + n);
    p.enabled = false;
    p.good = false;
    p.enable_due = p.good_due = p.mpdo_due = p.overload_due = p.autoclass_due = kNever;
    // The timer of the pair lives on the even port. When the odd port goes off, it is left for
    // reevaluate() to judge by the remaining draw.
    if (n % 2 == 0) p.overload4p_due = kNever;
    if (p.autoclass_manual) {
        qd.regs[px::AUTOCLASS_CONTROL] &= static_cast<std::uint8_t>(~(1 << (4 + n)));
        p.autoclass_manual = false;
    }
    p.assigned_class = -1;
    p.demoted = false;
    if (bits != 0) latch(qd, EV_POWER, bits);
    const int m = mode(q, n);
    if (restart_delay >= 0.0 && (m == px::MODE_SEMI_AUTO || m == px::MODE_AUTO) && detect_enabled(q, n)) {
        start_cycle(q, n, t + restart_delay);
    }
}

// Clears results, events and settings of the port but neither its power state nor its timers;
// those are handled by power_off() and stop_probe().
void Chip::shutdown_reset(int q, int n) {
    Quad& qd = quads_[q];
    Port& p = qd.ports[n];
    const int k = n / 2;
    // One bit for the port in each nibble: for port 2, 0x11 << 2 is 0x44 and the mask is 0xBB.
    const auto port_bits = static_cast<std::uint8_t>(~(0x11 << n));
    qd.events[EV_PROBE] &= port_bits;
    qd.events[EV_DISCONNECT_PCUT] &= port_bits;
    qd.events[EV_ILIM_START] &= port_bits;
    qd.events[EV_SUPPLY] &= static_cast<std::uint8_t>(~(px::SUP_PORT12_PCUT << k));
    qd.regs[px::DETECT_CLASS_ENABLE] &= port_bits;
    qd.regs[px::AUTOCLASS_CC] &= static_cast<std::uint8_t>(~((3 << (2 * k)) | (1 << (4 + n))));
    qd.regs[px::POLICE_2P + n] = 0xFF;
    qd.regs[px::POLICE_4P + k] = 0xFF;
    // 0x55 picks the first pair's bit in each two-bit field; shifted by one, 0xAA picks the second
    // pair's.
    qd.regs[px::ILIM_PCUT_DISCONNECT_4P] &= static_cast<std::uint8_t>(~(0x55 << k));
    qd.power_on_fault &= static_cast<std::uint8_t>(~(3 << (2 * n)));
    p.status = 0;
    p.resistance = 0;
    p.class_results = 0;
    p.autoclass_power = 0;
    p.detect_valid = false;
    p.seen_class = -1;
    p.class_error = false;
}

void Chip::port_reset(int q, int n) {
    Quad& qd = quads_[q];
    Port& p = qd.ports[n];
    // The port goes back to its state after reset; its measurements and class results stay readable.
    Port fresh;
    fresh.resistance = p.resistance;
    fresh.capacitance = p.capacitance;
    fresh.class_results = p.class_results;
    fresh.autoclass_power = p.autoclass_power;
    // A fresh port has no timer set and is off, so this drops power and pending work without
    // latching a power event.
    p = fresh;
    const auto port_bits = static_cast<std::uint8_t>(~(0x11 << n));
    qd.events[EV_PROBE] &= port_bits;
    qd.events[EV_DISCONNECT_PCUT] &= port_bits;
    qd.events[EV_ILIM_START] &= port_bits;
    qd.regs[px::DETECT_CLASS_ENABLE] &= port_bits;
    qd.regs[px::AUTOCLASS_CONTROL] &= static_cast<std::uint8_t>(~(1 << (4 + n)));
}

// Gives the power drawn through one pairset. A demotion limits a dual-signature PD after halving,
// but other PDs before the split: 60 W held to class 4 is 25.5 W, or 12.75 W on each pairset. With
// one pairset on, that one carries it all.
double Chip::channel_power(int q, int n) const {
    const Port& p = quads_[q].ports[n];
    if (!p.enabled) return 0.0;
    const View v = view(q, n);
    if (v.pd == nullptr) return 0.0;
    double watts = v.pd->power();
    if (v.pd->dual_signature()) {
        watts /= 2.0;
        if (p.demoted) watts = std::min(watts, pd_limit(p.assigned_class, true));
        return watts;
    }
    if (p.demoted) watts = std::min(watts, pd_limit(p.assigned_class, false));
    if (v.pd->takes_four_pairs()) {
        const int other = partner_of_pd(q, n);
        if (other >= 0 && quads_[q].ports[other].enabled) watts /= 2.0;
    }
    return watts;
}

// Arms and cancels timers but switches nothing off itself; fire() does that when they run out. It
// can be called at any time, since a condition that persists keeps the due time it already has.
void Chip::reevaluate(double t) {
    const Limits& limits = board_.limits();
    for (int q = 0; q < num_quads(); ++q) {
        Quad& qd = quads_[q];
        for (int n = 0; n < 4; ++n) {
            Port& p = qd.ports[n];
            if (!p.enabled) {
                p.mpdo_due = p.overload_due = kNever;
                continue;
            }
            const double watts = channel_power(q, n);
            // At zero supply the current counts as zero, which avoids the division and reads as a
            // lost PD.
            const double amps = vpwr_ > 0.0 ? watts / vpwr_ : 0.0;
            const bool mps = view(q, n).pd != nullptr && amps >= limits.mps_current;
            const bool dc_disconnect = (qd.regs[px::DISCONNECT_ENABLE] >> n) & 1;
            if (!mps && dc_disconnect) {
                if (p.mpdo_due == kNever) p.mpdo_due = t + px::TMPDO_SECONDS[timing_field(q, 0)];
            } else {
                p.mpdo_due = kNever;
            }
            const bool pcut_disabled = (qd.regs[px::PRIORITY_PCUT_DISABLE] >> n) & 1;
            const double police = qd.regs[px::POLICE_2P + n] * px::WATTS_PER_POLICE_COUNT;
            // The draw must exceed the threshold; a port exactly at it is not overloaded. Falling
            // back in time cancels the cut, and a later overload gets the full delay again.
            if (!pcut_disabled && watts > police) {
                if (p.overload_due == kNever) p.overload_due = t + px::TOVLD_SECONDS[timing_field(q, 2)];
            } else {
                p.overload_due = kNever;
            }
        }
        for (int k = 0; k < 2; ++k) {
            // The pair's timer is kept on the even port even when just the odd one is on.
            Port& even = qd.ports[2 * k];
            const bool on = even.enabled || qd.ports[2 * k + 1].enabled;
            const bool pcut4p = pair_four_pair(q, 2 * k) && ((qd.regs[px::ILIM_PCUT_DISCONNECT_4P] >> (2 + k)) & 1);
            const double total = channel_power(q, 2 * k) + channel_power(q, 2 * k + 1);
            if (on && pcut4p && total > qd.regs[px::POLICE_4P + k] * px::WATTS_PER_POLICE_COUNT) {
                if (even.overload4p_due == kNever) even.overload4p_due = t + px::TOVLD_SECONDS[timing_field(q, 2)];
            } else {
                even.overload4p_due = kNever;
            }
        }
    }
}

void Chip::finish_autoclass(int q, int n, double /*t*/) {
    Quad& qd = quads_[q];
    Port& p = qd.ports[n];
    p.autoclass_due = kNever;
    // The result is marked done even if the port is off or empty by now; its power is then zero.
    std::uint8_t result = px::AUTOCLASS_DONE;
    const View v = view(q, n);
    if (p.enabled && v.pd != nullptr && v.pd->autoclass_power()) {
        double watts = *v.pd->autoclass_power();
        if (v.pd->dual_signature()) {
            watts /= 2.0;
        } else if (v.pd->takes_four_pairs()) {
            const int other = partner_of_pd(q, n);
            if (other >= 0 && qd.ports[other].enabled) watts /= 2.0;
        }
        // The cap of 127 keeps the count within seven bits of the result byte.
        const long count = std::min(127L, std::lround(watts / px::WATTS_PER_AUTOCLASS_COUNT));
        result |= static_cast<std::uint8_t>(count);
        // Automatic adjust: police at the measured power plus the margin of the PD's class.
        const bool adjust = (qd.regs[px::AUTOCLASS_CONTROL] >> n) & 1;
        const bool manual_police = (qd.regs[px::MAX_ILIM_MANUAL_POLICE] >> n) & 1;
        if (adjust && !manual_police && p.assigned_class >= 0) {
            const double margin = p.assigned_class <= 4 ? 0.5 : (p.assigned_class <= 6 ? 0.75 : 1.5);
            // Uses the rounded count the host reads, not the exact draw. A class 4 port measured
            // at 20 W is policed at about 20.5 W.
            qd.regs[px::POLICE_2P + n] = police_count(count * px::WATTS_PER_AUTOCLASS_COUNT + margin);
        }
    }
    p.autoclass_power = result;
    if (p.autoclass_manual) {
        qd.regs[px::AUTOCLASS_CONTROL] &= static_cast<std::uint8_t>(~(1 << (4 + n)));
        p.autoclass_manual = false;
    }
}

// Ports that are off are skipped inside power_off(). Detection resumes after the pause, but
// try_power_on() refuses power while the chip is blocked.
void Chip::shut_down_all(double t) {
    for (int q = 0; q < num_quads(); ++q) {
        for (int n = 0; n < 4; ++n) power_off(q, n, t, board_.timings().restart_after_fault);
    }
}

void Chip::oss_event(double t) {
    if (bootloader_) return;
    // Single-bit priority: the low-priority ports go. Multi-bit: the ports of the lowest priority
    // level now powered go, unless that level is the highest (0).
    int lowest = 0;
    // The lowest level must be known for the whole chip before the second loop sheds a port.
    // Larger numbers are lower priority: with powered ports at 0, 2 and 5, those at 5 go first,
    // and the next event takes those at 2.
    for (int q = 0; q < num_quads(); ++q) {
        const Quad& qd = quads_[q];
        for (int n = 0; n < 4; ++n) {
            if (!qd.ports[n].enabled && qd.ports[n].enable_due == kNever) continue;
            // Each register serves two ports, three bits in each nibble: port 3 is in bits 6..4 of
            // the second one.
            const int prio = (qd.regs[px::MULTIBIT_PRIORITY + n / 2] >> (4 * (n % 2))) & 7;
            if (qd.regs[px::MISC] & px::MISC_MULTIBIT_PRIORITY) lowest = std::max(lowest, prio);
        }
    }
    for (int q = 0; q < num_quads(); ++q) {
        Quad& qd = quads_[q];
        latch(qd, EV_SUPPLY, px::SUP_OSS);
        const bool multibit = qd.regs[px::MISC] & px::MISC_MULTIBIT_PRIORITY;
        for (int n = 0; n < 4; ++n) {
            bool shed = false;
            if (multibit) {
                const int prio = (qd.regs[px::MULTIBIT_PRIORITY + n / 2] >> (4 * (n % 2))) & 7;
                // Ports at this level that are off match too, but power_off() ignores them.
                shed = lowest > 0 && prio == lowest;
            } else {
                shed = (qd.regs[px::PRIORITY_PCUT_DISABLE] >> (4 + n)) & 1;
            }
            if (shed) power_off(q, n, t, board_.timings().restart_after_fault);
        }
    }
    reevaluate(t);
}

// Runs one timer per call, at the moment it was due rather than the present, so times derived from
// it do not drift when the call comes late.
void Chip::fire() {
    // The earliest timer of the chip; ties go by quad, port, then the order below.
    int fq = -1;
    int fn = -1;
    int which = -1;
    double due = kNever;
    for (int q = 0; q < num_quads(); ++q) {
        for (int n = 0; n < 4; ++n) {
            const Port& p = quads_[q].ports[n];
            // The position in this list is the case number in the switch below, so the two must
            // change together.
            const double timers[] = {p.enable_due, p.good_due,  p.overload4p_due, p.overload_due,
                                     p.mpdo_due,   p.probe_due, p.autoclass_due};
            for (int i = 0; i < 7; ++i) {
                // The strict comparison keeps the first of equal timers, and with no timer set
                // nothing is less than infinity.
                if (timers[i] < due) {
                    due = timers[i];
                    fq = q;
                    fn = n;
                    which = i;
                }
            }
        }
    }
    if (which < 0) return;
    const double t = due;
    Quad& qd = quads_[fq];
    Port& p = qd.ports[fn];
    const double restart = board_.timings().restart_after_fault;
    switch (which) {
        case 0:
            p.enable_due = kNever;
            // The mode may have been changed, or the chip blocked, since the start was scheduled,
            // so both are checked again.
            if (mode(fq, fn) != px::MODE_OFF && !blocked()) enable_port(fq, fn, t);
            break;
        case 1:
            p.good_due = kNever;
            p.good = true;
            latch(qd, EV_POWER, 1 << (4 + fn));
            break;
        case 2: {
            // The timer is cleared before acting: power_off() returns early for a port that is
            // off, and a timer left set would run again and again.
            p.overload4p_due = kNever;
            latch(qd, EV_SUPPLY, px::SUP_PORT12_PCUT << (fn / 2));
            power_off(fq, fn, t, restart);
            // The timer sits on the pair's even port, so fn + 1 is the odd one and stays within
            // the quad.
            power_off(fq, fn + 1, t, restart);
            break;
        }
        case 3: {
            p.overload_due = kNever;
            latch(qd, EV_DISCONNECT_PCUT, 1 << fn);
            power_off(fq, fn, t, restart);
            // Bits 4 and 5, one per pair, make an overload on one pairset cut the other as well.
            const bool both = (qd.regs[px::ILIM_PCUT_DISCONNECT_4P] >> (4 + fn / 2)) & 1;
            if (both && pair_four_pair(fq, fn)) power_off(fq, fn ^ 1, t, restart);
            break;
        }
        case 4:
            p.mpdo_due = kNever;
            latch(qd, EV_DISCONNECT_PCUT, 1 << (4 + fn));
            // A lost PD is no fault, so detection starts again without the pause that follows an
            // overload.
            power_off(fq, fn, t, 0.0);
            break;
        case 5:
            p.probe_due = kNever;
            if (p.probe == Port::Probe::Detecting) {
                finish_detection(fq, fn, t);
            } else if (p.probe == Port::Probe::Classifying) {
                finish_classification(fq, fn, t);
            }
            break;
        case 6:
            finish_autoclass(fq, fn, t);
            break;
        default:
            break;
    }
    // One port going on or off can change the draw of the other pairset, so the whole chip is
    // judged again.
    reevaluate(t);
}

}  // namespace vantrel::vboard
