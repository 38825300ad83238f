#pragma once
// BusCP2112: the Bus operations over a CP2112 USB-to-SMBus bridge, through the SLABHIDtoSMBus
// binding. GPIO2 drives the chip's OSS input, GPIO3 its reset line RSTb, GPIO4 reads INTb (active
// low). Free functions survey the attached bridges and the chips behind them.

#include <array>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <vantrel/i2c.hpp>
#include <vantrel/i2c_drivers/slabhidtosmbus.hpp>

namespace vantrel {

class BusCP2112 : public HidSmbusDevice, public Bus {
public:
    static constexpr int POE_PID = 36031;  // 0x8CBF, the PoE evaluation board's bridge
    static constexpr int MAX_WRITE_BYTES = 61;  // one write request, register address included
    static constexpr int GPIO_DIRECTION_INPUT = 0;
    static constexpr int GPIO_DIRECTION_OUTPUT = 1;
    static constexpr std::array<const char*, 2> GPIO_DIRECTION_STR{"INPUT", "OUTPUT"};
    static constexpr int GPIO_MODE_OPEN_DRAIN = 0;
    static constexpr int GPIO_MODE_PUSH_PULL = 1;
    static constexpr std::array<const char*, 2> GPIO_MODE_STR{"OPEN_DRAIN", "PUSH_PULL"};
    static constexpr int GPIO_SPECIAL_GPIO_7_CLK = 1;
    static constexpr int GPIO_SPECIAL_GPIO_0_TXT = 2;
    static constexpr int GPIO_SPECIAL_GPIO_1_RXT = 4;
    static constexpr std::array<const char*, 2> GPIO_SPECIAL_STR{"GPIO", "SPECIAL"};
    static constexpr int GPIO_OSS = 2;
    static constexpr int GPIO_RESET = 3;
    static constexpr int GPIO_INT = 4;
    static constexpr int NUM_GPIOS = 8;

    // Bounds of the waits on the bridge. Each status exchange is itself bounded by the library's
    // response time-out (1 s; option `response_timeout_ms`). A transfer still busy after
    // MAX_BUSY_POLLS status exchanges (some seconds on a real bridge, far beyond its own 1 s limits;
    // option `max_busy_polls`) is cancelled and a TimeoutError raised; MAX_STATUS_FAILURES failing
    // status calls in a row while a read response is collected (option `max_status_failures`) raise
    // a TimeoutError naming the last failure. The messages name the bridge by its serial number and
    // the slave address, and so does a HidSmbusError from a transfer (its status and name unchanged).
    static constexpr int MAX_BUSY_POLLS = 10000;
    static constexpr int MAX_STATUS_FAILURES = 3;

    // Opens and configures a bridge. Options (defaults): dev_index 0, dev_vid 0x10C4, dev_pid
    // 0xEA90, smb_bitRate 400000 (the chips' bus rate; the bridge itself starts at 100 kHz),
    // smb_address 0x40, smb_autoReadRespond false, smb_writeTimeout 500, smb_readTimeout 500,
    // smb_sclLowTimeout true, smb_transferRetries 100, io_direction 3, io_mode 3, io_function 6,
    // io_clkDiv 0 (the io_ options sent on the first GPIO call, not at opening), dev_serial "" with cp2112_by_sn_dict (a survey table), the bounds
    // response_timeout_ms, max_busy_polls and max_status_failures (see above), and block_read_max
    // 512 (see ReadBlock).
    // A value out of range is reported on standard output and the default kept; a library failure
    // raises HidSmbusError.
    explicit BusCP2112(const BusOptions& options = {});
    ~BusCP2112() override;

    std::string name() const override { return "BusCP2112"; }

    // (transfer status 2 or 3, value); NAKError, TimeoutError, ConnectionError or RuntimeError for
    // the bridge's failure statuses.
    std::pair<int, int> Read(int slave_address, int register_address) override;
    std::pair<int, int> Read16(int slave_address, int register_address) override;
    // Blocks of at most `block_read_max` registers (option, 1-512, default 512), each one
    // address-read request whose data the bridge delivers over its read responses. Errors as Read;
    // a short block is a ConnectionError.
    void ReadBlock(int slave_address, int register_address, std::span<std::uint8_t> out) override;
    std::pair<int, long long> Read32(int slave_address, int register_address);
    // Sends the register and one data byte; the outcome is not examined, so an absent slave gives 0.
    int Write(int slave_address, int register_address, int data) override { return Write(slave_address, register_address, data, 1); }
    // `data_count` 0 sends the register address alone; more than 1 still sends one data byte.
    int Write(int slave_address, int register_address, int data, int data_count);
    // Pieces of at most packet_size data bytes (0: 60), each preceded by the register address.
    void WriteStream(int slave_address, int register_address, const std::vector<std::uint8_t>& data,
                     int packet_size = 0) override;
    // At most MAX_WRITE_BYTES - 1 data bytes per piece: one write request, the register first.
    void check_packet_size(int packet_size) const override;
    // RSTb low for reset_time_sec, then released (GPIO3 an input again, latch bit high).
    void ResetSystem(double reset_time_sec = 0.1) override;
    // Inverts the OSS level (GPIO2 becomes a push-pull output) and leaves it there.
    void ToggleOss() override;
    // True while INTb (GPIO4) reads low.
    bool get_interrupt_active() override;
    // Polls INTb until it is active or timeout_sec passed; reads at least once.
    bool WaitForInterrupt(double timeout_sec = 0.5);
    void update_baud(double i2c_baud) override { SetBitRate(i2c_baud); }
    void Close() override { HidSmbusDevice::Close(); }
    void close() { Close(); }

    // One byte read without a register address.
    std::pair<int, int> QuickRead(int slave_address);
    // True when register 1 of the slave can be read; prints what it read.
    bool SlavePresent(int slave_address);
    // Sends the whole configuration again with the new rate; a rate below 1 is refused with a message.
    void SetBitRate(double bit_rate);
    // Five lines: GPIO direction, mode, special functions, clock divider and latch.
    void report_gpio_state();
    // Makes the pin a push-pull output when it is not, then inverts its latch bit.
    void ToggleLatch(int gpio, bool debug = false);
    void configure_gpio_output(int gpio);
    void configure_gpio_input(int gpio);
    // Inverts RSTb and leaves it there.
    void toggle_reset(bool debug = false);

    // Not implemented; each raises RuntimeError.
    void Write16(int slave_address, int register_address, int data);
    void Write32(int slave_address, int register_address, long long data);
    std::pair<int, int> QuickRead16(int slave_address);
    int ReadAlertResponseAddress();
    int ReadAlertResponseAddress16();
    void GlobalWrite(int register_address, int data);
    void RegisterInterruptHandler();
    void UnregisterInterruptHandler();

    // The options in effect (`_args`).
    const BusOptions& options() const { return args_; }
    // "CP2112 <serial number>" (or "CP2112" when the bridge gave none), for error messages.
    std::string bridge_name() const;

protected:
    void before_gpio() override;

private:
    void setup(bool open, const BusOptions& options);
    void apply_gpio_config(const BusOptions& options);
    int eight_bit_address(int slave_address) const;
    void wait_until_free(const char* what, int slave_address);
    // Runs one exchange; a HidSmbusError leaving it gets the bridge, `what` and the slave in its text.
    template <typename F>
    auto transfer(const char* what, int slave_address, F&& exchange);
    std::pair<int, long long> read_register(int slave_address, int register_address, int count);
    std::pair<int, long long> collect_read_response(int slave_address, int count);
    // Polls the transfer status until the read completed; its status, or the error it ended in.
    int wait_for_read(int slave_address);

    BusOptions args_;
    std::string serial_;
    int max_busy_polls_ = MAX_BUSY_POLLS;
    int max_status_failures_ = MAX_STATUS_FAILURES;
    int block_read_max_ = 512;
    // The bridge has no transfer running: it was opened (which cancels any) or its last transfer
    // completed and delivered all its data. Cleared as each transfer starts; a write, whose end is
    // not awaited, or a failure leaves it cleared, so the next transfer asks first.
    bool idle_ = false;
    // Opened, and the GPIO options not yet sent: the first GPIO call sends them.
    bool gpio_pending_ = false;
};

// True when `value` is the PIN_STATUS a chip at `address` gives: (address - 0x20) x 4.
bool check_pinsta(int address, int value);
// The addresses whose PIN_STATUS (register 0x11) reads; one whose value fails check_pinsta gets bit 0x80.
std::vector<int> survey_pse_devs(Bus& bus, const std::vector<int>& addresses);
// Every attached CP2112 with these IDs, by serial number, with the chips found behind it when
// enable_pse_survey. A bridge that fails is left out.
Cp2112Survey survey_cp2112(const std::vector<int>& valid_cp2112_vids = {HID_SMBUS::VID},
                           const std::vector<int>& valid_cp2112_pids = {HID_SMBUS::PID, BusCP2112::POE_PID},
                           const std::vector<int>& valid_px881x_devs = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
                                                                        0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F},
                           bool enable_pse_survey = false);
// Writes the survey table; for an empty table writes "ERROR: No Valid CP2112 Devices Found" and
// returns false.
bool log_cp2112_survey(const Cp2112Survey& table, std::ostream& out);
bool log_cp2112_survey(const Cp2112Survey& table);
// Opens the bridge with this serial number (through the table when given, else bridge 0) and
// writes the firmware revision of the chip at 0x20.
void log_firmware_version_of_devices_by_serial_number_string(const std::string& serial,
                                                             const std::optional<Cp2112Survey>& table,
                                                             std::ostream& out);
void log_firmware_version_of_devices_by_serial_number_string(const std::string& serial,
                                                             const std::optional<Cp2112Survey>& table = std::nullopt);

// The survey's stand-alone entry: surveys every CP2112 with its chips, writes "CP2112 SURVEY
// RESULTS" and the table, then "CHECKING DEVICES FIRMWARE REVISION" and the firmware line of each
// bridge. Returns the exit status: 1 when no bridge was found.
int run_cp2112_survey(std::ostream& out);

// The get_bus entry of a CP2112 with this product ID.
BusDriverEntry cp2112_bus_driver_entry(int dev_pid);

}  // namespace vantrel
