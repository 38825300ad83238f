// libFuzzer target: the scenario loader on any text, then the virtual USB it describes, run over the
// scenario's first minute. A bad file may only be refused with ValueError.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <vantrel/errors.hpp>
#include <vboard/usb_scenario.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vantrel::vboard::UsbScenario scenario;
    try {
        scenario = vantrel::vboard::parse_usb_scenario(text, "fuzz.json");
    } catch (const vantrel::ValueError&) {
        return 0;
    }
    // A scenario that loads must also run: its events act on the board and the bridges.
    auto clock = std::make_shared<vantrel::vboard::ManualClock>();
    vantrel::vboard::VirtualUsb usb(scenario, clock);
    for (int step = 0; step < 6; ++step) {
        clock->advance(10.0);
        usb.update();
        for (const auto& [name, board] : scenario.boards) usb.board(name)->update();
        usb.board()->update();
    }
    return 0;
}
