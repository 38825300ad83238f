// px881x_bootloader end to end: the unchanged program loads the virtual board's hidapi library
// (VANTREL_HIDAPI) and updates the chips of a scenario (VANTREL_VBOARD) through a virtual bridge.
// The chips start with firmware 0x25/0x07 and report the sample image's 0x1A/0x03 only once it is
// flashed, so "Success" shows that the image reached them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>


#ifdef BOOTLOADER_HIDAPI_LIBRARY

#include "bootloader/usb_board.hpp"

namespace vantrel::bootloader_test {
namespace {

using ::testing::HasSubstr;

const std::string INFO = "const uint8_t firmware_info[] = {0x45, 0x1A, 0x60, 0x03};\n";
const std::string OPEN = "const uint8_t firmware_image[] = {\n";

// Five lines of sixteen values and the last four on the closing line, as C arrays are often written.
std::string closing_line_image() {
    std::string text = INFO + OPEN;
    for (int line = 0; line < 5; ++line) {
        text += "   ";
        for (int i = 0; i < 16; ++i) text += " " + std::to_string((line * 16 + i) * 7 % 256) + ",";
        text += "\n";
    }
    return text + "    0x5A, 0xA5, 0x1A, 0x03};\n";
}

// The chips boot an image as the firmware ID and micro version of its last two bytes, so "Success"
// shows that the bytes on the closing line arrived, and the stream's size that every byte did. A
// refused image never reaches the board: no reset, no transfer at all.
struct ImageCase {
    const char* name;
    std::string text;
    std::string result;  // "{path}" stands for the image file
    std::size_t bytes;   // streamed; 0 for a refused image
};

const ImageCase IMAGE_CASES[] = {
    {"ClosingLineData", closing_line_image(), "Success", 84},
    {"OneLineArray", INFO + "const uint8_t firmware_image[6] = {0x02, 0x10, 0x7A, 0x00, 0x1A, 0x03};\n", "Success", 6},
    {"Value256", INFO + OPEN + "0x02, 0x10,\n0x1A, 256};\n", "Error: Invalid image byte in {path} line 4: 256 is outside 0-255",
     0},
    {"NoClosingBrace", INFO + OPEN + "0x02, 0x10,\n0x1A, 0x03,\n",
     "Error: Invalid image file {path}: the data block opened at line 2 has no closing '}'", 0},
};

struct BridgeCase {
    const char* name;
    const char* scenario;
};

class BootloaderImage : public ::testing::TestWithParam<std::tuple<BridgeCase, ImageCase>> {};

TEST_P(BootloaderImage, LoadsEveryByteOrRefusesTheFileBeforeAnyTransfer) {
    const auto& [bridge, image] = GetParam();
    const std::string path = ::testing::TempDir() + "image_case_" + std::to_string(vantrel::test::process_id()) + ".c";
    std::ofstream(path) << image.text;
    LoggedBoard board(bridge.scenario);
    const auto r = board.run({"-f", path});
    std::remove(path.c_str());
    std::string result = image.result;
    if (const auto at = result.find("{path}"); at != std::string::npos) result.replace(at, 6, path);
    EXPECT_EQ(r.out, result + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, image.bytes != 0 ? 0 : 1);
    if (image.bytes != 0) {
        EXPECT_EQ(board.streamed(), image.bytes);
    } else {
        EXPECT_FALSE(board.reset());
        EXPECT_THAT(board.transfers(), ::testing::IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootloaderImage,
    ::testing::Combine(::testing::Values(BridgeCase{"FT260", "ft260_two_chips.json"}, BridgeCase{"CP2112", "cp2112_two_chips.json"}),
                       ::testing::ValuesIn(IMAGE_CASES)),
    [](const auto& p) { return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name; });


// A scenario nested deeper than any scenario needs is refused naming the file; it once overflowed
// the stack of the loader.
TEST(BootloaderUsbEndToEnd, AScenarioNestedTooDeeplyIsRefusedNamingTheFile) {
    const std::string path = ::testing::TempDir() + "deep_scenario_" + std::to_string(vantrel::test::process_id()) + ".json";
    std::ofstream(path) << std::string(160000, '[') << std::string(160000, ']');
    const auto r = run_program(PROGRAM, {"-f", SAMPLE}, {{"VANTREL_HIDAPI", BOOTLOADER_HIDAPI_LIBRARY}, {"VANTREL_VBOARD", path}});
    std::remove(path.c_str());
    EXPECT_EQ(r.out, std::string("Unable to load hidapi: ") + BOOTLOADER_HIDAPI_LIBRARY + ": hid_init failed: " + path +
                         ": lists and objects nested deeper than 64 levels (line 1)\nUnable to open any i2c buses\n");
    EXPECT_EQ(r.err, "Error: Bootloader has no I2C bus: no bridge could be opened\n");
    EXPECT_EQ(r.status, 1);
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


TEST(BootloaderUsbEndToEnd, AnImageForAnotherChipIsRefusedByTheChips) {
    const std::string path = ::testing::TempDir() + "other_chip_" + std::to_string(vantrel::test::process_id()) + ".c";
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
}  // namespace vantrel::bootloader_test

#endif
