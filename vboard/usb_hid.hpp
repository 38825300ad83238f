#pragma once
// Virtual USB HID bridges: the interface a bridge model (FT260, CP2112) gives to the host side, the
// USB attachment that adds plugging and the USB frame a report waits for, and an adapter that lets a driver use an
// attachment in process as if hidapi had opened it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <vantrel/i2c_drivers/hidapi_loader.hpp>

namespace vantrel::vboard {

// Faults a bridge shows while they are set, by a test or a scenario's "bridge_fault" events. Each
// model maps them onto its own reports in set_bridge_faults.
struct BridgeFaults {
    bool status_busy = false;   // the transfer status keeps saying busy
    bool status_empty = false;  // status reports keep coming back empty (or, where they are input reports, never come)
    bool input_lost = false;    // the input reports with read data never come

    friend bool operator==(const BridgeFaults&, const BridgeFaults&) = default;
};

// A bridge model seen from USB. Byte 0 of every buffer is the report ID; results follow hidapi:
// byte counts (a feature report's count includes the ID), 0 when no input report came, -1 on error.
class HidBridgeModel {
public:
    virtual ~HidBridgeModel() = default;
    virtual int vendor_id() const = 0;
    virtual int product_id() const = 0;
    virtual std::string serial_number() const = 0;
    virtual std::string manufacturer() const = 0;
    virtual std::string product() const = 0;

    virtual int write(const std::uint8_t* data, std::size_t length) = 0;
    // Waits up to `milliseconds` for an input report (-1: for ever, 0: not at all).
    virtual int read_timeout(std::uint8_t* data, std::size_t length, int milliseconds) = 0;
    virtual int send_feature_report(const std::uint8_t* data, std::size_t length) = 0;
    virtual int get_feature_report(std::uint8_t* data, std::size_t length) = 0;
    // Text of the last failure.
    virtual std::string error() const = 0;
    // Faults in force from now on (none by default).
    virtual void set_bridge_faults(const BridgeFaults& faults) = 0;
};

// A bridge on the virtual USB: it can be pulled out, and with a positive `latency_sec` each report
// completes at the start of the next USB frame of that length (a full-speed bridge: 1 ms); 0 by
// default so tests run fast.
class UsbAttachment {
public:
    explicit UsbAttachment(std::shared_ptr<HidBridgeModel> model, double latency_sec = 0.0);

    HidBridgeModel& model() { return *model_; }
    const HidBridgeModel& model() const { return *model_; }
    std::shared_ptr<HidBridgeModel> shared_model() const { return model_; }
    double latency_sec() const { return latency_sec_; }

    // Pulls the bridge out: every later call on it fails with "Device disconnected".
    void unplug() { plugged_ = false; }
    // Pulls the bridge out after `calls` more calls on it (reports sent, asked for or polled; 0: at
    // once), so a test can pull it in the middle of an exchange.
    void unplug_after(int calls);
    bool plugged() const { return plugged_; }

    int write(const std::uint8_t* data, std::size_t length);
    int read_timeout(std::uint8_t* data, std::size_t length, int milliseconds);
    int send_feature_report(const std::uint8_t* data, std::size_t length);
    int get_feature_report(std::uint8_t* data, std::size_t length);
    std::string error() const;

private:
    void delay() const;
    // Counts one report towards unplug_after; false when the bridge is (now) out.
    bool cross();

    std::shared_ptr<HidBridgeModel> model_;
    double latency_sec_;
    std::atomic<bool> plugged_{true};
    std::atomic<int> reports_left_{-1};  // -1: no pull planned
};

// An attachment opened in process, with the interface the bridge drivers take.
class AttachmentDevice : public hid::Device {
public:
    explicit AttachmentDevice(std::shared_ptr<UsbAttachment> attachment) : attachment_(std::move(attachment)) {}
    int write(const std::uint8_t* data, std::size_t length) override { return attachment_->write(data, length); }
    int read_timeout(std::uint8_t* data, std::size_t length, int milliseconds) override {
        return attachment_->read_timeout(data, length, milliseconds);
    }
    int send_feature_report(const std::uint8_t* data, std::size_t length) override {
        return attachment_->send_feature_report(data, length);
    }
    int get_feature_report(std::uint8_t* data, std::size_t length) override {
        return attachment_->get_feature_report(data, length);
    }
    std::string error() override { return attachment_->error(); }

private:
    std::shared_ptr<UsbAttachment> attachment_;
};

}  // namespace vantrel::vboard
