// The SLABHIDtoSMBus binding against our own libraries: loading, status names, the queries by
// index, the device operations and their out-cells, and the report traffic they cause.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/slabhidtosmbus.hpp>

#include "rig.hpp"

namespace vantrel {
namespace {

using testing::LineTarget;
using testing::RigTest;
using testing::sent;
using ::testing::ElementsAre;

struct StatusCase {
    int status;
    const char* name;
};

class StatusNameTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusNameTest, ErrorTextIsTheStatusName) {
    const HidSmbusError e = make_hid_smbus_error(GetParam().status);
    EXPECT_EQ(e.status(), GetParam().status);
    EXPECT_EQ(e.name(), GetParam().name);
    EXPECT_STREQ(e.what(), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Table, StatusNameTest,
                         ::testing::Values(StatusCase{0x01, "HID_SMBUS_DEVICE_NOT_FOUND"},
                                           StatusCase{0x05, "HID_SMBUS_INVALID_REQUEST_LENGTH"},
                                           StatusCase{0x12, "HID_SMBUS_READ_TIMED_OUT"},
                                           StatusCase{0x15, "HID_SMBUS_DEVICE_ACCESS_ERROR"},
                                           StatusCase{0x16, "HID_SMBUS_DEVICE_NOT_SUPPORTED"},
                                           StatusCase{0xFF, "HID_SMBUS_UNKNOWN_ERROR"},
                                           StatusCase{0x42, "HID_SMBUS_STATUS_UNKNOWN: 0x42"},
                                           StatusCase{0x06, "HID_SMBUS_STATUS_UNKNOWN: 0x6"}));

TEST(BindingLoading, LoadsOurLibrariesFromTheNamedDirectoryOnly) {
    EXPECT_THAT(hid_smbus_library_directories(), ElementsAre(CP2112_TEST_SLAB_DIR));
    EXPECT_EQ(hid_smbus_library_path(), std::string(CP2112_TEST_SLAB_DIR) + "/" + CP2112_TEST_SMBUS_FILE);
}

TEST(BindingLoading, VersionsOfBothLibraries) {
    EXPECT_EQ(GetLibraryVersion(), "1.0.1");
    EXPECT_EQ(GetHidLibraryVersion(), "1.0.1");
}

class BindingTest : public RigTest {
protected:
    void SetUp() override {
        RigTest::SetUp();
        target = std::make_shared<LineTarget>();
        target->add(0x20).at(0x10) = 0x00;
        target->at(0x20).at(0x11) = 0x12;
        first = rig().add_cp2112(target, "CP0001");
        poe = rig().add_cp2112(target, "CP0002", 0x8CBF);
        second = rig().add_cp2112(target, "CP0003");
    }

    std::shared_ptr<LineTarget> target;
    std::shared_ptr<vboard::Cp2112Model> first, poe, second;
};

TEST_F(BindingTest, QueriesByIndexFilterByIds) {
    EXPECT_EQ(GetNumDevices(), 2);
    EXPECT_EQ(GetNumDevices(HID_SMBUS::VID, 0x8CBF), 1);
    EXPECT_EQ(GetNumDevices(0x0403, 0x6030), 0);
    EXPECT_EQ(GetString(1), "CP0003");
    EXPECT_EQ(GetString(0, HID_SMBUS::VID, 0x8CBF), "CP0002");
    EXPECT_EQ(GetString(0, HID_SMBUS::VID, HID_SMBUS::PID, HID_SMBUS::VID_STR), "10C4");
    EXPECT_EQ(GetString(0, HID_SMBUS::VID, HID_SMBUS::PID, HID_SMBUS::PID_STR), "EA90");
    EXPECT_EQ(GetString(0, HID_SMBUS::VID, HID_SMBUS::PID, HID_SMBUS::PATH_STR), "rig:CP0001");
    EXPECT_EQ(GetString(0, HID_SMBUS::VID, HID_SMBUS::PID, HID_SMBUS::PRODUCT_STR), "CP2112 HID USB-to-SMBus Bridge");
    EXPECT_EQ(GetAttributes(1), std::make_tuple(0x10C4, 0xEA90, 0x0100));
    EXPECT_THROW_MSG(GetString(2), HidSmbusError, "HID_SMBUS_DEVICE_NOT_FOUND");
    EXPECT_THROW_MSG(GetString(0, HID_SMBUS::VID, HID_SMBUS::PID, 7), HidSmbusError, "HID_SMBUS_INVALID_PARAMETER");
}

TEST_F(BindingTest, IsOpenedByIndexIsTrueOnlyForABridgeOpenElsewhere) {
    EXPECT_FALSE(IsOpened(0));
    EXPECT_FALSE(IsOpened(2));  // no such bridge: status 1 is a result, not an error
    {
        HidSmbusDevice device;
        device.Open(0);
        EXPECT_TRUE(IsOpened(0));
        EXPECT_FALSE(IsOpened(1));
        EXPECT_THROW_MSG(GetAttributes(0), HidSmbusError, "HID_SMBUS_DEVICE_ACCESS_ERROR");
    }
    EXPECT_FALSE(IsOpened(0));  // the destructor closed it
}

TEST_F(BindingTest, ADeviceOpenElsewhereCannotBeOpenedAgain) {
    HidSmbusDevice a;
    HidSmbusDevice b;
    a.Open(1);
    try {
        b.Open(1);
        ADD_FAILURE() << "opened twice";
    } catch (const HidSmbusError& e) {
        EXPECT_EQ(e.status(), 0x15);
    }
    EXPECT_FALSE(b.has_handle());
    a.Close();
    b.Open(1);
    EXPECT_TRUE(b.IsOpened());
    EXPECT_EQ(b.GetString(), "CP0003");
}

TEST_F(BindingTest, OpeningPastTheLastBridgeIsDeviceNotFound) {
    HidSmbusDevice device;
    EXPECT_THROW_MSG(device.Open(2), HidSmbusError, "HID_SMBUS_DEVICE_NOT_FOUND");
    EXPECT_FALSE(device.has_handle());
}

TEST_F(BindingTest, WithoutAHandleCloseAndIsOpenedMakeNoLibraryCall) {
    // A call with no handle would fail in the library (HID_SMBUS_INVALID_DEVICE_OBJECT).
    HidSmbusDevice device;
    EXPECT_NO_THROW(device.Close());
    EXPECT_FALSE(device.IsOpened());
    EXPECT_THROW_MSG(device.GetPartNumber(), HidSmbusError, "HID_SMBUS_INVALID_DEVICE_OBJECT");
    EXPECT_EQ(device.S0(), 0);
    EXPECT_EQ(device.S1(), 0);
}

TEST_F(BindingTest, ConfigurationOutCellsReadBackWhatWasSent) {
    HidSmbusDevice device;
    device.Open();
    EXPECT_EQ(device.GetAttributes(), std::make_tuple(0x10C4, 0xEA90, 0x0100));
    EXPECT_EQ(device.GetPartNumber(), std::make_pair(0x0C, 2));
    EXPECT_EQ(device.GetString(HID_SMBUS::MANUFACTURER_STR), "Silicon Laboratories");

    device.SetSmbusConfig(400000, 0x40, false, 500, 1000, true, 100);
    EXPECT_EQ(device.GetSmbusConfig(), std::make_tuple(400000LL, 0x40, false, 500, 1000, true, 100));
    EXPECT_EQ(first->clock_hz(), 400000u);  // big-endian on the wire, as the bridge reads it
    EXPECT_EQ(first->own_address(), 0x40);
    EXPECT_EQ(first->transfer_retries(), 100);
    EXPECT_THROW_MSG(device.SetSmbusConfig(0), HidSmbusError, "HID_SMBUS_INVALID_PARAMETER");
    EXPECT_THROW_MSG(device.SetSmbusConfig(100000, 0x41), HidSmbusError, "HID_SMBUS_INVALID_PARAMETER");
    EXPECT_THROW_MSG(device.SetSmbusConfig(100000, 2, false, 1001), HidSmbusError, "HID_SMBUS_INVALID_PARAMETER");

    device.SetGpioConfig(0x0F, 0x0A, 0x06, 5);
    EXPECT_EQ(device.GetGpioConfig(), std::make_tuple(0x0F, 0x0A, 0x06, 5));

    EXPECT_EQ(device.GetTimeouts(), 1000);
    device.SetTimeouts(250);
    EXPECT_EQ(device.GetTimeouts(), 250);
    EXPECT_THROW_MSG(device.SetTimeouts(0), HidSmbusError, "HID_SMBUS_INVALID_PARAMETER");
}

TEST_F(BindingTest, LatchReadsThePinsAndWritesOnlyMaskedOutputs) {
    HidSmbusDevice device;
    device.Open();
    EXPECT_EQ(device.ReadLatch(), 0xFF);  // all inputs, pulled up
    target->interrupt = true;
    EXPECT_EQ(device.ReadLatch(), 0xEF);  // GPIO4 follows INTb
    device.SetGpioConfig(0x0C, 0x0C);
    device.WriteLatch(0x00, 0x04);
    EXPECT_EQ(device.ReadLatch(), 0xEB);
    device.WriteLatch(0x00, 0x01);  // GPIO0 is an input: unchanged
    EXPECT_EQ(device.ReadLatch(), 0xEB);
    EXPECT_THROW_MSG(device.WriteLatch(0x100), ValueError, "latch out of range: 256");
}

TEST_F(BindingTest, AddressReadHandsOutTheSameBytesOnEveryResponseUntilTheNextRequest) {
    vboard::Cp2112Faults faults;
    faults.busy_status_reads = 1;  // a bridge still reading when first asked
    first->set_faults(faults);
    HidSmbusDevice device;
    device.Open();
    device.AddressReadRequest(0x40, 2, 1, {0x10});
    device.TransferStatusRequest();
    EXPECT_EQ(device.GetTransferStatusResponse(), std::make_tuple(1, 2, 0, 0));  // busy reading
    device.TransferStatusRequest();
    EXPECT_EQ(device.GetTransferStatusResponse(), std::make_tuple(2, 5, 0, 2));
    EXPECT_EQ(device.S0(), 2);
    EXPECT_EQ(device.S1(), 5);
    device.ForceReadResponse(61);
    EXPECT_THAT(device.GetReadResponse(0x40, 61), ElementsAre(0x00, 0x12));
    EXPECT_EQ(device.S0(), 0);  // the last data emptied the bridge
    EXPECT_THAT(device.GetReadResponse(0x40, 61), ElementsAre(0x00, 0x12));
    EXPECT_THAT(sent(*first, 0x11, 6), ElementsAre(ElementsAre(0x11, 0x40, 0x00, 0x02, 0x01, 0x10)));
    EXPECT_THAT(sent(*first, 0x12, 3), ElementsAre(ElementsAre(0x12, 0x00, 61)));

    device.WriteRequest(0x40, {0x10, 0x77});
    device.TransferStatusRequest();
    device.GetTransferStatusResponse();
    EXPECT_THAT(sent(*first, 0x14, 5), ElementsAre(ElementsAre(0x14, 0x40, 2, 0x10, 0x77)));
    EXPECT_EQ(target->at(0x20).at(0x10), 0x77);
}

TEST_F(BindingTest, ReadResponsesAreNotConfusedByAStrayEmptyResponse) {
    // Some bridges end the data with an empty response; it must not answer the next read.
    vboard::Cp2112Faults faults;
    faults.empty_response_after_data = true;
    first->set_faults(faults);
    HidSmbusDevice device;
    device.Open();
    for (int reg : {0x10, 0x11, 0x10}) {
        device.AddressReadRequest(0x40, 1, 1, {static_cast<std::uint8_t>(reg)});
        device.TransferStatusRequest();
        device.GetTransferStatusResponse();
        device.TransferStatusRequest();
        device.GetTransferStatusResponse();
        device.ForceReadResponse(61);
        EXPECT_THAT(device.GetReadResponse(0x40, 61), ElementsAre(target->at(0x20).at(static_cast<std::size_t>(reg))));
    }
}

TEST_F(BindingTest, AReadResponseThatTimesOutIsNoErrorAndGivesWhatArrived) {
    HidSmbusDevice device;
    device.Open();
    device.SetTimeouts(5);
    device.ReadRequest(0x40, 1);
    // No force: this bridge sends nothing on its own, so the response times out empty.
    EXPECT_TRUE(device.GetReadResponse(0x40, 61).empty());
}

TEST_F(BindingTest, TheLibraryRefusesRequestsTheBridgeCannotCarry) {
    HidSmbusDevice device;
    device.Open();
    EXPECT_THROW_MSG(device.ReadRequest(0x41, 1), HidSmbusError, "HID_SMBUS_INVALID_PARAMETER");
    EXPECT_THROW_MSG(device.ReadRequest(0x40, 513), HidSmbusError, "HID_SMBUS_INVALID_REQUEST_LENGTH");
    EXPECT_THROW_MSG(device.AddressReadRequest(0x40, 1, 17), HidSmbusError, "HID_SMBUS_INVALID_REQUEST_LENGTH");
    EXPECT_THROW_MSG(device.WriteRequest(0x40, std::vector<std::uint8_t>(62, 0)), HidSmbusError,
                     "HID_SMBUS_INVALID_REQUEST_LENGTH");
    EXPECT_THROW_MSG(device.WriteRequest(0x40, {1, 2}, 3), ValueError, "count out of range: 3");
    EXPECT_TRUE(first->outputs(0x10).empty());
    EXPECT_TRUE(first->outputs(0x14).empty());
}

TEST_F(BindingTest, CancelStopsABusyTransfer) {
    vboard::Cp2112Faults faults;
    faults.busy_status_reads = -1;
    first->set_faults(faults);
    HidSmbusDevice device;
    device.Open();
    device.WriteRequest(0x40, {0x10, 0x01});
    device.TransferStatusRequest();
    EXPECT_EQ(std::get<0>(device.GetTransferStatusResponse()), 1);
    device.CancelTransfer();
    device.TransferStatusRequest();
    EXPECT_EQ(std::get<0>(device.GetTransferStatusResponse()), 0);
}

TEST_F(BindingTest, ResetRestoresTheBridgeDefaultsAndClosesTheHandle) {
    HidSmbusDevice device;
    device.Open();
    device.SetGpioConfig(0x0F, 0x0F);
    device.Reset();
    EXPECT_FALSE(device.has_handle());
    EXPECT_EQ(first->gpio_direction(), 0);
    EXPECT_EQ(first->clock_hz(), 100000u);
    EXPECT_FALSE(IsOpened(0));
}

}  // namespace
}  // namespace vantrel
