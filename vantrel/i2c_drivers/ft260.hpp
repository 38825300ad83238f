#pragma once
// BusFT260EV1: the Bus operations over an FT260 bridge. GPIO2 is the chip's reset line RSTb,
// GPIO3 its interrupt line INTb (active low).

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <vantrel/i2c.hpp>
#include <vantrel/i2c_drivers/usb/umft260ev1.hpp>

namespace vantrel {

class BusFT260EV1 : public UMFT260EV1, public Bus {
public:
    static constexpr int RSTB_GPIO = 2;
    static constexpr int INTB_GPIO = 3;
    // The chips' broadcast address: writes there reach every chip, reads are never answered.
    static constexpr int BROADCAST_ADDRESS = 0x7F;

    // Opens the first FT260, or the one whose serial number the option `identifier` names; other
    // options as UMFT260EV1. The lines are set up on their first use (prepare_gpio), which leaves
    // RSTb released: GPIO2 an input with level bit 1.
    explicit BusFT260EV1(const BusOptions& options = {});
    // The same over a device that is already open.
    BusFT260EV1(std::unique_ptr<hid::Device> device, const BusOptions& options = {});

    std::string name() const override { return "BusFT260EV1"; }

    // (0, value); NAKError "NAK on read" when the slave does not answer.
    std::pair<int, int> Read(int slave_address, int register_address) override;
    std::pair<int, int> Read16(int slave_address, int register_address) override;
    std::pair<int, long long> Read32(int slave_address, int register_address);
    // Blocks of at most block_read_max() registers, each one transaction (UMFT260EV1::read_block).
    void ReadBlock(int slave_address, int register_address, std::span<std::uint8_t> out) override;
    // 0; NAKError "NAK timeout on write" after five refused attempts.
    int Write(int slave_address, int register_address, int data) override;
    int Write16(int slave_address, int register_address, int data);
    int Write32(int slave_address, int register_address, long long data);
    // Each piece of at most packet_size bytes (0: all in one) is a transaction followed by a
    // one-byte read, repeated while the slave refuses it; at the broadcast address there is no read.
    void WriteStream(int slave_address, int register_address, const std::vector<std::uint8_t>& data,
                     int packet_size = 0) override;
    // The same, returning the byte the last transaction read back (none at the broadcast address).
    std::vector<std::uint8_t> write_stream(int slave_address, int register_address,
                                           const std::vector<std::uint8_t>& data, int packet_size = 0);
    // Pulls RSTb low for `reset_time_sec`, then releases it.
    void ResetSystem(double reset_time_sec = 0.1) override;
    // Polls INTb: 1 as soon as it reads low, 0 when `timeout_ms` passed first. Reads at least once.
    int WaitForInterrupt(double timeout_ms);
    // Level 0 makes the host pull INTb low; any other level releases it.
    void set_intb(int level);
    // The bridge wires no OSS line: AttributeError.
    void ToggleOss() override;
    // True while INTb reads low (GPIO3's level bit).
    bool get_interrupt_active() override;
    void update_baud(double i2c_baud) override { UMFT260EV1::update_baud(i2c_baud); }
    void Close() override { close(); }

protected:
    void on_gpio_ready() override;
};

// True when hidapi loaded, so get_bus may offer the FT260.
bool ft260_available();
// The get_bus entry of the FT260 driver: no fixed options.
BusDriverEntry ft260_bus_driver_entry();

}  // namespace vantrel
