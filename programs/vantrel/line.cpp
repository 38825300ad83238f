// vantrel line: the bridge's lines to the chips. INTb is read; RSTb and OSS are pulsed, which is what
// every bridge can do with them (the FT260 board wires no OSS line).

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/cp2112.hpp>
#include <vantrel/i2c_drivers/i2cdev.hpp>

#include "chip.hpp"
#include "output.hpp"
#include "subcommands.hpp"

namespace vantrel::cli {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

constexpr double kDefaultResetSeconds = 0.1;

// Refused before the bridge is opened: a line and action that do not go together.
void check_form(const std::string& line, const std::string& action, const Invocation& in) {
    if (line == "int" && in.has("ACTION"))
        throw UsageError(fmt::format("line int takes no action ({}): INTb is the chip's, and is only read", action));
    if (line == "reset" && action != "pulse")
        throw UsageError("line reset pulses RSTb only: a reset held would leave every chip silent after vantrel ends");
    if (line != "reset" && in.has("time")) throw UsageError("--time is the length of a reset pulse: line reset only");
}

// A kernel adapter has lines only when its driver registered a GPIO chip beside it (hid-cp2112 does).
void check_has_lines(const OpenBus& opened, const std::string& line) {
    const auto* adapter = dynamic_cast<const BusI2cDev*>(opened.bus.get());
    if (adapter != nullptr && adapter->gpio_chip().empty())
        throw RuntimeError(fmt::format("{} has no GPIO lines (only hid-cp2112 registers the bridge's), so no {} line",
                                       opened.label, line == "int" ? "INTb" : line == "reset" ? "RSTb" : "OSS"));
    if (line == "oss" && opened.kind == "FT260")
        throw RuntimeError(fmt::format("{} has no OSS line: the FT260 board wires none (a CP2112 board does)", opened.label));
}

}  // namespace

int run_line(const Invocation& in) {
    const std::string line = lower(in.get("LINE"));
    const std::string action = lower(in.get("ACTION", line == "int" ? "read" : "pulse"));
    check_form(line, action, in);
    const double seconds = in.number("time", kDefaultResetSeconds);
    auto opened = open_bus(in);
    check_has_lines(opened, line);
    Bus& bus = *opened.bus;
    nlohmann::json doc = {{"line", line}, {"action", action}, {"bridge", opened.label}};
    std::string text;
    if (line == "int") {
        const bool active = bus.get_interrupt_active();
        doc["level"] = active ? "low" : "high";
        doc["active"] = active;
        text = active ? "INTb low: active (a quad has an event its INTERRUPT_MASK lets through)" : "INTb high: inactive";
    } else if (line == "reset") {
        bus.ResetSystem(seconds);
        doc["seconds"] = seconds;
        text = fmt::format("RSTb pulsed low for {} s: the chips restart", seconds);
    } else {
        // Two changes make one rising edge from either level, and leave the line where it was.
        bus.ToggleOss();
        if (action == "pulse") bus.ToggleOss();
        text = action == "pulse" ? "OSS pulsed: one rising edge, an OSS event in every quad" : "OSS toggled";
        if (auto* cp2112 = dynamic_cast<BusCP2112*>(&bus); cp2112 != nullptr && action == "toggle") {
            const bool high = ((cp2112->ReadLatch() >> BusCP2112::GPIO_OSS) & 1) != 0;
            doc["level"] = high ? "high" : "low";
            text += fmt::format(": now {}{}", high ? "high" : "low", high ? " (a rising edge: an OSS event in every quad)" : "");
        }
    }
    bus.Close();
    if (in.flag("json")) {
        print_json(doc);
    } else {
        fmt::print("{}\n", text);
    }
    return kExitOk;
}

}  // namespace vantrel::cli
