#pragma once
// PX8814: the full-featured 8-port, 4-pair model, the chip the programs drive.

#include <memory>

#include <vantrel/pse.hpp>

namespace vantrel {

class PX8814 : public PSE {
public:
    // A PX8814 at `slave_address_7b` (quad 0's address) on `i2c_bus`, or on the bus get_bus chooses.
    explicit PX8814(int slave_address_7b = 0x20, std::unique_ptr<Bus> i2c_bus = nullptr, const BusOptions& options = {});

    const char* class_name() const override { return "PX8814"; }

    // Writes INTERRUPT_MASK of the current quad from eight flags (1 = kind enabled), without reading
    // it first; the first flag that is not 0 or 1 is refused and nothing is written.
    void config_global_interrupt_mask(int supply_event, int start_fault, int pi_fault, int class_done,
                                      int detect_cc_done, int disconnect, int pwr_good_event, int pwr_enable_event);

    // Manual police: 1 = the host sets the port's police registers, 0 = the firmware does.
    // Setters and getters leave the port's (pair's) quad addressed.
    void set_port_manual_police(int port, int enable = 1);
    void set_port_pair_manual_police(int port_pair, int enable = 1);
    int get_port_manual_police(int port, bool do_print = false);
    // Bit 0 the pair's even port, bit 1 its odd port.
    int get_port_pair_manual_police(int port_pair, bool do_print = false);

    // Optional foldback / inrush (1) or the default (0). Setters end addressed at quad 0, getters
    // leave the port's quad addressed.
    void set_port_foldback(int port, int enable);
    int get_port_foldback(int port);
    void set_port_inrush(int port, int enable);
    int get_port_inrush(int port);

protected:
    PX8814(const DefinitionsSet& defs, int slave_address_7b, std::unique_ptr<Bus> i2c_bus, const BusOptions& options);

    // MAX_ILIM_MANUAL_POLICE of the model's map.
    const RegisterDescriptor& manual_police_reg() const;
};

}  // namespace vantrel
