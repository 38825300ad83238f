#pragma once
// UMFT260EV1: the FT260 USB-to-I2C bridge's HID report protocol. Opens the bridge, sets the I2C
// clock, reads and writes its GPIO pins and runs I2C exchanges.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <vantrel/i2c.hpp>
#include <vantrel/i2c_drivers/hidapi_loader.hpp>
#include <vantrel/i2c_drivers/spi_i2c.hpp>

namespace vantrel {

// Bounds on the waits that a healthy bridge ends at once. A healthy status or input report comes
// within a few milliseconds and a slave refuses for at most a flash write (tens of milliseconds),
// so each bound is far above any healthy exchange; at the bound the exchange fails with an error
// naming the bridge and the slave address.
struct Ft260Limits {
    double status_wait_sec = 2.0;     // a status report (0xC0) that keeps coming back empty or busy: TimeoutError
    double input_wait_sec = 2.0;      // no input report since the request or the last one: TimeoutError
    double refusal_wait_sec = 10.0;   // a slave refusing in a transaction without a positive time-out: NAKError
    int input_poll_ms = 5;            // how long one read of an input report waits before it is repeated
    // After about 5 s without I2C traffic the bridge saves power, and the first status it gives
    // after that may miss an address NAK: an exchange that starts after this long reads the
    // status that decides its first transfer twice.
    double wake_after_idle_sec = 4.8;
};

// One FT260 bridge, found by vendor ID 0x0403, product ID 0x6030 and optionally its serial number.
class UMFT260EV1 : public SPI_I2C {
public:
    static constexpr int VENDOR_ID = 0x0403;
    static constexpr int PRODUCT_ID = 0x6030;
    // I2C condition flags; they combine by addition.
    static constexpr int START = 2;
    static constexpr int Repeated_START = 3;
    static constexpr int STOP = 4;
    static constexpr std::size_t kReportSize = 64;

    // Opens the bridge through hidapi (the first one, or the one with serial number `identifier`)
    // and sets it up. Options read: `verbose`, `baud` (Hz, default 400000), and the bounds of
    // Ft260Limits as `status_wait_sec`, `input_wait_sec`, `refusal_wait_sec`, `wake_after_idle_sec`
    // (seconds, more than 0), and `block_read_max` (1-65535, default 180); others are ignored.
    explicit UMFT260EV1(std::optional<std::string> identifier = std::nullopt, const BusOptions& options = {});
    // Sets up a bridge that is already open on `device` (another transport, or a bridge model).
    UMFT260EV1(std::unique_ptr<hid::Device> device, std::optional<std::string> identifier,
               const BusOptions& options = {});
    ~UMFT260EV1() override;

    // Closes the device; later operations fail with ConnectionError. Closing twice is harmless.
    void close();
    bool is_open() const { return device_ != nullptr; }

    // Sets the I2C clock to default_baud.
    void set_default_baud();
    // Sets the I2C clock; the bridge takes whole kHz (99999 Hz gives 99 kHz).
    void update_baud(double rate_hz);

    // Sends `data_bytes` to register `register_address` of `slave_address`, then reads
    // `receive_count` bytes in a transaction of their own. A positive `timeout_sec` bounds how long
    // the slave may refuse. Returns the bytes read (empty when receive_count is 0).
    std::vector<std::uint8_t> execute_transaction(int slave_address, int register_address,
                                                  const std::vector<std::uint8_t>& data_bytes, int receive_count,
                                                  double timeout_sec = -1);
    // The record form: the first send byte is the register address, the rest the data.
    std::vector<std::uint8_t> execute_transaction(const Transaction& transaction, double timeout_sec = -1) override;

    // Writes `value` (1, 2 or 4 bytes, least significant first) to a register; five attempts, then
    // NAKError "NAK timeout on write". Returns 0.
    int _Write(int slave_address, int register_address, long long value, int byte_count);
    // Reads 1, 2 or 4 bytes from a register: (0, value, least significant byte first).
    std::pair<int, long long> _Read(int slave_address, int register_address, int byte_count);
    // Reads out.size() consecutive registers (1-65535 bytes) in one I2C transaction: the register
    // address, then one read request whose data comes in input reports of up to 60 bytes. Errors as
    // _Read; data that stops short is a TimeoutError, never zeros.
    void read_block(int slave_address, int register_address, std::span<std::uint8_t> out);
    // Reads the I2C status until it comes and the controller is no longer busy: 0 when the status
    // byte shows no failure, -1 when it does.
    int _getI2CReport();

    // GPIO numbers are 0-15 (bytes 1-2 of the GPIO report for 0-7, bytes 3-4 for 8-15); levels and
    // directions use their lowest bit (direction 1 is output). The update_/configure_single_ forms
    // change the copy only; the others send the whole copy to the bridge.
    void update_gpio_report(int gpio, int level);
    void set_gpio(int gpio, int level) override;
    void configure_single_gpio_report(int gpio, int direction);
    void configure_gpio(int gpio, int direction);
    void configure_gpios(const std::map<int, int>& directions) override;
    void set_gpios(const std::map<int, int>& levels) override;
    // Sets up the GPIO lines (GPIO2 and GPIO3 as plain GPIOs) and reads their report, once: every
    // GPIO operation does it first, so opening the bridge spends no report on lines never used.
    void prepare_gpio();
    // Reads the GPIO report from the bridge into gpio_state.
    void get_gpio_state();
    // The level bit of `gpio` in gpio_state, without reading the bridge.
    int parse_gpio_state(int gpio) const;
    // Reads the bridge, then the levels of GPIO 0-7.
    std::map<int, int> get_gpios() override;
    int get_gpio(int gpio) override;
    int get_gpio_count() override { return 8; }

    const std::array<std::uint8_t, kReportSize>& gpio_state() const { return gpio_state_; }
    double default_baud() const { return default_baud_; }
    // The longest block one I2C transaction reads; Bus::ReadBlock splits longer blocks.
    int block_read_max() const { return block_read_max_; }
    const Ft260Limits& limits() const { return limits_; }
    void set_limits(const Ft260Limits& limits) { limits_ = limits; }
    // "FT260 <serial>", for error messages: the identifier, else the serial number hidapi listed
    // for the bridge it opened ("FT260" when there is none).
    std::string bridge_name() const;

protected:
    hid::Device& device() const;
    // Runs once, at the end of prepare_gpio: a board sets its lines' idle state here.
    virtual void on_gpio_ready() {}
    // One feature report, sent whole; the bridge's answer is not examined (it may refuse the long
    // reports this protocol sends while acting on their meaningful bytes).
    void send_feature(const std::uint8_t* data, std::size_t length);

private:
    void set_up(const BusOptions& options);
    void send_gpio_state();
    void read_gpio_report();
    // Status byte from a status report, repeating the request while the answer is empty or busy.
    // `pause_ms` waits before each request; `deadline_check` runs before each (may throw).
    template <typename Check>
    int read_status(const char* context, int slave_address, int pause_ms, Check deadline_check);
    int read_status(const char* context, int slave_address);
    // The next input report (at least one byte) of a register read; NAKError "NAK on read" when
    // none comes and the status shows the transfer failed, TimeoutError at the bound.
    // Fills `report` and returns its length.
    std::size_t read_input_report(int slave_address, std::size_t got, std::size_t wanted,
                                  std::array<std::uint8_t, kReportSize>& report);
    // One write of the register address, then one read request for out.size() bytes collected
    // from as many input reports as the bridge sends; the caller holds the lock and checked the arguments.
    void read_registers(int slave_address, int register_address, std::span<std::uint8_t> out);
    // Drops input reports still queued from an earlier, failed exchange.
    void drain_input_reports(int slave_address);
    void send_write_request(int slave_address, int flags, const std::uint8_t* payload, std::size_t length);
    void send_read_request(int slave_address, int flags, int count);
    void trace(const std::string& text, bool end_line = true) const;
    // Runs one I2C exchange. A transfer that failed or timed out can leave the bridge's I2C
    // controller busy, refusing every later request until it is reset, so any such failure sends
    // the I2C controller reset before the error reaches the caller.
    template <typename F>
    auto exchange(F&& body);
    // The I2C controller reset (system setting 0x20); a bridge that is gone is left to the error
    // already on its way.
    void reset_i2c_controller() noexcept;

    std::unique_ptr<hid::Device> device_;
    std::string listed_serial_;
    std::array<std::uint8_t, kReportSize> gpio_state_{};
    bool gpio_ready_ = false;
    double default_baud_ = 400000.0;
    // One read request may ask for up to 65535 bytes, but the most one has been seen to deliver is
    // 180 (the longest request Linux's driver for the bridge makes); a chip's register file is 256.
    int block_read_max_ = 180;
    Ft260Limits limits_;
    std::chrono::steady_clock::time_point last_exchange_{};
    bool recheck_status_ = false;  // the next status that decides a transfer is read twice
};

// Serial numbers of every attached FT260 (vendor 0x0403, product 0x6030), each once.
// ConnectionError when hidapi is not available.
std::vector<std::string> enumerate_devices();

// Prints bytes for the trace: a line per 16 bytes, "[" then each byte as "0x%02x " then "]".
void print_hex_array(const std::vector<std::uint8_t>& bytes);

}  // namespace vantrel
