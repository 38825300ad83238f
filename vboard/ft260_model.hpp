#pragma once
// The FT260 USB-to-I2C bridge as the host sees it: its HID reports (system settings, GPIO, I2C
// status, read and write requests, read data) answered as the real bridge answers them, with an
// I2C target behind it. GPIO2 drives the target's RSTb, GPIO3 reads its INTb (active low).

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <vboard/sim_bus.hpp>
#include <vboard/usb_hid.hpp>

namespace vantrel::vboard {

// Departures from a healthy bridge, for tests of the driver's waits.
struct Ft260Faults {
    int busy_status_reads = 0;    // after every I2C transfer, this many status reads show busy (0x41) first
    int empty_status_reads = 0;   // the next this many status reads answer with nothing (counts down)
    bool drop_input_reports = false;  // read data never arrives
    int read_data_limit = -1;         // a read request delivers at most this many bytes (< 0: all)
    // A transfer that fails leaves the I2C controller busy: once its failed status has been read,
    // every status read shows busy (0x41) and I2C requests are dropped until an I2C controller reset.
    bool hang_after_failure = false;
};

// One report that crossed the USB, for tests.
struct HidReport {
    enum class Kind { Output, FeatureSet, FeatureGet, Input };
    Kind kind;
    std::vector<std::uint8_t> bytes;  // as sent; for FeatureGet, the answer
};

class Ft260Model : public HidBridgeModel {
public:
    static constexpr int kVendorId = 0x0403;
    static constexpr int kProductId = 0x6030;
    // Status byte values the bridge gives.
    static constexpr std::uint8_t kIdle = 0x20;
    static constexpr std::uint8_t kBusHeld = 0x40;       // after a START with no STOP yet
    static constexpr std::uint8_t kBusy = 0x41;          // transfer still running
    static constexpr std::uint8_t kAddressNak = 0x26;    // idle, error, address not acknowledged
    static constexpr std::uint8_t kDataNak = 0x2A;       // idle, error, data not acknowledged
    static constexpr std::uint8_t kProtocolError = 0x22; // idle, error: a request the bridge cannot run

    explicit Ft260Model(std::shared_ptr<I2cTarget> target, std::string serial_number = "FT0001");

    int vendor_id() const override { return kVendorId; }
    int product_id() const override { return kProductId; }
    std::string serial_number() const override { return serial_; }
    std::string manufacturer() const override { return "FTDI"; }
    std::string product() const override { return "FT260"; }

    int write(const std::uint8_t* data, std::size_t length) override;
    int read_timeout(std::uint8_t* data, std::size_t length, int milliseconds) override;
    int send_feature_report(const std::uint8_t* data, std::size_t length) override;
    int get_feature_report(std::uint8_t* data, std::size_t length) override;
    std::string error() const override;
    // Busy: every status read shows 0x41; empty: status reads answer with nothing; input lost: read
    // data never arrives.
    void set_bridge_faults(const BridgeFaults& faults) override;

    // Like the real bridge, the model saves power after this long without a report (5 s by
    // default); the first status read after a transfer that woke it shows idle (0x20) whatever the
    // transfer's outcome, so a refused address can pass unseen.
    void set_power_saving_after(double seconds);
    // I2C controller resets (system setting 0x20) received.
    int i2c_resets() const;

    // Inspection and fault injection for tests.
    void set_faults(const Ft260Faults& faults);
    std::vector<HidReport> log() const;
    // The log is kept from construction; a bridge left running (a program on the virtual board)
    // turns it off, so it does not grow for as long as the program runs.
    void set_logging(bool on);
    void clear_log();
    int clock_khz() const;
    // The status byte the next status read would give (busy and empty answers aside).
    std::uint8_t status() const;
    bool rstb_low() const;
    // GPIO pin states as the host configured them (bit n = GPIO n, 0-15).
    int gpio_directions() const;
    int gpio_levels() const;
    // Reports the host sent that the bridge could not run, and what was wrong with the last one.
    int protocol_errors() const;
    std::string last_protocol_error() const;

private:
    enum class Open { None, Write, Read };

    void handle_write_request(const std::uint8_t* data, std::size_t length);
    void handle_read_request(const std::uint8_t* data, std::size_t length);
    void handle_system_setting(const std::uint8_t* data, std::size_t length);
    void handle_gpio_report(const std::uint8_t* data, std::size_t length);
    void protocol_error(std::string what);
    void finish_transfer(std::uint8_t status);
    // Every report wakes the bridge; an I2C request that arrives after it saved power leaves the
    // next status read stale.
    void note_report(bool i2c_request);
    bool flush_write();
    bool target_read(int address, int reg, std::vector<std::uint8_t>& out);
    bool target_write(int address, int reg, const std::vector<std::uint8_t>& data);
    bool target_ack(int address, int reg);
    void queue_input(const std::vector<std::uint8_t>& data);
    void apply_lines();
    std::uint8_t gpio_level_byte(int first_gpio);
    bool pin_is_gpio(int gpio) const;

    std::shared_ptr<I2cTarget> target_;
    std::string serial_;

    mutable std::mutex mutex_;
    std::condition_variable input_ready_;
    std::deque<std::vector<std::uint8_t>> input_;
    std::vector<HidReport> log_;
    bool logging_ = true;
    std::string error_;
    Ft260Faults faults_;
    BridgeFaults bridge_faults_;

    int clock_khz_ = 100;
    std::uint8_t status_ = kIdle;
    int busy_reads_left_ = 0;
    double power_saving_after_sec_ = 5.0;
    std::chrono::steady_clock::time_point last_report_ = std::chrono::steady_clock::now();
    bool stale_status_next_ = false;
    bool hang_pending_ = false;  // the failed status is still to be read, then the controller hangs
    bool hung_ = false;
    int i2c_resets_ = 0;
    int protocol_errors_ = 0;
    std::string last_protocol_error_;

    // The transfer in progress between a START and its STOP.
    Open open_ = Open::None;
    int open_address_ = 0;
    int open_register_ = 0;
    std::vector<std::uint8_t> open_data_;
    int read_cursor_ = 0;
    std::map<int, int> pointer_;  // register pointer per slave: the register the last write named

    // GPIO: the output latch and directions for GPIO 0-15, and the function of the two chip lines.
    int gpio_levels_ = 0;
    int gpio_directions_ = 0;
    bool gpio2_is_gpio_ = false;  // until system setting 0x06 selects the plain GPIO function
    bool gpio3_is_gpio_ = false;  // until system setting 0x05 turns the wake-up function off
    bool rstb_low_ = false;
    std::chrono::steady_clock::time_point rstb_low_since_{};
};

}  // namespace vantrel::vboard
