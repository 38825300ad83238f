// A user's program: the whole API through the umbrella header, a register map lookup, and a chip
// opened on whatever bridge get_bus finds (the virtual board in the test).

#include <vantrel/vantrel.hpp>

#include <exception>

#include <fmt/core.h>

int main() {
    fmt::print("vantrel {}\n", vantrel::version);
    const auto& reg = vantrel::px8814_defs().REG;
    fmt::print("PORT_MODE 0x{:02x}, AUTO = {}\n", reg.PORT_MODE.ADDR, reg.PORT_MODE.ENCODING().value("AUTO"));
    try {
        vantrel::PX8814 chip(0x20);
        fmt::print("firmware 0x{:02x}\n", chip.get_firmware_revision());
    } catch (const std::exception& e) {
        fmt::print("Error: {}\n", e.what());
        return 1;
    }
    return 0;
}
