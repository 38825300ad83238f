// PX8813: the 2-pair power configuration of its own POWER_ALLOCATION register.

#include <vantrel/px8813.hpp>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vantrel/errors.hpp>

namespace vantrel {

// Replaces the inherited power configuration for chips whose POWER_ALLOCATION holds only 2-pair
// codes. Setting checks both pairs, then addresses the quad and writes one byte; getting takes the
// port's code and looks up its watts.
PX8813::PX8813(int slave_address_7b, std::unique_ptr<Bus> i2c_bus, const BusOptions& options)
    : PX8813(px8813_defs(), slave_address_7b, std::move(i2c_bus), options) {}

// Lets a sibling such as PX8812 supply its own definitions set and reuse the operations below.
PX8813::PX8813(const DefinitionsSet& defs, int slave_address_7b, std::unique_ptr<Bus> i2c_bus,
               const BusOptions& options)
    : PX8814(defs, slave_address_7b, std::move(i2c_bus), options) {}

void PX8813::_validate_power_allocation_args(int power_4p, int power_allocation) const {
    if (power_4p != 0)
        throw ValueError(fmt::format("Invalid power_4p mode: {} (Must be 0 = 2P for {})", power_4p, class_name()));
    // The accepted codes come from the register's encoding, 0 to 6 in the PX8813 map, so 7 is
    // refused.
    const auto& settings = DEFS.REG.POWER_ALLOCATION.ENCODING().DOCUMENTED_SETTINGS;
    if (std::find(settings.begin(), settings.end(), power_allocation) == settings.end())
        throw ValueError(fmt::format("Invalid power_allocation setting: {} (expecting one of [{}])", power_allocation,
                                     fmt::join(settings, ", ")));
}

void PX8813::set_power_config(int quad, int pair0_power_4p, int pair0_power_allocation, int pair1_power_4p,
                              int pair1_power_allocation) {
    // Both pairs are checked before the quad is addressed, so a bad argument writes nothing. Codes
    // 4 and 3 give 0x34, pair 0 in the low field.
    _validate_power_allocation_args(pair0_power_4p, pair0_power_allocation);
    _validate_power_allocation_args(pair1_power_4p, pair1_power_allocation);
    address_quad(quad);
    const auto& reg = DEFS.REG.POWER_ALLOCATION;
    write(reg.ADDR, (pair0_power_allocation << reg.POS("PORT12_POWER_ALLOCATION")) |
                        (pair1_power_allocation << reg.POS("PORT34_POWER_ALLOCATION")));
}

std::optional<double> PX8813::get_power_allocation(int port, bool do_print) {
    const int code = get_power_config(port).first;
    return _allocation_2p(port, code, "2P", do_print);
}

}  // namespace vantrel
