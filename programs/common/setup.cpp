#include "common/setup.hpp"

#include <chrono>
#include <thread>

namespace vantrel::programs {

PowerConfig power_config(const DefinitionsSet& defs, PowerPlan plan) {
    const auto& reg = defs.REG.POWER_ALLOCATION;
    switch (plan) {
        case PowerPlan::FourPair90W: return {reg.MODE_4P.value(), reg.ENCODING("MODE_4P").value("P_90W")};
        case PowerPlan::TwoPair30W: return {reg.MODE_2P.value(), reg.ENCODING("MODE_2P").value("P30W")};
    }
    return {reg.MODE_4P.value(), reg.ENCODING("MODE_4P").value("P_90W")};
}

void apply_power_config(PSE& pse, int quad, PowerPlan plan) {
    const PowerConfig c = power_config(pse.DEFS, plan);
    pse.set_power_config(quad, c.mode, c.allocation, c.mode, c.allocation);
}

void reset_and_wait(PSE& pse) {
    pse.hw_reset_pse();
    std::this_thread::sleep_for(std::chrono::duration<double>(pse.DEFS.I2C_RESET_BOOT_TIME));
}

void power_on_setup(PSE& pse, PowerPlan plan) {
    reset_and_wait(pse);
    // Right after the reset: the chip takes the remap once per reset.
    pse.set_port_map(7, 6, 5, 4, 3, 2, 1, 0);
    for (int quad : pse.DEFS.QUADS) apply_power_config(pse, quad, plan);
}

void autonomous_port_setup(PSE& pse) {
    const int auto_mode = pse.DEFS.REG.PORT_MODE.ENCODING().value("AUTO");
    for (int port : pse.DEFS.PORTS) {
        pse.set_port_dc_disconnect_enable(port, 1);
        pse.set_port_mode(port, auto_mode);
        pse.set_port_detection_connection_check_enable(port, 1);
        pse.set_port_classification_enable(port, 1);
    }
}

}  // namespace vantrel::programs
