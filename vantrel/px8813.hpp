#pragma once
// PX8813: the 8-port model with 2-pair power only. Its POWER_ALLOCATION has no 2P/4P mode bits and
// 2-pair codes of its own (up to 45 W), so it replaces the power configuration operations.

#include <memory>

#include <vantrel/px8814.hpp>

namespace vantrel {

class PX8813 : public PX8814 {
public:
    explicit PX8813(int slave_address_7b = 0x20, std::unique_ptr<Bus> i2c_bus = nullptr, const BusOptions& options = {});

    const char* class_name() const override { return "PX8813"; }

    // power_4p must be 0; the code must be one of the model's documented settings.
    void _validate_power_allocation_args(int power_4p, int power_allocation) const override;
    // Writes both pairs' codes to POWER_ALLOCATION of `quad`; leaves it addressed.
    void set_power_config(int quad, int pair0_power_4p, int pair0_power_allocation, int pair1_power_4p,
                          int pair1_power_allocation) override;
    // The port's 2-pair allocation in watts; LookupError for a code the model does not define.
    std::optional<double> get_power_allocation(int port, bool do_print = false) override;

protected:
    PX8813(const DefinitionsSet& defs, int slave_address_7b, std::unique_ptr<Bus> i2c_bus, const BusOptions& options);
};

}  // namespace vantrel
