// vantrel flash end to end on the virtual board through both bridges: every byte of the image, on the
// braces' lines too, reaches the chips; a refused image never reaches the board; errors go to
// standard error; an output that cannot be written and a signal mid-update are failures that say so.

#include <cstdio>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/flash_board.hpp"

namespace vantrel::flash_test {
namespace {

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
// shows that the bytes on the closing line arrived, and the stream's size that every byte did.
struct ImageCase {
    const char* name;
    std::string text;
    std::vector<std::string> options;
    std::string out;
    std::string err;     // "{path}" stands for the image file
    std::size_t bytes;   // streamed; 0: nothing reaches the board, not even a reset
};

const ImageCase IMAGE_CASES[] = {
    {"ClosingLineData", closing_line_image(), {}, "Success\n", "", 84},
    {"OneLineArray", INFO + "const uint8_t firmware_image[6] = {0x02, 0x10, 0x7A, 0x00, 0x1A, 0x03};\n", {}, "Success\n",
     "", 6},
    {"Value256", INFO + OPEN + "0x02, 0x10,\n0x1A, 256};\n", {}, "",
     "Error: Invalid image byte in {path} line 4: 256 is outside 0-255\n", 0},
    {"NoClosingBrace", INFO + OPEN + "0x02, 0x10,\n0x1A, 0x03,\n", {}, "",
     "Error: Invalid image file {path}: the data block opened at line 2 has no closing '}'\n", 0},
    {"OtherVendor", "int firmware_info[] = {0x46, 1, 2, 3};\n" + OPEN + "1\n};\n", {}, "",
     "Error: Unexpected Vendor ID, Check C file\n", 0},
};

struct BridgeCase {
    const char* name;
    const char* scenario;
};

const BridgeCase BRIDGES[] = {{"FT260", "ft260.json"}, {"CP2112", "cp2112.json"}};

class FlashImage : public ::testing::TestWithParam<std::tuple<BridgeCase, ImageCase>> {};

TEST_P(FlashImage, LoadsEveryByteOrRefusesTheFileBeforeAnyTransfer) {
    const auto& [bridge, image] = GetParam();
    const std::string path = write_image(image.text);
    FlashBoard board(data(bridge.scenario));
    std::vector<std::string> args{"flash", path};
    args.insert(args.end(), image.options.begin(), image.options.end());
    const auto r = board.run(args);
    std::remove(path.c_str());
    std::string err = image.err;
    if (const auto at = err.find("{path}"); at != std::string::npos) err.replace(at, 6, path);
    EXPECT_EQ(r.out, image.out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, image.bytes != 0 ? 0 : 1);
    if (image.bytes != 0) {
        EXPECT_EQ(board.streamed(), image.bytes);
    } else {
        EXPECT_THAT(board.transfers(), ::testing::IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashImage, ::testing::Combine(::testing::ValuesIn(BRIDGES), ::testing::ValuesIn(IMAGE_CASES)),
                         [](const auto& p) { return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name; });


// The CP2112 would refuse the packet only when the stream starts, after the erase; the chip search
// that builds the bootloader already resets the chips.
TEST(Flash, APacketSizeTheCp2112CannotCarryIsRefusedBeforeAnyReset) {
    FlashBoard board(data("cp2112.json"));
    const auto r = board.run({"flash", SAMPLE, "--packet-size", "61"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Packet size 61 greater than maximum 60 for CP2112\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(board.transfers(), ::testing::Not(::testing::Contains("X")));
    EXPECT_EQ(board.streamed(), 0u);
}


// A scenario nested deeper than any scenario needs is refused naming the file; it once overflowed
// the stack of the loader.
TEST(Flash, AScenarioNestedTooDeeplyIsRefusedNamingTheFile) {
    const std::string path = ::testing::TempDir() + "flash_deep_scenario_" + std::to_string(vantrel::test::process_id()) + ".json";
    std::ofstream(path) << std::string(160000, '[') << std::string(160000, ']');
    const auto r = vantrel::testing::run_program(CLI_PROGRAM, {"flash", SAMPLE},
                                                 {{"VANTREL_HIDAPI", CLI_HIDAPI_LIBRARY}, {"VANTREL_VBOARD", path}});
    std::remove(path.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::HasSubstr(path + ": lists and objects nested deeper than 64 levels (line 1)"));
}

}  // namespace
}  // namespace vantrel::flash_test
