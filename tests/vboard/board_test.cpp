// The board as a bus: who answers where, reset values, identification, broadcast writes, the
// RSTb and OSS lines, the clock and the timeline.

#include <cmath>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "board_fixture.hpp"

namespace vboard_test {
namespace {

using vantrel::NAKError;
using vantrel::ValueError;

struct ResetValue {
    int reg;
    int value;
};

TEST_F(BoardTest, RegistersHoldTheirResetValuesInBothQuads) {
    board->add_chip("PX8814", 0x20);
    const std::vector<ResetValue> table = {
        {INTERRUPT, 0x80},          {INTERRUPT_MASK, 0x80},      {POWER_EVENT_RO, 0x00},
        {PROBE_EVENT_RO, 0x00},     {DISCONNECT_PCUT_FAULT_RO, 0x00}, {ILIM_START_FAULT_RO, 0x00},
        {SUPPLY_EVENT_RO, 0x30},    {PORT1_PROBE_STATUS, 0x00},  {PORT1_PROBE_STATUS + 3, 0x00},
        {POWER_STATUS, 0x00},       {PORT_MODE, 0x00},           {DISCONNECT_ENABLE, 0x0F},
        {DETECT_CLASS_ENABLE, 0x00}, {POWER_PRIORITY_PCUT_DISABLE, 0x00}, {TIMING, 0x00},
        {MISC, 0x80},               {AUTOCLASS_CONNECTION_CHECK, 0x00}, {PORT1_POLICE_2P, 0xFF},
        {PORT1_POLICE_2P + 3, 0xFF}, {POWER_ON_FAULT_RO, 0x00},  {PORT_REMAP, 0xE4},
        {PORT1_PORT2_MULTIBIT_PRIORITY, 0x00}, {POWER_ALLOCATION, 0x88}, {PORT12_POLICE_4P, 0xFF},
        {PORT12_POLICE_4P + 1, 0xFF}, {ILIM_PCUT_DISCONNECT_4P, 0x00}, {PORT1_CURRENT_LSB, 0x00},
        {MAX_ILIM_MANUAL_POLICE, 0x00}, {I2C_WATCHDOG, 0x16},    {AUTOCLASS_CONTROL, 0x00},
        {PORT1_AUTOCLASS_POWER, 0x00}, {0x55, 0x00},             {FLASH_CONTROL, 0x00},
    };
    for (int quad : {Q0, Q1}) {
        for (const auto& r : table) {
            EXPECT_EQ(rd(quad, r.reg), r.value) << "register 0x" << std::hex << r.reg << " of quad 0x" << quad;
        }
    }
}

struct ModeCase {
    const char* model;
    int chip_revision;
    int allocation;
    bool second_quad;
};

class ModelTest : public BoardTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModelTest, IdentifiesAsARealChipOfTheModel) {
    const auto& c = GetParam();
    board->add_chip(c.model, 0x20);
    EXPECT_EQ(rd(Q0, VENDOR_ID), 0x45);
    EXPECT_EQ(rd(Q0, FIRMWARE_REVISION), 0x25);
    EXPECT_EQ(rd(Q0, CHIP_REVISION), c.chip_revision);
    EXPECT_EQ(rd(Q0, POWER_ALLOCATION), c.allocation);
    if (c.second_quad) {
        EXPECT_EQ(rd(Q1, CHIP_REVISION), c.chip_revision);
    } else {
        EXPECT_THROW(rd(Q1, CHIP_REVISION), NAKError);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ModelTest,
                         ::testing::Values(ModeCase{"PX8814", 0x61, 0x88, true}, ModeCase{"PX8813", 0x41, 0x00, true},
                                           ModeCase{"PX8812", 0x31, 0x00, false}),
                         [](const auto& param_info) { return std::string(param_info.param.model); });

TEST_F(BoardTest, IdentificationComesFromTheChipConfiguration) {
    ChipConfig cfg;
    cfg.address = 0x24;
    cfg.vendor_id = 0x46;
    cfg.firmware_revision = 0x19;
    cfg.firmware_micro_version = 0x0A;
    cfg.chip_revision = 0xFF;
    board->add_chip(cfg);
    EXPECT_EQ(rd(0x24, VENDOR_ID), 0x46);
    EXPECT_EQ(rd(0x25, FIRMWARE_REVISION), 0x19);
    EXPECT_EQ(rd(0x24, FIRMWARE_MICRO_VERSION), 0x0A);
    EXPECT_EQ(rd(0x25, CHIP_REVISION), 0xFF);
    // The identity cannot be written.
    wr(0x24, VENDOR_ID, 0x00);
    wr(0x24, FIRMWARE_REVISION, 0x00);
    EXPECT_EQ(rd(0x24, VENDOR_ID), 0x46);
    EXPECT_EQ(rd(0x24, FIRMWARE_REVISION), 0x19);
}

TEST_F(BoardTest, PinStatusGivesEachQuadsAddressAndTheAutoPin) {
    board->add_chip("PX8814", 0x24);
    ChipConfig cfg;
    cfg.address = 0x3E;
    cfg.model = Model::PX8812;
    cfg.auto_pin = true;
    board->add_chip(cfg);
    EXPECT_EQ(rd(0x24, PIN_STATUS), (0x24 - 0x20) * 4);
    EXPECT_EQ(rd(0x25, PIN_STATUS), (0x25 - 0x20) * 4);
    EXPECT_EQ(rd(0x3E, PIN_STATUS), 0x80 | ((0x3E - 0x20) * 4));
}

TEST_F(BoardTest, NoAcknowledgeWhereNoChipAnswersAndForReadsOfTheBroadcastAddress) {
    board->add_chip("PX8812", 0x20);
    EXPECT_THROW_MSG(rd(0x22, FIRMWARE_REVISION), NAKError, "Slave address was NACKed: 7b 0x22");
    EXPECT_THROW(wr(0x22, TIMING, 1), NAKError);
    EXPECT_THROW(rd(0x21, FIRMWARE_REVISION), NAKError);  // the PX8812 has one quad
    EXPECT_THROW_MSG(rd(0x7F, FIRMWARE_REVISION), NAKError, "Slave address was NACKed: 7b 0x7f");
    EXPECT_THROW(rd16(0x7F, VPWR_LSB), NAKError);
    EXPECT_EQ(rd(0x20, FIRMWARE_REVISION), 0x25);
}

TEST_F(BoardTest, BroadcastWritesReachEveryQuadOfEveryChip) {
    board->add_chip("PX8814", 0x20);
    board->add_chip("PX8812", 0x22);
    board->add_chip("PX8813", 0x30);
    wr(0x7F, TIMING, 0x5A);
    for (int address : {0x20, 0x21, 0x22, 0x30, 0x31}) EXPECT_EQ(rd(address, TIMING), 0x5A) << address;
}

TEST_F(BoardTest, BroadcastWithoutChipsIsNotAcknowledged) { EXPECT_THROW(wr(0x7F, TIMING, 1), NAKError); }

struct BadChip {
    const char* model;
    int address;
    const char* message;
};

TEST_F(BoardTest, AddChipRefusesBadModelsAndAddresses) {
    board->add_chip("PX8814", 0x20);
    const std::vector<BadChip> cases = {
        {"PX9999", 0x24, "Invalid chip model: \"PX9999\" (expecting PX8814, PX8813 or PX8812)"},
        {"PX8814", 0x25, "Invalid chip address: 0x25 (an even address from 0x20 to 0x3e)"},
        {"PX8814", 0x40, "Invalid chip address: 0x40 (an even address from 0x20 to 0x3e)"},
        {"PX8814", 0x1E, "Invalid chip address: 0x1e (an even address from 0x20 to 0x3e)"},
        {"PX8812", 0x20, "Invalid chip address: 0x20 (another chip answers there)"},
    };
    for (const auto& c : cases) EXPECT_THROW_MSG(board->add_chip(c.model, c.address), ValueError, c.message);
    EXPECT_THROW_MSG(board->chip(0x22), ValueError, "No chip at 0x22");
    EXPECT_EQ(board->chips().size(), 1u);
    board->add_chip("px8812", 0x22);  // any letter case
    EXPECT_EQ(board->chip(0x22).model(), Model::PX8812);
}

TEST_F(BoardTest, SixteenBitReadsRunOverConsecutiveRegistersLowByteFirst) {
    board->add_chip("PX8814", 0x20).set_vpwr(48.0);
    const int raw = static_cast<int>(std::lround(48.0 * 4096.0 / 15.0));
    EXPECT_EQ(rd16(Q0, VPWR_LSB), raw);
    EXPECT_EQ(rd(Q0, VPWR_LSB), raw & 0xFF);
    EXPECT_EQ(rd(Q0, VPWR_LSB + 1), raw >> 8);
}

TEST_F(BoardTest, MultiByteWritesGoToOneRegister) {
    board->add_chip("PX8814", 0x20);
    bus.WriteStream(Q0, TIMING, {0x01, 0x02, 0x03});
    EXPECT_EQ(rd(Q0, TIMING), 0x03);
    EXPECT_EQ(rd(Q0, MISC), 0x80);  // the next register is untouched
    ASSERT_EQ(bus.log().size(), 3u);
    EXPECT_EQ(bus.log()[0], (Transfer{Transfer::Op::WriteStream, Q0, TIMING, {1, 2, 3}}));
}

TEST_F(BoardTest, ResetPulseRestartsEveryChipWithItsPdsStillPlugged) {
    auto& chip = board->add_chip("PX8814", 0x20);
    board->add_chip("PX8814", 0x22);
    chip.plug(1, Pd::single(2, 5.0));
    all_ports(MODE_AUTO);
    wr(0x22, TIMING, 0x55);
    advance(1.0);
    ASSERT_EQ(rd(Q0, POWER_STATUS), 0x22);
    bus.ResetSystem(0.1);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x00);
    EXPECT_EQ(rd(Q0, PORT_MODE), 0x00);
    EXPECT_EQ(rd(Q0, INTERRUPT), 0x80);
    EXPECT_EQ(rd(0x22, TIMING), 0x00);
    EXPECT_NE(chip.pd(1), nullptr);
}

TEST_F(BoardTest, TemperatureAndSupplyReadInTheirRegisterScales) {
    auto& chip = board->add_chip("PX8814", 0x20);
    EXPECT_EQ(rd(Q0, TEMPERATURE), std::lround((35.0 + 20.0) / 0.652));
    chip.set_temperature(60.0);
    EXPECT_EQ(rd(Q1, TEMPERATURE), std::lround((60.0 + 20.0) / 0.652));
    chip.set_vpwr(50.0);
    EXPECT_EQ(rd16(Q1, VPWR_LSB), std::lround(50.0 * 4096.0 / 15.0));
}

TEST_F(BoardTest, OssLineShowsInTheMirrorRegisterOfEveryQuad) {
    board->add_chip("PX8814", 0x20);
    EXPECT_EQ(rd(Q0, OSS_PIN_MIRROR), 0);
    bus.ToggleOss();
    EXPECT_TRUE(board->oss_line());
    EXPECT_EQ(rd(Q1, OSS_PIN_MIRROR), 1);
    bus.ToggleOss();
    EXPECT_EQ(rd(Q0, OSS_PIN_MIRROR), 0);
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
    ManualClock clock(1.5);
    EXPECT_EQ(clock.now(), 1.5);
    clock.advance(0.25);
    EXPECT_EQ(clock.now(), 1.75);
    clock.set(3.0);
    EXPECT_EQ(clock.now(), 3.0);
    clock.set_auto_step(0.5);
    EXPECT_EQ(clock.now(), 3.5);
    EXPECT_EQ(clock.now(), 4.0);
    EXPECT_EQ(clock.peek(), 4.0);
    EXPECT_THROW_MSG(clock.set(1.0), vantrel::ValueError, "Invalid clock time: 1 (the clock cannot go back)");
    EXPECT_THROW_MSG(clock.advance(-1.0), vantrel::ValueError,
                     "Invalid clock advance: -1 (seconds must be 0 or more)");
}

TEST(ClockTest, RealClockRunsAndCanBeAdvanced) {
    RealClock clock;
    const double a = clock.now();
    clock.advance(100.0);
    const double b = clock.now();
    EXPECT_GE(b - a, 100.0);
    EXPECT_LT(b - a, 200.0);
}

TEST_F(BoardTest, TimelineRunsActionsInOrderOfTimeAtTheirTime) {
    std::vector<std::pair<int, double>> ran;
    board->schedule(2.0, [&](Board& b) { ran.push_back({1, b.time()}); });
    board->schedule(1.0, [&](Board& b) { ran.push_back({2, b.time()}); });
    board->schedule(1.0, [&](Board& b) { ran.push_back({3, b.time()}); });
    EXPECT_EQ(board->pending_actions(), 3u);
    advance(0.999);
    EXPECT_TRUE(ran.empty());
    advance(5.0);
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran[0], (std::pair<int, double>{2, 1.0}));
    EXPECT_EQ(ran[1], (std::pair<int, double>{3, 1.0}));
    EXPECT_EQ(ran[2], (std::pair<int, double>{1, 2.0}));
    EXPECT_DOUBLE_EQ(board->time(), 5.999);
    EXPECT_THROW_MSG(board->schedule(-1.0, [](Board&) {}), vantrel::ValueError,
                     "Invalid event time: -1 (seconds from the board's start, 0 or more)");
}

TEST_F(BoardTest, AutoStepClockLetsAPollingHostSeeTimePass) {
    auto& chip = board->add_chip("PX8814", 0x20);
    chip.plug(0, Pd::single(3, 8.0));
    all_ports(MODE_AUTO);
    clock->set_auto_step(0.001);
    int polls = 0;
    while ((rd(Q0, POWER_STATUS) & 0x11) != 0x11 && polls < 10000) ++polls;
    EXPECT_GT(polls, 300);   // detection alone takes 0.3 s
    EXPECT_LT(polls, 500);
}

}  // namespace
}  // namespace vboard_test

namespace vboard_test {
namespace {

// What a program did to the chips, told from outside it: every transfer the board is asked for.
TEST_F(BoardTest, TheTransferObserverHearsEveryTransferAnsweredOrNot) {
    board->add_chip("PX8814", 0x20);
    std::vector<std::string> heard;
    board->set_transfer_observer([&heard](char kind, int address, int reg, std::size_t count) {
        heard.push_back(fmt::format("{} {} {} {}", kind, address, reg, count));
    });
    rd(0x21, TIMING);
    wr(0x20, TIMING, 3);
    EXPECT_THROW(rd(0x30, TIMING), NAKError);
    std::uint8_t none = 0;
    board->write(0x20, PORT_MODE, &none, 0);
    board->reset_pulse(0.1);
    board->toggle_oss();
    EXPECT_EQ(heard, (std::vector<std::string>{"R 33 22 1", "W 32 22 1", "R 48 22 1", "A 32 18 0", "X -1 -1 0",
                                               "O -1 -1 0"}));
}

// A scenario that begins part-way: the board has run its timeline and timers up to then.
TEST_F(BoardTest, RunFromStartsTheBoardPartWay) {
    board->add_chip("PX8814", 0x20).plug(0, vantrel::vboard::Pd::single(2, 5.0));
    all_ports(3);  // AUTO
    board->run_from(2.0);
    board->update();
    EXPECT_DOUBLE_EQ(board->time(), 2.0);
    EXPECT_EQ(rd(0x20, POWER_STATUS) & 0x11, 0x11);  // port 0 detected, classified and powered
}

}  // namespace
}  // namespace vboard_test
