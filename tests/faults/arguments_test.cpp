// Bad input where it enters and the chip-object tables do not already cover it: bus operations on
// both bridges, the bootloader, the test routines, and BusOptions of the wrong kinds. Each is refused
// with its error before anything crosses the USB or the bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <vantrel/bootloader.hpp>
#include <vantrel/px8814.hpp>
#include <vantrel/routines.hpp>
#include <vboard/cp2112_model.hpp>
#include <vboard/ft260_model.hpp>
#include <vboard/sim_bus.hpp>

#include "rig_faults.hpp"

namespace vantrel::faults_test {
namespace {

using ::testing::HasSubstr;

// Reports the bridge model has seen since its log was last cleared.
std::size_t reports(vboard::HidBridgeModel& model) {
    if (auto* ft = dynamic_cast<vboard::Ft260Model*>(&model)) return ft->log().size();
    return dynamic_cast<vboard::Cp2112Model&>(model).log().size();
}

void clear_reports(vboard::HidBridgeModel& model) {
    if (auto* ft = dynamic_cast<vboard::Ft260Model*>(&model)) return ft->clear_log();
    dynamic_cast<vboard::Cp2112Model&>(model).clear_log();
}

struct BusArgument {
    const char* name;
    std::function<void(Bus&)> call;
    const char* ft260;   // the FT260 driver's message
    const char* cp2112;  // the CP2112 driver's message
};

class BusArguments : public ::testing::TestWithParam<std::tuple<BridgeKind, BusArgument>> {};

TEST_P(BusArguments, AreRefusedBeforeAnyReport) {
    const auto& [kind, c] = GetParam();
    FaultRig rig(kind);
    clear_reports(rig.model());
    const Outcome got = outcome_of([&] { c.call(rig.bus()); });
    EXPECT_EQ(got.kind, "ValueError");
    EXPECT_EQ(got.text, kind == BridgeKind::FT260 ? c.ft260 : c.cp2112);
    EXPECT_EQ(reports(rig.model()), 0u);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, BusArguments,
    ::testing::Combine(
        ::testing::Values(BridgeKind::FT260, BridgeKind::CP2112),
        ::testing::Values(
            BusArgument{"read_slave", [](Bus& b) { b.Read(0x80, 0x41); }, "Invalid slave address: 128",
                        "8b slave address must be in range of (0x02 - 0xFE)."},
            BusArgument{"read_negative_slave", [](Bus& b) { b.Read16(-1, 0x41); }, "Invalid slave address: -1",
                        "8b slave address must be in range of (0x02 - 0xFE)."},
            BusArgument{"read_register", [](Bus& b) { b.Read(0x20, 256); }, "Invalid register address: 256",
                        "Register address must be 1 valid byte."},
            BusArgument{"write_register", [](Bus& b) { b.Write(0x20, -1, 0); }, "Invalid register address: -1",
                        "Register must be valid 1 byte values."},
            BusArgument{"write_data", [](Bus& b) { b.Write(0x20, 0x12, 256); }, "Invalid data: 256",
                        "Register and data must be a single integer or a string of valid integers."},
            BusArgument{"stream_packet", [](Bus& b) { b.WriteStream(0x20, 0x61, {1, 2}, -1); }, "Invalid packet size: -1",
                        "Invalid packet size: -1"},
            BusArgument{"reset_time", [](Bus& b) { b.ResetSystem(-0.1); }, "Invalid reset time: -0.1",
                        "Invalid reset time: -0.1"},
            BusArgument{"reset_time_nan", [](Bus& b) { b.ResetSystem(kNaN); }, "Invalid reset time: nan",
                        "Invalid reset time: nan"})),
    [](const auto& test_case) {
        return std::string(kind_name(std::get<0>(test_case.param))) + "_" + std::get<1>(test_case.param).name;
    });

// The FT260 alone checks these itself; the CP2112's wait for a bad stream slave is its address check.
TEST(BusArgumentsFt260, StreamAndBaudAreCheckedFirst) {
    FaultRig rig(BridgeKind::FT260);
    clear_reports(rig.model());
    EXPECT_EQ(outcome_of([&] { rig.bus().WriteStream(0x80, 0x61, {1}); }).text, "Invalid slave address: 128");
    EXPECT_EQ(outcome_of([&] { rig.bus().update_baud(999); }).text, "Invalid I2C clock rate: 999");
    EXPECT_EQ(outcome_of([&] { rig.bus().update_baud(kNaN); }).text, "Invalid I2C clock rate: nan");
    EXPECT_EQ(reports(rig.model()), 0u);
}

// The bootloader's own arguments: nothing reaches the bus.
TEST(BootloaderArguments, AreRefusedBeforeAnyTransfer) {
    auto board = std::make_shared<vboard::Board>(std::make_shared<vboard::ManualClock>());
    board->add_chip("PX8814", 0x20);
    vboard::SimBus bus(board);
    EXPECT_EQ(outcome_of([&] { Bootloader(&bus, std::vector<int>{0x20, 0x80}); }).text, "Invalid I2C address: 128");
    Bootloader bootloader(&bus, std::vector<int>{0x20}, 400000, [](double) {});
    bus.clear_log();
    EXPECT_EQ(outcome_of([&] { bootloader.set_start_address(0x10000); }).text, "Invalid flash address: 65536");
    EXPECT_EQ(outcome_of([&] { bootloader.set_start_address(-1); }).text, "Invalid flash address: -1");
    EXPECT_EQ(outcome_of([&] { bootloader.set_packet_size(-1); }).text, "Invalid packet size: -1");
    EXPECT_TRUE(bus.log().empty());
}

struct RoutineArgument {
    const char* name;
    std::function<void(PSE&)> call;
    const char* message;
};

class RoutineArguments : public ::testing::TestWithParam<RoutineArgument> {};

TEST_P(RoutineArguments, AreRefusedBeforeAnyTransfer) {
    auto board = std::make_shared<vboard::Board>(std::make_shared<vboard::ManualClock>());
    board->add_chip("PX8814", 0x20);
    auto owned = std::make_unique<vboard::SimBus>(board);
    vboard::SimBus& bus = *owned;
    PX8814 chip(0x20, std::move(owned));
    bus.clear_log();
    const Outcome got = outcome_of([&] { GetParam().call(chip); });
    EXPECT_EQ(got.kind, "ValueError") << got.text;
    EXPECT_EQ(got.text, GetParam().message);
    EXPECT_TRUE(bus.log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoutineArguments,
    ::testing::Values(RoutineArgument{"configure_port", [](PSE& p) { configure_port_2p_auto(p, 8); }, "Invalid port: 8"},
                      RoutineArgument{"configure_pair", [](PSE& p) { configure_port_pair_4p_auto(p, 4); },
                                      "Invalid port pair: 4"},
                      RoutineArgument{"power_consumption", [](PSE& p) { get_port_power_consumption(p, -1); },
                                      "Invalid port: -1"},
                      RoutineArgument{"pair_power", [](PSE& p) { get_port_pair_power_consumption(p, 9); },
                                      "Invalid port pair: 9"},
                      RoutineArgument{"status_registers", [](PSE& p) { report_status_registers(p, 2); },
                                      "Invalid quad: 2"},
                      RoutineArgument{"time_port_on", [](PSE& p) { time_port_on(p, 8); }, "Invalid port: 8"},
                      RoutineArgument{"time_pair_off", [](PSE& p) { time_port_pair_off(p, -1); },
                                      "Invalid port pair: -1"},
                      RoutineArgument{"power_bits", [](PSE& p) { time_power_interrupt_bits(p, 5); }, "Invalid quad: 5"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Options arrive untyped: a value of the wrong kind is a TypeError naming the option, raised before
// any bridge is opened, so no bridge is left open behind it.
struct OptionKind {
    const char* name;
    BusOptions options;
    const char* message;
};

class WrongOptionKinds : public ::testing::TestWithParam<OptionKind> {};

TEST_P(WrongOptionKinds, AreTypeErrorsBeforeAnyBridgeIsTouched) {
    auto board = std::make_shared<vboard::Board>(std::make_shared<vboard::ManualClock>());
    board->add_chip("PX8814", 0x20);
    auto& rig = testing::UsbRig::get();
    rig.clear();
    auto cp2112 = rig.add_cp2112(board, "CP0001");
    auto ft260 = rig.add_ft260(board, "FT0001");
    try {
        get_bus(GetParam().options);
        ADD_FAILURE() << "accepted";
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
    EXPECT_TRUE(cp2112->log().empty());
    EXPECT_TRUE(ft260->log().empty());
    rig.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Table, WrongOptionKinds,
    ::testing::Values(
        OptionKind{"baud_text", {{"i2c_baud", std::string("fast")}}, "Option i2c_baud must be float, got str"},
        OptionKind{"slave_real", {{"slave_address", 32.0}}, "Option slave_address must be int, got float"},
        OptionKind{"debug_int", {{"debug", 1LL}}, "Option debug must be bool, got int"},
        OptionKind{"dev_index_text", {{"dev_index", std::string("two")}}, "Option dev_index must be int, got str"},
        OptionKind{"bound_text", {{"max_busy_polls", std::string("many")}}, "Option max_busy_polls must be int, got str"},
        OptionKind{"fixed_option", {{"dev_pid", 1LL}}, "BusCP2112 got multiple values for option 'dev_pid'"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The FT260 takes its options when it opens; a wrong kind or value stops that bridge only, and
// get_bus says why with debug.
TEST(WrongOptionKinds, AnFt260OptionOfTheWrongValueSkipsThatBridge) {
    auto board = std::make_shared<vboard::Board>(std::make_shared<vboard::ManualClock>());
    board->add_chip("PX8814", 0x20);
    auto& rig = testing::UsbRig::get();
    rig.clear();
    rig.add_ft260(board, "FT0001");
    ::testing::internal::CaptureStdout();
    const auto bus = get_bus({{"debug", true}, {"status_wait_sec", -1.0}});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(bus, nullptr);
    EXPECT_THAT(out, HasSubstr("Open FAIL: BusFT260EV1 with args {'status_wait_sec': -1.0}: Invalid status_wait_sec: -1\n"));
    rig.clear();
}

}  // namespace
}  // namespace vantrel::faults_test
