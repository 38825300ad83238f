// PX8812: the PX8813 bound to the single-quad definitions set.

#include <vantrel/px8812.hpp>

namespace vantrel {

PX8812::PX8812(int slave_address_7b, std::unique_ptr<Bus> i2c_bus, const BusOptions& options)
    : PX8813(px8812_defs(), slave_address_7b, std::move(i2c_bus), options) {}

}  // namespace vantrel
