// get_bus with CP2112 and FT260 bridges side by side: the order of the driver list decides among
// buses whose chip answers, and a bus whose chip is silent loses to one whose chip answers. Also a
// chip object built without a bus, reading and writing through the CP2112.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vantrel/i2c_drivers/cp2112.hpp>
#include <vantrel/px8814.hpp>
#include <vboard/board.hpp>
#include <vboard/clock.hpp>

#include "rig.hpp"

namespace vantrel {
namespace {

using testing::LineTarget;
using testing::RigTest;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class MixedBridgesTest : public RigTest {
protected:
    static std::shared_ptr<vboard::Board> board(int firmware_revision) {
        auto b = std::make_shared<vboard::Board>(std::make_shared<vboard::ManualClock>());
        vboard::ChipConfig c;
        c.firmware_revision = static_cast<std::uint8_t>(firmware_revision);
        b->add_chip(c);
        return b;
    }

    std::unique_ptr<Bus> choose() {
        CaptureStdout();
        auto bus = get_bus({{"debug", true}});
        printed = GetCapturedStdout();
        return bus;
    }

    std::string printed;
};

TEST_F(MixedBridgesTest, APoeCp2112WinsOverAnFt260WhenTheChipAnswersOnBoth) {
    auto cp2112 = rig().add_cp2112(board(0x25), "CP0001", BusCP2112::POE_PID);
    rig().add_ft260(board(0x42));
    auto bus = choose();
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->name(), "BusCP2112");
    EXPECT_EQ(printed,
              "Attempting to open each supported i2c bus driver\n"
              "Open PASS: BusCP2112 with args {}\n"
              "Open FAIL: BusCP2112 with args {}: HID_SMBUS_DEVICE_NOT_FOUND\n"
              "Open PASS: BusFT260EV1 with args {}\n"
              "Reading reg 0x41 from slave address 0x20 on each open bus\n"
              "Read PASS: BusCP2112: reg 0x41 = 0x25 (status=2)\n"
              "Read PASS: BusFT260EV1: reg 0x41 = 0x42 (status=0)\n");
    EXPECT_EQ(bus->Read(0x20, 0x41).second, 0x25);
    EXPECT_EQ(cp2112->clock_hz(), 100000u);  // get_bus's i2c_baud
}

TEST_F(MixedBridgesTest, TheFt260WinsWhenTheChipIsOnlyBehindIt) {
    rig().add_cp2112(std::make_shared<LineTarget>(), "CP0001", BusCP2112::POE_PID);
    rig().add_ft260(board(0x42));
    auto bus = choose();
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->name(), "BusFT260EV1");
    EXPECT_THAT(printed, ::testing::HasSubstr(
                             "Read FAIL: BusCP2112: unable to read reg 0x41 (Slave address was NACKed: 7b 0x20)\n"));
    // The CP2112 that lost was closed.
    EXPECT_FALSE(IsOpened(0, HID_SMBUS::VID, BusCP2112::POE_PID));
}

TEST_F(MixedBridgesTest, ALoneStandardCp2112IsTakenWithoutAProbe) {
    auto model = rig().add_cp2112(std::make_shared<LineTarget>(), "CP0001");
    auto bus = choose();
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->name(), "BusCP2112");
    EXPECT_EQ(printed,
              "Attempting to open each supported i2c bus driver\n"
              "Open FAIL: BusCP2112 with args {}: HID_SMBUS_DEVICE_NOT_FOUND\n"
              "Open PASS: BusCP2112 with args {}\n"
              "Open FAIL: BusFT260EV1 with args {}: Unable to open HID device 0x0403:0x6030: no device\n"
              "Only one bus opened successfully, using it\n");
    EXPECT_TRUE(model->outputs(0x11).empty());
}

TEST_F(MixedBridgesTest, AChipWithoutABusReadsAndWritesThroughTheCp2112) {
    auto b = board(0x25);
    rig().add_cp2112(b, "CP0001", BusCP2112::POE_PID);
    rig().add_ft260(board(0x42));
    CaptureStdout();
    PX8814 chip(0x20);
    GetCapturedStdout();
    ASSERT_NE(chip.i2c_bus(), nullptr);
    EXPECT_EQ(chip.i2c_bus()->name(), "BusCP2112");
    EXPECT_EQ(chip.get_firmware_revision(), 0x25);
    chip.set_port_mode(6, 2);
    EXPECT_EQ(chip.get_port_mode(6), 2);
    EXPECT_EQ(b->chip(0x20).peek(1, 0x12) >> 4 & 0x3, 2);  // port 6 is quad 1's third port
}

}  // namespace
}  // namespace vantrel
