// The Bus operations over an FT260 and its two chip lines.

#include <vantrel/i2c_drivers/ft260.hpp>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include <vantrel/errors.hpp>

namespace vantrel {

namespace {

std::optional<std::string> identifier_option(const BusOptions& options) {
    if (!options.has("identifier")) return std::nullopt;
    return options.get_text("identifier", "");
}

}  // namespace

BusFT260EV1::BusFT260EV1(const BusOptions& options) : UMFT260EV1(identifier_option(options), options) {}

BusFT260EV1::BusFT260EV1(std::unique_ptr<hid::Device> device, const BusOptions& options)
    : UMFT260EV1(std::move(device), identifier_option(options), options) {}

void BusFT260EV1::on_gpio_ready() {
    // RSTb released before the first use of a line: GPIO2 an input with level bit 1.
    set_gpio(RSTB_GPIO, 1);
    configure_gpio(RSTB_GPIO, 0);
}

std::pair<int, int> BusFT260EV1::Read(int slave_address, int register_address) {
    const auto [status, value] = _Read(slave_address, register_address, 1);
    return {status, static_cast<int>(value)};
}

std::pair<int, int> BusFT260EV1::Read16(int slave_address, int register_address) {
    const auto [status, value] = _Read(slave_address, register_address, 2);
    return {status, static_cast<int>(value)};
}

std::pair<int, long long> BusFT260EV1::Read32(int slave_address, int register_address) {
    return _Read(slave_address, register_address, 4);
}

void BusFT260EV1::ReadBlock(int slave_address, int register_address, std::span<std::uint8_t> out) {
    if (register_address < 0 || register_address + static_cast<long long>(out.size()) > 256) {
        throw ValueError(fmt::format("Invalid register block: {} registers from 0x{:02x}", out.size(), register_address));
    }
    const auto most = static_cast<std::size_t>(block_read_max());
    for (std::size_t pos = 0; pos < out.size(); pos += most) {
        read_block(slave_address, register_address + static_cast<int>(pos), out.subspan(pos, std::min(most, out.size() - pos)));
    }
}

int BusFT260EV1::Write(int slave_address, int register_address, int data) {
    return _Write(slave_address, register_address, data, 1);
}

int BusFT260EV1::Write16(int slave_address, int register_address, int data) {
    return _Write(slave_address, register_address, data, 2);
}

int BusFT260EV1::Write32(int slave_address, int register_address, long long data) {
    return _Write(slave_address, register_address, data, 4);
}

void BusFT260EV1::WriteStream(int slave_address, int register_address, const std::vector<std::uint8_t>& data,
                              int packet_size) {
    write_stream(slave_address, register_address, data, packet_size);
}

std::vector<std::uint8_t> BusFT260EV1::write_stream(int slave_address, int register_address,
                                                    const std::vector<std::uint8_t>& data, int packet_size) {
    if (packet_size < 0) throw ValueError(fmt::format("Invalid packet size: {}", packet_size));
    // The read-back paces the stream on a chip that refuses while it programs its flash. At the
    // broadcast address every chip listens and none may answer a read, so asking would only be
    // refused until the bound; there the next piece's address phase, repeated while refused, paces
    // the stream instead.
    const int read_back = slave_address == BROADCAST_ADDRESS ? 0 : 1;
    if (packet_size == 0) return execute_transaction(slave_address, register_address, data, read_back);
    const auto piece = static_cast<std::size_t>(packet_size);
    std::size_t pos = 0;
    while (data.size() - pos > piece) {
        execute_transaction(slave_address, register_address,
                            std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(pos),
                                                      data.begin() + static_cast<std::ptrdiff_t>(pos + piece)),
                            read_back);
        pos += piece;
    }
    return execute_transaction(slave_address, register_address,
                               std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end()),
                               read_back);
}

void BusFT260EV1::ResetSystem(double reset_time_sec) {
    if (!(reset_time_sec >= 0) || std::isinf(reset_time_sec))
        throw ValueError(fmt::format("Invalid reset time: {}", reset_time_sec));
    configure_gpio(RSTB_GPIO, 1);
    set_gpio(RSTB_GPIO, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(reset_time_sec));
    set_gpio(RSTB_GPIO, 1);
    configure_gpio(RSTB_GPIO, 0);
}

int BusFT260EV1::WaitForInterrupt(double timeout_ms) {
    if (std::isnan(timeout_ms)) throw ValueError(fmt::format("Invalid time-out: {}", timeout_ms));
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (get_gpio(INTB_GPIO) == 0) return 1;
        const double elapsed_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (elapsed_ms > timeout_ms) return 0;
    }
}

void BusFT260EV1::set_intb(int level) {
    if (level == 0) {
        configure_gpio(INTB_GPIO, 1);
        set_gpio(INTB_GPIO, 0);
    } else {
        set_gpio(INTB_GPIO, 1);
        configure_gpio(INTB_GPIO, 0);
    }
}

void BusFT260EV1::ToggleOss() {
    throw AttributeError("BusFT260EV1 has no OSS line: ToggleOss needs a CP2112 bridge");
}

bool BusFT260EV1::get_interrupt_active() { return get_gpio(INTB_GPIO) == 0; }

bool ft260_available() { return hid::available(); }

BusDriverEntry ft260_bus_driver_entry() {
    return BusDriverEntry{"BusFT260EV1", BusOptions{},
                          [](const BusOptions& options) -> std::unique_ptr<Bus> {
                              return std::make_unique<BusFT260EV1>(options);
                          }};
}

}  // namespace vantrel
