// The surveys: PIN_STATUS checks, the chip survey on a bus, the survey table and its log, the
// firmware lines, and the survey's stand-alone entry on bridges with chips behind them, one in its
// bootloader.

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/cp2112.hpp>
#include <vboard/board.hpp>
#include <vboard/clock.hpp>

#include "rig.hpp"

namespace vantrel {
namespace {

using testing::LineTarget;
using testing::RigTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct PinstaCase {
    int address;
    int value;
    bool valid;
};

class CheckPinstaTest : public ::testing::TestWithParam<PinstaCase> {};

TEST_P(CheckPinstaTest, ValueMustBeTheQuadOffsetTimesFour) {
    EXPECT_EQ(check_pinsta(GetParam().address, GetParam().value), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Table, CheckPinstaTest,
                         ::testing::Values(PinstaCase{0x20, 0x00, true}, PinstaCase{0x21, 0x04, true},
                                           PinstaCase{0x2F, 0x3C, true}, PinstaCase{0x21, 0x84, false},
                                           PinstaCase{0x22, 0x04, false}, PinstaCase{0x20, 0xFF, false}));

TEST(SurveyPseDevs, ListsAnsweringAddressesAndFlagsTheOddOnes) {
    vboard::SimBus bus;
    bus.files().add(0x20).at(0x11) = 0x00;
    bus.files().add(0x21).at(0x11) = 0x84;
    bus.files().add(0x24).at(0x11) = 0x10;
    EXPECT_THAT(survey_pse_devs(bus, {0x20, 0x21, 0x22, 0x23, 0x24}), ElementsAre(0x20, 0xA1, 0x24));
}

TEST(SurveyLog, FlaggedAddressesGetStarsAndTheWarningFollows) {
    const Cp2112Survey table{{"CP0001", {0x10C4, 0xEA90, 0, {0x20, 0xA1}}}, {"CP0002", {0x10C4, 0x8CBF, 1, {}}}};
    std::ostringstream out;
    EXPECT_TRUE(log_cp2112_survey(table, out));
    EXPECT_EQ(out.str(),
              "CP0001:  VID 0x10c4  PID 0xea90  INDEX 0   QUADS 0x20 **0x21 \n"
              "CP0002:  VID 0x10c4  PID 0x8cbf  INDEX 1   QUADS \n"
              "\n"
              "WARNING: Detected A PSE device in bootloaded state\n"
              "         Check QUAD I2c Addreses with a \"*\" prefix\n");
}

TEST(SurveyLog, WithoutFlagsNoWarningAndAnEmptyTableIsAnError) {
    std::ostringstream out;
    EXPECT_TRUE(log_cp2112_survey({{"CP0001", {0x10C4, 0xEA90, 0, {0x20, 0x21}}}}, out));
    EXPECT_EQ(out.str(), "CP0001:  VID 0x10c4  PID 0xea90  INDEX 0   QUADS 0x20 0x21 \n");
    std::ostringstream none;
    EXPECT_FALSE(log_cp2112_survey({}, none));
    EXPECT_EQ(none.str(), "ERROR: No Valid CP2112 Devices Found\n");
}

class SurveyTest : public RigTest {
protected:
    static std::shared_ptr<vboard::Board> board_with(std::vector<vboard::ChipConfig> chips) {
        auto board = std::make_shared<vboard::Board>(std::make_shared<vboard::ManualClock>());
        for (const auto& c : chips) board->add_chip(c);
        return board;
    }

    static vboard::ChipConfig chip(int address, int revision = 0x25, int micro = 7) {
        vboard::ChipConfig c;
        c.address = address;
        c.firmware_revision = static_cast<std::uint8_t>(revision);
        c.firmware_micro_version = static_cast<std::uint8_t>(micro);
        return c;
    }

    // Switches the chip at `address` into its bootloader through its flash control register.
    static void enter_bootloader(vboard::Board& board, int address) {
        const std::uint8_t start = 0x80;
        board.write(address, 0x60, &start, 1);
    }
};

TEST_F(SurveyTest, FirmwareLineOfEachKind) {
    const Cp2112Survey table{{"CP0001", {0x10C4, 0xEA90, 0, {}}},
                             {"CP0002", {0x10C4, 0xEA90, 1, {}}},
                             {"CP0003", {0x10C4, 0xEA90, 2, {}}}};
    auto first = rig().add_cp2112(board_with({chip(0x20, 0x25, 7)}), "CP0001");
    rig().add_cp2112(board_with({chip(0x20, 0xFE, 0xFE)}), "CP0002");
    rig().add_cp2112(std::make_shared<LineTarget>(), "CP0003");

    std::ostringstream out;
    for (const auto& serial : {"CP0001", "CP0002", "CP0003"}) {
        log_firmware_version_of_devices_by_serial_number_string(serial, table, out);
    }
    EXPECT_EQ(out.str(),
              "Opening CP0001 ... 2 5 7\n"
              "Opening CP0002... Invalid Firmware Revision... Must be an Engineering Build\n"
              "Opening CP0003 ... ERROR: Device returned NACK\n");
    EXPECT_EQ(first->clock_hz(), 400000u);
    EXPECT_FALSE(IsOpened(0));  // closed again

    std::ostringstream no_table;
    log_firmware_version_of_devices_by_serial_number_string("anything", std::nullopt, no_table);
    EXPECT_EQ(no_table.str(), "Opening anything ... 2 5 7\n");  // bridge 0

    std::ostringstream missing;
    EXPECT_THROW_MSG(log_firmware_version_of_devices_by_serial_number_string("CP0009", table, missing), LookupError,
                     "No CP2112 with serial number CP0009 in the survey");
    EXPECT_EQ(missing.str(), "Opening CP0009");
}

TEST_F(SurveyTest, SurveyTableByProductIdThenIndexWithTheChipsFound) {
    auto booted = board_with({chip(0x20)});
    enter_bootloader(*booted, 0x20);
    rig().add_cp2112(booted, "CP0002", BusCP2112::POE_PID);
    rig().add_cp2112(board_with({chip(0x20), chip(0x24)}), "CP0001");
    rig().add_cp2112(std::make_shared<LineTarget>(), "CP0003");

    const Cp2112Survey table =
        survey_cp2112({HID_SMBUS::VID}, {HID_SMBUS::PID, BusCP2112::POE_PID}, {0x20, 0x21, 0x22, 0x23, 0x24, 0x25}, true);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].first, "CP0001");
    EXPECT_THAT(table[0].second.pse_devs, ElementsAre(0x20, 0x21, 0x24, 0x25));
    EXPECT_EQ(table[1].first, "CP0003");
    EXPECT_EQ(table[1].second.dev_index, 1);
    EXPECT_THAT(table[1].second.pse_devs, IsEmpty());
    EXPECT_EQ(table[2].first, "CP0002");
    EXPECT_EQ(table[2].second.dev_pid, BusCP2112::POE_PID);
    EXPECT_THAT(table[2].second.pse_devs, ElementsAre(0xA0, 0xA1));  // a bootloader reads PIN_STATUS as 0xFF

    const Cp2112Survey bridges_only = survey_cp2112();
    ASSERT_EQ(bridges_only.size(), 3u);
    EXPECT_THAT(bridges_only[0].second.pse_devs, IsEmpty());
}

TEST_F(SurveyTest, ALaterBridgeWithTheSameSerialNumberTakesTheEarliersPlace) {
    rig().add_cp2112(std::make_shared<LineTarget>(), "SAME");
    rig().add_cp2112(std::make_shared<LineTarget>(), "OTHER");
    rig().add_cp2112(std::make_shared<LineTarget>(), "SAME", BusCP2112::POE_PID);
    const Cp2112Survey table = survey_cp2112();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].first, "SAME");
    EXPECT_EQ(table[0].second.dev_pid, BusCP2112::POE_PID);
    EXPECT_EQ(table[1].first, "OTHER");
}

TEST_F(SurveyTest, ABridgeThatCannotBeOpenedIsLeftOut) {
    rig().add_cp2112(std::make_shared<LineTarget>(), "CP0001");
    rig().add_cp2112(std::make_shared<LineTarget>(), "CP0002");
    HidSmbusDevice holder;
    holder.Open(0);
    const Cp2112Survey table = survey_cp2112();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].first, "CP0002");
}

TEST_F(SurveyTest, StandAloneEntryWritesTheTableTheWarningAndTheFirmwareLines) {
    auto booted = board_with({chip(0x20)});
    enter_bootloader(*booted, 0x20);
    rig().add_cp2112(board_with({chip(0x20, 0x25, 7)}), "CP0001");
    rig().add_cp2112(booted, "CP0002", BusCP2112::POE_PID);
    std::ostringstream out;
    EXPECT_EQ(run_cp2112_survey(out), 0);
    EXPECT_EQ(out.str(),
              "\n\nCP2112 SURVEY RESULTS\n"
              "CP0001:  VID 0x10c4  PID 0xea90  INDEX 0   QUADS 0x20 0x21 \n"
              "CP0002:  VID 0x10c4  PID 0x8cbf  INDEX 0   QUADS **0x20 **0x21 \n"
              "\n"
              "WARNING: Detected A PSE device in bootloaded state\n"
              "         Check QUAD I2c Addreses with a \"*\" prefix\n"
              "\n\nCHECKING DEVICES FIRMWARE REVISION\n"
              "Opening CP0001 ... 2 5 7\n"
              "Opening CP0002 ... 15 15 255\n");
}

TEST_F(SurveyTest, StandAloneEntryWithoutBridgesFails) {
    rig().add_ft260(board_with({chip(0x20)}));
    std::ostringstream out;
    EXPECT_EQ(run_cp2112_survey(out), 1);
    EXPECT_EQ(out.str(), "\n\nCP2112 SURVEY RESULTS\nERROR: No Valid CP2112 Devices Found\n");
}

TEST_F(SurveyTest, SelfTestPassesOnHealthyBridgesAndFailsOnOneOpenElsewhere) {
    rig().add_cp2112(std::make_shared<LineTarget>(), "CP0001");
    rig().add_cp2112(std::make_shared<LineTarget>(), "CP0002");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(TestAll(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "PASS\n\n");

    HidSmbusDevice holder;
    holder.Open(1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(TestAll(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Device Error: HID_SMBUS_DEVICE_ACCESS_ERROR - 0x15\nFAIL\n\n");
}

}  // namespace
}  // namespace vantrel
