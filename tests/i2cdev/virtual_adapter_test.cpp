// The virtual board's I2C adapters: the scenario's "i2c" part and its faults, and each adapter
// answering I2C_RDWR as its kernel driver would (what one transfer may hold, the NAK's errno).

#include <linux/i2c.h>

#include <cerrno>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vantrel/errors.hpp>
#include <vboard/clock.hpp>
#include <vboard/i2c_adapter.hpp>

namespace vantrel::vboard {
namespace {

using ::testing::HasSubstr;

std::string with_i2c(const std::string& i2c, const std::string& events = "[]") {
    return R"({"chips": [{"model": "PX8814", "address": 32}], "boards": {"b": {"chips": [{"model": "PX8812", "address": 36}]}},
              "i2c": )" + i2c + R"(, "events": )" + events + "}";
}

I2cScenario parse(const std::string& text) { return parse_i2c_scenario(parse_usb_scenario(text, "s.json")); }

TEST(I2cScenarioFile, FaultsNameThePlace) {
    const std::pair<std::string, std::string> cases[] = {
        {with_i2c(R"([{"adapter": 3, "nmae": "x"}])"), "s.json: i2c[0]: unknown key \"nmae\""},
        {with_i2c(R"([{"name": "x"}])"), "s.json: i2c[0]: \"adapter\" is missing"},
        {with_i2c(R"([{"adapter": 3}, {"adapter": 3}])"), "s.json: i2c[1].adapter: 3 is used twice"},
        {with_i2c(R"([{"adapter": 3, "board": "nope"}])"), "s.json: i2c[0].board: no board \"nope\" under \"boards\""},
        {with_i2c(R"([{"adapter": 3}])", R"([{"at": 1, "unplug_adapter": 4}])"), "s.json: events[0].unplug_adapter: no adapter 4 in \"i2c\""},
        {with_i2c(R"([{"adapter": 3}])", R"([{"at": 1, "adapter_fault": {"adapter": 3, "fault": "slow"}}])"),
         "s.json: events[0].adapter_fault.fault: expected \"timeout\", found \"slow\""},
    };
    for (const auto& [text, message] : cases) {
        try {
            parse(text);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr(message));
        }
    }
    const I2cScenario ok = parse(with_i2c(R"([{"adapter": 3, "name": "FT260 usb-i2c bridge on hidraw2", "board": "b"}])"));
    ASSERT_EQ(ok.adapters.size(), 1u);
    EXPECT_EQ(ok.adapters[0].kind, I2cDriverKind::ft260);
    EXPECT_EQ(ok.adapters[0].board, "b");
}

class VirtualAdapters : public ::testing::Test {
protected:
    VirtualAdapters() {
        const auto usb = parse_usb_scenario(with_i2c(R"([{"adapter": 1, "name": "CP2112 SMBus Bridge on hidraw0"},
                                                         {"adapter": 2, "name": "FT260 usb-i2c bridge"},
                                                         {"adapter": 3, "name": "host"}])",
                                                     R"([{"at": 1.0, "unplug_adapter": 2}])"),
                                            "s.json");
        i2c = std::make_unique<VirtualI2c>(usb, parse_i2c_scenario(usb), clock);
    }
    int read(int adapter, int slave, std::uint8_t reg, std::uint8_t* out, __u16 length, __u16 write_length = 1) {
        std::uint8_t w[32] = {reg};  // room for the longest write a case sends
        i2c_msg m[2] = {{static_cast<__u16>(slave), 0, write_length, w}, {static_cast<__u16>(slave), I2C_M_RD, length, out}};
        return i2c->transfer(adapter, m, 2, 100);
    }
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<VirtualI2c> i2c;
};

TEST_F(VirtualAdapters, EachDriversLimitsAndNakErrno) {
    std::uint8_t out[600] = {};
    EXPECT_EQ(read(1, 0x20, 0x41, out, 1), 2);
    EXPECT_EQ(out[0], 0x25);
    EXPECT_EQ(read(1, 0x20, 0x00, out, 512), 2);
    EXPECT_EQ(read(1, 0x20, 0x00, out, 513), -EOPNOTSUPP);  // a CP2112 read request is 1-512 bytes
    EXPECT_EQ(read(2, 0x20, 0x00, out, 513), 2);
    EXPECT_EQ(read(2, 0x20, 0x00, out, 1, 3), -EOPNOTSUPP);  // hid-ft260: 2 bytes before the repeated start
    EXPECT_EQ(read(1, 0x20, 0x00, out, 1, 17), -EOPNOTSUPP);  // hid-cp2112: 16
    EXPECT_EQ(read(3, 0x20, 0x00, out, 1, 17), 2);
    // Nobody at 0x50: each driver's code for a missing acknowledge.
    EXPECT_EQ(read(1, 0x50, 0, out, 1), -ETIMEDOUT);
    EXPECT_EQ(read(2, 0x50, 0, out, 1), -EIO);
    EXPECT_EQ(read(3, 0x50, 0, out, 1), -ENXIO);

    std::uint8_t bytes[3] = {0x41, 0, 0};
    i2c_msg three[3] = {{0x20, 0, 1, bytes}, {0x20, I2C_M_RD, 1, out}, {0x20, I2C_M_RD, 1, out}};
    EXPECT_EQ(i2c->transfer(1, three, 3, 100), -EOPNOTSUPP);
    EXPECT_EQ(i2c->transfer(3, three, 3, 100), 3);
}

TEST_F(VirtualAdapters, AnUnpluggedAdapterIsGone) {
    std::uint8_t out[1] = {};
    EXPECT_TRUE(i2c->present(2));
    clock->advance(1.5);
    EXPECT_FALSE(i2c->present(2));
    EXPECT_EQ(read(2, 0x20, 0x41, out, 1), -ENODEV);
    EXPECT_EQ(read(1, 0x20, 0x41, out, 1), 2);
}

TEST_F(VirtualAdapters, TheCp2112GpioChipDrivesTheBoardsLines) {
    EXPECT_TRUE(i2c->has_gpio(1));
    EXPECT_FALSE(i2c->has_gpio(2));
    EXPECT_FALSE(i2c->has_gpio(3));
    // A write the chip keeps until its reset: PORT_MODE of quad 0.
    std::uint8_t write[2] = {0x12, 0x55};
    i2c_msg m[1] = {{0x20, 0, 2, write}};
    ASSERT_EQ(i2c->transfer(1, m, 1, 100), 1);
    std::uint8_t out[1] = {};
    ASSERT_EQ(read(1, 0x20, 0x12, out, 1), 2);
    EXPECT_EQ(out[0], 0x55);
    i2c->gpio_set(1, 3, 0);
    i2c->gpio_set(1, 3, 1);
    ASSERT_EQ(read(1, 0x20, 0x12, out, 1), 2);
    EXPECT_EQ(out[0], 0x00) << "RSTb pulsed through GPIO3 restarts the chip";
    EXPECT_EQ(i2c->gpio_get(1, 4), 0) << "INTb: the chip's power-up events assert it";
}

}  // namespace
}  // namespace vantrel::vboard
