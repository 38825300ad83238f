// Runs every port of the PX8814 at 0x20 in AUTO mode and prints the chip's events as they come:
// classifications, ports powering up and down, faults. Ends after the given number of seconds
// (default 60).
//
//   example_watch_events [seconds]

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include <vantrel/vantrel.hpp>

namespace {

// The encoding may have no text for a code; the number is then shown in hex, so 10 prints as 0xa.
std::string text_or_code(std::optional<std::string_view> text, int code) {
    return text ? std::string(*text) : fmt::format("0x{:x}", code);
}

}  // namespace

// Resets and configures the chip, then polls each quad's interrupt summary until the time is up.
// The summary decides which event registers are read, so a quiet quad costs one status query per
// pass.
int main(int argc, char** argv) {
    // atof returns 0 for text that is not a number; the chip is then still set up, but the loop
    // ends at once.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    try {
        vantrel::PX8814 chip(0x20);
        const auto& reg = chip.DEFS.REG;
        chip.hw_reset_pse();
        // 2-pair power up to 30 W on every port pair.
        const int mode = reg.POWER_ALLOCATION.MODE_2P.value();
        const int p30w = reg.POWER_ALLOCATION.ENCODING("MODE_2P").value("P30W");
        for (int quad : chip.DEFS.QUADS) chip.set_power_config(quad, mode, p30w, mode, p30w);
        for (int port : chip.DEFS.PORTS) {
            chip.set_port_mode_auto(port);
            chip.set_port_detection_connection_check_classification_enable(port);
        }

        // Last power state printed for each port, indexed by port number 0 to 7. All start as off,
        // so a port prints nothing until it first comes up.
        std::array<bool, 8> powered{};
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // The deadline is tested between passes, so a pass already begun still serves every quad.
        while (std::chrono::steady_clock::now() < until) {
            for (int quad : chip.DEFS.QUADS) {
                const int summary = chip.get_global_interrupt_status(quad);
                if (summary == 0) continue;
                // Tests the summary taken at the top of this quad's turn; an event that arrives
                // later is picked up on the next pass.
                auto is_set = [&](const char* field) { return (summary & reg.INTERRUPT.FIELD(field)) != 0; };

                if (is_set("CLASS_DONE") || is_set("DETECT_CC_DONE")) {
                    // One clear-on-read serves every port of the quad.
                    chip.address_quad(quad);
                    // The read clears the register, so the value is kept and each port's bit is
                    // taken from it; reading again per port would lose the other ports' events.
                    const int events = chip.read(reg.PROBE_EVENT_COR.ADDR);
                    for (int port : chip.DEFS.QUAD_PORTS.at(quad)) {
                        // A port whose detection finished without a classification prints nothing,
                        // although its event has been cleared.
                        if (chip.bit_port_class_done(events, port) == 0) continue;
                        const int detection = chip.get_probed_detection_status(port);
                        const int cls = chip.get_probed_class_status(port);
                        fmt::print("port {}: detection {}, {}\n", port,
                                   text_or_code(reg.PORT1_PROBE_STATUS.ENCODING("DETECT").STR(detection), detection),
                                   text_or_code(reg.PORT1_PROBE_STATUS.ENCODING("CLASS").STR(cls), cls));
                    }
                }
                if (is_set("POWER_ENABLE_EVENT") || is_set("POWER_GOOD_EVENT")) {
                    chip.address_quad(quad);
                    chip.read(reg.POWER_EVENT_COR.ADDR);  // acknowledges the events
                    // Read after the acknowledgement on purpose: a change after the clear raises a
                    // new event and is seen on the next pass. In the opposite order, a change
                    // between the two reads would be cleared unseen.
                    const int status = chip.get_power_status(quad);
                    for (int port : chip.DEFS.QUAD_PORTS.at(quad)) {
                        const bool on = chip.bit_port_power_good(status, port) != 0;
                        // Enable and power-good events both lead here, so one power-up can arrive
                        // twice; only a change from the remembered state is printed.
                        if (on == powered[static_cast<std::size_t>(port)]) continue;
                        powered[static_cast<std::size_t>(port)] = on;
                        if (on) {
                            fmt::print("port {}: power on, {:.2f} W\n", port,
                                       chip.get_port_voltage(port) * chip.get_port_current(port));
                        } else {
                            fmt::print("port {}: power off\n", port);
                        }
                    }
                }
                // Faults and supply events: show the register, which the read also clears.
                if (is_set("DISCONNECT") || is_set("P_I_FAULT")) chip.report_reg(reg.DISCONNECT_PCUT_FAULT_COR, quad);
                if (is_set("START_FAULT")) chip.report_reg(reg.ILIM_START_FAULT_COR, quad);
                if (is_set("SUPPLY_EVENT")) chip.report_reg(reg.SUPPLY_EVENT_COR, quad);
                // Output to a pipe or file is block buffered, so without the flush events would
                // show up long after they happened.
                std::fflush(stdout);
            }
        }
        return 0;
    } catch (const std::exception& e) {
        // An exception while polling lands here as well as one from the set-up, so a single failed
        // transfer that throws ends the watch with exit code 1.
        fmt::print(stderr, "Error: {}\n", e.what());
        return 1;
    }
}
