#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_driver.hpp"

namespace vantrel {
namespace {

using fakes::Fail;
using fakes::FakeDrivers;
using fakes::FakeBehaviour;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class GetBusTest : public ::testing::Test {
protected:
    void TearDown() override { set_bus_driver_list(std::nullopt); }

    // Installs the fakes and runs get_bus, keeping what it printed.
    std::unique_ptr<Bus> run(FakeDrivers& drivers, const BusOptions& options = {}) {
        set_bus_driver_list(drivers.entries);
        CaptureStdout();
        std::unique_ptr<Bus> bus;
        try {
            bus = get_bus(options);
        } catch (...) {
            output = GetCapturedStdout();
            throw;
        }
        output = GetCapturedStdout();
        return bus;
    }

    std::string output;
};

FakeBehaviour opens(std::string name, bool answers = true) {
    FakeBehaviour behaviour;
    behaviour.name = std::move(name);
    behaviour.answers = answers;
    return behaviour;
}

FakeBehaviour fails(std::string name, Fail kind, std::string text = "device not found") {
    FakeBehaviour behaviour;
    behaviour.name = std::move(name);
    behaviour.open_fail = kind;
    behaviour.fail_text = std::move(text);
    return behaviour;
}

TEST_F(GetBusTest, SingleOpenBusIsReturnedWithoutProbeRead) {
    FakeBehaviour poe = fails("BusCP2112", Fail::HidSmbus);
    poe.fixed = {{"dev_pid", 36031LL}};
    FakeBehaviour standard = opens("BusCP2112", /*answers=*/false);
    standard.fixed = {{"dev_pid", 60048LL}};
    FakeDrivers drivers({poe, standard, fails("BusFT260EV1", Fail::Connection)});

    auto bus = run(drivers, {{"dev_index", 1LL}, {"i2c_baud", 400000.0}, {"debug", false}, {"slave_address", 0x21LL}});

    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->name(), "BusCP2112");
    EXPECT_TRUE(drivers.records[1]->reads.empty());
    EXPECT_EQ(drivers.records[1]->closes, 0);
    EXPECT_EQ(drivers.records[1]->baud, 400000.0);
    EXPECT_EQ(output, "");
    // Each driver gets its fixed options and the caller's further ones, never get_bus's own three.
    EXPECT_EQ(drivers.records[0]->options.to_string(), "{'dev_index': 1, 'dev_pid': 36031}");
    EXPECT_EQ(drivers.records[1]->options.to_string(), "{'dev_index': 1, 'dev_pid': 60048}");
    EXPECT_EQ(drivers.records[2]->options.to_string(), "{'dev_index': 1}");
}

TEST_F(GetBusTest, DefaultBaudIsHundredKilohertz) {
    FakeDrivers drivers({opens("BusCP2112")});
    auto bus = run(drivers);
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(drivers.records[0]->baud, 100000.0);
}

struct ProbeCase {
    const char* label;
    std::vector<bool> answers;  // one opened driver each
    std::size_t chosen;
};

class GetBusProbeTest : public GetBusTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(GetBusProbeTest, KeepsFirstThatAnswersElseFirstAndClosesTheRest) {
    const ProbeCase& c = GetParam();
    std::vector<FakeBehaviour> behaviours;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
        FakeBehaviour behaviour = opens("Bus" + std::to_string(i), c.answers[i]);
        behaviours.push_back(behaviour);
    }
    FakeDrivers drivers(behaviours);

    auto bus = run(drivers, {{"slave_address", 0x22LL}});

    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->name(), "Bus" + std::to_string(c.chosen));
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
        SCOPED_TRACE(i);
        // Every open bus is probed once, with no early stop, at the given address.
        EXPECT_THAT(drivers.records[i]->reads, ::testing::ElementsAre(std::make_pair(0x22, 0x41)));
        EXPECT_EQ(drivers.records[i]->closes, i == c.chosen ? 0 : 1);
    }
    EXPECT_EQ(output, "");
}

INSTANTIATE_TEST_SUITE_P(Choices, GetBusProbeTest,
                         ::testing::Values(ProbeCase{"BothRead", {true, true}, 0},
                                           ProbeCase{"OnlySecondReads", {false, true}, 1},
                                           ProbeCase{"NeitherReads", {false, false}, 0},
                                           ProbeCase{"ThirdOfThree", {false, false, true}, 2},
                                           ProbeCase{"SecondAndThird", {false, true, true}, 1}),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(GetBusTest, NoBusOpensPrintsMessageEvenWithoutDebug) {
    FakeDrivers drivers({fails("BusCP2112", Fail::HidSmbus), fails("BusFT260EV1", Fail::Value)});
    EXPECT_EQ(run(drivers), nullptr);
    EXPECT_EQ(output, "Unable to open any i2c buses\n");

    FakeDrivers none({});
    EXPECT_EQ(run(none), nullptr);
    EXPECT_EQ(output, "Unable to open any i2c buses\n");
}

struct KindCase {
    const char* label;
    Fail kind;
    bool skipped;  // get_bus moves on to the next driver
};

class GetBusErrorKindTest : public GetBusTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(GetBusErrorKindTest, ConstructorFailure) {
    const KindCase& c = GetParam();
    FakeDrivers drivers({opens("BusA"), fails("BusB", c.kind, "bridge fault"), opens("BusC")});

    if (c.skipped) {
        auto bus = run(drivers);
        ASSERT_NE(bus, nullptr);
        EXPECT_EQ(bus->name(), "BusA");
        EXPECT_EQ(drivers.records[2]->closes, 1);
    } else {
        try {
            run(drivers);
            FAIL() << "expected the error to pass through";
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("bridge fault"));
        }
        // The bus opened before the failure does not leak, and nothing after it is tried.
        EXPECT_EQ(drivers.records[0]->closes, 1);
        EXPECT_EQ(drivers.records[2]->constructed, 0);
    }
}

TEST_P(GetBusErrorKindTest, UpdateBaudFailureClosesThatDriver) {
    const KindCase& c = GetParam();
    FakeBehaviour bad = opens("BusB");
    bad.baud_fail = c.kind;
    FakeDrivers drivers({opens("BusA"), bad, opens("BusC")});

    if (c.skipped) {
        auto bus = run(drivers);
        ASSERT_NE(bus, nullptr);
        EXPECT_EQ(bus->name(), "BusA");
        EXPECT_TRUE(drivers.records[1]->reads.empty());  // not kept, so not probed
        EXPECT_EQ(drivers.records[2]->closes, 1);
    } else {
        EXPECT_ANY_THROW(run(drivers));
        EXPECT_EQ(drivers.records[0]->closes, 1);
        EXPECT_EQ(drivers.records[2]->constructed, 0);
    }
    EXPECT_EQ(drivers.records[1]->closes, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GetBusErrorKindTest,
                         ::testing::Values(KindCase{"HidSmbus", Fail::HidSmbus, true},
                                           KindCase{"Value", Fail::Value, true},
                                           KindCase{"Timeout", Fail::Timeout, true},
                                           KindCase{"Connection", Fail::Connection, true},
                                           KindCase{"SystemError", Fail::System, true},
                                           KindCase{"Runtime", Fail::Runtime, false},
                                           KindCase{"Type", Fail::Type, false},
                                           KindCase{"NAK", Fail::NAK, false},
                                           KindCase{"Logic", Fail::Logic, false}),
                         [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(GetBusTest, FailingCloseOfDroppedBusKeepsChosenOne) {
    FakeBehaviour dropped = opens("BusB", /*answers=*/false);
    dropped.close_fail = Fail::Runtime;
    FakeDrivers drivers({opens("BusA"), dropped});
    auto bus = run(drivers);
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->name(), "BusA");
    EXPECT_EQ(drivers.records[1]->closes, 1);
}

TEST_F(GetBusTest, PassThroughErrorKeepsKindAndMessage) {
    FakeDrivers drivers({fails("BusCP2112", Fail::Runtime, "HID_SMBUS_READ_ERROR")});
    try {
        run(drivers);
        FAIL() << "expected RuntimeError";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "HID_SMBUS_READ_ERROR");
    }
    EXPECT_EQ(output, "");
}

TEST_F(GetBusTest, DebugOutputWithProbe) {
    FakeDrivers drivers({fails("BusCP2112", Fail::HidSmbus, "HidSmbus_Open failed"), opens("BusCP2112"),
                         opens("BusFT260EV1", /*answers=*/false)});

    auto bus = run(drivers, {{"debug", true}, {"dev_index", 2LL}, {"identifier", std::string("FT1")}});

    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(output,
              "Attempting to open each supported i2c bus driver\n"
              "Open FAIL: BusCP2112 with args {'dev_index': 2, 'identifier': 'FT1'}: HidSmbus_Open failed\n"
              "Open PASS: BusCP2112 with args {'dev_index': 2, 'identifier': 'FT1'}\n"
              "Open PASS: BusFT260EV1 with args {'dev_index': 2, 'identifier': 'FT1'}\n"
              "Reading reg 0x41 from slave address 0x20 on each open bus\n"
              "Read PASS: BusCP2112: reg 0x41 = 0x19 (status=2)\n"
              "Read FAIL: BusFT260EV1: unable to read reg 0x41 (NAK on read)\n");
}

TEST_F(GetBusTest, DebugOutputSingleAndNone) {
    FakeBehaviour baud = opens("BusFT260EV1");
    baud.baud_fail = Fail::Timeout;
    FakeDrivers one({opens("BusCP2112"), baud});
    auto bus = run(one, {{"debug", true}});
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(output,
              "Attempting to open each supported i2c bus driver\n"
              "Open PASS: BusCP2112 with args {}\n"
              "Open FAIL: BusFT260EV1 with args {}: baud rate refused\n"
              "Only one bus opened successfully, using it\n");

    FakeDrivers none({fails("BusCP2112", Fail::Connection, "gone")});
    EXPECT_EQ(run(none, {{"debug", true}}), nullptr);
    EXPECT_EQ(output,
              "Attempting to open each supported i2c bus driver\n"
              "Open FAIL: BusCP2112 with args {}: gone\n"
              "Unable to open any i2c buses\n");
}

TEST_F(GetBusTest, ProbeAddressInDebugLine) {
    FakeDrivers drivers({opens("BusA", false), opens("BusB")});
    auto bus = run(drivers, {{"debug", true}, {"slave_address", 0x7fLL}});
    EXPECT_THAT(output, ::testing::HasSubstr("Reading reg 0x41 from slave address 0x7f on each open bus\n"));
    EXPECT_THAT(output, ::testing::HasSubstr("Read PASS: BusB: reg 0x41 = 0x19 (status=2)\n"));
}

TEST_F(GetBusTest, CallerOptionClashingWithFixedOptionIsRefusedBeforeOpening) {
    FakeBehaviour cp = opens("BusCP2112");
    cp.fixed = {{"dev_pid", 36031LL}};
    FakeDrivers drivers({opens("BusFT260EV1"), cp});

    try {
        run(drivers, {{"dev_pid", 60048LL}});
        FAIL() << "expected TypeError";
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "BusCP2112 got multiple values for option 'dev_pid'");
    }
    EXPECT_EQ(drivers.records[0]->constructed, 0);
    EXPECT_EQ(drivers.records[1]->constructed, 0);
}

TEST_F(GetBusTest, OwnOptionsOfWrongKindAreTypeErrors) {
    FakeDrivers drivers({opens("BusA")});
    struct Case {
        BusOptions options;
        const char* message;
    };
    const Case cases[] = {
        {{{"i2c_baud", std::string("fast")}}, "Option i2c_baud must be float, got str"},
        {{{"slave_address", 32.0}}, "Option slave_address must be int, got float"},
        {{{"debug", 1LL}}, "Option debug must be bool, got int"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            run(drivers, c.options);
            ADD_FAILURE() << "expected TypeError";
        } catch (const TypeError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(drivers.records[0]->constructed, 0);
}

TEST_F(GetBusTest, IntegerBaudIsAccepted) {
    FakeDrivers drivers({opens("BusA")});
    auto bus = run(drivers, {{"i2c_baud", 400000LL}});
    EXPECT_EQ(drivers.records[0]->baud, 400000.0);
}

}  // namespace
}  // namespace vantrel
