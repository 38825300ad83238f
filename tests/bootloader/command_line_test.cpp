// px881x_bootloader run as a program: its options, help and version, and the paths that end before
// any bus is opened.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <vantrel/bootloader.hpp>

#include "run_program.hpp"
#include "support/test_platform.hpp"

namespace vantrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vantrel::testing::run_program;

const std::string PROGRAM = BOOTLOADER_PROGRAM;

std::string write_file(const std::string& name, const std::string& text) {
    // The process id keeps parallel test processes from sharing a file.
    const std::string path = ::testing::TempDir() + std::to_string(vantrel::test::process_id()) + "_" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(BootloaderCommandLine, WithoutAFileItSaysSoAndFails) {
    const auto r = run_program(PROGRAM, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: --file required. Type -h or --help for help\n");
    EXPECT_EQ(r.out, "");
}

TEST(BootloaderCommandLine, HelpNamesBothOptionsWithTheirTextsAndDefault) {
    const auto r = run_program(PROGRAM, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("-f,--file FILE"));
    EXPECT_THAT(r.out, HasSubstr("C File"));
    EXPECT_THAT(r.out, HasSubstr("--packet_size"));
    EXPECT_THAT(r.out, HasSubstr("=16"));
    EXPECT_THAT(r.out, HasSubstr("Write Burst Packet Size, default is 16"));
    EXPECT_THAT(r.out, HasSubstr("--version"));
}

TEST(BootloaderCommandLine, VersionPrintsTheProgramAndItsVersion) {
    const auto r = run_program(PROGRAM, {"--version"});
    EXPECT_EQ(r.status, 0);
    // std::regex: GoogleTest's own matcher knows no character classes on Windows.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("px881x_bootloader [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
}

// None of these may open a bus: get_bus would say so on standard output when it finds none.
TEST(BootloaderCommandLine, ABadFileOrOptionEndsBeforeAnyBusIsOpened) {
    const std::string open = "const uint8_t firmware_image[] = {\n";
    const auto bad_byte = write_file("cli_bad_byte.c", open + "1, 2,\n0x1FF\n};\n");
    const auto other_vendor = write_file("cli_vendor.c", "int firmware_info[] = {0x46, 1, 2, 3};\n" + open + "1\n};\n");
    const auto empty = write_file("cli_empty.c", "int firmware_info[] = {0x45, 1, 2, 3};\n");
    const auto good = std::string(BOOTLOADER_TEST_DATA "/sample_image.c");
    // An escape sequence in the file (retitle the terminal, ring its bell) is shown, not sent.
    const auto escape = write_file("cli_escape.c", open + "1,\x1b]0;owned\x07\\\n};\n");
    // One byte more than 16-bit flash addresses reach.
    std::string too_long = open;
    for (int line = 0; line < 4096; ++line) too_long += "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n";
    const auto over_flash = write_file("cli_over_flash.c", too_long + "1\n};\n");
    // Over the bound, sparse so that it takes no disk space; a FIFO or a device would wait or never end.
    const auto huge = write_file("cli_huge.c", open);
    std::filesystem::resize_file(huge, vantrel::MAX_IMAGE_FILE_BYTES + 1);
    const std::filesystem::path specials_dir =
        ::testing::TempDir() + "bootloader_cli_" + std::to_string(vantrel::test::process_id());
    std::filesystem::remove_all(specials_dir);
    std::filesystem::create_directories(specials_dir);
    const auto directory = ::testing::TempDir();
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
    };
    std::vector<Case> cases = {
        {{"-f", "/nonexistent/fw.c"}, "Error: Unable to open image file /nonexistent/fw.c: No such file or directory\n", ""},
        {{"--file", bad_byte}, "Error: Invalid image byte in " + bad_byte + " line 3: 511 is outside 0-255\n", ""},
        {{"-f", other_vendor}, "Error: Unexpected Vendor ID, Check C file\n", ""},
        {{"-f", empty}, "Error: The image file holds no firmware bytes\n", ""},
        {{"-f", good, "--packet_size", "sixteen"}, "", "Error: Invalid packet size: sixteen\n"},
        {{"-f", good, "--packet_size", "-1"}, "", "Error: Invalid packet size: -1\n"},
        {{"-f", good, "--packet_size", "010"}, "", "Error: Invalid packet size: 010\n"},
        {{"-f", escape}, "Error: Invalid integer in " + escape + " line 2: '\\x1b]0;owned\\x07\\\\'\n", ""},
        {{"-f", over_flash},
         "Error: The image holds 65537 bytes, more than the 65536 bytes of the chips' flash address space\n", ""},
        {{"-f", directory}, "Error: Invalid image file " + directory + ": not a regular file\n", ""},
        {{"-f", huge}, "Error: Invalid image file " + huge + ": larger than 16777216 bytes (16 MiB)\n", ""},
    };
    for (const auto& special : vantrel::test::special_files(specials_dir))
        cases.push_back({{"-f", special}, "Error: Invalid image file " + special + ": not a regular file\n", ""});
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto r = run_program(PROGRAM, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    for (const auto& path : {bad_byte, other_vendor, empty, escape, over_flash, huge}) std::remove(path.c_str());
    std::filesystem::remove_all(specials_dir);
}

}  // namespace
}  // namespace vantrel
