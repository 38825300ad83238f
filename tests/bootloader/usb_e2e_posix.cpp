// px881x_bootloader end to end where it meets what only POSIX systems have: a standard output that is
// /dev/full or closed, a terminal for its progress, and the dynamic loader's own reasons for refusing a
// library.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_flash_program.hpp"

#ifdef BOOTLOADER_HIDAPI_LIBRARY

#include "bootloader/usb_board.hpp"

namespace vantrel::bootloader_test {
namespace {

using vantrel::testing::run_with_stderr_terminal;

// A result that cannot be written (a full disk, a closed output) is a failure that still says what
// happened; with standard output closed nothing is started, since the first file opened would take
// its place.
TEST(BootloaderUsbEndToEnd, AnOutputThatCannotBeWrittenIsAFailure) {
    using vantrel::testing::Stdout;
    struct Case {
        std::vector<std::string> args;
        Stdout stdout_kind;
        std::string err;
        bool updated;
    };
    const Case cases[] = {
        {{"-f", SAMPLE}, Stdout::Full,
         "Error: Unable to write to standard output: No space left on device; the result was: Success\n", true},
        {{"-f", SAMPLE}, Stdout::Closed, "Error: Unable to write to standard output: it is closed\n", false},
        {{"--help"}, Stdout::Full, "Error: Unable to write to standard output: No space left on device\n", false},
        {{"--version"}, Stdout::Full, "Error: Unable to write to standard output: No space left on device\n", false},
        {{"--version"}, Stdout::Closed, "Error: Unable to write to standard output: it is closed\n", false},
    };
    LoggedBoard board("ft260_two_chips.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + (c.stdout_kind == Stdout::Full ? " full" : " closed"));
        std::remove(board.log_path().c_str());
        const auto r = vantrel::testing::run_with_stdout(PROGRAM, c.args, board.env(), c.stdout_kind);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(board.streamed(), c.updated ? 96u : 0u);
    }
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

// The progress follows the packets, so 0x20 shows as steps of 32 bytes.
TEST(BootloaderUsbEndToEnd, ShowsTheStreamsProgressOnATerminal) {
    const auto r =
        run_with_stderr_terminal(PROGRAM, {"-f", SAMPLE, "--packet_size", "0x20"}, board_environment("ft260_two_chips.json"));
    EXPECT_EQ(r.out, "Success\n");
    EXPECT_EQ(r.err, "\rFlashing: 0 of 96 bytes\rFlashing: 32 of 96 bytes\rFlashing: 64 of 96 bytes"
                     "\rFlashing: 96 of 96 bytes\r\n");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace vantrel::bootloader_test

#endif
