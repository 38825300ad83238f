// A program of the end-to-end tests: opens a bus as a user program does (get_bus, or the adapter
// named by the first argument), prints which, then reads the chip at 0x20 for the given seconds
// (default: once). Any error ends it with its kind and message and status 1.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include <vantrel/i2c.hpp>

namespace {

const char* kind_of(const std::exception& e) {
    if (dynamic_cast<const vantrel::NAKError*>(&e) != nullptr) return "NAKError";
    if (dynamic_cast<const vantrel::TimeoutError*>(&e) != nullptr) return "TimeoutError";
    if (dynamic_cast<const vantrel::ConnectionError*>(&e) != nullptr) return "ConnectionError";
    if (dynamic_cast<const vantrel::RuntimeError*>(&e) != nullptr) return "RuntimeError";
    return "other";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        vantrel::BusOptions options;
        if (argc > 1 && std::string(argv[1]) != "-") options.set("i2c_adapter", std::string(argv[1]));
        if (const char* timeout = std::getenv("I2CDEV_TIMEOUT_MS")) options.set("i2c_timeout_ms", std::atoll(timeout));
        const double seconds = argc > 2 ? std::atof(argv[2]) : 0.0;
        auto bus = vantrel::get_bus(options);
        if (!bus) return 2;
        fmt::print("bus {}\n", bus->name());
        const auto start = std::chrono::steady_clock::now();
        do {
            std::vector<std::uint8_t> block(16);
            bus->ReadBlock(0x20, 0x40, block);
            fmt::print("0x20 firmware 0x{:02x} block 0x{:02x}\n", bus->Read(0x20, 0x41).second, block[1]);
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds));
        bus->Close();
        return 0;
    } catch (const std::exception& e) {
        fmt::print("error {}: {}\n", kind_of(e), e.what());
        return 1;
    }
}
