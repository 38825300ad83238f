/*
 * Simulates chips on one I2C bus by catching up with the clock on demand. Transfers, line changes
 * and chip additions first call sync, which runs update: it steps now_ from one chip timer or
 * scheduled action to the next until it reaches the clock's present. Actions wait in a heap
 * ordered by time, or in a list until their cue is given. The mutex is recursive because actions
 * and public methods call further locking methods, and updating_ keeps such calls from starting a
 * second run inside the first.
 */
#include "vboard/board.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <vantrel/errors.hpp>

#include "vboard/cues.hpp"

namespace vantrel::vboard {

namespace {

// A runaway timer would otherwise hang the host; a day of a full board's detection cycles is far below.
constexpr long kMaxStepsPerUpdate = 50'000'000;

}  // namespace

// start_ reads clock_, which works because the header declares clock_ first and members are
// initialised in declaration order.
Board::Board(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<RealClock>()), start_(clock_->now()) {}

Board::~Board() = default;

Chip& Board::add_chip(std::string_view model, int address) {
    ChipConfig config;
    config.model = parse_model(model);
    config.address = address;
    return add_chip(config);
}

Chip& Board::add_chip(const ChipConfig& config) {
    std::lock_guard lock(mutex_);
    sync();
    const int quads = config.model == Model::PX8812 ? 1 : 2;
    if (config.address < 0x20 || config.address > 0x3E || config.address % 2 != 0) {
        throw ValueError(fmt::format("Invalid chip address: 0x{:02x} (an even address from 0x20 to 0x3e)",
                                     config.address));
    }
    // A two-quad chip at 0x20 needs both 0x20 and 0x21 free.
    for (int a = config.address; a < config.address + quads; ++a) {
        if (find_chip(a) != nullptr) {
            throw ValueError(fmt::format("Invalid chip address: 0x{:02x} (another chip answers there)", a));
        }
    }
    // Held by pointer, so references handed out earlier stay valid when the vector grows.
    chips_.push_back(std::make_unique<Chip>(*this, config));
    Chip& chip = *chips_.back();
    chip.reset(now_);
    return chip;
}

Chip& Board::chip(int address) {
    std::lock_guard lock(mutex_);
    // Matches a chip's base address alone, unlike find_chip, which accepts any address the chip
    // answers at.
    for (auto& c : chips_) {
        if (c->address() == address) return *c;
    }
    throw ValueError(fmt::format("No chip at 0x{:02x}", address));
}

Chip* Board::find_chip(int address) {
    std::lock_guard lock(mutex_);
    for (auto& c : chips_) {
        if (c->has_address(address)) return c.get();
    }
    return nullptr;
}

std::vector<Chip*> Board::chips() {
    std::lock_guard lock(mutex_);
    std::vector<Chip*> out;
    for (auto& c : chips_) out.push_back(c.get());
    return out;
}

void Board::update() {
    std::lock_guard lock(mutex_);
    if (updating_) return;
    updating_ = true;
    // Clears the flag on an exception too; otherwise one throwing action would make every later
    // update return at once.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{updating_};

    // Never below now_, so board time cannot run backwards. It is fixed for this run: if an action
    // advances the clock, a later update covers the extra time.
    const double target = std::max(now_, clock_->now() - start_);
    take_cues(target);
    for (long steps = 0;; ++steps) {
        if (steps > kMaxStepsPerUpdate) {
            throw RuntimeError(fmt::format("Virtual board: timers do not settle at {:.6f} s", now_));
        }
        Chip* next_chip = nullptr;
        double next = kNever;
        for (auto& c : chips_) {
            const double due = c->next_due();
            // The strict comparison lets the chip added first win when two are due at the same
            // time.
            if (due < next) {
                next = due;
                next_chip = c.get();
            }
        }
        // A scheduled action runs before a chip timer of the same time: a PD plugged at t is there
        // for a detection that ends at t.
        if (!timeline_.empty() && timeline_.front().at <= next) {
            next = timeline_.front().at;
            next_chip = nullptr;
        }
        if (next > target) break;
        // An action scheduled for a time already past runs at the present: one for 1.0 when now_
        // is 3.0 leaves now_ at 3.0.
        now_ = std::max(now_, next);
        if (next_chip != nullptr) {
            next_chip->fire();
        } else {
            // pop_heap moves the earliest entry to the back. It is removed before it runs because
            // the action may schedule others, which reorders or reallocates the timeline.
            std::pop_heap(timeline_.begin(), timeline_.end(), runs_later);
            auto action = std::move(timeline_.back().action);
            timeline_.pop_back();
            action(*this);
        }
    }
    now_ = target;
}

void Board::sync() {
    std::lock_guard lock(mutex_);
    if (!updating_) update();
}

void Board::advance(double seconds) {
    std::lock_guard lock(mutex_);
    clock_->advance(seconds);
    update();
}

void Board::schedule(double at, std::function<void(Board&)> action) {
    // NaN is refused as well, since it has no place in the heap's order.
    if (!std::isfinite(at) || at < 0.0) {
        throw ValueError(fmt::format("Invalid event time: {} (seconds from the board's start, 0 or more)", at));
    }
    std::lock_guard lock(mutex_);
    timeline_.push_back({at, next_seq_++, std::move(action)});
    std::push_heap(timeline_.begin(), timeline_.end(), runs_later);
}

void Board::schedule_on_cue(std::string cue, double delay, std::function<void(Board&)> action) {
    if (!valid_cue_name(cue)) throw ValueError(fmt::format("Invalid cue: \"{}\"", cue));
    if (!std::isfinite(delay) || delay < 0.0) throw ValueError(fmt::format("Invalid delay after a cue: {}", delay));
    std::lock_guard lock(mutex_);
    cued_.push_back({std::move(cue), delay, std::move(action)});
}

// Looks at the cues at most once per kCueCheckInterval of board time. The delay counts from the
// check that notices the cue: noticed at 10.0, a delay of 2.0 makes the action due at 12.0, and a
// delay of 0 runs it in this same update.
void Board::take_cues(double now) {
    if (cued_.empty() || (cues_checked_at_ >= 0.0 && now - cues_checked_at_ < kCueCheckInterval)) return;
    cues_checked_at_ = now;
    for (auto it = cued_.begin(); it != cued_.end();) {
        if (!cue_given(it->cue)) {
            ++it;
            continue;
        }
        schedule(now + it->delay, std::move(it->action));
        it = cued_.erase(it);
    }
}

// Standard heaps keep the greatest element in front, so ranking later entries as greater brings
// the earliest there. Of (2.0, 0), (1.0, 5) and (1.0, 3), the last is in front.
bool Board::runs_later(const Scheduled& a, const Scheduled& b) {
    return a.at > b.at || (a.at == b.at && a.seq > b.seq);
}

bool Board::interrupt_active() {
    std::lock_guard lock(mutex_);
    sync();
    return std::any_of(chips_.begin(), chips_.end(), [](const auto& c) { return c->interrupt_active(); });
}

bool Board::read(int address, int reg, std::uint8_t* out, std::size_t count) {
    std::lock_guard lock(mutex_);
    sync();
    // Called with the mutex held and before the chip acts, so the observer finds the chips as they
    // were before the transfer.
    if (observer_) observer_('R', address, reg, count);
    if (address == kBroadcastAddress) return false;
    Chip* c = find_chip(address);
    if (c == nullptr) return false;
    return c->read(address, reg, out, count, now_);
}

bool Board::write(int address, int reg, const std::uint8_t* data, std::size_t count) {
    std::lock_guard lock(mutex_);
    sync();
    if (observer_) observer_(count == 0 ? 'A' : 'W', address, reg, count);
    if (address == kBroadcastAddress) {
        for (auto& c : chips_) c->broadcast_write(reg, data, count, now_);
        // A broadcast counts as acknowledged once the board has a chip.
        return !chips_.empty();
    }
    Chip* c = find_chip(address);
    if (c == nullptr) return false;
    return c->write(address, reg, data, count, now_);
}

void Board::reset_pulse(double /*seconds*/) {
    std::lock_guard lock(mutex_);
    sync();
    // The chips restart when RSTb is released; the pulse itself takes no board time, so a host
    // on a manual clock finds them booted right after it.
    if (observer_) observer_('X', -1, -1, 0);
    for (auto& c : chips_) c->reset(now_);
}

void Board::toggle_oss() {
    std::lock_guard lock(mutex_);
    sync();
    if (observer_) observer_('O', -1, -1, 0);
    oss_ = !oss_;
    // Chips hear of the line going on, not off, so two toggles from off cause one event per chip.
    if (oss_) {
        for (auto& c : chips_) c->oss_event(now_);
    }
}

// Only shifts the origin; the timers run at the next update. With the clock still at the board's
// start, run_from(5.0) makes that update run to 5.0.
void Board::run_from(double seconds) {
    std::lock_guard lock(mutex_);
    start_ -= seconds;
}

void Board::set_transfer_observer(TransferObserver observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

}  // namespace vantrel::vboard
