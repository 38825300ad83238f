#pragma once
// Chip set-up steps shared by the programs.

#include <vantrel/pse.hpp>

namespace vantrel::programs {

// The power configuration a program gives every port pair of the chip.
enum class PowerPlan {
    FourPair90W,  // MODE_4P with P_90W: POWER_ALLOCATION 0xFF
    TwoPair30W,   // MODE_2P with the PX8814's P30W: POWER_ALLOCATION 0x33
};

// A plan's (2P/4P mode bit, allocation code), looked up by name in the definitions set.
struct PowerConfig {
    int mode;
    int allocation;
};
PowerConfig power_config(const DefinitionsSet& defs, PowerPlan plan);

// Writes the plan to both pairs of `quad` (set_power_config).
void apply_power_config(PSE& pse, int quad, PowerPlan plan);

// hw_reset_pse, then one more I2C_RESET_BOOT_TIME for the chip to settle.
void reset_and_wait(PSE& pse);

// The monitors' power-on set-up: reset, the identity port map, then the plan in each quad.
void power_on_setup(PSE& pse, PowerPlan plan);

// The monitors' port set-up: every port with DC disconnect, AUTO mode, detection/connection check
// and classification enabled, in ascending order.
void autonomous_port_setup(PSE& pse);

}  // namespace vantrel::programs
