// The library in ten lines: open a chip, power a port, read its power (the README shows this file).
#include <chrono>
#include <thread>

#include <fmt/core.h>
#include <vantrel/vantrel.hpp>

int main() {
    using namespace std::chrono_literals;
    vantrel::PX8814 chip(0x20);  // on the bridge get_bus finds; the chip object owns it
    chip.hw_reset_pse();         // pulse RSTb, wait for the chip to boot
    chip.set_port_mode_semi_auto(2);
    chip.set_port_detection_connection_check_classification_enable(2);
    std::this_thread::sleep_for(1s);  // detection and classification take some 300 ms
    chip.push_button_port_on(2);
    std::this_thread::sleep_for(200ms);  // power good follows power enable after TSTART
    fmt::print("Port 2: {:.2f} W\n", chip.get_port_voltage(2) * chip.get_port_current(2));
}
