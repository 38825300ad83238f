// End to end: the toolkit loads the virtual board's hidapi library through VANTREL_HIDAPI, and the
// FT260 driver reaches the chips of the scenario that VANTREL_VBOARD names, through the same code
// that would run on a real FT260.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <vantrel/i2c.hpp>
#include <vantrel/i2c_drivers/ft260.hpp>
#include <vantrel/i2c_drivers/hidapi_loader.hpp>
#include <vantrel/platform/dynlib.hpp>
#include <vantrel/px8814.hpp>

#include "support/test_platform.hpp"

#ifndef VANTREL_TEST_HIDAPI_LIBRARY
#error "tests/ft260/CMakeLists.txt passes the path of the virtual board's hidapi library"
#endif

namespace vantrel {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// hidapi is loaded once per process, on first use: the environment must be in place before any
// test runs, so it is set while the program starts.
const bool kEnvironment = [] {
    test::set_env("VANTREL_HIDAPI", VANTREL_TEST_HIDAPI_LIBRARY);
    test::set_env("VANTREL_VBOARD", VANTREL_TEST_SCENARIO_DIR "/ft260_bridges.json");
    return true;
}();

TEST(UsbEndToEnd, LoadsTheVirtualBoardInPlaceOfHidapi) {
    ASSERT_TRUE(kEnvironment);
    ASSERT_TRUE(hid::available()) << hid::load_error();
    EXPECT_EQ(hid::Library::instance()->file(), VANTREL_TEST_HIDAPI_LIBRARY);
    EXPECT_TRUE(ft260_available());
}

TEST(UsbEndToEnd, ChipBuiltWithoutABusReadsItsFirmwareRevisionThroughTheFt260) {
    PX8814 chip(0x20);
    EXPECT_EQ(chip.get_firmware_revision(), 37);  // the first bridge's board
}

TEST(UsbEndToEnd, WritesReachTheChipAndReadBack) {
    BusFT260EV1 bus;
    EXPECT_EQ(bus.Write(0x21, 0x01, 0x5A), 0);  // INTERRUPT_MASK of quad 1
    EXPECT_EQ(bus.Read(0x21, 0x01).second, 0x5A);
    EXPECT_NE(bus.Read(0x20, 0x01).second, 0x5A);  // quad 0 keeps its own
}

TEST(UsbEndToEnd, GetBusChoosesTheFt260WhenItIsTheOnlyBridge) {
    ::testing::internal::CaptureStdout();
    std::unique_ptr<Bus> bus = get_bus({{"debug", true}});
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->name(), "BusFT260EV1");
    EXPECT_THAT(out, HasSubstr("Attempting to open each supported i2c bus driver\n"));
    EXPECT_THAT(out, HasSubstr("Open PASS: BusFT260EV1 with args {}\n"));
    EXPECT_THAT(out, HasSubstr("Only one bus opened successfully, using it\n"));
    EXPECT_EQ(bus->Read(0x20, 0x41), (std::pair<int, int>{0, 37}));
    bus->Close();
}

TEST(UsbEndToEnd, EnumeratesThePluggedBridgesOnce) {
    EXPECT_THAT(enumerate_devices(), UnorderedElementsAre("FT0001", "FT0002"));
}

TEST(UsbEndToEnd, IdentifierOpensTheBridgeWithThatSerialNumber) {
    BusFT260EV1 bus({{"identifier", std::string("FT0002")}});
    EXPECT_EQ(bus.Read(0x20, 0x41), (std::pair<int, int>{0, 66}));  // the second board
    EXPECT_THROW(
        try { bus.Read(0x30, 0x41); } catch (const NAKError& e) {
            EXPECT_STREQ(e.what(), "NAK on read");
            throw;
        },
        NAKError);
    bus.ResetSystem(0.01);
    EXPECT_EQ(bus.Read(0x20, 0x41).second, 66);
    // INTb reaches GPIO3: the line and the wait agree on it.
    EXPECT_EQ(bus.get_interrupt_active(), bus.WaitForInterrupt(0) == 1);
}

TEST(UsbEndToEnd, UnpluggedBridgeCannotBeOpened) {
    try {
        BusFT260EV1 bus({{"identifier", std::string("FT0003")}});
        ADD_FAILURE() << "opened an unplugged bridge";
    } catch (const ConnectionError& e) {
        EXPECT_STREQ(e.what(),
                     "Unable to open HID device 0x0403:0x6030 with serial number FT0003: No HID devices with "
                     "requested VID/PID/(SerialNumber) found in the system.");
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(get_bus({{"identifier", std::string("FT0003")}}), nullptr);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Unable to open any i2c buses\n"));
}

TEST(UsbEndToEnd, ABadScenarioFailsHidInitWithTheReason) {
    ASSERT_TRUE(hid::available());  // the process's own copy is loaded and stays as it is
    // A private copy of the library has state of its own, so it can be started on a broken scenario.
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("vantrel_ft260_" + std::to_string(test::process_id()));
    fs::create_directories(dir);
    const fs::path library(VANTREL_TEST_HIDAPI_LIBRARY);
    const fs::path copy = dir / ("vboard_copy" + library.extension().string());
    fs::copy_file(library, copy, fs::copy_options::overwrite_existing);
    const fs::path scenario = dir / "broken.json";
    std::ofstream(scenario) << R"({"chips": [{"model": "PX8814", "address": 32}], "usb": [{"bridge": "FT260"}]})";

    const std::string saved = std::getenv("VANTREL_VBOARD");
    test::set_env("VANTREL_VBOARD", scenario.string());
    std::string why;
    void* handle = platform::load_library(copy.string(), false, why);
    ASSERT_NE(handle, nullptr) << why;
    auto init = reinterpret_cast<int (*)()>(platform::library_symbol(handle, "hid_init"));
    auto error = reinterpret_cast<const wchar_t* (*)(void*)>(platform::library_symbol(handle, "hid_error"));
    auto enumerate = reinterpret_cast<void* (*)(unsigned short, unsigned short)>(
        platform::library_symbol(handle, "hid_enumerate"));
    ASSERT_TRUE(init && error && enumerate);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(init(), -1);
    EXPECT_EQ(enumerate(0, 0), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    test::set_env("VANTREL_VBOARD", saved);

    const std::string reason = scenario.string() + ": usb[0]: \"serial\" is missing";
    EXPECT_EQ(err, "");  // the reason goes through hid_error; the toolkit's loader tells the user
    const std::wstring wide(error(nullptr));
    EXPECT_EQ(std::string(wide.begin(), wide.end()), reason);
    platform::unload_library(handle);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel
