// px881x_bootloader end to end: the unchanged program loads the virtual board's hidapi library
// (VANTREL_HIDAPI) and updates the chips of a scenario (VANTREL_VBOARD) through a virtual bridge.
// The chips start with firmware 0x25/0x07 and report the sample image's 0x1A/0x03 only once it is
// flashed, so "Success" shows that the image reached them.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "run_program.hpp"

#ifdef BOOTLOADER_HIDAPI_LIBRARY

namespace vantrel {
namespace {

using ::testing::HasSubstr;
using vantrel::testing::run_program;

const std::string PROGRAM = BOOTLOADER_PROGRAM;
const std::string DATA = BOOTLOADER_TEST_DATA;
const std::string SAMPLE = DATA + "/sample_image.c";

std::map<std::string, std::string> board_environment(const std::string& scenario) {
    return {{"VANTREL_HIDAPI", BOOTLOADER_HIDAPI_LIBRARY}, {"VANTREL_VBOARD", DATA + "/" + scenario}};
}

TEST(BootloaderUsbEndToEnd, UpdatesEveryChipThroughTheFt260) {
    const auto r = run_program(PROGRAM, {"-f", SAMPLE}, board_environment("ft260_two_chips.json"));
    EXPECT_EQ(r.out, "Success\n");
    EXPECT_EQ(r.err, "");  // no progress: standard error is not a terminal
    EXPECT_EQ(r.status, 0);
}

TEST(BootloaderUsbEndToEnd, UpdatesEveryChipThroughTheCp2112) {
    const auto r = run_program(PROGRAM, {"--file", SAMPLE}, board_environment("cp2112_two_chips.json"));
    EXPECT_EQ(r.out, "Success\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Before the chip search resets every chip: the bridge's I2C never completes here, so any transfer
// (the search's reads follow its reset at once) would end in a time-out instead.
TEST(BootloaderUsbEndToEnd, APacketSizeTheCp2112CannotCarryIsRefusedBeforeAnyTransfer) {
    const auto r = run_program(PROGRAM, {"-f", SAMPLE, "--packet_size", "61"}, board_environment("cp2112_no_i2c.json"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Packet size 61 greater than maximum 60 for CP2112\n");
    EXPECT_EQ(r.status, 1);
}

// A hidapi that cannot be used says why, once, before the transport's own message.
TEST(BootloaderUsbEndToEnd, AWrongHidapiLibraryIsNamedWithItsReasonOnce) {
    struct Case {
        std::string library;
        std::string scenario;
        std::string reason;
    };
    const std::string board = BOOTLOADER_HIDAPI_LIBRARY;
    const Case cases[] = {
        {"/nonexistent/libhidapi.so", "ft260_two_chips.json",
         "/nonexistent/libhidapi.so: cannot open shared object file: No such file or directory"},
        {SAMPLE, "ft260_two_chips.json", SAMPLE + ": invalid ELF header"},
        {"libc.so.6", "ft260_two_chips.json", "libc.so.6: lacks hid_init"},
        {board, "bad_usb.json", board + ": hid_init failed: " + DATA + "/bad_usb.json: usb[0]: \"serial\" is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        const auto r = run_program(PROGRAM, {"-f", SAMPLE},
                                   {{"VANTREL_HIDAPI", c.library}, {"VANTREL_VBOARD", DATA + "/" + c.scenario}});
        EXPECT_EQ(r.out, "Unable to load hidapi: " + c.reason + "\nUnable to open any i2c buses\n");
        EXPECT_EQ(r.err, "Error: Bootloader has no I2C bus: no bridge could be opened\n");
        EXPECT_EQ(r.status, 1);
    }
}

// The CP2112 would refuse it only when the stream starts, after the erase.
TEST(BootloaderUsbEndToEnd, APacketSizeTheCp2112WouldRefuseIsRefusedBeforeAnyWrite) {
    const auto r = run_program(PROGRAM, {"-f", SAMPLE, "--packet_size", "61"}, board_environment("cp2112_two_chips.json"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Packet size 61 greater than maximum 60 for CP2112\n");
    EXPECT_EQ(r.status, 1);
    const auto fine = run_program(PROGRAM, {"-f", SAMPLE, "--packet_size", "60"}, board_environment("cp2112_two_chips.json"));
    EXPECT_EQ(fine.out, "Success\n");
    EXPECT_EQ(fine.status, 0);
}

// The progress follows the packets, so 0x20 shows as steps of 32 bytes.
TEST(BootloaderUsbEndToEnd, ShowsTheStreamsProgressOnATerminal) {
    const auto r =
        run_program(PROGRAM, {"-f", SAMPLE, "--packet_size", "0x20"}, board_environment("ft260_two_chips.json"), {}, true);
    EXPECT_EQ(r.out, "Success\n");
    EXPECT_EQ(r.err, "\rFlashing: 0 of 96 bytes\rFlashing: 32 of 96 bytes\rFlashing: 64 of 96 bytes"
                     "\rFlashing: 96 of 96 bytes\r\n");
    EXPECT_EQ(r.status, 0);
}

TEST(BootloaderUsbEndToEnd, AnImageForAnotherChipIsRefusedByTheChips) {
    const std::string path = ::testing::TempDir() + "other_chip_" + std::to_string(::getpid()) + ".c";
    std::ofstream(path) << "const uint8_t firmware_info[] = {0x45, 0x1A, 0x30, 0x03};\n"
                           "const uint8_t firmware_image[] = {\n0x02, 0x10, 0x1A, 0x03\n};\n";
    const auto r = run_program(PROGRAM, {"-f", path}, board_environment("ft260_two_chips.json"));
    std::remove(path.c_str());
    EXPECT_EQ(r.out, "Error: Unexpected Hardware ID from Chip\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

TEST(BootloaderUsbEndToEnd, NoBridgeEndsWithTheTransportsMessageAndAnError) {
    const auto r = run_program(PROGRAM, {"-f", SAMPLE}, board_environment("no_bridge.json"));
    EXPECT_EQ(r.out, "Unable to open any i2c buses\n");
    EXPECT_EQ(r.err, "Error: Bootloader has no I2C bus: no bridge could be opened\n");
    EXPECT_EQ(r.status, 1);
}

// The bridge goes at 0.7 s, inside the one-second erase wait that starts about 0.2 s in.
TEST(BootloaderUsbEndToEnd, ABridgePulledOutMidUpdateFailsAndSaysTheChipsNeedTheUpdateAgain) {
    const auto r = run_program(PROGRAM, {"-f", SAMPLE}, board_environment("ft260_unplugged_mid_update.json"));
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: "));
    EXPECT_THAT(r.err, HasSubstr("may need the update again"));
    EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace vantrel

#endif
