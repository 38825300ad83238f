// The fault events of scenario files: chip_fault on the board's timeline, bridge_fault on the
// virtual USB's, each for a time or for good, and the messages for a bad event.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/ft260.hpp>
#include <vboard/usb_scenario.hpp>

namespace vantrel::faults_test {
namespace {

std::string scenario(const std::string& events) {
    return R"({"chips": [{"model": "PX8814", "address": 32}, {"model": "PX8812", "address": 36}],
               "usb": [{"bridge": "FT260", "serial": "FT0001"}, {"bridge": "CP2112", "serial": "CP0001"}],
               "events": [)" +
           events + "]}";
}

bool answers(vboard::Board& board, int address) {
    std::array<std::uint8_t, 1> value{};
    return board.read(address, 0x41, value.data(), value.size());
}

TEST(ChipFaultEvents, ActForTheirTimeOnTheirChipOnly) {
    auto clock = std::make_shared<vboard::ManualClock>();
    vboard::VirtualUsb usb(vboard::parse_usb_scenario(
                               scenario(R"({"at": 1.0, "chip_fault": {"fault": "no_ack", "for": 0.5}},
                                           {"at": 2.0, "chip_fault": {"chip": 36, "fault": "reset"}},
                                           {"at": 2.5, "chip_fault": {"chip": 36, "fault": "garbage", "for": 1}})"),
                               "faults.json"),
                           clock);
    auto board = usb.board();
    struct Step {
        double at;
        bool chip32;
        bool chip36;
    };
    for (const Step s : {Step{0.9, true, true}, Step{1.2, false, true}, Step{1.6, true, true}, Step{2.2, true, false},
                         Step{3.0, true, false}, Step{4.0, true, false}}) {
        SCOPED_TRACE(s.at);
        clock->set(s.at);
        board->update();
        EXPECT_EQ(answers(*board, 0x20), s.chip32);
        EXPECT_EQ(answers(*board, 0x21), s.chip32) << "both quads of the chip";
        EXPECT_EQ(answers(*board, 0x24), s.chip36);
    }
    const vboard::ChipFaults left = board->chip(0x24).faults();
    EXPECT_TRUE(left.held_in_reset) << "the reset stays, for good";
    EXPECT_FALSE(left.garbage) << "the garbage ended after its second";
}

TEST(BridgeFaultEvents, MakeTheDriverFailWhileTheyLast) {
    auto clock = std::make_shared<vboard::ManualClock>();
    vboard::VirtualUsb usb(
        vboard::parse_usb_scenario(scenario(R"({"at": 1.0, "bridge_fault": {"serial": "FT0001", "fault": "busy", "for": 1}},
                                               {"at": 3.0, "bridge_fault": {"serial": "FT0001", "fault": "no_input"}})"),
                                   "faults.json"),
        clock);
    BusFT260EV1 bus(std::make_unique<vboard::AttachmentDevice>(usb.find("FT0001")),
                    {{"identifier", std::string("FT0001")}, {"status_wait_sec", 0.02}, {"input_wait_sec", 0.02}});
    EXPECT_EQ(bus.Read(0x20, 0x41).second, 0x25);
    clock->set(1.5);
    usb.update();
    EXPECT_THROW(bus.Read(0x20, 0x41), TimeoutError);
    clock->set(2.5);
    usb.update();
    EXPECT_EQ(bus.Read(0x20, 0x41).second, 0x25);
    clock->set(3.5);
    usb.update();
    try {
        bus.Read(0x20, 0x41);
        ADD_FAILURE() << "no error";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "FT260 FT0001: no I2C data from slave 0x20 within 0.02 s (0 of 1 bytes)");
    }
}

// A bridge fault belongs to the serial: one in force when the bridge is plugged back in holds on the
// fresh bridge, and later ones reach it.
TEST(BridgeFaultEvents, FollowTheSerialAcrossARePlug) {
    auto clock = std::make_shared<vboard::ManualClock>();
    vboard::VirtualUsb usb(
        vboard::parse_usb_scenario(scenario(R"({"at": 1.0, "bridge_fault": {"serial": "FT0001", "fault": "no_input", "for": 3}},
                                               {"at": 2.0, "unplug_bridge": "FT0001"}, {"at": 3.0, "plug_bridge": "FT0001"},
                                               {"at": 5.0, "bridge_fault": {"serial": "FT0001", "fault": "busy"}})"),
                                   "faults.json"),
        clock);
    struct Step {
        double at;
        bool answers;
    };
    // At 1.5 s the fault lands on the bridge before its pull; at 3.5 s it holds on the new one.
    for (const Step s : {Step{0.5, true}, Step{1.5, false}, Step{3.5, false}, Step{4.5, true}, Step{5.5, false}}) {
        SCOPED_TRACE(s.at);
        clock->set(s.at);
        BusFT260EV1 bus(std::make_unique<vboard::AttachmentDevice>(usb.find("FT0001")),
                        {{"identifier", std::string("FT0001")}, {"status_wait_sec", 0.02}, {"input_wait_sec", 0.02}});
        if (s.answers) {
            EXPECT_EQ(bus.Read(0x20, 0x41).second, 0x25);
        } else {
            EXPECT_THROW(bus.Read(0x20, 0x41), TimeoutError);
        }
    }
}

// Found by the scenario fuzz target: a number beyond every type ended the process.
TEST(BadScenarioText, ANumberTooLargeForAnyTypeIsAFaultOfTheFile) {
    try {
        vboard::parse_usb_scenario(R"({"chips": [{"model": "PX8814", "address": 1e999}]})", "big.json");
        ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("big.json: not valid JSON: "));
    }
}

struct BadEvent {
    const char* event;
    const char* message;
};

class BadFaultEvent : public ::testing::TestWithParam<BadEvent> {};

TEST_P(BadFaultEvent, IsRefusedWithItsPlace) {
    try {
        vboard::parse_usb_scenario(scenario(GetParam().event), "faults.json");
        ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadFaultEvent,
    ::testing::Values(
        BadEvent{R"({"at": 1, "chip_fault": {"fault": "nak"}})",
                 R"(faults.json: events[0].chip_fault.fault: expected "no_ack", "reset" or "garbage", found "nak")"},
        BadEvent{R"({"at": 1, "chip_fault": {"chip": 40, "fault": "reset"}})",
                 "faults.json: events[0].chip_fault.chip: no chip at 40 (0x28)"},
        BadEvent{R"({"at": 1, "chip_fault": {"fault": "reset", "for": 0}})",
                 "faults.json: events[0].chip_fault.for: 0 s is not a duration (more than 0)"},
        BadEvent{R"({"at": 1, "chip_fault": {"fault": "reset", "until": 2}})",
                 R"(faults.json: events[0].chip_fault: unknown key "until")"},
        BadEvent{R"({"at": 1, "bridge_fault": {"serial": "FT0009", "fault": "busy"}})",
                 R"(faults.json: events[0].bridge_fault.serial: no bridge "FT0009" in "usb")"},
        BadEvent{R"({"at": 1, "bridge_fault": {"serial": "FT0001", "fault": "slow"}})",
                 R"(faults.json: events[0].bridge_fault.fault: expected "busy", "no_status" or "no_input", found "slow")"},
        BadEvent{R"({"at": 1, "bridge_fault": {"serial": "CP0001", "fault": "busy", "for": -1}})",
                 "faults.json: events[0].bridge_fault.for: expected seconds, more than 0, found -1"},
        BadEvent{R"({"at": 1, "bridge_fault": "CP0001"})",
                 "faults.json: events[0].bridge_fault: expected an object, found string"}),
    [](const auto& test_case) { return "case" + std::to_string(test_case.index); });

}  // namespace
}  // namespace vantrel::faults_test
