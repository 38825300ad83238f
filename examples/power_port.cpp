// Powers one port of the PX8814 at 0x20 (port 2 unless another is given) and prints its power.
//
//   example_power_port [port]

#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/core.h>

#include <vantrel/vantrel.hpp>

namespace {

// Polls `done` until it holds or `seconds` have passed.
template <typename Done>
bool wait_for(Done done, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 2;
    try {
        vantrel::PX8814 chip(0x20);  // on the bridge that get_bus picks
        chip.hw_reset_pse();

        // 2-pair power, up to 30 W, for both pairs of the port's quad.
        const auto& allocation = chip.DEFS.REG.POWER_ALLOCATION;
        const int mode = allocation.MODE_2P.value();
        const int p30w = allocation.ENCODING("MODE_2P").value("P30W");
        chip.set_power_config(chip.port_to_quad(port), mode, p30w, mode, p30w);

        // The chip detects and classifies; the host decides when to power.
        chip.set_port_mode_semi_auto(port);
        chip.set_port_detection_connection_check_classification_enable(port);
        if (!wait_for([&] { return chip.get_port_class_done(port, 1) != 0; }, 2.0)) {
            fmt::print("Port {}: nothing classified\n", port);
            return 1;
        }
        chip.push_button_port_on(port);
        if (!wait_for([&] { return chip.get_port_power_good(port) != 0; }, 1.0)) {
            fmt::print("Port {}: did not power up\n", port);
            return 1;
        }
        fmt::print("Port {}: {:.1f} V x {:.3f} A = {:.2f} W\n", port, chip.get_port_voltage(port),
                   chip.get_port_current(port), chip.get_port_voltage(port) * chip.get_port_current(port));
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "Error: {}\n", e.what());
        return 1;
    }
}
