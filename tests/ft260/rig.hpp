#pragma once
// A BusFT260EV1 on the FT260 model in process, with a target that can refuse, and helpers to read
// the reports that crossed the virtual USB.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <vantrel/i2c_drivers/ft260.hpp>
#include <vboard/ft260_model.hpp>
#include <vboard/sim_bus.hpp>
#include <vboard/usb_hid.hpp>

namespace vantrel::ft260_test {

using Bytes = std::vector<std::uint8_t>;
using vboard::Ft260Model;
using vboard::HidReport;

// Register files behind a switchboard of faults: refuse the next n transfers, refuse every read,
// refuse data, assert INTb, count reset pulses.
class FlakyTarget : public vboard::I2cTarget {
public:
    explicit FlakyTarget(std::shared_ptr<vboard::RegisterFiles> files) : files_(std::move(files)) {}

    bool read(int address, int reg, std::uint8_t* out, std::size_t count) override {
        if (refuse_reads || take_refusal()) return false;
        if (refuse_reads_next > 0) {
            --refuse_reads_next;
            return false;
        }
        return files_->read(address, reg, out, count);
    }
    bool write(int address, int reg, const std::uint8_t* data, std::size_t count) override {
        if (take_refusal()) return false;
        if (refuse_data && count > 0) return false;
        return files_->write(address, reg, data, count);
    }
    void reset_pulse(double seconds) override {
        ++resets;
        last_reset_sec = seconds;
    }
    bool interrupt_active() override { return intb_active; }

    int refuse_next = 0;
    int refuse_reads_next = 0;
    bool refuse_reads = false;
    bool refuse_data = false;
    bool intb_active = false;
    int resets = 0;
    double last_reset_sec = -1;

private:
    bool take_refusal() {
        if (refuse_next <= 0) return false;
        --refuse_next;
        return true;
    }
    std::shared_ptr<vboard::RegisterFiles> files_;
};

// Calls `on_write` before each output report reaches the device.
class HookDevice : public hid::Device {
public:
    HookDevice(std::unique_ptr<hid::Device> inner, std::function<void()> on_write)
        : inner_(std::move(inner)), on_write_(std::move(on_write)) {}
    int write(const std::uint8_t* data, std::size_t length) override {
        on_write_();
        return inner_->write(data, length);
    }
    int read_timeout(std::uint8_t* data, std::size_t length, int ms) override {
        return inner_->read_timeout(data, length, ms);
    }
    int send_feature_report(const std::uint8_t* data, std::size_t length) override {
        return inner_->send_feature_report(data, length);
    }
    int get_feature_report(std::uint8_t* data, std::size_t length) override {
        return inner_->get_feature_report(data, length);
    }
    std::string error() override { return inner_->error(); }

private:
    std::unique_ptr<hid::Device> inner_;
    std::function<void()> on_write_;
};

// The FT260 bus with a probe of its lock as another thread would find it.
class ProbedBus : public BusFT260EV1 {
public:
    using BusFT260EV1::BusFT260EV1;
    // True when a thread other than the caller could take the bridge's lock right now.
    bool lock_free_for_others() {
        return std::async(std::launch::async, [this] {
                   const bool got = lock().try_lock();
                   if (got) lock().unlock();
                   return got;
               }).get();
    }
};

// Limits small enough that a test of a bound ends at once.
inline Ft260Limits fast_limits() {
    Ft260Limits limits;
    limits.status_wait_sec = 0.05;
    limits.input_wait_sec = 0.05;
    limits.refusal_wait_sec = 0.05;
    limits.input_poll_ms = 1;
    return limits;
}

struct Rig {
    explicit Rig(BusOptions options = {}, std::function<void()> on_write = nullptr) {
        files->add(0x20);
        files->add(0x21);
        if (!options.has("identifier")) options.set("identifier", std::string("FT0001"));
        std::unique_ptr<hid::Device> device = std::make_unique<vboard::AttachmentDevice>(usb);
        if (on_write) device = std::make_unique<HookDevice>(std::move(device), std::move(on_write));
        bus = std::make_unique<ProbedBus>(std::move(device), options);
        // The lines set up as on their first use, so a test's log holds only what it does.
        bus->prepare_gpio();
        model->clear_log();
    }

    std::uint8_t& reg(int address, int r) { return files->at(address)[static_cast<std::size_t>(r)]; }

    std::vector<Bytes> reports(HidReport::Kind kind) const {
        std::vector<Bytes> out;
        for (const auto& r : model->log())
            if (r.kind == kind) out.push_back(r.bytes);
        return out;
    }
    std::vector<Bytes> outputs() const { return reports(HidReport::Kind::Output); }
    std::vector<Bytes> features_set() const { return reports(HidReport::Kind::FeatureSet); }
    // Reads of one feature report ID.
    int feature_gets(std::uint8_t id) const {
        int n = 0;
        for (const auto& r : model->log())
            if (r.kind == HidReport::Kind::FeatureGet && !r.bytes.empty() && r.bytes[0] == id) ++n;
        return n;
    }

    std::shared_ptr<vboard::RegisterFiles> files = std::make_shared<vboard::RegisterFiles>();
    std::shared_ptr<FlakyTarget> target = std::make_shared<FlakyTarget>(files);
    std::shared_ptr<Ft260Model> model = std::make_shared<Ft260Model>(target, "FT0001");
    std::shared_ptr<vboard::UsbAttachment> usb = std::make_shared<vboard::UsbAttachment>(model);
    std::unique_ptr<ProbedBus> bus;
};

// An output report's header: (report ID, flags, length byte).
struct Piece {
    int id;
    int flags;
    int length;
    friend bool operator==(const Piece&, const Piece&) = default;
};
inline std::ostream& operator<<(std::ostream& os, const Piece& p) {
    return os << "{0x" << std::hex << p.id << ", 0x" << p.flags << ", " << std::dec << p.length << "}";
}

// Write requests as (ID, flags, payload length); read requests as (0xC2, flags, count).
inline std::vector<Piece> pieces(const std::vector<Bytes>& outputs) {
    std::vector<Piece> out;
    for (const auto& r : outputs) {
        if (r.size() < 4) continue;
        const int length = r[0] == 0xC2 ? (r[3] | (r.size() > 4 ? r[4] << 8 : 0)) : r[3];
        out.push_back({r[0], r[2], length});
    }
    return out;
}

}  // namespace vantrel::ft260_test
