#pragma once
// The CP2112 USB-to-SMBus bridge as the host sees it: its HID reports (SMBus and GPIO
// configuration, latch, read, address-read and forced-read requests, read responses, data write,
// transfer status, cancel, reset, version) answered as the real bridge answers them (AN495), with
// an I2C target behind it. GPIO2 drives the target's OSS line, GPIO3 its RSTb, GPIO4 reads INTb.
//
// A transfer runs on the target when its request arrives; the bridge then reports it busy for a
// number of status requests (one by default) before it reports the outcome: complete with detail
// 0x05 on success, error with detail 0x00 (address NACKed) after its retries when the slave does
// not answer. Read data waits in the bridge until the host forces it out.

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

// Departures from a healthy bridge, for tests of the library's and the driver's handling.
struct Cp2112Faults {
    // Status responses showing busy after each request; < 0: busy for ever. Unset: as many as the
    // transfer takes on the wire at the configured clock (see Cp2112Model::wire_busy_answers).
    std::optional<int> busy_status_reads;
    int status_answers = -1;              // transfer status requests answered from now on; < 0: all
    std::optional<int> final_status;      // every transfer ends with this first status byte ...
    int final_detail = 0;                 // ... and this detail byte instead of its real outcome
    std::optional<int> read_data_limit;   // a read delivers at most this many bytes
    bool empty_response_after_data = false;  // a zero-length read response follows the last data
};

// One report that crossed the USB, for tests.
struct Cp2112Traffic {
    enum class Kind { Output, FeatureSet, FeatureGet, Input };
    Kind kind;
    std::vector<std::uint8_t> bytes;  // as sent; for FeatureGet, the answer
};

class Cp2112Model : public HidBridgeModel {
public:
    static constexpr int kVendorId = 0x10C4;
    static constexpr int kStandardProductId = 0xEA90;
    static constexpr int kPoeProductId = 0x8CBF;
    static constexpr std::uint8_t kPartNumber = 0x0C;
    static constexpr std::uint8_t kDeviceVersion = 0x02;

    // `device_version` is what report 0x05 gives: 1 for a CP2112-F01, whose write-read request the
    // kernel's driver will not use, 2 for the F02.
    Cp2112Model(std::shared_ptr<I2cTarget> target, std::string serial_number = "CP0001",
                int product_id = kStandardProductId, std::uint8_t device_version = kDeviceVersion);

    int vendor_id() const override { return kVendorId; }
    int product_id() const override { return product_id_; }
    std::string serial_number() const override { return serial_; }
    std::string manufacturer() const override { return "Silicon Laboratories"; }
    std::string product() const override { return "CP2112 HID USB-to-SMBus Bridge"; }

    int write(const std::uint8_t* data, std::size_t length) override;
    int read_timeout(std::uint8_t* data, std::size_t length, int milliseconds) override;
    int send_feature_report(const std::uint8_t* data, std::size_t length) override;
    int get_feature_report(std::uint8_t* data, std::size_t length) override;
    std::string error() const override;
    // Busy: every transfer stays busy; empty: transfer status responses never come; input lost:
    // read responses never come.
    void set_bridge_faults(const BridgeFaults& faults) override;

    // Inspection and fault injection for tests.
    void set_faults(const Cp2112Faults& faults);
    std::vector<Cp2112Traffic> log() const;
    // The log is kept from construction; a bridge left running (a program on the virtual board)
    // turns it off, so it does not grow for as long as the program runs.
    void set_logging(bool on);
    void clear_log();
    // Output reports of these IDs sent so far (the status polls 0x15, the writes 0x14, ...).
    std::vector<std::vector<std::uint8_t>> outputs(std::uint8_t report_id) const;
    std::uint32_t clock_hz() const;
    std::uint8_t own_address() const;
    std::uint16_t transfer_retries() const;
    int gpio_direction() const;
    int gpio_mode() const;
    int gpio_function() const;
    int gpio_clock_divider() const;
    // The output latch as the host wrote it, and the pin levels as a latch read would give them.
    int latch() const;
    int pin_levels() const;
    bool rstb_low() const;
    // Requests the bridge dropped (sent while busy, malformed), and why the last one was.
    int protocol_errors() const;
    std::string last_protocol_error() const;

private:
    enum class Kind { None, Read, Write };

    void handle_output(const std::uint8_t* data, std::size_t length);
    void start_read(int address, int reg, bool has_register, int count);
    void start_write(int address, const std::uint8_t* data, int count);
    // `wire_bytes`: the bytes the transfer clocks on the bus, slave addresses included.
    void finish(bool acked, int bytes_read, int wire_bytes);
    // The busy answers a healthy bridge gives a transfer of `wire_bytes` at the configured clock.
    int wire_busy_answers(int wire_bytes) const;
    void answer_status();
    void force_send(int count);
    void queue_input(std::vector<std::uint8_t> report);
    void protocol_error(std::string what);
    bool busy() const;
    int level(int gpio) const;
    void apply_lines(int old_levels);
    void reset_settings();

    std::shared_ptr<I2cTarget> target_;
    std::string serial_;
    int product_id_;
    std::uint8_t device_version_;

    mutable std::mutex mutex_;
    std::condition_variable input_ready_;
    std::deque<std::vector<std::uint8_t>> input_;
    std::vector<Cp2112Traffic> log_;
    bool logging_ = true;
    std::string error_;
    Cp2112Faults faults_;
    BridgeFaults bridge_faults_;
    int protocol_errors_ = 0;
    std::string last_protocol_error_;

    // SMBus configuration (report 0x06).
    std::uint32_t clock_hz_ = 100000;
    std::uint8_t own_address_ = 0x02;
    bool auto_send_read_ = false;
    std::uint16_t write_timeout_ms_ = 0;
    std::uint16_t read_timeout_ms_ = 0;
    bool scl_low_timeout_ = false;
    std::uint16_t retry_limit_ = 0;

    // GPIO configuration (report 0x02) and output latch.
    int direction_ = 0;
    int mode_ = 0;
    int function_ = 0;
    int clock_divider_ = 0;
    int latch_ = 0xFF;
    double rstb_low_since_ = 0.0;

    // The transfer: its kind, its outcome once it ran, and the status polls left before it shows it.
    Kind kind_ = Kind::None;
    int busy_left_ = 0;
    std::uint8_t status0_ = 0;
    std::uint8_t status1_ = 0;
    std::uint16_t retries_ = 0;
    std::uint16_t bytes_read_ = 0;
    bool nacked_ = false;
    std::vector<std::uint8_t> read_data_;
    std::size_t read_cursor_ = 0;
    std::map<int, int> pointer_;  // register pointer per slave: the register its last write named
};

}  // namespace vantrel::vboard
