// vantrel flash end to end on the virtual board through both bridges: every byte of the image, on the
// braces' lines too, reaches the chips; a refused image never reaches the board; errors go to
// standard error; an output that cannot be written and a signal mid-update are failures that say so.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_flash_program.hpp"

namespace {

using vantrel::testing::read_file;
using vantrel::testing::RunResult;
using vantrel::testing::Stdout;

std::string data(const std::string& name) { return std::string(CLI_TEST_DATA) + "/" + name; }

// The scenario's board with a transfer log of its own: "W 0x7f 0x61 16" (a write: address,
// register, byte count), "X" a reset pulse. No log file at all: the program never reached the board.
class FlashBoard {
public:
    explicit FlashBoard(std::string scenario) : scenario_(std::move(scenario)) {}
    ~FlashBoard() { std::remove(log_path().c_str()); }

    std::map<std::string, std::string> env() const {
        return {{"VANTREL_HIDAPI", CLI_HIDAPI_LIBRARY}, {"VANTREL_VBOARD", scenario_}, {"VANTREL_VBOARD_LOG", log_path()}};
    }
    RunResult run(const std::vector<std::string>& args) {
        std::remove(log_path().c_str());
        return vantrel::testing::run_program(CLI_PROGRAM, args, env());
    }
    std::vector<std::string> transfers() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(log_path()));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The image bytes that reached the chips: the data written to FLASH_DATA (0x61) at the global
    // address.
    std::size_t streamed() const {
        std::size_t bytes = 0;
        for (const auto& t : transfers())
            if (t.rfind("W 0x7f 0x61 ", 0) == 0) bytes += std::stoul(t.substr(12));
        return bytes;
    }
    std::string log_path() const { return ::testing::TempDir() + "flash_transfers_" + std::to_string(getpid()) + ".txt"; }

private:
    std::string scenario_;
};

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

std::string write_image(const std::string& text) {
    const std::string path = ::testing::TempDir() + "flash_image_" + std::to_string(::getpid()) + ".c";
    std::ofstream(path) << text;
    return path;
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

const std::string SAMPLE = std::string(CLI_SOURCE_DIR) + "/tests/bootloader/data/sample_image.c";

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

// A result that cannot be written is a failure that still says what happened; with standard output
// closed nothing is started, since the first file opened would take its place.
TEST(Flash, AnOutputThatCannotBeWrittenIsAFailure) {
    FlashBoard board(data("ft260.json"));
    const auto full = vantrel::testing::run_with_stdout(CLI_PROGRAM, {"flash", SAMPLE}, board.env(), Stdout::Full);
    EXPECT_EQ(full.err, "Error: Unable to write to standard output: No space left on device; the result was: Success\n");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(board.streamed(), 96u);

    std::remove(board.log_path().c_str());
    const auto closed = vantrel::testing::run_with_stdout(CLI_PROGRAM, {"flash", SAMPLE}, board.env(), Stdout::Closed);
    // The command line refuses it for every subcommand, before flash is reached.
    EXPECT_EQ(closed.err, "Error: standard output is closed\n");
    EXPECT_EQ(closed.status, 1);
    EXPECT_THAT(board.transfers(), ::testing::IsEmpty());
}

// An image long enough that, at a millisecond per report, its stream lasts for seconds.
std::string long_image() {
    std::string text = INFO + OPEN;
    for (int line = 0; line < 1250; ++line) {
        for (int i = 0; i < 16; ++i) text += std::to_string((line * 16 + i) & 0xFF) + ", ";
        text += "\n";
    }
    return text + "};\n";
}

struct StopCase {
    const char* name;
    int signal_number;
    const char* error;
};

class FlashStopped : public ::testing::TestWithParam<StopCase> {};

// Ctrl+C (SIGINT) or SIGTERM while the image streams: the chips were erased and hold part of it, so
// the user hears that they need the update again; the status is the shell's for the signal.
TEST_P(FlashStopped, MidStreamSaysTheUpdateIsNeededAgain) {
    const std::string image = write_image(long_image());
    const auto [status, shown] = vantrel::testing::signal_when_shown(
        CLI_PROGRAM, {"flash", image},
        {{"VANTREL_HIDAPI", CLI_HIDAPI_LIBRARY},
         {"VANTREL_VBOARD", std::string(CLI_SOURCE_DIR) + "/tests/faults/data/bootload_ft260_slow.json"}},
        "Flashing: ", GetParam().signal_number);
    std::remove(image.c_str());
    EXPECT_EQ(status, 128 + GetParam().signal_number) << shown;
    const std::regex stopped(std::string(R"(\rFlashing: (\d+) of 20000 bytes\r\n)") + GetParam().error +
                             R"(\r\nThe firmware update was interrupted: .* may need the update again\.\r\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown, m, stopped)) << shown.substr(shown.size() > 600 ? shown.size() - 600 : 0);
    EXPECT_LT(std::stoi(m[1]), 20000);
}

INSTANTIATE_TEST_SUITE_P(Signals, FlashStopped,
                         ::testing::Values(StopCase{"CtrlC", SIGINT, "Error: Interrupted by the user"},
                                           StopCase{"SIGTERM", SIGTERM, R"(Error: Terminated \(SIGTERM\))"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A scenario nested deeper than any scenario needs is refused naming the file; it once overflowed
// the stack of the loader.
TEST(Flash, AScenarioNestedTooDeeplyIsRefusedNamingTheFile) {
    const std::string path = ::testing::TempDir() + "flash_deep_scenario_" + std::to_string(::getpid()) + ".json";
    std::ofstream(path) << std::string(160000, '[') << std::string(160000, ']');
    const auto r = vantrel::testing::run_program(CLI_PROGRAM, {"flash", SAMPLE},
                                                 {{"VANTREL_HIDAPI", CLI_HIDAPI_LIBRARY}, {"VANTREL_VBOARD", path}});
    std::remove(path.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::HasSubstr(path + ": lists and objects nested deeper than 64 levels (line 1)"));
}

}  // namespace
