#pragma once
// A virtual PX881x chip: one or two quads, each with its own register file, answering at the chip's
// address A (quad 0) and A + 1 (quad 1). It detects, classifies and powers the PDs plugged into its
// ports, polices them, measures them, and takes new firmware through its flash registers.
//
// The chip changes state only at the times its timers give (see Timings); the board runs the timers
// up to the present before every access, so a host sees the chip as if it ran on its own.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/pd.hpp"

namespace vantrel::vboard {

class Board;

enum class Model { PX8814, PX8813, PX8812 };

// "PX8814", "PX8813" or "PX8812" (any letter case); a ValueError for anything else.
Model parse_model(std::string_view name);
std::string_view model_name(Model model);

// What a chip on the board is. The identification defaults are what a real chip of the model gives.
struct ChipConfig {
    Model model = Model::PX8814;
    int address = 0x20;                            // 7-bit address of quad 0: even, 0x20 to 0x3e
    std::uint8_t vendor_id = 0x45;                 // VENDOR_ID
    std::uint8_t firmware_revision = 0x25;         // FIRMWARE_REVISION
    std::uint8_t firmware_micro_version = 0x07;    // FIRMWARE_MICRO_VERSION
    std::optional<std::uint8_t> chip_revision;     // CHIP_REVISION; by default the model's device ID, 255 mOhm sense
    bool auto_pin = false;                         // AUTO pin high: every port in AUTO from reset
    double vpwr = 54.0;                            // supply voltage, V
    double temperature = 35.0;                     // die temperature, degrees C
    bool in_bootloader = false;                    // no valid image: starts and stays in its bootloader
};

// The chip's own timings, in seconds, each within IEEE 802.3's range. TSTART, TOVLD and TMPDO come
// from the TIMING register of each quad and are not listed here.
struct Timings {
    double detection = 0.300;              // one detection (TDET: at most 0.5 s)
    double class_event = 0.010;            // one class event with its mark (TCLE 6-30 ms, TME 6-12 ms)
    double secondary_start = 0.010;        // the odd channel of a 4-pair port starts after the even one
    double restart_after_fault = 1.0;      // pause before detecting again after a cut (Ted: at least 0.75 s)
    double autoclass_measurement = 2.5;    // from the start of an autoclass measurement to its result (1.35-3.65 s)
};

// Electrical limits the chip acts on.
struct Limits {
    double mps_current = 0.010;            // a powered port drawing less than this has lost its PD (IHold)
    double over_temperature = 145.0;       // degrees C: every port is shut down at or above
    double vpwr_uvlo = 26.0;               // V: every port is shut down below
};

inline constexpr double kNever = std::numeric_limits<double>::infinity();

// Faults injected into a chip, by a test or a scenario's "chip_fault" events. Every transfer to the
// chip meets them in Chip::read and Chip::write.
struct ChipFaults {
    bool no_ack = false;         // acknowledges nothing, as a hung or disconnected chip
    bool held_in_reset = false;  // RSTb held low: acknowledges nothing, its ports are off and its
                                 // timers stand still; it restarts as at power-up when released
    bool garbage = false;        // acknowledges, but every byte it reads back is noise

    friend bool operator==(const ChipFaults&, const ChipFaults&) = default;
};

class Chip {
public:
    Chip(Board& board, const ChipConfig& config);
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    const ChipConfig& config() const { return config_; }
    Model model() const { return config_.model; }
    int address() const { return config_.address; }
    int num_quads() const { return config_.model == Model::PX8812 ? 1 : 2; }
    int num_ports() const { return 4 * num_quads(); }
    bool has_address(int address) const {
        return address >= config_.address && address < config_.address + num_quads();
    }

    // Plugs a PD into a port (0 to num_ports() - 1, the board's jacks). A PD that takes 4-pair power
    // goes into the port pair that holds the port. Whatever sat there before is pulled out first.
    // Returns the chip, so that plugs chain.
    Chip& plug(int port, const Pd& pd);
    // Pulls out the PD at the port (both ports of the pair for a 4-pair PD); nothing if none.
    Chip& pull(int port);
    // The PD at a port, or nullptr.
    const Pd* pd(int port) const;
    // Changes the draw of the PD at a port, as a PD does when its load changes.
    void set_pd_power(int port, double watts);

    void set_temperature(double celsius);
    void set_vpwr(double volts);
    double temperature() const { return temperature_; }
    double vpwr() const { return vpwr_; }

    // The firmware the chip runs now, and the bytes its flash received since the last erase.
    std::uint8_t firmware_revision() const { return firmware_revision_; }
    std::uint8_t firmware_micro_version() const { return firmware_micro_; }
    bool in_bootloader() const { return bootloader_; }
    const std::vector<std::uint8_t>& flash_image() const { return flash_; }

    // Faults in force from now on; releasing `held_in_reset` restarts the chip.
    void set_faults(const ChipFaults& faults);
    ChipFaults faults() const;

    // A register's value as the host would read it from the `_RO` side, without side effects:
    // a `_COR` address gives the value without clearing it. For tests and debugging.
    std::uint8_t peek(int quad, int reg);

    // Bus side, used by the board with its lock held and its time brought to `t`. The address is
    // one of has_address(); reads return false (NAK) where the chip would not acknowledge. Every
    // transfer to the chip passes here, so this is where injected faults act.
    bool read(int address, int reg, std::uint8_t* out, std::size_t count, double t);
    bool write(int address, int reg, const std::uint8_t* data, std::size_t count, double t);
    // A write to the broadcast address: every quad takes it, the chip-wide registers once.
    void broadcast_write(int reg, const std::uint8_t* data, std::size_t count, double t);
    // RSTb pulse: the chip restarts as at power-up (its PDs stay plugged in).
    void reset(double t);
    // The OSS line went active.
    void oss_event(double t);
    // This chip's share of the open-drain INTb line.
    bool interrupt_active() const;
    // When the next timer runs out (kNever when none is set), and running it.
    double next_due() const;
    void fire();

private:
    // One port as the chip sees it through the registers (a logical port after the remap).
    struct Port {
        enum class Probe { Idle, Detecting, Classifying };
        Probe probe = Probe::Idle;
        bool cycling = false;          // SEMI_AUTO and AUTO: detect again when a cycle ends
        bool one_shot_class = false;   // a push button asked for classification after this detection
        double probe_due = kNever;

        std::uint8_t status = 0;       // PROBE_STATUS
        std::uint8_t resistance = 0;
        std::uint8_t capacitance = 0;
        std::uint8_t class_results = 0;
        std::uint8_t autoclass_power = 0;
        bool detect_valid = false;

        // What the last classification saw; class -1 when nothing usable.
        int seen_class = -1;
        bool seen_dual = false;
        bool seen_four_pair = false;
        bool class_error = false;      // the last classification failed

        bool enabled = false;
        bool good = false;
        double enabled_at = 0.0;
        int assigned_class = -1;       // class the port was powered for, -1 when forced (MANUAL)
        bool assigned_dual = false;
        bool assigned_four_pair = false;
        bool demoted = false;

        double enable_due = kNever;    // a delayed power-up (the odd channel of a 4-pair port)
        double good_due = kNever;
        double mpdo_due = kNever;      // DC disconnect
        double overload_due = kNever;  // 2-pair police cut
        double overload4p_due = kNever;// 4-pair police cut of the pair (kept on the pair's even port)
        double autoclass_due = kNever;
        bool autoclass_manual = false;
    };

    struct Quad {
        std::array<std::uint8_t, 256> regs{};    // registers that simply hold what was written
        std::array<std::uint8_t, 5> events{};    // POWER, PROBE, DISCONNECT_PCUT, ILIM_START, SUPPLY
        std::uint8_t power_on_fault = 0;
        std::array<Port, 4> ports{};
        std::array<int, 4> map{0, 1, 2, 3};      // logical quad port -> physical quad port
        bool remap_written = false;
        bool allocation_written = false;
        bool int_released = false;               // CLEAR_INT_PIN until the next event
    };

    struct Jack {
        std::shared_ptr<Pd> pd;
        int pairset = 0;  // which pairset of the PD this port carries
    };

    // What a logical port sees through its jack.
    struct View {
        const Pd* pd = nullptr;
        int pairset = 0;
    };

    enum Event { EV_POWER = 0, EV_PROBE = 1, EV_DISCONNECT_PCUT = 2, EV_ILIM_START = 3, EV_SUPPLY = 4 };

    // Registers (chip_registers.cpp).
    std::uint8_t read_reg(int q, int reg, bool side_effects);
    void write_reg(int q, int reg, std::uint8_t value, double t);
    std::uint8_t interrupt_summary(const Quad& qd) const;
    std::uint8_t power_status(const Quad& qd) const;
    std::uint8_t measurement(int q, int reg) const;
    void latch(Quad& qd, Event ev, std::uint8_t bits);
    void write_port_mode(int q, std::uint8_t value, double t);
    void write_detect_class_enable(int q, std::uint8_t value, double t);
    void write_power_allocation(int q, std::uint8_t value);
    void write_remap(int q, std::uint8_t value);
    void write_autoclass_control(int q, std::uint8_t value, double t);
    void push_detect_class(int q, std::uint8_t value, double t);
    void push_power(int q, std::uint8_t value, double t);
    void push_reset(int q, std::uint8_t value, double t);
    void reset_quad(int q, double t);

    // Ports (chip_ports.cpp).
    int mode(int q, int n) const;
    bool detect_enabled(int q, int n) const;
    bool class_enabled(int q, int n) const;
    bool pair_four_pair(int q, int n) const;
    View view(int q, int n) const;
    int partner_of_pd(int q, int n) const;
    void start_cycle(int q, int n, double at);
    void stop_probe(int q, int n);
    void finish_detection(int q, int n, double t);
    void finish_classification(int q, int n, double t);
    void end_cycle(int q, int n, double t);
    void update_connection_check(int q, int pair);
    int max_class(int q, int n, bool four_pair_pd, bool dual) const;
    int class_code(int pd_class, bool dual) const;
    double class_duration(int q, int n) const;
    void try_power_on(int q, int n, double t, bool by_push_button);
    void enable_port(int q, int n, double t);
    void power_off(int q, int n, double t, double restart_delay);
    void shutdown_reset(int q, int n);
    void port_reset(int q, int n);
    double channel_power(int q, int n) const;
    void reevaluate(double t);
    void finish_autoclass(int q, int n, double t);
    void shut_down_all(double t);
    bool blocked() const { return over_temp_ || vpwr_low_ || bootloader_; }
    int timing_field(int q, int shift) const;

    // Flash (chip_flash.cpp).
    bool is_flash_reg(int reg) const { return reg >= 0x5F && reg <= 0x63; }
    std::uint8_t read_flash_reg(int reg) const;
    void write_flash_reg(int reg, std::uint8_t value, double t);

    int physical_port(int q, int n) const { return 4 * q + quads_[q].map[n]; }
    void check_port(int port) const;
    void plug_at(int port, const Pd& pd, double t);
    void pull_at(int port, double t);

    Board& board_;
    ChipConfig config_;
    std::vector<Quad> quads_;
    std::vector<Jack> jacks_;
    double temperature_;
    double vpwr_;
    bool over_temp_ = false;
    bool vpwr_low_ = false;

    std::uint8_t firmware_revision_;
    std::uint8_t firmware_micro_;
    bool bootloader_ = false;
    bool app_valid_ = true;
    bool erased_ = false;
    std::vector<std::uint8_t> flash_;
    std::uint16_t flash_pointer_ = 0;
    std::uint8_t erase_key_ = 0;
    std::uint8_t flash_address_lsb_ = 0;
    std::uint8_t flash_address_msb_ = 0;

    ChipFaults faults_;
    std::uint32_t noise_ = 0x9E3779B9u;  // state of the garbage a faulty chip answers with
};

}  // namespace vantrel::vboard
