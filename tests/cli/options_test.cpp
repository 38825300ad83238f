// The command line's typed options and arguments: a number outside its range, or no number at all,
// is a command-line mistake (status 2) that names the option and the range, refused before a bridge
// is opened; and the port actions as subcommands of port, with their own arguments and options.

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_board.hpp"
#include "run_program.hpp"

namespace {

using nlohmann::json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using vantrel::testing::read_file;
using vantrel::testing::run_program;
using vantrel::testing::RunResult;
using vantrel::cli_test::Board;


struct Mistake {
    std::vector<std::string> args;
    const char* message;  // after "Error: "
};

// Every option and argument with a range: past each end where it has one, and a word that is no
// number of its kind.
const Mistake kMistakes[] = {
    {{"get", "timing", "--quad", "2"}, "--quad 2: quad numbers 0 to 1 are wanted"},
    {{"dump", "-q", "one"}, "--quad one: quad numbers 0 to 1 are wanted"},
    {{"set", "timing.tlim", "1", "-q", "-1"}, "--quad -1: quad numbers 0 to 1 are wanted"},
    {{"status", "--port", "8"}, "--port 8: port numbers 0 to 7 are wanted"},
    {{"status", "-p", "-1"}, "--port -1: port numbers 0 to 7 are wanted"},
    {{"status", "--port", "2.5"}, "--port 2.5: port numbers 0 to 7 are wanted"},
    {{"port", "8", "on"}, "port N 8: port numbers 0 to 7 are wanted"},
    {{"port", "x"}, "port N x: port numbers 0 to 7 are wanted"},
    {{"port", "3", "on", "--wait", "61"}, "--wait 61: seconds 0 to 60 are wanted"},
    {{"port", "3", "off", "--wait", "-0.5"}, "--wait -0.5: seconds 0 to 60 are wanted"},
    {{"port", "3", "detect", "--wait", "soon"}, "--wait soon: seconds 0 to 60 are wanted"},
    {{"port", "3", "classify", "--wait", "nan"}, "--wait nan: seconds 0 to 60 are wanted"},
    {{"port", "3", "reset", "--wait", "inf"}, "--wait inf: seconds 0 to 60 are wanted"},
    {{"port", "3", "police", "128"}, "port police W 128: watts 0 to 127.5 are wanted"},
    {{"port", "3", "police", "lots"}, "port police W lots: watts 0 to 127.5 are wanted"},
    {{"port", "3", "priority", "8"}, "port 3 priority 8: high, low or 0 to 7 is wanted"},
    {{"port", "3", "priority", "medium"}, "port 3 priority medium: high, low or 0 to 7 is wanted"},
    {{"port", "3", "mode"}, "port 3 mode: a value is wanted"},
    {{"power", "--pair", "4", "--allocation", "p_30w"}, "--pair 4: port pair numbers 0 to 3 are wanted"},
    {{"power", "--pair", "two"}, "--pair two: port pair numbers 0 to 3 are wanted"},
    {{"watch", "--interval", "3601"}, "--interval 3601: seconds 0 to 3600 are wanted"},
    {{"watch", "-i", "fast"}, "--interval fast: seconds 0 to 3600 are wanted"},
    {{"watch", "--count", "0"}, "--count 0: numbers of passes 1 to 1000000000 are wanted"},
    {{"events", "-n", "1.5"}, "--count 1.5: numbers of passes 1 to 1000000000 are wanted"},
    {{"events", "--interval", "-1"}, "--interval -1: seconds 0 to 3600 are wanted"},
    {{"flash", "image.c", "--packet-size", "65536"}, "--packet-size 65536: bytes 0 to 65535 are wanted"},
    {{"flash", "image.c", "--packet-size", "-1"}, "--packet-size -1: bytes 0 to 65535 are wanted"},
    {{"serve", "--interval", "1e9"}, "--interval 1e9: seconds 0 to 3600 are wanted"},
    {{"serve", "--history", "1"}, "--history 1: numbers of samples 2 to 86400 are wanted"},
    {{"serve", "--history", "many"}, "--history many: numbers of samples 2 to 86400 are wanted"},
    {{"line", "reset", "--time", "0"}, "--time 0: seconds 0.001 to 10 are wanted"},
    {{"line", "reset", "--time", "10.5"}, "--time 10.5: seconds 0.001 to 10 are wanted"},
};

TEST(TypedOptions, AValueOutOfRangeOrOfTheWrongKindIsAMistakeNamedBeforeTheBridgeIsOpened) {
    Board board("ft260.json");
    for (const auto& c : kMistakes) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = board.run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Error: ") + c.message + "\n");
        EXPECT_THAT(board.transfers(), IsEmpty());
        // With --json, the same mistake as an object a script reads.
        auto args = c.args;
        args.emplace_back("--json");
        r = board.run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, json({{"error", c.message}, {"kind", "usage"}}).dump() + "\n");
        EXPECT_THAT(board.transfers(), IsEmpty());
    }
}

// In range, in any form the parser reads (hex, exponents), the handler gets the number.
TEST(TypedOptions, AValueInRangeReachesTheCommandAsANumber) {
    Board board("ft260.json");
    auto r = board.run({"status", "--port", "0x2", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto ports = json::parse(r.out)["ports"];
    ASSERT_EQ(ports.size(), 1U);
    EXPECT_EQ(ports[0]["port"], 2);
    // The chip keeps police power in 0.5 W steps.
    r = board.run({"port", "0x3", "police", "1.55e1", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["police_w"], 15.5);
    r = board.run({"port", "3", "priority", "0x5", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["priority"], 5);
}

// The form scripts use, vantrel port N ACTION [VALUE], is the nested subcommands'.
TEST(PortActions, AreSubcommandsOfPortWithTheirOwnHelpAndOptions) {
    const auto port = run_program(CLI_PROGRAM, {"help", "port"});
    ASSERT_EQ(port.status, 0) << port.err;
    for (const char* action : {"on", "off", "reset", "detect", "classify", "mode", "priority", "police"})
        EXPECT_THAT(port.out, HasSubstr(std::string("\n  ") + action + " ")) << action;
    const auto on = run_program(CLI_PROGRAM, {"port", "3", "on", "--help"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_THAT(on.out, AllOf(HasSubstr("vantrel port on"), HasSubstr("--wait S"), HasSubstr("seconds 0 to 60")));
    // --wait belongs to the actions that wait, not to mode.
    const auto mode = run_program(CLI_PROGRAM, {"port", "3", "mode", "--help"});
    EXPECT_THAT(mode.out, AllOf(HasSubstr("MODE"), Not(HasSubstr("--wait"))));

    Board board("ft260.json");
    auto r = board.run({"port", "3", "mode", "auto", "on"});
    EXPECT_EQ(r.status, 2) << "one action a run";
    EXPECT_THAT(board.transfers(), IsEmpty());
    r = board.run({"port", "3", "mode", "off", "--wait", "1"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_THAT(board.transfers(), IsEmpty());
    r = board.run({"port", "2", "on", "--wait", "0", "--json"});
    ASSERT_THAT(r.status, ::testing::AnyOf(0, 1)) << r.err;
    EXPECT_EQ(json::parse(r.out)["action"], "on");
}

}  // namespace
