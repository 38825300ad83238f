// PX8814: interrupt-mask configuration, manual police, foldback and inrush.

#include <vantrel/px8814.hpp>

#include <fmt/format.h>

#include <vantrel/errors.hpp>

namespace vantrel {

// Implements the PX8814's own operations on top of PSE: building the interrupt mask, switching
// manual police, and switching foldback and inrush. Bit positions are looked up by field name in
// DEFS, so the same code works with whichever map the constructor was given. Port and pair getters
// first address the quad that holds the port and then read, while the interrupt mask goes to
// whichever quad is already addressed.
PX8814::PX8814(int slave_address_7b, std::unique_ptr<Bus> i2c_bus, const BusOptions& options)
    : PX8814(px8814_defs(), slave_address_7b, std::move(i2c_bus), options) {}

PX8814::PX8814(const DefinitionsSet& defs, int slave_address_7b, std::unique_ptr<Bus> i2c_bus,
               const BusOptions& options)
    : PSE(defs, slave_address_7b, std::move(i2c_bus), options) {}

// The register is optional in a map. An absent one gives an AttributeError naming the model
// instead of a null dereference, and callers get a reference into DEFS, not a copy.
const RegisterDescriptor& PX8814::manual_police_reg() const {
    if (!DEFS.REG.MAX_ILIM_MANUAL_POLICE)
        throw AttributeError(fmt::format("{} has no MAX_ILIM_MANUAL_POLICE register", DEFS.name));
    return *DEFS.REG.MAX_ILIM_MANUAL_POLICE;
}

void PX8814::config_global_interrupt_mask(int supply_event, int start_fault, int pi_fault, int class_done,
                                          int detect_cc_done, int disconnect, int pwr_good_event,
                                          int pwr_enable_event) {
    const std::pair<int, std::string_view> flags[] = {
        {supply_event, "SUPPLY_EVENT"}, {start_fault, "START_FAULT"},       {pi_fault, "P_I_FAULT"},
        {class_done, "CLASS_DONE"},     {detect_cc_done, "DETECT_CC_DONE"}, {disconnect, "DISCONNECT"},
        {pwr_good_event, "POWER_GOOD_EVENT"}, {pwr_enable_event, "POWER_ENABLE_EVENT"}};
    // Each flag is shifted as it stands, so a 2 would set the bit above its own field. All eight
    // are checked before the mask is built.
    for (const auto& f : flags) _validate_enable_arg(f.first);
    const auto& reg = DEFS.REG.INTERRUPT_MASK;
    // Starting from 0 makes this a full overwrite: a kind passed as 0 is switched off even if it
    // was enabled before.
    int mask = 0;
    for (const auto& [flag, field] : flags) mask |= flag << reg.POS(field);
    write(reg.ADDR, mask);
}

void PX8814::set_port_manual_police(int port, int enable) {
    const auto& reg = manual_police_reg();
    _set_port_bits(reg, {reg.POS("PORTn_MANUAL_POLICE")}, port, enable);
}

void PX8814::set_port_pair_manual_police(int port_pair, int enable) {
    const auto& reg = manual_police_reg();
    _set_pair_bits(reg, {reg.POS("PORTn_MANUAL_POLICE")}, port_pair, enable, "", false);
}

int PX8814::get_port_manual_police(int port, bool do_print) {
    _validate_port_arg(port);
    const auto& reg = manual_police_reg();
    // Must come before the read: it addresses the port's quad and returns the port's bit offset
    // there. With q = 2 the bit tested is 0 + 2 = 2.
    const int q = _port_slave_address_setter(port);
    return _get_bit(read(reg.ADDR, do_print), reg.POS("PORTn_MANUAL_POLICE") + q);
}

int PX8814::get_port_pair_manual_police(int port_pair, bool do_print) {
    _validate_port_pair_arg(port_pair);
    const auto& reg = manual_police_reg();
    const int k = _pair_slave_address_setter(port_pair);
    // Each pair owns two neighbouring bits. With k = 1 the shift is 2, so a register value of 0x08
    // returns 2: only the odd port is on manual police.
    return (read(reg.ADDR, do_print) >> (reg.POS("PORTn_MANUAL_POLICE") + 2 * k)) & 3;
}

void PX8814::set_port_foldback(int port, int enable) {
    // Foldback and inrush bits share this register, so a write built from this port alone would
    // overwrite the other settings.
    const auto& reg = DEFS.REG.FOLDBACK_INRUSH;
    _rmw_port_bit(reg, reg.POS("FOLDBACK"), port, enable);
}

int PX8814::get_port_foldback(int port) {
    const auto& reg = DEFS.REG.FOLDBACK_INRUSH;
    return _port_bit(reg, reg.POS("FOLDBACK"), port);
}

void PX8814::set_port_inrush(int port, int enable) {
    const auto& reg = DEFS.REG.FOLDBACK_INRUSH;
    _rmw_port_bit(reg, reg.POS("INRUSH"), port, enable);
}

int PX8814::get_port_inrush(int port) {
    const auto& reg = DEFS.REG.FOLDBACK_INRUSH;
    return _port_bit(reg, reg.POS("INRUSH"), port);
}

}  // namespace vantrel
