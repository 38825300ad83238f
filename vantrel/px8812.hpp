#pragma once
// PX8812: the single-quad, 4-port sibling of the PX8813 (ports 0-3, pairs 0-1, quad 0).

#include <memory>

#include <vantrel/px8813.hpp>

namespace vantrel {

class PX8812 : public PX8813 {
public:
    explicit PX8812(int slave_address_7b = 0x20, std::unique_ptr<Bus> i2c_bus = nullptr, const BusOptions& options = {});

    const char* class_name() const override { return "PX8812"; }
};

}  // namespace vantrel
