#include <vboard/usb_hid.hpp>

#include <chrono>
#include <thread>

namespace vantrel::vboard {

namespace {
constexpr const char* kDisconnected = "Device disconnected";
}

UsbAttachment::UsbAttachment(std::shared_ptr<HidBridgeModel> model, double latency_sec)
    : model_(std::move(model)), latency_sec_(latency_sec > 0 ? latency_sec : 0.0) {}

void UsbAttachment::delay() const {
    if (latency_sec_ <= 0) return;
    // A full-speed HID bridge completes a report in the next USB frame. Frames follow one clock, so
    // the host's time between reports, and how late a sleep wakes, do not add up from report to
    // report as a fixed sleep per report would.
    using Clock = std::chrono::steady_clock;
    const auto frame = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(latency_sec_));
    if (frame.count() <= 0) return;
    const auto now = Clock::now().time_since_epoch();
    std::this_thread::sleep_until(Clock::time_point((now / frame + 1) * frame));
}

void UsbAttachment::unplug_after(int calls) {
    if (calls <= 0) {
        unplug();
        return;
    }
    reports_left_ = calls;
}

bool UsbAttachment::cross() {
    if (!plugged_) return false;
    if (reports_left_ < 0) return true;
    if (reports_left_-- == 0) {
        reports_left_ = -1;
        plugged_ = false;
        return false;
    }
    return true;
}

int UsbAttachment::write(const std::uint8_t* data, std::size_t length) {
    delay();
    return cross() ? model_->write(data, length) : -1;
}

int UsbAttachment::read_timeout(std::uint8_t* data, std::size_t length, int milliseconds) {
    if (!cross()) return -1;
    int n = 0;
    if (milliseconds >= 0) {
        n = model_->read_timeout(data, length, milliseconds);
    } else {
        // A blocking read must still notice the bridge being pulled out.
        while (plugged_ && n == 0) n = model_->read_timeout(data, length, 50);
    }
    if (!plugged_) return -1;
    if (n > 0) delay();
    return n;
}

int UsbAttachment::send_feature_report(const std::uint8_t* data, std::size_t length) {
    delay();
    return cross() ? model_->send_feature_report(data, length) : -1;
}

int UsbAttachment::get_feature_report(std::uint8_t* data, std::size_t length) {
    delay();
    return cross() ? model_->get_feature_report(data, length) : -1;
}

std::string UsbAttachment::error() const {
    if (!plugged_) return kDisconnected;
    return model_->error();
}

}  // namespace vantrel::vboard
