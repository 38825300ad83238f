// What the binding's sources share: the chips' locks and the wrappers that release the GIL around
// a bus operation, Ctrl+C in the library's waits, and one init_* per area of the module.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <vantrel/open_chip.hpp>
#include <vantrel/vantrel.hpp>

namespace vantrel::python {

namespace py = pybind11;

// ---- Chips with a lock of their own ----

struct ChipLock {
    // Shared by the chips of one open_all, which share their bridge: one transfer at a time on it.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::optional<BridgeInfo> bridge;  // what open() opened, for repr
    virtual ~ChipLock() = default;
};

template <class Model>
struct Locked final : Model, ChipLock {
    using Model::Model;
};

inline ChipLock& lock_part(const PSE& chip) {
    // Every chip object the module hands out is a Locked<...>.
    return const_cast<ChipLock&>(dynamic_cast<const ChipLock&>(chip));
}
inline std::mutex& lock_of(const PSE& chip) { return *lock_part(chip).mutex; }

// Wraps a member function: the GIL is released and the chip locked for the call.
template <class C, class R, class... A>
auto op(R (C::*f)(A...)) {
    return [f](C& self, A... a) -> R {
        py::gil_scoped_release release;
        std::lock_guard lock(lock_of(self));
        return (self.*f)(a...);
    };
}
template <class C, class R, class... A>
auto op(R (C::*f)(A...) const) {
    return [f](const C& self, A... a) -> R {
        py::gil_scoped_release release;
        std::lock_guard lock(lock_of(self));
        return (self.*f)(a...);
    };
}
// The same for a routine taking the chip as its first argument.
template <class R, class... A>
auto routine(R (*f)(PSE&, A...)) {
    return [f](PSE& chip, A... a) -> R {
        py::gil_scoped_release release;
        std::lock_guard lock(lock_of(chip));
        return f(chip, a...);
    };
}

// ---- Ctrl+C ----

// The routines' clock: the steady clock, which also lets a pending Ctrl+C end a routine of the main
// thread as a KeyboardInterrupt. Signals are looked at about every 50 ms, so polls stay fast.
class InterruptibleClock final : public RoutineClock {
public:
    explicit InterruptibleClock(std::thread::id main) : main_(main) {}
    double now() override {
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        if (std::this_thread::get_id() == main_ && t - last_check_ >= 0.05) {
            last_check_ = t;
            check_signals();
        }
        return t;
    }
    static void check_signals() {
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }

private:
    std::thread::id main_;
    double last_check_ = 0;
};

// A sleep for the bootloader's waits that ends early with KeyboardInterrupt on Ctrl+C.
inline void interruptible_sleep(double seconds) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    const clock::duration step = std::chrono::milliseconds(20);
    while (true) {
        InterruptibleClock::check_signals();
        const clock::duration left = end - clock::now();
        if (left <= clock::duration::zero()) return;
        std::this_thread::sleep_for(std::min(left, step));
    }
}

// The areas of the module, each in a source of its own; called in this order, since a later area's
// signatures name the earlier one's classes.
void init_records(py::module_& m);
void init_map(py::module_& m);
void init_chip(py::module_& m);
void init_routines(py::module_& m);
void init_bootloader(py::module_& m);
void init_vocabulary(py::module_& m);  // vocabulary.cpp: the vocabulary's IntEnums

}  // namespace vantrel::python
