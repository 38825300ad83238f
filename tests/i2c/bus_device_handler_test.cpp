#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_driver.hpp"

namespace vantrel {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Every test starts and ends with an empty registry and one fake bridge behind get_bus.
class BusDeviceHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear();
        set_bus_driver_list(drivers.entries);
    }
    void TearDown() override {
        clear();
        set_bus_driver_list(std::nullopt);
    }
    static void clear() {
        BusDeviceHandler::debug = false;
        BusDeviceHandler::device_exists.fill(false);
        BusDeviceHandler::num_devices.fill(0);
        for (auto& bus : BusDeviceHandler::bus_device) bus.reset();
    }

    fakes::FakeDrivers drivers{{fakes::FakeBehaviour{}}};
};

TEST_F(BusDeviceHandlerTest, IndexOutOfRangeIsValueError) {
    for (const OptionValue& index : {OptionValue{8LL}, OptionValue{-1LL}, OptionValue{8.0}, OptionValue{7.5e3}}) {
        SCOPED_TRACE(option_value_to_string(index));
        try {
            BusDeviceHandler::get_device({{"dev_index", index}});
            ADD_FAILURE() << "expected ValueError";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Only 8 devices are allowed.");
        }
    }
    EXPECT_EQ(drivers.records[0]->constructed, 0);
}

TEST_F(BusDeviceHandlerTest, IndexOfWrongKindIsTypeError) {
    struct Case {
        OptionValue index;
        const char* message;
    };
    const Case cases[] = {
        {2.0, "dev_index not of type int. Got type float."},
        {std::string("2"), "dev_index not of type int. Got type str."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            BusDeviceHandler::get_device({{"dev_index", c.index}});
            ADD_FAILURE() << "expected TypeError";
        } catch (const TypeError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(drivers.records[0]->constructed, 0);
}

TEST_F(BusDeviceHandlerTest, BoolIndexCountsAsInteger) {
    auto bus = BusDeviceHandler::get_device({{"dev_index", true}});
    EXPECT_NE(bus, nullptr);
    EXPECT_EQ(BusDeviceHandler::num_devices[1], 1);
}

TEST_F(BusDeviceHandlerTest, TwoUsersShareSlotUntilTheLastCloses) {
    const BusOptions options{{"dev_index", 3LL}};
    auto first = BusDeviceHandler::get_device(options);
    auto second = BusDeviceHandler::get_device(options);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(drivers.records[0]->constructed, 1);
    // get_bus received the index, so a CP2112 entry would open the fourth bridge.
    EXPECT_EQ(drivers.records[0]->options.get_int("dev_index", -1), 3);
    EXPECT_EQ(BusDeviceHandler::num_devices[3], 2);

    std::weak_ptr<Bus> watch = first;
    first.reset();
    second.reset();

    BusDeviceHandler::close_connection(3);
    EXPECT_EQ(BusDeviceHandler::num_devices[3], 1);
    EXPECT_TRUE(BusDeviceHandler::device_exists[3]);
    EXPECT_FALSE(watch.expired());

    BusDeviceHandler::close_connection(3);
    EXPECT_EQ(BusDeviceHandler::num_devices[3], 0);
    EXPECT_FALSE(BusDeviceHandler::device_exists[3]);
    EXPECT_TRUE(watch.expired());

    try {
        BusDeviceHandler::close_connection(3);
        FAIL() << "expected AttributeError";
    } catch (const AttributeError& e) {
        EXPECT_STREQ(e.what(), "No devices to close at index 3!");
    }
}

TEST_F(BusDeviceHandlerTest, DebugLinesOfOpenAndClose) {
    BusDeviceHandler::debug = true;
    CaptureStdout();
    BusDeviceHandler::get_device({{"dev_index", 3LL}});
    BusDeviceHandler::get_device({{"dev_index", 3LL}});
    BusDeviceHandler::close_connection(3);
    BusDeviceHandler::close_connection();
    EXPECT_EQ(GetCapturedStdout(),
              "Creating Bus device.\n"
              "Returning device. Current devices active: [0, 0, 0, 1, 0, 0, 0, 0]\n"
              "Returning device. Current devices active: [0, 0, 0, 2, 0, 0, 0, 0]\n"
              "BusDeviceHandler destructor called...\n"
              "Removing a device from the list...\n"
              "Current devices active: [0, 0, 0, 1, 0, 0, 0, 0]\n"
              "BusDeviceHandler destructor called...\n"
              "Deleting device...\n"
              "Removing a device from the list...\n"
              "Current devices active: [0, 0, 0, 0, 0, 0, 0, 0]\n");
}

TEST_F(BusDeviceHandlerTest, CloseWithNothingOpen) {
    try {
        BusDeviceHandler::close_connection();
        FAIL() << "expected AttributeError";
    } catch (const AttributeError& e) {
        EXPECT_STREQ(e.what(), "Could not find device to close!");
    }
    for (int index : {0, 7, 8, -1}) {
        SCOPED_TRACE(index);
        try {
            BusDeviceHandler::close_connection(index);
            ADD_FAILURE() << "expected AttributeError";
        } catch (const AttributeError& e) {
            EXPECT_EQ(e.what(), "No devices to close at index " + std::to_string(index) + "!");
        }
    }
}

TEST_F(BusDeviceHandlerTest, CloseWithoutIndexTakesLowestFilledSlot) {
    BusDeviceHandler::get_device({{"dev_index", 5LL}});
    BusDeviceHandler::get_device({{"dev_index", 2LL}});
    BusDeviceHandler::close_connection();
    EXPECT_FALSE(BusDeviceHandler::device_exists[2]);
    EXPECT_TRUE(BusDeviceHandler::device_exists[5]);
    EXPECT_EQ(BusDeviceHandler::num_devices[5], 1);
}

TEST_F(BusDeviceHandlerTest, SlotStaysFilledWhenNoBusOpens) {
    fakes::FakeBehaviour absent;
    absent.open_fail = fakes::Fail::HidSmbus;
    fakes::FakeDrivers none({absent});
    set_bus_driver_list(none.entries);

    CaptureStdout();
    EXPECT_EQ(BusDeviceHandler::get_device(), nullptr);
    EXPECT_EQ(BusDeviceHandler::get_device(), nullptr);
    EXPECT_EQ(GetCapturedStdout(), "Unable to open any i2c buses\n");  // get_bus ran once
    EXPECT_TRUE(BusDeviceHandler::device_exists[0]);
    EXPECT_EQ(BusDeviceHandler::num_devices[0], 2);
}

TEST_F(BusDeviceHandlerTest, SetDeviceFillsSlotWithoutCounting) {
    auto bus = std::make_shared<fakes::FakeBus>(fakes::FakeBehaviour{}, std::make_shared<fakes::FakeRecord>());
    BusDeviceHandler::set_device(bus, 4LL);
    EXPECT_TRUE(BusDeviceHandler::device_exists[4]);
    EXPECT_EQ(BusDeviceHandler::num_devices[4], 0);

    EXPECT_EQ(BusDeviceHandler::get_device({{"dev_index", 4LL}}), bus);
    EXPECT_EQ(drivers.records[0]->constructed, 0);
    EXPECT_EQ(BusDeviceHandler::num_devices[4], 1);

    // A slot filled by set_device and never counted goes below zero and keeps its bus.
    BusDeviceHandler::set_device(bus, 6LL);
    BusDeviceHandler::close_connection(6);
    EXPECT_EQ(BusDeviceHandler::num_devices[6], -1);
    EXPECT_TRUE(BusDeviceHandler::device_exists[6]);
}

TEST_F(BusDeviceHandlerTest, SetDeviceRefusesBadArguments) {
    auto bus = std::make_shared<fakes::FakeBus>(fakes::FakeBehaviour{}, std::make_shared<fakes::FakeRecord>());
    struct Case {
        std::shared_ptr<Bus> bus;
        OptionValue index;
        const char* message;
    };
    const Case cases[] = {
        {bus, 1.0, "dev_index must be an integer. (0 - 8)"},
        {bus, std::string("1"), "dev_index must be an integer. (0 - 8)"},
        {nullptr, 1LL, "i2c_bus_object must be a Bus object."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            BusDeviceHandler::set_device(c.bus, c.index);
            ADD_FAILURE() << "expected TypeError";
        } catch (const TypeError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Only eight slots exist.
    try {
        BusDeviceHandler::set_device(bus, 8LL);
        FAIL() << "expected ValueError";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Only 8 devices are allowed.");
    }
    for (bool exists : BusDeviceHandler::device_exists) EXPECT_FALSE(exists);
}

}  // namespace
}  // namespace vantrel
