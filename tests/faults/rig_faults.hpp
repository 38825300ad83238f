#pragma once
// One virtual board behind one bridge of either kind, on the CP2112 tests' rig: the bridge model
// and its USB attachment live in this program, so a test injects faults into the chip, the bridge
// model or the attachment while the unchanged drivers (and our CP2112 libraries) talk to them.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vantrel/errors.hpp>
#include <vantrel/i2c.hpp>
#include <vantrel/i2c_drivers/cp2112.hpp>
#include <vantrel/i2c_drivers/ft260.hpp>
#include <vboard/board.hpp>

#include "rig.hpp"

namespace vantrel::faults_test {

enum class BridgeKind { FT260, CP2112 };

// The FT260 driver with its exchange lock in reach, so a test can see whether an error left it held.
class Ft260WithLock : public BusFT260EV1 {
public:
    using BusFT260EV1::BusFT260EV1;
    std::recursive_mutex& exchange_lock() { return lock(); }
};

inline const char* kind_name(BridgeKind kind) { return kind == BridgeKind::FT260 ? "FT260" : "CP2112"; }

// Short bounds, so that a wait that hits its bound costs a test little. The drivers take them as
// ordinary options; each ignores the other's.
inline BusOptions short_bounds() {
    return {{"status_wait_sec", 0.05}, {"input_wait_sec", 0.05}, {"refusal_wait_sec", 0.1},
            {"response_timeout_ms", 20LL}, {"max_busy_polls", 100LL}, {"max_status_failures", 2LL}};
}

// A PX8814 at 0x20 on a board on a manual clock, behind one bridge ("FT0001" or "CP0001").
class FaultRig {
public:
    explicit FaultRig(BridgeKind kind, BusOptions options = short_bounds())
        : kind_(kind), board_(std::make_shared<vboard::Board>(std::make_shared<vboard::ManualClock>())) {
        board_->add_chip("PX8814", 0x20);
        auto& rig = testing::UsbRig::get();
        rig.clear();
        if (kind == BridgeKind::FT260) {
            model_ = rig.add_ft260(board_, "FT0001");
            options.set("identifier", std::string("FT0001"));
            bus_ = std::make_unique<Ft260WithLock>(options);
        } else {
            model_ = rig.add_cp2112(board_, "CP0001");
            bus_ = std::make_unique<BusCP2112>(options);
        }
        attachment_ = rig.attached().back();
    }
    ~FaultRig() {
        bus_.reset();
        testing::UsbRig::get().clear();
    }
    FaultRig(const FaultRig&) = delete;
    FaultRig& operator=(const FaultRig&) = delete;

    BridgeKind kind() const { return kind_; }
    Bus& bus() { return *bus_; }
    vboard::Board& board() { return *board_; }
    vboard::Chip& chip() { return board_->chip(0x20); }
    vboard::HidBridgeModel& model() { return *model_; }
    vboard::UsbAttachment& attachment() { return *attachment_; }
    // "FT260 FT0001" or "CP2112 CP0001", as the drivers name the bridge.
    std::string bridge() const { return kind_ == BridgeKind::FT260 ? "FT260 FT0001" : "CP2112 CP0001"; }

    // True when another thread can take the FT260's exchange lock now (always true on a CP2112).
    bool lock_free() {
        auto* ft260 = dynamic_cast<Ft260WithLock*>(bus_.get());
        if (ft260 == nullptr) return true;
        bool taken = false;
        std::thread other([&] {
            taken = ft260->exchange_lock().try_lock();
            if (taken) ft260->exchange_lock().unlock();
        });
        other.join();
        return taken;
    }

private:
    BridgeKind kind_;
    std::shared_ptr<vboard::Board> board_;
    std::shared_ptr<vboard::HidBridgeModel> model_;
    std::shared_ptr<vboard::UsbAttachment> attachment_;
    std::unique_ptr<Bus> bus_;
};

// The error an operation raised: its kind (as a checker) and text; "" when it raised none.
struct Outcome {
    std::string kind;
    std::string text;
};

inline Outcome outcome_of(const std::function<void()>& op) {
    try {
        op();
    } catch (const NAKError& e) {
        return {"NAKError", e.what()};
    } catch (const TimeoutError& e) {
        return {"TimeoutError", e.what()};
    } catch (const ConnectionError& e) {
        return {"ConnectionError", e.what()};
    } catch (const HidSmbusError& e) {
        return {"HidSmbusError", e.what()};
    } catch (const RuntimeError& e) {
        return {"RuntimeError", e.what()};
    } catch (const ValueError& e) {
        return {"ValueError", e.what()};
    } catch (const std::exception& e) {
        return {"other", e.what()};
    }
    return {"", ""};
}

}  // namespace vantrel::faults_test
