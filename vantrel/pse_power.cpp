// Power allocation, police thresholds, 4-pair fault behaviour and the pcut offset.

#include <vantrel/pse.hpp>

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vantrel/errors.hpp>
#include <vantrel/pse_decode.hpp>

namespace vantrel {

namespace {

// The pcut offset register: bit 7 enables the offset, bits 6..0 hold it in 0.75 W steps.
constexpr const char* kPcutOffsetRegister = "PCUT_OFFSET_PORT1_PORT2";
constexpr int kPcutOffsetEnablePos = 7;
constexpr int kPcutOffsetBits = 7;
// Seven bits give 127 steps, so the largest offset that can be stored is 127 * 0.75 = 95.25 W.
constexpr int kPcutOffsetMaxSteps = (1 << kPcutOffsetBits) - 1;
constexpr double kPcutOffsetStepW = 0.75;

// Collects the codes in the table's own order, which is also how the error message lists them. It
// is a template because the 2-pair and 4-pair tables hold different value types.
template <typename Map>
std::vector<int> keys_of(const Map& table) {
    std::vector<int> keys;
    for (const auto& entry : table) keys.push_back(entry.first);
    return keys;
}

bool contains(const std::vector<int>& values, int v) { return std::find(values.begin(), values.end(), v) != values.end(); }

}  // namespace

// These fields have one bit per pair, side by side, so pair k is at pos + k. The fields handled by
// _set_pair_bits hold one bit per port and need pos + 2 * k instead.
int PSE::_pair_bit(const RegisterDescriptor& reg, int pos, int port_pair) {
    _validate_port_pair_arg(port_pair);
    const int k = _pair_slave_address_setter(port_pair);
    return read_some_bits(reg.ADDR, 1, pos + k);
}

void PSE::_rmw_pair_bit(const RegisterDescriptor& reg, int pos, int port_pair, int enable) {
    _validate_port_pair_arg(port_pair);
    // Checked before the address setter, so a refused value changes neither the quad selection nor
    // the register.
    _validate_enable_arg(enable);
    const int k = _pair_slave_address_setter(port_pair);
    read_mod_write(reg.ADDR, enable, 1, pos + k);
}

void PSE::_validate_police_power_arg(double power) const {
    // Written so that NaN fails too.
    if (!(power >= 0 && power <= DEFS.MAX_POLICE_POWER_W))
        throw ValueError(fmt::format("Invalid pcut police power: {}", power));
}

// The mode is checked first because it decides which table the allocation code is looked up in. A
// code that is valid for one mode can be refused for the other.
void PSE::_validate_power_allocation_args(int power_4p, int power_allocation) const {
    const auto& reg = DEFS.REG.POWER_ALLOCATION;
    if (!contains(reg.MODES, power_4p))
        throw ValueError(
            fmt::format("Invalid power_4p mode: {} (expecting one of [{}])", power_4p, fmt::join(reg.MODES, ", ")));
    const auto codes = power_4p == reg.MODE_4P.value() ? keys_of(reg.ALLOCATION_POWER_4P) : keys_of(reg.ALLOCATION_POWER_2P);
    if (!contains(codes, power_allocation))
        throw ValueError(fmt::format("Invalid power allocation: {} (expecting one of [{}])", power_allocation,
                                     fmt::join(codes, ", ")));
}

double PSE::police_to_power_w(int police_data) const { return detail::police_w_of(DEFS.CONVERSION, police_data); }

double PSE::power_to_police(double police_power_w) const { return police_power_w * DEFS.CONVERSION.POLICE_TO_WATTS; }

void PSE::set_2p_port_police_power_w(int port, double power) {
    _validate_police_power_arg(power);
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    // The cast drops the fraction, so a power between two register codes is stored as the lower
    // one. Reading it back can therefore give slightly different watts.
    write(detail::police_2p_addr(_fields(), q), static_cast<int>(power_to_police(power)));
}

double PSE::get_2p_port_police_power_w(int port, bool do_print) {
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    const int addr = detail::police_2p_addr(_fields(), q);
    const int data = read(addr);
    const double watts = police_to_power_w(data);
    if (do_print) fmt::print("Port {} 2P police (reg 0x{:02x}) = 0x{:02x} = {:.1f} W\n", q, addr, data, watts);
    return watts;
}

// Same scaling and truncation as the 2-pair setter, but the address comes from the pair index, so
// one limit covers the pair.
void PSE::set_4p_police_power_w(int port_pair, double power) {
    _validate_port_pair_arg(port_pair);
    _validate_police_power_arg(power);
    const int k = _pair_slave_address_setter(port_pair);
    write(detail::police_4p_addr(_fields(), k), static_cast<int>(power_to_police(power)));
}

double PSE::get_4p_police_power_w(int port_pair, bool do_print) {
    _validate_port_pair_arg(port_pair);
    const int k = _pair_slave_address_setter(port_pair);
    const int addr = detail::police_4p_addr(_fields(), k);
    const int data = read(addr);
    const double watts = police_to_power_w(data);
    if (do_print) fmt::print("Port pair {} 4P police (reg 0x{:02x}) = 0x{:02x} = {:.1f} W\n", k, addr, data, watts);
    return watts;
}

// Returns the allocation code first and the 2-pair or 4-pair mode second; the two getters below
// rely on that order.
std::pair<int, int> PSE::get_power_config(int port) {
    // Checked although the register read would work for any port: an unchecked port 9 would
    // silently report port 5's pair.
    _validate_port_arg(port);
    const int q = _port_slave_address_setter(port);
    return _power_config_of(read(DEFS.REG.POWER_ALLOCATION.ADDR), q);
}

// Decodes a register value already read, so one read can serve several quad ports.
std::pair<int, int> PSE::_power_config_of(int data, int q) const { return detail::power_config_of(_fields(), data, q); }

// Looks up the watts for a code without any register access. The result is empty when the code is
// not in the table, or when the 4-pair table lists it without a wattage.
std::optional<double> PSE::_allocation_w_of(int port, int code, int mode) const {
    const auto& reg = DEFS.REG.POWER_ALLOCATION;
    // The test for MODE_4P comes first because a model may not define it. Any mode that does not
    // match falls through to the 2-pair table.
    if (reg.MODE_4P && mode == *reg.MODE_4P) {
        const auto it = reg.ALLOCATION_POWER_4P.find(code);
        return it == reg.ALLOCATION_POWER_4P.end() ? std::nullopt : it->second;
    }
    const auto it = reg.ALLOCATION_POWER_2P.find(code);
    if (it == reg.ALLOCATION_POWER_2P.end()) return std::nullopt;
    // A 2-pair code fixes the power of both ports at once: first belongs to the primary port of
    // the pair, second to the other.
    return port_is_primary(port) ? it->second.first : it->second.second;
}

int PSE::get_power_allocation_bits(int port) { return get_power_config(port).first; }

int PSE::get_power_2p4p_mode(int port) { return get_power_config(port).second; }

// In 2-pair mode a code without a wattage is an error and throws. get_power_allocation returns an
// empty result for the same case in 4-pair mode.
double PSE::_allocation_2p(int port, int code, std::string_view mode_text, bool do_print) {
    const auto watts = _allocation_w_of(port, code, DEFS.REG.POWER_ALLOCATION.MODE_2P.value_or(0));
    if (!watts) throw LookupError(fmt::format("No 2P power allocation for code 0x{:x} on {}", code, class_name()));
    if (do_print) fmt::print("Port {} ({}) allocation = 0x{:x} = {} W\n", port, mode_text, code, *watts);
    return *watts;
}

std::optional<double> PSE::get_power_allocation(int port, bool do_print) {
    // Code and mode come from one register read, so they match each other even if the
    // configuration changes afterwards.
    const auto [code, mode] = get_power_config(port);
    const auto& reg = DEFS.REG.POWER_ALLOCATION;
    const std::string& mode_text = reg.MODE_STR.at(mode);
    if (mode == reg.MODE_2P.value()) return _allocation_2p(port, code, mode_text, do_print);

    const std::optional<double> watts = _allocation_w_of(port, code, mode);
    if (do_print) {
        if (watts) {
            fmt::print("Port {} ({}) allocation = 0x{:x} = {} W\n", port, mode_text, code, *watts);
        } else {
            // A reserved code allocates nothing: name it instead of a wattage.
            const auto id = reg.ENCODING("MODE_4P").id(code);
            fmt::print("Port {} ({}) allocation = 0x{:x} = {} (no power)\n", port, mode_text, code,
                       id ? std::string(*id) : std::string("reserved"));
        }
    }
    return watts;
}

void PSE::set_power_config(int quad, int pair0_power_4p, int pair0_power_allocation, int pair1_power_4p,
                           int pair1_power_allocation) {
    // Both pairs are validated before the quad is addressed. A bad second pair therefore stops the
    // call before the first is written.
    _validate_power_allocation_args(pair0_power_4p, pair0_power_allocation);
    _validate_power_allocation_args(pair1_power_4p, pair1_power_allocation);
    address_quad(quad);
    const auto& reg = DEFS.REG.POWER_ALLOCATION;
    // One plain write of both pairs: the chip takes the mode bits only once after a reset.
    write(reg.ADDR, (pair0_power_4p << reg.POS("PORT12_2P4P_MODE")) |
                        (pair0_power_allocation << reg.POS("PORT12_POWER_ALLOCATION")) |
                        (pair1_power_4p << reg.POS("PORT34_2P4P_MODE")) |
                        (pair1_power_allocation << reg.POS("PORT34_POWER_ALLOCATION")));
}

// Changes the allocation code of one pair and keeps the mode bits and the other pair as read. Use
// set_power_config to change the mode.
void PSE::set_power_allocation(int port_pair, int power_allocation) {
    _validate_port_pair_arg(port_pair);
    const auto& reg = DEFS.REG.POWER_ALLOCATION;
    // Checked against the 2-pair codes whatever mode the pair runs; 2-pair models have no MODE_2P.
    _validate_power_allocation_args(reg.MODE_2P.value_or(0), power_allocation);
    const int k = _pair_slave_address_setter(port_pair);
    const int mask = reg.FIELD("POWER_ALLOCATION_FROM_PORT_PAIR", k);
    // The code is shifted to the pair's position and cut to its mask, so it cannot spill into
    // neighbouring fields.
    read_mod_write_mask(reg.ADDR, (power_allocation << reg.POS("POWER_ALLOCATION_FROM_PORT_PAIR", k)) & mask, mask);
}

int PSE::get_pair_dc_disconnect(int port_pair) {
    const auto& reg = DEFS.REG.ILIM_PCUT_DISCONNECT_4P;
    return _pair_bit(reg, reg.POS("DC_DISCONNECT_THRESHOLD"), port_pair);
}

int PSE::get_pair_pcut_enable(int port_pair) {
    const auto& reg = DEFS.REG.ILIM_PCUT_DISCONNECT_4P;
    return _pair_bit(reg, reg.POS("PCUT_ENABLE"), port_pair);
}

int PSE::get_pair_pcut_behavior(int port_pair) {
    const auto& reg = DEFS.REG.ILIM_PCUT_DISCONNECT_4P;
    return _pair_bit(reg, reg.POS("PCUT_BEHAVIOR"), port_pair);
}

void PSE::set_pair_pcut_behavior(int port_pair, int enable) {
    const auto& reg = DEFS.REG.ILIM_PCUT_DISCONNECT_4P;
    _rmw_pair_bit(reg, reg.POS("PCUT_BEHAVIOR"), port_pair, enable);
}

int PSE::get_pair_ilim_behavior(int port_pair) {
    const auto& reg = DEFS.REG.ILIM_PCUT_DISCONNECT_4P;
    return _pair_bit(reg, reg.POS("ILIM_BEHAVIOR"), port_pair);
}

void PSE::set_pair_ilim_behavior(int port_pair, int enable) {
    const auto& reg = DEFS.REG.ILIM_PCUT_DISCONNECT_4P;
    _rmw_pair_bit(reg, reg.POS("ILIM_BEHAVIOR"), port_pair, enable);
}

const RegisterDescriptor& PSE::_pcut_offset_reg() const {
    // Its address comes from the model's map like every other register's; none of the shipped maps
    // holds it yet, so the operations refuse rather than write to a guessed address.
    const RegisterDescriptor* reg = DEFS.REG.find(kPcutOffsetRegister);
    if (!reg)
        throw AttributeError(
            fmt::format("{} has no pcut offset register: {} is not in its register map", class_name(), kPcutOffsetRegister));
    return *reg;
}

std::pair<int, int> PSE::get_pair_pcut_offset(int port_pair) {
    _validate_port_pair_arg(port_pair);
    // Fetched before the quad is selected, so on a model without the register the call throws with
    // the addressing unchanged. The other two offset methods do the same.
    const auto& reg = _pcut_offset_reg();
    const int k = _pair_slave_address_setter(port_pair);
    const int data = read(reg.ADDR + k);
    const int steps = data & kPcutOffsetMaxSteps;
    // The first element is the masked bit itself, 0 or 128, so test it for non-zero. The second is
    // whole watts with the fraction dropped: 0x85 gives 5 steps, 3.75 W, and so {128, 3}.
    return {data & (1 << kPcutOffsetEnablePos), static_cast<int>(steps * kPcutOffsetStepW)};
}

// Changes bit 7 alone, so an offset stored earlier survives being disabled and enabled again.
void PSE::pair_pcut_offset_enable(int port_pair, int enable) {
    _validate_port_pair_arg(port_pair);
    _validate_enable_arg(enable);
    const auto& reg = _pcut_offset_reg();
    const int k = _pair_slave_address_setter(port_pair);
    read_mod_write(reg.ADDR + k, enable, 1, kPcutOffsetEnablePos);
}

void PSE::set_pair_pcut_offset(int port_pair, double pcut_offset) {
    _validate_port_pair_arg(port_pair);
    // A negative offset is refused too (truncation would have turned -0.5 W into 0); NaN fails.
    if (!(pcut_offset >= 0 && pcut_offset / kPcutOffsetStepW < kPcutOffsetMaxSteps + 1))
        throw ValueError("Invalid power offset given.");
    // Rounds down to a whole step: 2.0 W gives 2.67, so 2 steps or 1.5 W. The check above admits
    // anything below 128 steps, so 95.9 W is stored as 127 and 96 W is refused.
    const int steps = static_cast<int>(pcut_offset / kPcutOffsetStepW);
    const auto& reg = _pcut_offset_reg();
    const int k = _pair_slave_address_setter(port_pair);
    // Writes bits 0-6 and leaves the enable bit as read, so pair_pcut_offset_enable is still
    // needed for a new offset to be switched on.
    read_mod_write(reg.ADDR + k, steps, kPcutOffsetBits, 0);
}

}  // namespace vantrel
