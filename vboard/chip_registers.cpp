// The chip's register files: what each address reads and what a write to it does.

#include <algorithm>
#include <cmath>

#include "vboard/board.hpp"
#include "vboard/chip.hpp"
#include "vboard/chip_regs.hpp"

namespace vantrel::vboard {

namespace {

// Answers register reads and writes for quads of four ports. Read_reg mixes stored bytes with
// values computed on the spot from port, supply and temperature state, and some addresses clear
// what they return. Write_reg drops writes to read-only addresses, then hands registers that act
// on ports to a handler, which stores what it accepts and may start probes, set due times or
// switch power; other values are simply stored in regs. Latch collects event bits in the quad, and
// interrupt_summary condenses them when read. Reset_quad restores the defaults and reopens the
// registers that accept a value once per reset.
std::uint8_t to_count(double value, double per_count, int max) {
    // Written as a negated test so that NaN gives 0 along with zero and negative values, none of
    // which may reach the unsigned cast.
    if (!(value > 0.0)) return 0;
    return static_cast<std::uint8_t>(std::min<double>(max, std::lround(value / per_count)));
}

// Saturates at 0xFFFF, so a value too large for two bytes reads as full scale instead of wrapping
// to a small one.
std::uint16_t to_count16(double value, double per_count) {
    if (!(value > 0.0)) return 0;
    return static_cast<std::uint16_t>(std::min<double>(0xFFFF, std::lround(value / per_count)));
}

bool is_read_only(int reg) {
    switch (reg) {
        case px::INTERRUPT:
        case px::PIN_STATUS:
        case px::POWER_STATUS:
        case px::VENDOR_ID:  // the chip's identity: the host cannot change it
        case px::AUTOCLASS_CC:
        case px::POWER_ON_FAULT:
        case px::POWER_ON_FAULT + 1:
        case px::TEMPERATURE:
        case px::FIRMWARE_REVISION:
        case px::CHIP_REVISION:
        case px::FIRMWARE_MICRO_VERSION:
        case px::OSS_PIN_MIRROR:
            return true;
        default:
            break;
    }
    return (reg >= px::POWER_EVENT && reg <= px::PROBE_STATUS + 3) ||
           (reg >= px::VPWR_LSB && reg <= px::PORT_MEASUREMENTS + 15) ||
           (reg >= px::DETECT_RESISTANCE && reg <= px::CLASS_RESULTS + 3) ||
           (reg >= px::AUTOCLASS_POWER && reg <= px::AUTOCLASS_POWER + 3);
}

}  // namespace

// Only a bit that was not yet latched takes back a released interrupt pin. With 0x01 latched,
// adding 0x03 brings in 0x02 and clears int_released, while adding 0x01 again changes nothing. The
// test must come before the OR, which would hide the new bits.
void Chip::latch(Quad& qd, Event ev, std::uint8_t bits) {
    if ((bits & ~qd.events[ev]) != 0) qd.int_released = false;
    qd.events[ev] |= bits;
}

// Derived from the latched events at each call, so a summary bit drops as soon as its events are
// cleared. INTERRUPT_MASK is not applied here.
std::uint8_t Chip::interrupt_summary(const Quad& qd) const {
    const auto& e = qd.events;
    std::uint8_t s = 0;
    if (e[EV_POWER] & 0x0F) s |= px::INT_POWER_ENABLE;
    if (e[EV_POWER] & 0xF0) s |= px::INT_POWER_GOOD;
    if (e[EV_DISCONNECT_PCUT] & 0xF0) s |= px::INT_DISCONNECT;
    if (e[EV_PROBE] & 0x0F) s |= px::INT_DETECT_CC_DONE;
    if (e[EV_PROBE] & 0xF0) s |= px::INT_CLASS_DONE;
    if ((e[EV_DISCONNECT_PCUT] & 0x0F) || (e[EV_ILIM_START] & 0xF0) ||
        (e[EV_SUPPLY] & (px::SUP_PORT12_PCUT | px::SUP_PORT34_PCUT))) {
        s |= px::INT_P_I_FAULT;
    }
    if (e[EV_ILIM_START] & 0x0F) s |= px::INT_START_FAULT;
    if (e[EV_SUPPLY] & (px::SUP_OVER_TEMP | px::SUP_VDD_UVLO_FAIL | px::SUP_VDD_UVLO_WARN | px::SUP_VPWR_UVLO |
                        px::SUP_OSS)) {
        s |= px::INT_SUPPLY;
    }
    return s;
}

// Bit n is enabled and bit 4 + n is good, so port 0 alone, enabled and good, reads 0x11.
std::uint8_t Chip::power_status(const Quad& qd) const {
    std::uint8_t v = 0;
    for (int n = 0; n < 4; ++n) {
        if (qd.ports[n].enabled) v |= 1 << n;
        if (qd.ports[n].good) v |= 1 << (4 + n);
    }
    return v;
}

// Each port has four bytes: current low, current high, voltage low, voltage high. Offset 6 is
// therefore port 1, voltage low byte. A port that is not enabled reads 0 in all four, voltage
// included.
std::uint8_t Chip::measurement(int q, int reg) const {
    const int offset = reg - px::PORT_MEASUREMENTS;
    const int n = offset / 4;
    if (!quads_[q].ports[n].enabled) return 0;
    std::uint16_t raw = 0;
    if (offset % 4 < 2) {
        // Current is worked out from the channel's power and the supply voltage; a supply at zero
        // gives 0 A rather than a division by zero.
        const double amps = vpwr_ > 0.0 ? channel_power(q, n) / vpwr_ : 0.0;
        raw = to_count16(amps, px::AMPS_PER_COUNT);
    } else {
        raw = to_count16(vpwr_, px::VOLTS_PER_COUNT);
    }
    return offset % 2 == 0 ? raw & 0xFF : raw >> 8;
}

// With side_effects false the clear-on-read registers can be inspected without losing their
// contents. Flash registers are tested first because they must still answer while the bootloader
// runs.
std::uint8_t Chip::read_reg(int q, int reg, bool side_effects) {
    if (is_flash_reg(reg)) return read_flash_reg(reg);
    // The bootloader answers its own registers only.
    if (bootloader_) return 0xFF;
    Quad& qd = quads_[q];
    if (reg >= px::POWER_EVENT && reg <= px::SUPPLY_EVENT + 1) {
        const auto ev = static_cast<Event>((reg - px::POWER_EVENT) / 2);
        const std::uint8_t v = qd.events[ev];
        // Both addresses of an event pair return the same byte, but only the odd one clears it.
        // The value is copied to v beforehand, so the reader still gets what was cleared.
        if (side_effects && reg % 2 == 1) qd.events[ev] = 0;
        return v;
    }
    if (reg >= px::PROBE_STATUS && reg < px::PROBE_STATUS + 4) return qd.ports[reg - px::PROBE_STATUS].status;
    if (reg >= px::PORT_MEASUREMENTS && reg < px::PORT_MEASUREMENTS + 16) return measurement(q, reg);
    if (reg >= px::DETECT_RESISTANCE && reg < px::DETECT_RESISTANCE + 4) {
        return qd.ports[reg - px::DETECT_RESISTANCE].resistance;
    }
    if (reg >= px::DETECT_CAPACITANCE && reg < px::DETECT_CAPACITANCE + 4) {
        return qd.ports[reg - px::DETECT_CAPACITANCE].capacitance;
    }
    if (reg >= px::CLASS_RESULTS && reg < px::CLASS_RESULTS + 4) return qd.ports[reg - px::CLASS_RESULTS].class_results;
    if (reg >= px::AUTOCLASS_POWER && reg < px::AUTOCLASS_POWER + 4) {
        return qd.ports[reg - px::AUTOCLASS_POWER].autoclass_power;
    }
    switch (reg) {
        case px::INTERRUPT: return interrupt_summary(qd);
        case px::POWER_STATUS: return power_status(qd);
        case px::PIN_STATUS:
            // Each quad reports the base address plus its own index. Address 0x21 with q = 1 gives
            // 2 << 2, or 0x08, and 0x88 when auto_pin is set.
            return static_cast<std::uint8_t>((config_.auto_pin ? 0x80 : 0) | ((config_.address + q - 0x20) << 2));
        case px::PB_DETECT_CLASS:
        case px::PB_POWER:
        case px::PB_RESET: return 0;  // write-only push buttons
        case px::VENDOR_ID: return config_.vendor_id;
        case px::POWER_ON_FAULT: return qd.power_on_fault;
        case px::POWER_ON_FAULT + 1: {
            const std::uint8_t v = qd.power_on_fault;
            if (side_effects) qd.power_on_fault = 0;
            return v;
        }
        case px::TEMPERATURE:
            return to_count(temperature_ - px::CELSIUS_AT_ZERO, px::CELSIUS_PER_COUNT, 0xFF);
        case px::VPWR_LSB: return to_count16(vpwr_, px::VOLTS_PER_COUNT) & 0xFF;
        case px::VPWR_LSB + 1: return to_count16(vpwr_, px::VOLTS_PER_COUNT) >> 8;
        case px::FIRMWARE_REVISION: return firmware_revision_;
        case px::CHIP_REVISION: return *config_.chip_revision;
        case px::FIRMWARE_MICRO_VERSION: return firmware_micro_;
        case px::OSS_PIN_MIRROR: return board_.oss_line() ? 1 : 0;
        default: return qd.regs[reg];
    }
}

void Chip::write_reg(int q, int reg, std::uint8_t value, double t) {
    if (bootloader_ || is_read_only(reg)) return;
    Quad& qd = quads_[q];
    switch (reg) {
        case px::PORT_MODE: write_port_mode(q, value, t); return;
        case px::DETECT_CLASS_ENABLE: write_detect_class_enable(q, value, t); return;
        case px::PB_DETECT_CLASS: push_detect_class(q, value, t); return;
        case px::PB_POWER: push_power(q, value, t); return;
        case px::PB_RESET: push_reset(q, value, t); return;
        case px::PORT_REMAP: write_remap(q, value); return;
        case px::POWER_ALLOCATION: write_power_allocation(q, value); return;
        case px::AUTOCLASS_CONTROL: write_autoclass_control(q, value, t); return;
        default: qd.regs[reg] = value; return;
    }
}

// Replacing the whole Quad also forgets that the remap and allocation registers were written, so
// each can take its first write again.
void Chip::reset_quad(int q, double t) {
    Quad& qd = quads_[q];
    qd = Quad{};
    qd.regs[px::INTERRUPT_MASK] = 0x80;
    qd.regs[px::DISCONNECT_ENABLE] = 0x0F;
    qd.regs[px::MISC] = px::MISC_INT_PIN_ENABLE;
    for (int n = 0; n < 4; ++n) qd.regs[px::POLICE_2P + n] = 0xFF;
    // Two bits per port, port 0 lowest: 0xE4 is 11 10 01 00, which maps every port to itself.
    qd.regs[px::PORT_REMAP] = 0xE4;
    qd.regs[px::POWER_ALLOCATION] = config_.model == Model::PX8814 ? 0x88 : 0x00;
    qd.regs[px::POLICE_4P] = 0xFF;
    qd.regs[px::POLICE_4P + 1] = 0xFF;
    qd.regs[px::I2C_WATCHDOG] = 0x16;
    // In the bootloader the quad gets its register defaults but no latched events and no port
    // cycles.
    if (bootloader_) return;
    // The supplies ramping up at power-up leave their under-voltage events latched.
    qd.events[EV_SUPPLY] = px::SUP_VDD_UVLO_WARN | px::SUP_VPWR_UVLO;
    if (config_.auto_pin) {
        // These values go straight into regs, bypassing write_port_mode and
        // write_detect_class_enable, so the cycles have to be started explicitly below.
        qd.regs[px::PORT_MODE] = 0xFF;
        qd.regs[px::DETECT_CLASS_ENABLE] = 0xFF;
        for (int n = 0; n < 4; ++n) start_cycle(q, n, t);
    }
}

// Acts only on ports whose two-bit field changes. Going from 0xE4 to 0xE0 alters port 1 alone, so
// rewriting the same mode never disturbs a running port.
void Chip::write_port_mode(int q, std::uint8_t value, double t) {
    Quad& qd = quads_[q];
    const std::uint8_t old = qd.regs[px::PORT_MODE];
    qd.regs[px::PORT_MODE] = value;
    for (int n = 0; n < 4; ++n) {
        const int before = (old >> (2 * n)) & 3;
        const int after = (value >> (2 * n)) & 3;
        if (before == after) continue;
        Port& p = qd.ports[n];
        if (after == px::MODE_OFF) {
            power_off(q, n, t, -1.0);
            stop_probe(q, n);
            shutdown_reset(q, n);
        } else if (after == px::MODE_MANUAL) {
            // Manual mode ends probing but leaves a powered port on.
            stop_probe(q, n);
        } else if (!p.enabled && p.enable_due == kNever && detect_enabled(q, n)) {
            if (p.probe == Port::Probe::Idle) {
                start_cycle(q, n, t);
            } else {
                // A probe already under way keeps its due time and is only marked to go on
                // cycling, instead of being started over.
                p.cycling = true;
            }
        }
    }
}

// Works on edges of the low four bits: 0x01 to 0x03 starts port 1 and leaves port 0 alone. Changes
// in the upper four bits are stored but start or stop nothing here.
void Chip::write_detect_class_enable(int q, std::uint8_t value, double t) {
    Quad& qd = quads_[q];
    const std::uint8_t old = qd.regs[px::DETECT_CLASS_ENABLE];
    qd.regs[px::DETECT_CLASS_ENABLE] = value;
    for (int n = 0; n < 4; ++n) {
        const int m = mode(q, n);
        if (m != px::MODE_SEMI_AUTO && m != px::MODE_AUTO) continue;
        Port& p = qd.ports[n];
        // A port that is on, or already scheduled to turn on, is past probing and must not be
        // pulled back into it.
        if (p.enabled || p.enable_due != kNever) continue;
        const bool was = (old >> n) & 1;
        const bool now = (value >> n) & 1;
        if (now && !was && p.probe == Port::Probe::Idle) start_cycle(q, n, t);
        if (!now && was) stop_probe(q, n);
    }
}

void Chip::write_power_allocation(int q, std::uint8_t value) {
    Quad& qd = quads_[q];
    // Starts from the current value so that any field refused below keeps its old setting.
    std::uint8_t reg = qd.regs[px::POWER_ALLOCATION];
    for (int k = 0; k < 2; ++k) {
        // A new allocation is not taken while the pair's ports are powered.
        const Port& a = qd.ports[2 * k];
        const Port& b = qd.ports[2 * k + 1];
        if (a.enabled || b.enabled || a.enable_due != kNever || b.enable_due != kNever) continue;
        // Bits 0-2 belong to ports 0 and 1, bits 4-6 to ports 2 and 3. With 0x88 stored and port 1
        // on, a later write of 0x35 on a PX8814 skips the first pair, takes 0x30 for the second
        // and stores 0xB8.
        const std::uint8_t mask = 0x07 << (4 * k);
        reg = static_cast<std::uint8_t>((reg & ~mask) | (value & mask));
    }
    // The 2-pair/4-pair mode bits take only the first write after a reset.
    if (config_.model != Model::PX8814 || !qd.allocation_written) {
        reg = static_cast<std::uint8_t>((reg & ~0x88) | (value & 0x88));
    }
    // Set even if both pairs refused their fields, so the first write uses up the chance to change
    // the mode bits on a PX8814. Other models take those bits on every write.
    qd.allocation_written = true;
    qd.regs[px::POWER_ALLOCATION] = reg;
}

// The register keeps the raw value even when the map is rejected, and a rejected write still
// counts as the one allowed. 0x4E gives the map 2, 3, 0, 1; 0x00 sends all ports to 0, so the
// identity map is used while the register reads 0x00.
void Chip::write_remap(int q, std::uint8_t value) {
    Quad& qd = quads_[q];
    if (qd.remap_written) return;  // once per reset
    qd.remap_written = true;
    qd.regs[px::PORT_REMAP] = value;
    std::array<int, 4> map{};
    std::array<bool, 4> used{};
    for (int n = 0; n < 4; ++n) {
        map[n] = (value >> (2 * n)) & 3;
        used[map[n]] = true;
    }
    // A map that sends two ports to one keeps the ports where they are.
    const bool permutation = std::all_of(used.begin(), used.end(), [](bool u) { return u; });
    qd.map = permutation ? map : std::array<int, 4>{0, 1, 2, 3};
}

// The low four bits are stored as written; the upper four start measurements. Writing 0 does not
// cancel a running one, and writing 1 again does not move its due time: with port 0 measuring, a
// write of 0x00 stores 0x10.
void Chip::write_autoclass_control(int q, std::uint8_t value, double t) {
    Quad& qd = quads_[q];
    std::uint8_t reg = value & 0x0F;
    for (int n = 0; n < 4; ++n) {
        Port& p = qd.ports[n];
        const std::uint8_t bit = 1 << (4 + n);
        // The chip clears a manual-measurement bit itself when the measurement ends.
        if (!p.autoclass_manual && (value & bit)) {
            p.autoclass_manual = true;
            p.autoclass_due = t + board_.timings().autoclass_measurement;
        }
        if (p.autoclass_manual) reg |= bit;
    }
    qd.regs[px::AUTOCLASS_CONTROL] = reg;
}

void Chip::push_detect_class(int q, std::uint8_t value, double t) {
    Quad& qd = quads_[q];
    for (int n = 0; n < 4; ++n) {
        const bool detect = (value >> n) & 1;
        const bool classify = (value >> (4 + n)) & 1;
        if (!detect && !classify) continue;
        Port& p = qd.ports[n];
        const int m = mode(q, n);
        if (m == px::MODE_OFF || p.enabled || p.enable_due != kNever) continue;
        // In manual mode, or with detection disabled, the pushed probe runs once and does not lead
        // into further cycles.
        const bool keeps_cycling = (m == px::MODE_SEMI_AUTO || m == px::MODE_AUTO) && detect_enabled(q, n);
        if (detect) {
            p.probe = Port::Probe::Detecting;
            p.probe_due = t + board_.timings().detection;
            // With both bits pushed, as in 0x11 for port 0, detection goes first and this flag
            // carries the request for classification.
            p.one_shot_class = classify;
            p.cycling = keeps_cycling;
        } else if (p.detect_valid) {
            // Classification alone needs a valid earlier detection; without one the push is
            // ignored.
            p.probe = Port::Probe::Classifying;
            p.probe_due = t + class_duration(q, n);
            p.cycling = keeps_cycling;
        }
    }
}

// Off wins over on: 0x11 turns port 0 off, and the second loop then skips it.
void Chip::push_power(int q, std::uint8_t value, double t) {
    for (int n = 0; n < 4; ++n) {
        if ((value >> (4 + n)) & 1) power_off(q, n, t, 0.0);
    }
    // Even ports first, so that the odd channel of a 4-pair port follows its even one.
    for (int n = 0; n < 4; ++n) {
        if (((value >> n) & 1) && !((value >> (4 + n)) & 1)) try_power_on(q, n, t, true);
    }
}

void Chip::push_reset(int q, std::uint8_t value, double t) {
    Quad& qd = quads_[q];
    // A quad reset replaces everything, so the other bits of the same write are ignored.
    if (value & px::PB_RESET_QUAD) {
        reset_quad(q, t);
        return;
    }
    for (int n = 0; n < 4; ++n) {
        if ((value >> n) & 1) port_reset(q, n);
    }
    if (value & px::PB_CLEAR_ALL_INTS) {
        // Comes after the port resets, so events present at that point are wiped as well.
        qd.events = {};
        qd.power_on_fault = 0;
    }
    // Releases the pin but leaves the events latched; the next new event bit takes the release
    // back in latch.
    if (value & px::PB_CLEAR_INT_PIN) qd.int_released = true;
}

}  // namespace vantrel::vboard
