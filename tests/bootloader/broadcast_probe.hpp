#pragma once
// Whether the FT260 driver can stream to the broadcast address of the virtual board. Each stream
// transaction on the FT260 reads one byte back from the address it wrote to; the board refuses every
// read at the broadcast address, so until the board answers it or the driver stops asking, a
// firmware update cannot finish through an FT260.

#include <memory>
#include <optional>
#include <string>

#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/ft260.hpp>
#include <vboard/board.hpp>
#include <vboard/ft260_model.hpp>
#include <vboard/usb_hid.hpp>

namespace vantrel::testing {

// Nothing when the stream goes through; else the driver's error.
inline std::optional<std::string> ft260_broadcast_stream_refusal() {
    auto board = std::make_shared<vboard::Board>(std::make_shared<vboard::ManualClock>());
    board->add_chip("PX8814", 0x20);
    auto usb = std::make_shared<vboard::UsbAttachment>(std::make_shared<vboard::Ft260Model>(board, "FT0001"));
    BusFT260EV1 bus(std::make_unique<vboard::AttachmentDevice>(usb), BusOptions{{"identifier", std::string("FT0001")}});
    auto quick = bus.limits();
    quick.refusal_wait_sec = 0.05;
    bus.set_limits(quick);
    try {
        bus.WriteStream(0x7F, 0x61, {}, 0);
    } catch (const NAKError& e) {
        return std::string("FT260 stream to the broadcast address: ") + e.what();
    }
    return std::nullopt;
}

}  // namespace vantrel::testing
