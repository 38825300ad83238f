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
#include <string>
#include <utility>

#include <vantrel/defs.hpp>
#include <vantrel/i2c.hpp>

namespace vantrel {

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

protected:
    // For the chip classes: the same construction bound to the model's definitions set.
    PSE(const DefinitionsSet& defs, int slave_address_7b, std::unique_ptr<Bus> i2c_bus, const BusOptions& options);

    Bus& bus() const;

private:
    std::unique_ptr<Bus> device_;
    int slave_address_;
};

}  // namespace vantrel
