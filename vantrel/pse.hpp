#pragma once
// PSE: one PX881x chip, both of its quads, reached over one bus.
//
// The object keeps a current 7-bit slave address whose lowest bit selects the quad; every register
// access goes to it. Per-port, per-pair and per-quad operations move it to their quad; operations
// built on read_mod_write return it to quad 0. One object serves one caller at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <vantrel/defs.hpp>
#include <vantrel/i2c.hpp>
#include <vantrel/read_plan.hpp>
#include <vantrel/snapshot.hpp>

namespace vantrel {

namespace detail {
struct QuadFields;
}  // namespace detail

// The four 2-bit fields of TIMING, each 0-3.
struct TimingConfig {
    int tlim = 0;
    int tstart = 0;
    int tovld = 0;
    int tmpdo = 0;
    friend bool operator==(const TimingConfig&, const TimingConfig&) = default;
};

class PSE {
public:
    // A chip at `slave_address_7b` on `i2c_bus`, or on the bus get_bus chooses with `options` when
    // none is given. The object owns its bus either way: closing or destroying it closes the bus.
    // Options read here: dev_index (default 0), debug or debug_level (default 0).
    explicit PSE(int slave_address_7b = 32, std::unique_ptr<Bus> i2c_bus = nullptr, const BusOptions& options = {});
    virtual ~PSE();

    PSE(const PSE&) = delete;
    PSE& operator=(const PSE&) = delete;

    // The definitions set of the object's class; every constant and register is read through it.
    const DefinitionsSet& DEFS;
    // The class name ("PSE", "PX8814", ...), used in messages.
    virtual const char* class_name() const { return "PSE"; }

    int dev_index = 0;
    int debug_level = 0;  // above 0: 16-bit reads and writes are printed

    // The bus, or nullptr when no bridge could be opened or after close().
    Bus* device() const { return device_.get(); }
    Bus* i2c_bus() const { return device_.get(); }
    int slave_address() const { return slave_address_; }

    // Closes the bus; the object makes no bus transfer afterwards.
    void close();
    // Pulses the reset line for `reset_time_sec`; no wait follows.
    void pulse_reset(double reset_time_sec = 0.1);
    // Pulses the reset line, then waits until the chip can answer on I2C.
    void hw_reset_pse();
    // Inverts the OSS (emergency shutdown) line.
    void hw_oss_toggle();

    // ---- Quad addressing ----
    int get_quad() const { return slave_address_ & 1; }
    int get_slave_address_quad0() const { return slave_address_ & ~1; }
    int get_slave_address_quad1() const { return slave_address_ | 1; }
    int address_slave_quad0();
    int address_slave_quad1();
    // Validates the quad against QUADS, then addresses it; returns the new address.
    int address_quad(int quad);
    // Addresses the quad of a (validated) port; returns its quad port.
    int _port_slave_address_setter(int port);
    // Addresses the quad of a port pair; returns its quad pair.
    int _pair_slave_address_setter(int port_pair);

    // ---- Register access at the current address ----
    // One register; with do_print prints its line (unless the value is 0 and print_null is false).
    int read(int reg_addr, bool do_print = false, bool print_null = true);
    // Two registers in one transfer, the given one as the low byte.
    int read16(int reg_addr);
    void write(int reg_addr, int data);
    // Writes to the broadcast address that every chip accepts; the current address is untouched.
    void global_write(int reg_addr, int value);
    // Writes quad 0, then quad 1 where the model has it; leaves the last quad written addressed.
    void write_both_quads(int reg_addr, int data);
    // Replaces the bits under `mask` with those of `data`; stays at the current quad.
    void read_mod_write_mask(int reg_addr, int data, int mask);
    // Replaces `size` bits at `offset` with the low bits of `value`; ends addressed at quad 0.
    void read_mod_write(int reg_addr, int value, int size, int offset);
    static int get_bit_field(int data, int mask, int shift) { return (data & mask) >> shift; }
    int read_bit_field(int reg_addr, int mask, int shift);
    int read_some_bits(int reg_addr, int num_bits, int offset);
    // Addresses `quad` and reads the register with printing.
    int report_reg(const RegisterDescriptor& reg, int quad = 0);
    // report_reg for each quad of the model; returns to quad 0.
    std::pair<int, std::optional<int>> report_reg_both_quads(const RegisterDescriptor& reg);
    int report_reg_addr(int reg_addr, bool print_null = true);

    // ---- Bit fields of a register value ----
    static int _get_bit(int reg, int pos) { return (reg >> pos) & 1; }
    static int _set_bit(int reg, int pos, int data);
    static int _get_crumb(int reg, int pos) { return (reg >> (2 * pos)) & 3; }
    static int _set_crumb(int reg, int pos, int data, int reg_size = 8);
    static int _get_nibble(int reg, int pos) { return (reg >> (4 * pos)) & 15; }
    static int _set_nibble(int reg, int pos, int data);

    // ---- Argument checks: each raises ValueError ("Invalid port: 9") before any transfer ----
    void _validate_reg_address_arg(int reg_addr) const;
    void _validate_reg_data_arg(int data) const;
    void _validate_port_arg(int port) const;
    void _validate_port_pair_arg(int port_pair) const;
    void _validate_quad_arg(int quad) const;
    void _validate_bitmask_arg(int mask) const;
    void _validate_clear_on_read_arg(int clear_on_read) const;
    void _validate_enable_arg(int enable) const;

    // ---- Topology: validate, touch neither the bus nor the address ----
    int port_to_port_pair(int port) const;
    int port_to_quad(int port) const;
    int port_pair_to_quad(int port_pair) const;
    int port_to_quad_port(int port) const;
    int port_pair_to_quad_port_pair(int port_pair) const;
    std::pair<int, int> port_pair_to_even_odd_ports(int port_pair) const;
    std::pair<int, int> port_pair_to_primary_secondary_ports(int port_pair) const;
    bool port_is_primary(int port) const;

    // Maps logical ports 8..1 onto physical ports (each 0-7, distinct); ends addressed at quad 1.
    void set_port_map(int p8, int p7, int p6, int p5, int p4, int p3, int p2, int p1);
    // The map in the same order, p8 first; ends addressed at quad 0.
    std::array<int, 8> get_port_map();

    // ---- Interrupt summary and mask (leave `quad` addressed unless said otherwise) ----
    // The whole INTERRUPT byte of `quad`.
    int get_global_interrupt_status(int quad = 0);
    // One kind's bit of INTERRUPT of `quad`.
    int get_supply_event_interrupt(int quad = 0);
    int get_start_fault_interrupt(int quad = 0);
    int get_power_current_fault_interrupt(int quad = 0);
    int get_class_done_interrupt(int quad = 0);
    int get_detect_cc_done_interrupt(int quad = 0);
    int get_disconnect_interrupt(int quad = 0);
    int get_power_good_event_interrupt(int quad = 0);
    int get_power_enable_event_interrupt(int quad = 0);
    // The whole INTERRUPT_MASK byte of `quad`.
    int get_global_interrupt_mask(int quad = 0);
    // Writes `mask` (1 = kind enabled) to INTERRUPT_MASK of `quad`.
    void set_global_interrupt_mask(int mask, int quad = 0);
    // Disables the kinds set in `mask` at the current quad; the other mask bits keep their value.
    void clear_global_interrupt_mask_bits(int mask);

    // ---- Events and faults of one port; leave the port's quad addressed ----
    // With clear_on_read (0 or 1) the _COR view is read, which clears the whole register's latched
    // events, the quad's other ports included: serve several ports from one read with the bit_ decoders.
    int get_port_power_enable_change(int port, int clear_on_read = 0);
    int get_port_power_good_change(int port, int clear_on_read = 0);
    // (enable change, good change) from one read, so a clear-on-read call loses neither.
    std::pair<int, int> get_port_power_enable_good_change(int port, int clear_on_read = 0);
    int get_port_detect_connection_check_done(int port, int clear_on_read = 0);
    int get_port_class_done(int port, int clear_on_read = 0);
    int get_port_2p_pcut_fault(int port, int clear_on_read = 0);
    int get_port_disconnect_fault(int port, int clear_on_read = 0);
    int get_port_start_fault(int port, int clear_on_read = 0);
    int get_port_ilim_fault(int port, int clear_on_read = 0);
    // The port's POWER_ON_FAULT code 0-3 (NO_FAULT ... INSUFFICIENT_POWER_ALLOCATION).
    int get_port_power_on_fault(int port, int clear_on_read = 0);
    // True when both ports of the pair are done in one read; leaves the pair's quad addressed.
    bool get_port_pair_detect_cc_done(int port_pair, int clear_on_read = 0);
    bool get_port_pair_class_done(int port_pair, int clear_on_read = 0);
    // The pair's 4-pair power-cut bit of SUPPLY_EVENT; leaves the pair's quad addressed.
    int get_4p_pcut_fault(int port_pair, int clear_on_read = 0);

    // ---- Supply events of a quad; leave `quad` addressed ----
    int get_supply_event(int quad = 0, int clear_on_read = 0);
    int get_over_temperature_event(int quad = 0, int clear_on_read = 0);
    int get_vdd_uvlo_failure_event(int quad = 0, int clear_on_read = 0);
    int get_vdd_uvlo_warning_event(int quad = 0, int clear_on_read = 0);
    int get_vpwr_uvlo_event(int quad = 0, int clear_on_read = 0);
    int get_oss_event(int quad, int clear_on_read = 0);

    // ---- Decoders of an event value already read (no bus traffic) ----
    // These two address the port's quad although they read nothing.
    int bit_port_detect_connection_check_done(int data, int port);
    int bit_port_class_done(int data, int port);
    // These leave the address alone.
    int bit_port_2p_pcut_fault(int data, int port) const;
    // The pair's two bits (even port in bit 0) as 0-3; 3 means both ports are done.
    int bit_port_pair_detect_cc_done(int data, int port_pair) const;
    int bit_port_pair_class_done(int data, int port_pair) const;

    // ---- Port status; leave the port's (pair's) quad addressed ----
    int get_probed_detection_status(int port);  // DETECT code of the port's probe status
    int get_probed_class_status(int port);      // CLASS code of the port's probe status
    int get_power_status(int quad = 0);         // whole POWER_STATUS byte of `quad`
    int get_port_power_enable(int port);
    int get_port_power_good(int port);
    bool get_port_power_enable_and_good(int port);
    // Both ports of the pair enabled and good (one read per port).
    bool get_port_pair_power_enable_and_good(int port_pair);
    // A port's bits of a POWER_STATUS value already read; no transfer, no address change.
    int bit_port_power_enable(int data, int port) const;
    int bit_port_power_good(int data, int port) const;
    // 1 when the current quad's AUTO pin selects hardware-driven AUTO mode.
    int get_global_auto_mode_status();
    // The address-pin setting of the current quad: its 7-bit I2C address minus 0x20.
    int get_global_slave_address();
    int get_port_autoclass_detected(int port);
    // The pair's connection check code 0-3; with do_print prints it with its text.
    int get_port_pair_connection_check(int port_pair, bool do_print = false);

    // ---- Port modes (OFF, MANUAL, SEMI_AUTO, AUTO); the setters end addressed at quad 0 ----
    void set_port_mode(int port, int mode, bool do_print = false);
    void set_port_mode_shutdown(int port, bool do_print = false);
    void set_port_mode_manual(int port, bool do_print = false);
    void set_port_mode_semi_auto(int port, bool do_print = false);
    void set_port_mode_auto(int port, bool do_print = false);
    // Both ports of the pair in one read-modify-write.
    void set_port_pair_mode(int port_pair, int mode, bool do_print = false);
    // Every port in ascending order; with do_print one line for all.
    void set_all_ports_mode(int mode, bool do_print = false);
    // Every port except `port`.
    void port_mode_set_other(int port, int mode);
    // The port's mode; leaves the port's quad addressed.
    int get_port_mode(int port);

    // ---- Per-port enables: setters write only the port's bit(s) and keep the port's quad ----
    void set_port_dc_disconnect_enable(int port, int value = 1);
    int get_port_disconnect_enable(int port);
    void set_port_detection_connection_check_enable(int port, int value = 1);
    int get_port_detection_connection_check_enable(int port);
    // Takes the lowest bit of `value` without checking it.
    void set_port_classification_enable(int port, int value = 1);
    int get_port_classification_enable(int port);
    // 1 makes the port low priority: an OSS event shuts it down.
    void set_port_power_priority(int port, int value = 1);
    int get_port_power_priority(int port);
    void set_port_disable_pcut(int port, int value = 1);
    int get_port_disable_pcut(int port);
    void set_port_detection_connection_check_classification_enable(int port, int value = 1);

    // ---- Per-pair enables of DETECT_CLASS_ENABLE; keep the pair's quad, print after the write ----
    void set_port_pair_detection_connection_check_enable(int port_pair, int value = 1, bool do_print = false);
    void set_port_pair_classification_enable(int port_pair, int value = 1, bool do_print = true);
    void set_port_pair_detection_connection_check_classification_enable(int port_pair, int value = 1,
                                                                         bool do_print = false);

    // ---- Multi-bit priority (0 highest to 7 lowest) ----
    // Ends addressed at quad 0. A bool priority is refused at compile time.
    void set_port_multi_bit_priority(int port, int priority);
    void set_port_multi_bit_priority(int port, bool priority) = delete;
    int get_port_multi_bit_priority(int port);

    // ---- Quad-wide settings ----
    TimingConfig get_timing_config(int quad = 0);
    // Each writes the whole TIMING register of the current quad: the other three fields become 0.
    void set_timing_tlim(int value);
    void set_timing_tstart(int value);
    void set_timing_tovld(int value);
    void set_timing_tmpdo(int value);
    // 1: class-done (detection-done) events only when the status changes. Setters end at quad 0.
    void set_class_change(int enable, int quad = 0);
    int get_class_change(int quad = 0);
    void set_detection_change(int enable, int quad = 0);
    int get_detection_change(int quad = 0);
    // These change the current quad's register and end addressed at quad 0.
    void set_global_multi_bit_priority(int enable);
    void set_global_interrupt_hw_pin(int enable);
    void set_global_watchdog_i2c(int enable);

    // ---- Push-button commands: one write of the command bits, never read back ----
    void push_button_port_restart_detect(int port);
    void push_button_port_restart_class(int port);
    void push_button_port_restart_detect_and_class(int port);
    void push_button_port_pair_restart_detect(int port_pair, bool do_print = false);
    void push_button_port_pair_restart_class(int port_pair, bool do_print = false);
    void push_button_port_pair_restart_detect_and_class(int port_pair, bool do_print = false);
    void push_button_port_on(int port);
    void push_button_port_pair_on(int port_pair, bool do_print = false);
    void push_button_port_off(int port);
    void push_button_port_pair_off(int port_pair);
    // Every port of every quad the model has; ends at the last quad written.
    void push_button_all_ports_on();
    void push_button_all_ports_off();
    void push_button_reset_port(int port);
    // Resets `quad` and waits until it has booted; leaves it addressed.
    void push_button_reset_quad(int quad);
    // push_button_reset_quad for the current quad.
    void push_button_reset_ic();
    void push_button_clear_all_interrupts(int quad = 0);
    void push_button_clear_interrupt_pin();

    // ---- Power allocation and policing ----
    double police_to_power_w(int police_data) const;
    double power_to_police(double police_power_w) const;
    // Threshold in watts (0-127.5, kept in 0.5 W steps, truncated); leaves the port's quad addressed.
    void set_2p_port_police_power_w(int port, double power);
    double get_2p_port_police_power_w(int port, bool do_print = false);
    // (allocation code, 2P/4P mode bit) of the pair holding the port; leaves its quad addressed.
    virtual std::pair<int, int> get_power_config(int port);
    int get_power_allocation_bits(int port);
    int get_power_2p4p_mode(int port);
    // Watts allocated to the port; empty for an allocation that has no power (reserved code).
    virtual std::optional<double> get_power_allocation(int port, bool do_print = false);
    // Writes the whole POWER_ALLOCATION of `quad` (the chip takes the mode bits once per reset).
    virtual void set_power_config(int quad, int pair0_power_4p, int pair0_power_allocation, int pair1_power_4p,
                                  int pair1_power_allocation);
    // Changes only the pair's allocation code; leaves the pair's quad addressed.
    void set_power_allocation(int port_pair, int power_allocation);
    double get_4p_police_power_w(int port_pair, bool do_print = false);
    void set_4p_police_power_w(int port_pair, double power);
    // ILIM_PCUT_DISCONNECT_4P bits of a pair; getters leave the pair's quad, setters quad 0.
    int get_pair_dc_disconnect(int port_pair);
    int get_pair_pcut_enable(int port_pair);
    int get_pair_pcut_behavior(int port_pair);
    void set_pair_pcut_behavior(int port_pair, int enable);
    int get_pair_ilim_behavior(int port_pair);
    void set_pair_ilim_behavior(int port_pair, int enable);
    // Pcut offset of a pair, in PCUT_OFFSET_PORT1_PORT2 (+ quad pair) of the model's register map.
    // A model whose map lacks that register refuses these before any transfer (AttributeError).
    // (enable bit in place: 0 or 0x80, offset in whole watts); leaves the pair's quad addressed.
    std::pair<int, int> get_pair_pcut_offset(int port_pair);
    void pair_pcut_offset_enable(int port_pair, int enable);
    // Offset 0 to 95.25 W in 0.75 W steps (truncated); ends addressed at quad 0.
    void set_pair_pcut_offset(int port_pair, double pcut_offset);

    // ---- Measurements and identification ----
    // Reads VENDOR_ID, FIRMWARE_REVISION, CHIP_REVISION, FIRMWARE_MICRO_VERSION at the current quad.
    ChipId global_get_id();
    int get_firmware_revision(bool do_print = false);
    int get_firmware_micro_revision(bool do_print = false);
    int global_temperature_get_raw();
    double get_global_temperature();  // degrees C, current quad
    double get_vpwr_voltage();        // volts, current quad
    // Per-port measurements; leave the port's quad addressed.
    double get_port_voltage(int port);
    double get_port_current(int port);
    double port_get_resistance(int port);
    double port_get_capacitance(int port);
    // Class codes of the register's encoding (not class numbers).
    int get_port_class_requested(int port);
    int get_port_class_assigned(int port);
    // Starts an autoclass measurement; the bit reads 1 until the chip has finished.
    void set_port_autoclass_manual_measurement(int port);
    void set_port_pair_autoclass_manual_measurement(int port_pair);
    int get_port_autoclass_manual_measurement(int port);
    // Ends addressed at quad 0.
    void set_port_autoclass_auto_adjust(int port, int enable);
    int get_port_autoclass_auto_adjust(int port);
    // The 7-bit measured power (done flag dropped); with do_print prints it with the system port.
    int get_raw_port_autoclass_power(int port, bool do_print = false);
    double get_port_calculated_autoclass_power(int port);  // watts
    double _convert_voltage_readings(int raw) const;
    double _convert_current_readings(int raw) const;

    // ---- The whole chip in one pass ----
    // Every quad of the model read as blocks of consecutive registers (Bus::ReadBlock), decoded as
    // the single operations decode them. The blocks are derived from the model's register map: they
    // hold only named registers that read without side effects, never a clear-on-read, write-only
    // or flash register, so nothing latched is cleared. The current address is left as it was.
    ChipSnapshot snapshot();
    // The same into an existing record: repeated snapshots allocate nothing.
    void snapshot(ChipSnapshot& out);
    // The latched events of every quad and port: one read of each clear-on-read event register per
    // quad, which clears them. Served from one record, no event of a quad is lost between two kinds.
    // The current address is left as it was.
    ChipEvents read_events();
    void read_events(ChipEvents& out);
    // The register addresses snapshot() reads in each quad, as (first, count) blocks in address order.
    std::span<const RegisterBlock> snapshot_blocks() const { return read_plan(ReadUse::snapshot).blocks(); }

    // ---- Reads planned per use: each reads only the blocks its use decodes ----
    // The status view (the values marked [status] in snapshot.hpp) of every quad and port: two
    // blocks per quad, never a clear-on-read, write-only or flash register, so nothing latched is
    // cleared. The current address is left as it was.
    ChipSnapshot read_status();
    void read_status(ChipSnapshot& out);
    // One watch pass: the status view and the latched events in one sweep, the event registers
    // read in the same blocks as the state (the chip clears a clear-on-read register that a block
    // read passes over as it does when the register is read alone). Each latched event is reported
    // by exactly one pass. The current address is left as it was.
    ChipPass read_pass();
    void read_pass(ChipPass& out);
    // The plan of a use, made from the model's map on first use and kept for the life of the
    // process.
    const ReadPlan& read_plan(ReadUse use) const;
    // A plan of the fewest blocks holding `addresses`, joining only over named registers that may
    // be read; with `clear_on_read` the clear-on-read registers may be read too. ValueError for an
    // address that is no such register.
    ReadPlan plan_for(std::span<const int> addresses, bool clear_on_read = false) const;
    // The plan's blocks read in `quad` (validated) into `out`. The current address is left as it was.
    void read_registers(const ReadPlan& plan, int quad, QuadRegisters& out);
    QuadRegisters read_registers(const ReadPlan& plan, int quad);
    // One register of `quad` in one transfer (a clear-on-read register is cleared by it);
    // ValueError for a write-only or flash register. The current address is left as it was.
    int read_register(const RegisterDescriptor& reg, int quad = 0);

    // ---- Decoders of values already read, shared by the single operations and the snapshot ----
    // The model's register addresses, fields and conversions, looked up by name once per model.
    const detail::QuadFields& _fields() const { return *fields_; }
    // (allocation code, 2P/4P mode bit) of quad port `q` from a POWER_ALLOCATION value; the mode is
    // 0 on a model whose register has no mode bits.
    std::pair<int, int> _power_config_of(int data, int q) const;
    // Watts of an allocation code in `mode` for the port; empty for a code without power.
    std::optional<double> _allocation_w_of(int port, int code, int mode) const;

    // ---- Argument checks of the operations above (ValueError before any transfer) ----
    void _validate_mode_arg(int mode) const;
    void _validate_timing_arg(int value) const;
    void _validate_multi_bit_priority_arg(int priority) const;
    void _validate_multi_bit_priority_arg(bool priority) const = delete;
    void _validate_police_power_arg(double power) const;
    // Mode 0 (2P) or 1 (4P), and a code of that mode's table; the 2-pair models replace it.
    virtual void _validate_power_allocation_args(int power_4p, int power_allocation) const;

protected:
    // For the chip classes: the same construction bound to the model's definitions set.
    PSE(const DefinitionsSet& defs, int slave_address_7b, std::unique_ptr<Bus> i2c_bus, const BusOptions& options);

    Bus& bus() const;

    // Shared by the operations that differ only in a register and a bit. Each validates what it
    // names, addresses the port's (pair's) quad and works with position + quad port (+ 2 x quad pair).
    // The register address of an event view: `cor` when clear_on_read, else `ro`.
    int _event_view(const RegisterDescriptor& ro, const RegisterDescriptor& cor, int clear_on_read) const;
    // Validates port and clear_on_read, addresses the port's quad; returns (quad port, view address).
    std::pair<int, int> _port_event_view(const RegisterDescriptor& ro, const RegisterDescriptor& cor, int port,
                                         int clear_on_read);
    int _port_event_bit(const RegisterDescriptor& ro, const RegisterDescriptor& cor, std::string_view field, int port,
                        int clear_on_read);
    bool _pair_event_done(const RegisterDescriptor& ro, const RegisterDescriptor& cor, std::string_view field,
                          int port_pair, int clear_on_read);
    // (data >> (position + 2 x quad pair)) & 3, the pair validated.
    int _pair_bits_of(int data, const RegisterDescriptor& reg, std::string_view field, int port_pair) const;
    // One field of INTERRUPT of `quad`; one field of SUPPLY_EVENT of `quad`.
    int _interrupt_field(std::string_view field, int quad);
    int _supply_event_field(std::string_view field, int quad, int clear_on_read);
    // One bit at `pos` + quad port, read in the port's quad.
    int _port_bit(const RegisterDescriptor& reg, int pos, int port);
    // Masked write of the bits at each `positions` + quad port to value's lowest bit; keeps the
    // port's quad. `check_value` applies the enable check.
    void _set_port_bits(const RegisterDescriptor& reg, std::initializer_list<int> positions, int port, int value,
                        bool check_value = true);
    // One-bit read_mod_write at `pos` + quad port (ends at quad 0).
    void _rmw_port_bit(const RegisterDescriptor& reg, int pos, int port, int enable);
    // One bit at `pos` + quad pair, read in the pair's quad.
    int _pair_bit(const RegisterDescriptor& reg, int pos, int port_pair);
    // One-bit read_mod_write at `pos` + quad pair (ends at quad 0).
    void _rmw_pair_bit(const RegisterDescriptor& reg, int pos, int port_pair, int enable);
    // Masked write of both bits of the pair at each `positions` + 2 x quad pair; keeps its quad and
    // prints `message` after the write when asked.
    void _set_pair_bits(const RegisterDescriptor& reg, std::initializer_list<int> positions, int port_pair, int value,
                        std::string_view message, bool do_print);
    // Push button: writes the port's bit at each field's position (+ quad port).
    void _push_port(const RegisterDescriptor& reg, std::initializer_list<std::string_view> fields, int port);
    // Push button: writes both bits of the pair at each field's position (+ 2 x quad pair); prints
    // `message` before the write when asked.
    void _push_pair(const RegisterDescriptor& reg, std::initializer_list<std::string_view> fields, int port_pair,
                    std::string_view message, bool do_print);
    // The allocation of a 2-pair code for the port (first power for an even port), printed with
    // `mode_text` when asked; LookupError for a code without a table entry.
    double _allocation_2p(int port, int code, std::string_view mode_text, bool do_print);
    // The pcut offset register of quad pair 0; AttributeError when the model's map lacks it.
    const RegisterDescriptor& _pcut_offset_reg() const;

private:
    // The 7-bit address of `quad` without moving the current one.
    int quad_address(int quad) const { return quad == 0 ? get_slave_address_quad0() : get_slave_address_quad1(); }

    std::unique_ptr<Bus> device_;
    int slave_address_;
    const detail::QuadFields* fields_;
    // The plans of the object's model by use, found on first use; shared, never freed.
    mutable std::array<const ReadPlan*, 5> plans_{};
};

}  // namespace vantrel
