/*
 * Builds a chip from its configuration, plugs PDs into its jacks, changes its supply and
 * temperature, injects faults and carries bus transfers to its registers. The calls made from
 * outside take the board's lock themselves, while the bus side, reset and the timer query run with
 * it already held. An outside call that changes the chip first syncs the board, so that timers
 * which ran out earlier act on the old state, and then applies its change at the board's present
 * time. Changes to draw, supply or registers end in reevaluate(), which arms or cancels the
 * disconnect and overload timers.
 */
#include "vboard/chip.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include <vantrel/errors.hpp>

#include "vboard/board.hpp"
#include "vboard/chip_regs.hpp"

namespace vantrel::vboard {

Model parse_model(std::string_view name) {
    std::string upper(name);
    // toupper is undefined for negative values other than EOF, so the lambda takes each character
    // as unsigned char.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper == "PX8814") return Model::PX8814;
    if (upper == "PX8813") return Model::PX8813;
    if (upper == "PX8812") return Model::PX8812;
    throw ValueError(fmt::format("Invalid chip model: \"{}\" (expecting PX8814, PX8813 or PX8812)", name));
}

std::string_view model_name(Model model) {
    switch (model) {
        case Model::PX8814: return "PX8814";
        case Model::PX8813: return "PX8813";
        case Model::PX8812: return "PX8812";
    }
    return "?";
}

namespace {

// CHIP_REVISION of a real chip: device ID in bits 7..4, silicon revision 0, 255 mOhm sense resistor.
std::uint8_t default_chip_revision(Model model) {
    switch (model) {
        case Model::PX8814: return 0x61;
        case Model::PX8813: return 0x41;
        case Model::PX8812: return 0x31;
    }
    return 0;
}

// NaN compares false with everything, so without this check it would slip through the range and
// threshold tests that follow.
void check_physical(double value, const char* what) {
    if (!std::isfinite(value)) throw ValueError(fmt::format("Invalid {}: {}", what, value));
}

}  // namespace

// jacks_ is sized from quads_, so quads_ must stay declared before it: a PX8812 gets 1 quad and 4
// jacks, the other models 2 and 8.
Chip::Chip(Board& board, const ChipConfig& config)
    : board_(board),
      config_(config),
      quads_(config.model == Model::PX8812 ? 1 : 2),
      jacks_(4 * quads_.size()),
      temperature_(config.temperature),
      vpwr_(config.vpwr),
      firmware_revision_(config.firmware_revision),
      firmware_micro_(config.firmware_micro_version),
      // As a chip left by an interrupted update: the erase took the image, so only a new one boots
      // it; every reset, the first included, starts the bootloader.
      app_valid_(!config.in_bootloader) {
    check_physical(config.temperature, "temperature");
    check_physical(config.vpwr, "supply voltage");
    if (config.vpwr < 0.0) throw ValueError(fmt::format("Invalid supply voltage: {}", config.vpwr));
    if (!config_.chip_revision) config_.chip_revision = default_chip_revision(config.model);
    // A chip created too hot or with a low supply starts blocked, but latches no supply event
    // here.
    over_temp_ = temperature_ >= board_.limits().over_temperature;
    vpwr_low_ = vpwr_ < board_.limits().vpwr_uvlo;
}

// The port is a jack number of the board, not a logical port after the remap; callers index jacks_
// with it right after this check.
void Chip::check_port(int port) const {
    if (port < 0 || port >= num_ports()) {
        throw ValueError(fmt::format("Invalid port: {} ({} at 0x{:02x} has ports 0 to {})", port,
                                     model_name(config_.model), config_.address, num_ports() - 1));
    }
}

Chip& Chip::plug(int port, const Pd& pd) {
    std::lock_guard lock(board_.mutex());
    check_port(port);
    board_.sync();
    plug_at(port, pd, board_.time());
    return *this;
}

Chip& Chip::pull(int port) {
    std::lock_guard lock(board_.mutex());
    check_port(port);
    board_.sync();
    pull_at(port, board_.time());
    return *this;
}

// The pointer is borrowed from the jack and the lock is released on return, so it holds until the
// PD is pulled or replaced.
const Pd* Chip::pd(int port) const {
    std::lock_guard lock(board_.mutex());
    check_port(port);
    return jacks_[port].pd.get();
}

void Chip::set_pd_power(int port, double watts) {
    std::lock_guard lock(board_.mutex());
    check_port(port);
    if (!jacks_[port].pd) throw ValueError(fmt::format("No PD at port {}", port));
    board_.sync();
    jacks_[port].pd->with_power(watts);
    reevaluate(board_.time());
}

void Chip::plug_at(int port, const Pd& pd, double t) {
    // Both pairsets of a jack carry a 4-pair PD; its pairset 0 is on the pair's even port.
    auto shared = std::make_shared<Pd>(pd);
    if (pd.takes_four_pairs()) {
        // Clearing the low bit gives the pair's even port: jacks 4 and 5 both give 4. Both jacks
        // are emptied, as each may hold a 2-pair PD of its own.
        const int even = port & ~1;
        pull_at(even, t);
        pull_at(even + 1, t);
        jacks_[even] = {shared, 0};
        jacks_[even + 1] = {shared, 1};
    } else {
        pull_at(port, t);
        jacks_[port] = {shared, 0};
    }
    reevaluate(t);
}

void Chip::pull_at(int port, double t) {
    // This is a copy, not a reference: clearing the first matching jack would otherwise null the
    // pointer that the second is compared with.
    auto pd = jacks_[port].pd;
    if (!pd) return;
    for (auto& j : jacks_) {
        if (j.pd == pd) j = Jack{};
    }
    // A powered port stays on after the pull, but it now draws nothing, so its disconnect timer
    // starts if DC disconnect is enabled.
    reevaluate(t);
}

void Chip::set_temperature(double celsius) {
    check_physical(celsius, "temperature");
    std::lock_guard lock(board_.mutex());
    board_.sync();
    const double t = board_.time();
    temperature_ = celsius;
    const bool hot = celsius >= board_.limits().over_temperature;
    // The crossing counts, not the level. With the default limit of 145, going from 140 to 150
    // latches the event and shuts the ports down, 150 to 160 does nothing more, and 150 to 100
    // just lifts the block.
    if (hot && !over_temp_ && !bootloader_) {
        for (auto& qd : quads_) latch(qd, EV_SUPPLY, px::SUP_OVER_TEMP);
        over_temp_ = true;
        shut_down_all(t);
    }
    over_temp_ = hot;
}

void Chip::set_vpwr(double volts) {
    check_physical(volts, "supply voltage");
    if (volts < 0.0) throw ValueError(fmt::format("Invalid supply voltage: {}", volts));
    std::lock_guard lock(board_.mutex());
    board_.sync();
    const double t = board_.time();
    vpwr_ = volts;
    const bool low = volts < board_.limits().vpwr_uvlo;
    if (low && !vpwr_low_ && !bootloader_) {
        for (auto& qd : quads_) latch(qd, EV_SUPPLY, px::SUP_VPWR_UVLO);
        vpwr_low_ = true;
        shut_down_all(t);
    }
    vpwr_low_ = low;
    // The current follows the supply: 0.5 W is 9.3 mA at 54 V, below the default 10 mA hold
    // current, but 10.4 mA at 48 V.
    reevaluate(t);
}

std::uint8_t Chip::peek(int quad, int reg) {
    std::lock_guard lock(board_.mutex());
    if (quad < 0 || quad >= num_quads()) throw ValueError(fmt::format("Invalid quad: {}", quad));
    board_.sync();
    return read_reg(quad, reg & 0xFF, false);
}

void Chip::set_faults(const ChipFaults& faults) {
    std::lock_guard lock(board_.mutex());
    board_.sync();
    // Both edges compare with the old faults, so they must be taken before faults_ is overwritten.
    const bool hold = faults.held_in_reset && !faults_.held_in_reset;
    const bool release = !faults.held_in_reset && faults_.held_in_reset;
    faults_ = faults;
    // Entering reset turns everything off; leaving it is a restart. Both are a power-up state.
    if (hold || release) reset(board_.time());
}

ChipFaults Chip::faults() const {
    std::lock_guard lock(board_.mutex());
    return faults_;
}

bool Chip::read(int address, int reg, std::uint8_t* out, std::size_t count, double /*t*/) {
    if (faults_.no_ack || faults_.held_in_reset) return false;
    if (faults_.garbage) {
        for (std::size_t i = 0; i < count; ++i) {
            // A xorshift step: it repeats the same noise from run to run, and needs a state other
            // than zero, which it would never leave.
            noise_ ^= noise_ << 13;
            noise_ ^= noise_ >> 17;
            noise_ ^= noise_ << 5;
            out[i] = static_cast<std::uint8_t>(noise_ >> 7);
        }
        return true;
    }
    const int q = address - config_.address;
    // The register number advances with each byte and wraps at 8 bits: 4 bytes from 0xFE come from
    // 0xFE, 0xFF, 0x00 and 0x01.
    for (std::size_t i = 0; i < count; ++i) out[i] = read_reg(q, (reg + static_cast<int>(i)) & 0xFF, true);
    return true;
}

bool Chip::write(int address, int reg, const std::uint8_t* data, std::size_t count, double t) {
    if (faults_.no_ack || faults_.held_in_reset) return false;
    const int q = address - config_.address;
    reg &= 0xFF;
    for (std::size_t i = 0; i < count; ++i) {
        // The flash registers belong to the chip, so the quad does not matter. A burst to
        // FLASH_DATA fills successive flash bytes because the flash pointer moves on.
        if (is_flash_reg(reg)) {
            write_flash_reg(reg, data[i], t);
        } else {
            write_reg(q, reg, data[i], t);
        }
    }
    reevaluate(t);
    return true;
}

void Chip::broadcast_write(int reg, const std::uint8_t* data, std::size_t count, double t) {
    if (faults_.no_ack || faults_.held_in_reset) return;
    reg &= 0xFF;
    for (std::size_t i = 0; i < count; ++i) {
        // Taken once, outside the quad loop: repeated for both quads, each data byte would be
        // stored twice.
        if (is_flash_reg(reg)) {
            write_flash_reg(reg, data[i], t);
        } else {
            for (int q = 0; q < num_quads(); ++q) write_reg(q, reg, data[i], t);
        }
    }
    reevaluate(t);
}

// flash_ and erased_ are left alone, so an erase still counts after a reset, and app_valid_
// decides which program starts.
void Chip::reset(double t) {
    bootloader_ = !app_valid_;
    erase_key_ = 0;
    flash_pointer_ = 0;
    flash_address_lsb_ = 0;
    flash_address_msb_ = 0;
    for (int q = 0; q < num_quads(); ++q) reset_quad(q, t);
    over_temp_ = temperature_ >= board_.limits().over_temperature;
    vpwr_low_ = vpwr_ < board_.limits().vpwr_uvlo;
    reevaluate(t);
}

bool Chip::interrupt_active() const {
    if (bootloader_ || faults_.held_in_reset) return false;
    for (const auto& qd : quads_) {
        if ((qd.regs[px::MISC] & px::MISC_INT_PIN_ENABLE) == 0 || qd.int_released) continue;
        if ((interrupt_summary(qd) & qd.regs[px::INTERRUPT_MASK]) != 0) return true;
    }
    return false;
}

// Infinity stands for a timer that is not set, so it drops out of the minimum. The timers listed
// here must match those in fire(), which picks the one to run.
double Chip::next_due() const {
    if (faults_.held_in_reset) return kNever;
    double next = kNever;
    for (const auto& qd : quads_) {
        for (const auto& p : qd.ports) {
            next = std::min({next, p.enable_due, p.good_due, p.overload_due, p.overload4p_due, p.mpdo_due,
                             p.probe_due, p.autoclass_due});
        }
    }
    return next;
}

}  // namespace vantrel::vboard
