// Faults while bridges open, and while the bootloader streams an image: get_bus skips a bridge that
// fails to open and says why with `debug`; an update whose bridge is pulled out mid-stream fails
// with the bridge's error, and a new run through a bridge on the same board recovers the chips.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vantrel/bootloader.hpp>

#include "rig_faults.hpp"

namespace vantrel::faults_test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class OpenFaults : public ::testing::Test {
protected:
    void SetUp() override {
        board = std::make_shared<vboard::Board>(std::make_shared<vboard::ManualClock>());
        board->add_chip("PX8814", 0x20);
        testing::UsbRig::get().clear();
    }
    void TearDown() override { testing::UsbRig::get().clear(); }

    // get_bus with debug, and what it printed.
    std::pair<std::unique_ptr<Bus>, std::string> open_with_debug() {
        ::testing::internal::CaptureStdout();
        std::unique_ptr<Bus> bus;
        try {
            bus = get_bus({{"debug", true}, {"response_timeout_ms", 20LL}, {"status_wait_sec", 0.05}});
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return {std::move(bus), ::testing::internal::GetCapturedStdout()};
    }

    std::shared_ptr<vboard::Board> board;
};

// The PoE board's CP2112 goes away while it is being set up; the FT260 on the same board is taken.
TEST_F(OpenFaults, ACp2112PulledWhileItOpensIsSkippedWithItsReason) {
    auto& rig = testing::UsbRig::get();
    rig.add_cp2112(board, "CP0001", BusCP2112::POE_PID);
    rig.attached().back()->unplug_after(1);
    rig.add_ft260(board, "FT0001");
    auto [bus, out] = open_with_debug();
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->name(), "BusFT260EV1");
    const std::string args = "{'response_timeout_ms': 20, 'status_wait_sec': 0.05}";
    EXPECT_THAT(out, StartsWith("Attempting to open each supported i2c bus driver\n"
                                "Open FAIL: BusCP2112 with args " + args + ": HID_SMBUS_"));
    EXPECT_THAT(out, HasSubstr("Open FAIL: BusCP2112 with args " + args + ": HID_SMBUS_DEVICE_NOT_FOUND\n"
                               "Open PASS: BusFT260EV1 with args " + args + "\n"
                               "Only one bus opened successfully, using it\n"));
    EXPECT_EQ(bus->Read(0x20, 0x41).second, 0x25);
}

// The FT260 is pulled between its opening (which asks for little: its GPIO lines wait for their
// first use) and get_bus's probe read: it loses the probe with its reason, and the CP2112 is taken.
TEST_F(OpenFaults, AnFt260PulledBeforeTheProbeIsSkippedWithItsReason) {
    auto& rig = testing::UsbRig::get();
    rig.add_cp2112(board, "CP0001");
    rig.add_ft260(board, "FT0001");
    rig.attached().back()->unplug_after(2);
    auto [bus, out] = open_with_debug();
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->name(), "BusCP2112");
    EXPECT_THAT(out, HasSubstr("Open PASS: BusCP2112 with args "));
    EXPECT_THAT(out, HasSubstr("Read FAIL: BusFT260EV1: unable to read reg 0x41 (FT260 FT0001: "));
    EXPECT_THAT(out, HasSubstr("Device disconnected)\n"));
}

// A bridge whose status never comes fails its probe read within its bound; get_bus keeps the other.
TEST_F(OpenFaults, ABridgeThatCannotReadLosesTheProbe) {
    auto& rig = testing::UsbRig::get();
    auto cp2112 = rig.add_cp2112(board, "CP0001", BusCP2112::POE_PID);
    rig.add_ft260(board, "FT0001");
    cp2112->set_bridge_faults({.status_empty = true});
    auto [bus, out] = open_with_debug();
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->name(), "BusFT260EV1");
    EXPECT_THAT(out, HasSubstr("Read FAIL: BusCP2112: unable to read reg 0x41 (CP2112 CP0001: no transfer status in 3 "
                               "attempts (HID_SMBUS_READ_TIMED_OUT) (read, slave 0x20))\n"
                               "Read PASS: BusFT260EV1: reg 0x41 = 0x25 (status=0)\n"));
}

class BootloadUnderFaults : public ::testing::TestWithParam<BridgeKind> {
protected:
    void SetUp() override {
        board = std::make_shared<vboard::Board>(std::make_shared<vboard::ManualClock>());
        board->add_chip("PX8814", 0x20);
        board->add_chip("PX8814", 0x24);
        testing::UsbRig::get().clear();
    }
    void TearDown() override { testing::UsbRig::get().clear(); }

    // Plugs a bridge of the test's kind into the board, as a user plugs the cable back in.
    std::shared_ptr<vboard::UsbAttachment> plug_bridge(const std::string& serial) {
        auto& rig = testing::UsbRig::get();
        if (GetParam() == BridgeKind::FT260) {
            rig.add_ft260(board, serial);
        } else {
            rig.add_cp2112(board, serial);
        }
        return rig.attached().back();
    }

    std::shared_ptr<vboard::Board> board;
};

const auto kNoSleep = [](double) {};

TEST_P(BootloadUnderFaults, PulledOutMidStreamFailsAndANewRunRecoversTheChips) {
    const std::string serial = GetParam() == BridgeKind::FT260 ? "FT0001" : "CP0001";
    auto first = plug_bridge(serial);
    {
        Bootloader bootloader(nullptr, std::nullopt, 400000, kNoSleep);
        ASSERT_EQ(bootloader.valid_i2c_addresses(), (std::vector<int>{0x20, 0x24}));
        bootloader.set_packet_size(16);
        std::size_t pulled_at = 0;
        bootloader.set_progress([&](std::size_t sent, std::size_t total) {
            if (pulled_at == 0 && sent >= total / 2) {
                pulled_at = sent;
                first->unplug();
            }
        });
        const Outcome got = outcome_of([&] { bootloader.bootload(std::string(FAULTS_IMAGE)); });
        ASSERT_GT(pulled_at, 0u);
        EXPECT_TRUE(bootloader.flashing_incomplete());
        if (GetParam() == BridgeKind::FT260) {
            EXPECT_EQ(got.kind, "ConnectionError");
            EXPECT_THAT(got.text, AllOf(HasSubstr("FT260 FT0001: "), HasSubstr("slave 0x7f"),
                                        HasSubstr("Device disconnected")));
        } else {
            EXPECT_EQ(got.kind, "HidSmbusError");
            EXPECT_THAT(got.text, AllOf(StartsWith("CP2112 CP0001: HID_SMBUS_"), HasSubstr("(stream, slave 0x7f)")));
        }
    }
    // The chips were left in their bootloaders with part of the image.
    for (auto* chip : board->chips()) {
        EXPECT_TRUE(chip->in_bootloader());
        EXPECT_LT(chip->flash_image().size(), 96u);
    }

    plug_bridge(serial + "B");
    Bootloader again(nullptr, std::nullopt, 400000, kNoSleep);
    EXPECT_EQ(again.valid_i2c_addresses(), (std::vector<int>{0x20, 0x24}));
    again.set_packet_size(16);
    EXPECT_EQ(again.bootload(std::string(FAULTS_IMAGE)), "Success");
    for (auto* chip : board->chips()) {
        EXPECT_FALSE(chip->in_bootloader());
        EXPECT_EQ(chip->flash_image().size(), 96u);
        EXPECT_EQ(chip->firmware_revision(), 0x1A);
        EXPECT_EQ(chip->firmware_micro_version(), 0x03);
    }
}

INSTANTIATE_TEST_SUITE_P(Both, BootloadUnderFaults, ::testing::Values(BridgeKind::FT260, BridgeKind::CP2112),
                         [](const auto& test_case) { return std::string(kind_name(test_case.param)); });

}  // namespace
}  // namespace vantrel::faults_test
