#pragma once
// Fake bridge drivers for bus-selection tests: each entry opens or fails with a chosen error kind,
// answers the probe read or NAKs, and records what was done to it.

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <vantrel/i2c.hpp>

namespace vantrel::fakes {

enum class Fail { None, HidSmbus, Value, Timeout, Connection, System, Runtime, Type, NAK, Logic };

[[noreturn]] inline void throw_kind(Fail kind, const std::string& text) {
    switch (kind) {
    case Fail::HidSmbus: throw HidSmbusError(0x01, "HID_SMBUS_DEVICE_NOT_FOUND", text);
    case Fail::Value: throw ValueError(text);
    case Fail::Timeout: throw TimeoutError(text);
    case Fail::Connection: throw ConnectionError(text);
    case Fail::System: throw std::system_error(std::make_error_code(std::errc::io_error), text);
    case Fail::Runtime: throw RuntimeError(text);
    case Fail::Type: throw TypeError(text);
    case Fail::NAK: throw NAKError(text);
    case Fail::Logic:
    case Fail::None: break;
    }
    throw std::logic_error(text);
}

// What happened to one fake driver.
struct FakeRecord {
    int constructed = 0;
    int closes = 0;
    std::vector<std::pair<int, int>> reads;  // (slave address, register)
    std::optional<double> baud;
    BusOptions options;  // as the constructor received them
};

struct FakeBehaviour {
    std::string name = "BusCP2112";
    Fail open_fail = Fail::None;
    Fail baud_fail = Fail::None;
    Fail close_fail = Fail::None;
    bool answers = true;  // the probe read succeeds
    int value = 0x19;
    int status = 2;
    BusOptions fixed;
    std::string fail_text = "device not found";
};

class FakeBus : public Bus {
public:
    FakeBus(const FakeBehaviour& behaviour, std::shared_ptr<FakeRecord> record) : behaviour_(behaviour), record_(std::move(record)) {}

    std::string name() const override { return behaviour_.name; }
    std::pair<int, int> Read(int slave_address, int register_address) override {
        record_->reads.emplace_back(slave_address, register_address);
        if (!behaviour_.answers) throw NAKError("NAK on read");
        return {behaviour_.status, behaviour_.value};
    }
    std::pair<int, int> Read16(int, int) override { return {0, 0}; }
    int Write(int, int, int) override { return 0; }
    void WriteStream(int, int, const std::vector<std::uint8_t>&, int) override {}
    void ResetSystem(double) override {}
    void ToggleOss() override {}
    bool get_interrupt_active() override { return false; }
    void update_baud(double i2c_baud) override {
        if (behaviour_.baud_fail != Fail::None) throw_kind(behaviour_.baud_fail, "baud rate refused");
        record_->baud = i2c_baud;
    }
    void Close() override {
        ++record_->closes;
        if (behaviour_.close_fail != Fail::None) throw_kind(behaviour_.close_fail, "close failed");
    }

private:
    FakeBehaviour behaviour_;
    std::shared_ptr<FakeRecord> record_;
};

// A driver list built from behaviours, with one record per entry.
struct FakeDrivers {
    std::vector<std::shared_ptr<FakeRecord>> records;
    std::vector<BusDriverEntry> entries;

    explicit FakeDrivers(const std::vector<FakeBehaviour>& behaviours) {
        for (const auto& behaviour : behaviours) {
            auto record = std::make_shared<FakeRecord>();
            records.push_back(record);
            entries.push_back({behaviour.name, behaviour.fixed, [behaviour, record](const BusOptions& options) -> std::unique_ptr<Bus> {
                                   record->options = options;
                                   if (behaviour.open_fail != Fail::None) throw_kind(behaviour.open_fail, behaviour.fail_text);
                                   ++record->constructed;
                                   return std::make_unique<FakeBus>(behaviour, record);
                               }});
        }
    }
};

}  // namespace vantrel::fakes
