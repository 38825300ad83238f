// The five built programs end to end: each runs as its own process on a scenario of the virtual
// board, through hidapi's ABI and the FT260 driver, as it would on the bench. The tests feed its
// standard input, interrupt it or let the scenario pull the bridge out, and compare what it printed.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/core.h>

#include <common/monitor.hpp>

#include "board_rig.hpp"
#include "program_run.hpp"

#ifndef PROGRAMS_HIDAPI_LIBRARY
#error "tests/programs/CMakeLists.txt passes the path of the virtual board's hidapi library"
#endif

namespace vantrel::programs_test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string sp(std::size_t n) { return std::string(n, ' '); }

// The directory of the running test's programs, emptied.
std::string test_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string dir = ::testing::TempDir() + "programs_e2e/" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

struct Start {
    std::map<std::string, std::string> more_env;
    std::vector<std::string> args;
    Output output = Output::File;
    long file_size_limit = -1;
};
Start with_env(std::map<std::string, std::string> env) { return {std::move(env), {}, Output::File}; }
Start with_args(std::vector<std::string> args) { return {{}, std::move(args), Output::File}; }
Start with_output(Output output) { return {{}, {}, output}; }
Start with_file_size_limit(long bytes) { return {{}, {}, Output::File, bytes}; }

// Runs `program` on the scenario file `scenario` of the test data, in `dir` (by default a directory
// of the test's own).
std::unique_ptr<ProgramRun> start(const std::string& program, const std::string& scenario, const Start& how = {},
                                  const std::string& dir = test_dir()) {
    std::map<std::string, std::string> env{
        {"VANTREL_HIDAPI", PROGRAMS_HIDAPI_LIBRARY},
        {"VANTREL_VBOARD", std::string(PROGRAMS_TEST_DATA) + "/" + scenario},
    };
    env.insert(how.more_env.begin(), how.more_env.end());
    return std::make_unique<ProgramRun>(std::string(PROGRAMS_BIN_DIR) + "/" + program, env, dir, how.args, how.output,
                                        how.file_size_limit);
}

// Ends a running program as a user does: Ctrl+C, then Enter at the prompt. Returns the exit status.
int interrupt_and_confirm(ProgramRun& run) {
    run.interrupt();
    EXPECT_TRUE(run.wait_for_text("Press enter to exit.")) << run.output();
    EXPECT_TRUE(run.running()) << "the program waits for Enter";
    run.send_line();
    return run.wait_exit();
}

long count_of(const std::string& text, const std::string& what) {
    long n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

// Where `expected` first occurs in `lines` as a subsequence, or a failure naming the first line missing.
::testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    auto it = lines.begin();
    for (const auto& e : expected) {
        it = std::find(it, lines.end(), e);
        if (it == lines.end()) return ::testing::AssertionFailure() << "missing, or out of order: \"" << e << "\"";
        ++it;
    }
    return ::testing::AssertionSuccess();
}

std::string reg_line(int address, const char* name, int reg, int value) {
    return fmt::format("I2C 0x{:02x} REG {:30} 0x{:02x} = 0x{:02x}", address, name, reg, value);
}

std::vector<std::string> startup_lines(int allocation) {
    std::vector<std::string> lines;
    for (auto [name, reg, value] : {std::tuple{"POWER_ALLOCATION", 0x29, allocation}, std::tuple{"PORT_REMAP", 0x26, 0xE4},
                                    std::tuple{"MISC", 0x17, 0x8C}, std::tuple{"PORT_MODE", 0x12, 0xAA},
                                    std::tuple{"DETECT_CLASS_ENABLE", 0x14, 0xFF}}) {
        lines.push_back(reg_line(0x20, name, reg, value));
        lines.push_back(reg_line(0x21, name, reg, value));
    }
    return lines;
}

// The same events through either bridge: the FT260, or the PoE board's CP2112 through our own
// SLABHIDtoSMBus libraries.
class FourpairHostProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(FourpairHostProgram, PowersPairsAndFollowsPdsThatComeAndGo) {
    auto run = start("fourpair_host", GetParam());
    const std::string sending1 = "I2C 0x20 SENDING PUSH-BUTTON ON TO PORT PAIR 1";
    // Port 2's PD is plugged, pulled and plugged again: the host powers its pair twice.
    ASSERT_TRUE(run->wait_for([&](const std::string& out) { return count_of(out, sending1) == 2; })) << run->output();
    EXPECT_EQ(interrupt_and_confirm(*run), 130);
    EXPECT_EQ(run->errors(), "");

    const std::string out = run->output();
    EXPECT_THAT(out, EndsWith("\nPress enter to exit."));
    const auto lines = split_lines(out);
    ASSERT_GE(lines.size(), 14u);
    EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 10), ElementsAreArray(startup_lines(0xFF)));
    // The supply event latched at power-up, handled by the first pass in each quad. The first
    // detections end 0.3 s after the set-up, so a pass that started late also prints them, and its
    // summaries show their bit beside the supply bit.
    const std::string supply20 = reg_line(0x20, "SUPPLY_EVENT_COR", 0x0B, 0x30);
    const std::string supply21 = reg_line(0x21, "SUPPLY_EVENT_COR", 0x0B, 0x30);
    const auto first_pass_end = std::find(lines.begin() + 10, lines.end(), supply21);
    ASSERT_NE(first_pass_end, lines.end());
    const std::vector first_pass(lines.begin() + 10, first_pass_end + 1);
    const std::regex supply_summary(R"(I2C 0x2(0|1) REG INTERRUPT +0x00 = 0x[89a-f][0-9a-f])");
    EXPECT_TRUE(std::regex_match(first_pass.front(), supply_summary)) << first_pass.front();
    EXPECT_THAT(first_pass.front(), StartsWith("I2C 0x20 "));
    EXPECT_EQ(std::count_if(first_pass.begin(), first_pass.end(),
                            [&](const std::string& l) { return std::regex_match(l, supply_summary); }),
              2)
        << ::testing::PrintToString(first_pass);
    EXPECT_TRUE(in_order(first_pass, {supply20, supply21}));
    EXPECT_EQ(count_of(out, "REG SUPPLY_EVENT_COR"), 2) << "the supply event was handled once";
    EXPECT_TRUE(in_order(lines, {"I2C 0x20 PORT 2 DETECT DONE: STATUS: VALID - CC_SINGLE_SIG",
                                 "I2C 0x20 PORT 2 CLASS DONE: STATUS: CLASS_4", sending1,
                                 "I2C 0x20 PORT 2 DETECT DONE: STATUS: OPEN_CIRCUIT - CC_UNKNOWN_INCOMPLETE",
                                 "I2C 0x20 PORT 2 DETECT DONE: STATUS: VALID - CC_SINGLE_SIG",
                                 "I2C 0x20 PORT 2 CLASS DONE: STATUS: CLASS_4", sending1}));
    // The pull shows as a power event and a disconnect before the PD is detected again. (A pass that
    // started late may see the disconnect and the detection that followed it together, and prints
    // the detection first.)
    const auto first_on = std::find(lines.begin(), lines.end(), sending1);
    const auto back = std::find(first_on, lines.end(), "I2C 0x20 PORT 2 DETECT DONE: STATUS: VALID - CC_SINGLE_SIG");
    ASSERT_NE(back, lines.end());
    EXPECT_THAT(std::vector(first_on, back), Contains(StartsWith("I2C 0x20 REG DISCONNECT_PCUT_FAULT_COR")));
    EXPECT_THAT(std::vector(first_on, back), Contains(StartsWith("I2C 0x20 REG POWER_EVENT_COR")));
    // The 4-pair PD on pair 3 classifies on both ports; the pair is sent ON once.
    EXPECT_THAT(lines, Contains("I2C 0x21 PORT 6 CLASS DONE: STATUS: CLASS_6_4P_SS"));
    EXPECT_THAT(lines, Contains("I2C 0x21 PORT 7 CLASS DONE: STATUS: CLASS_6_4P_SS"));
    EXPECT_EQ(count_of(out, "I2C 0x21 SENDING PUSH-BUTTON ON TO PORT PAIR 3"), 1);
    // A detection that failed: reported, never classified or powered.
    EXPECT_THAT(lines, Contains(StartsWith("I2C 0x21 PORT 5 DETECT DONE: STATUS: TOO_LOW - ")));
    EXPECT_EQ(count_of(out, "PORT 5 CLASS DONE"), 0);
    EXPECT_EQ(count_of(out, "SENDING"), 3);
}

INSTANTIATE_TEST_SUITE_P(Bridges, FourpairHostProgram, ::testing::Values("host_pds.json", "host_pds_cp2112.json"),
                         [](const auto& test_case) {
                             return std::string(test_case.param) == "host_pds.json" ? "FT260" : "CP2112";
                         });

TEST(HostProgram, TwopairHostPowersPortsAndIgnoresADetectionWithoutClass) {
    auto run = start("twopair_host", "host_pds.json");
    const std::string sending2 = "I2C 0x20 SENDING PUSH-BUTTON ON TO PORT 2";
    ASSERT_TRUE(run->wait_for([&](const std::string& out) { return count_of(out, sending2) == 2; })) << run->output();
    EXPECT_EQ(interrupt_and_confirm(*run), 130);

    const std::string out = run->output();
    const auto lines = split_lines(out);
    ASSERT_GE(lines.size(), 12u);
    EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 10), ElementsAreArray(startup_lines(0x33)));
    // The supply event, handled in each quad by the first pass: the first quad 1 line follows it.
    // (Ports that classified before a late first pass print their lines before it.)
    const std::string supply20 = reg_line(0x20, "SUPPLY_EVENT_COR", 0x0B, 0x30);
    const auto first_quad1 = std::find_if(lines.begin() + 10, lines.end(),
                                          [](const std::string& l) { return l.rfind("I2C 0x21 ", 0) == 0; });
    EXPECT_TRUE(in_order({lines.begin() + 10, first_quad1}, {supply20}));
    const auto supply21 = std::find(first_quad1, lines.end(), reg_line(0x21, "SUPPLY_EVENT_COR", 0x0B, 0x30));
    ASSERT_NE(supply21, lines.end());
    EXPECT_TRUE(std::all_of(first_quad1, supply21, [](const std::string& l) { return l.rfind("I2C 0x21 ", 0) == 0; }));
    EXPECT_EQ(count_of(out, "REG SUPPLY_EVENT_COR"), 2) << "the supply event was handled once";
    EXPECT_EQ(count_of(out, "REG INTERRUPT"), 0) << "twopair_host does not report INTERRUPT";
    const std::vector<std::string> port2{"I2C 0x20 PORT 2 DETECT DONE: STATUS: VALID",
                                         "I2C 0x20 PORT 2 CLASS DONE - STATUS: CLASS_4", sending2};
    auto twice = port2;
    twice.insert(twice.end(), port2.begin(), port2.end());
    EXPECT_TRUE(in_order(lines, twice));
    // Between the two: the power event of the disconnect, which cleared the port's flag.
    const auto first_on = std::find(lines.begin(), lines.end(), sending2);
    const auto second_detect = std::find(first_on, lines.end(), port2[0]);
    EXPECT_THAT(std::vector(first_on, second_detect), Contains(StartsWith("I2C 0x20 REG POWER_EVENT_COR")));
    // Port 5's detection ends without class: nothing at all is printed for it.
    EXPECT_EQ(count_of(out, "PORT 5"), 0);
    EXPECT_THAT(lines, Contains("I2C 0x21 PORT 6 CLASS DONE - STATUS: CLASS_6_4P_SS"));
}

// The screens of a monitor's output: what follows each form feed.
std::vector<std::string> screens_of(const std::string& out) {
    std::vector<std::string> screens;
    std::size_t pos = out.find('\f');
    while (pos != std::string::npos) {
        const std::size_t next = out.find('\f', pos + 1);
        screens.push_back(out.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
        pos = next;
    }
    return screens;
}

const std::string kPrompt = "Press enter to exit.";

// The last complete screen, and whether the prompt followed it.
std::vector<std::string> last_screen(const std::string& out, bool* prompted = nullptr) {
    const auto screens = screens_of(out);
    if (screens.empty()) return {};
    std::string last = screens.back();
    const bool with_prompt = last.size() >= kPrompt.size() && last.substr(last.size() - kPrompt.size()) == kPrompt;
    if (prompted) *prompted = with_prompt;
    if (with_prompt) last.erase(last.size() - kPrompt.size());
    // A screen still being written ends without its line break.
    else if (last.empty() || last.back() != '\n') last = screens.size() > 1 ? screens[screens.size() - 2] : "";
    return split_lines(last);
}

struct WatchCase {
    const char* name;
    const char* program;
    const char* scenario;
    std::vector<std::string> screen;  // the steady screen of monitor_pds.json, date-time line left out
    // What get_bus prints on the start-up screen: the meter asks for device index 2, which one
    // CP2112 does not have, before the chip object opens the first bridge itself.
    std::string bus_selection = "";
};

std::vector<std::string> short_screen(const std::string& port2, const std::string& port4, const std::string& port5) {
    return {"PSE Temperature: 34.77 C",
            "VPWR Voltage: 54.0 V",
            "Port 0 Detect: TOO_LOW        ",
            "Port 1 Detect: OPEN_CIRCUIT   ",
            port2,
            "Port 3 Detect: OPEN_CIRCUIT   ",
            port4,
            port5,
            "Port 6 Detect: OPEN_CIRCUIT   ",
            "Port 7 Detect: OPEN_CIRCUIT   "};
}

std::vector<std::string> long_screen() {
    const std::string off = "  R = 49805  Ohm  C = 0     nF  ";
    auto on = [](int port, const char* cls, const char* watts) {
        return fmt::format("Port {} Detect: VALID{} CC_SINGLE_SIG{}  R = 25000  Ohm  C = 100   nF  Requested: {:17} "
                           "Assigned: {:17}  Power: {}W",
                           port, std::string(27, ' '), std::string(4, ' '), cls, cls, watts);
    };
    return {"PSE FW: 0x25",
            "PSE Temperature: 34.77 C",
            "VPWR Voltage: 54.0 V",
            "Port 0 Detect: TOO_LOW" + sp(43) + "  R = 11914  Ohm  C = 100   nF  ",
            "Port 1 Detect: OPEN_CIRCUIT" + sp(38) + off,
            on(2, "CLASS_4", "20.00"),
            "Port 3 Detect: OPEN_CIRCUIT" + sp(38) + off,
            on(4, "CLASS_6_4P_SS", "22.50"),
            on(5, "CLASS_6_4P_SS", "22.50"),
            "Port 6 Detect: OPEN_CIRCUIT" + sp(38) + off,
            "Port 7 Detect: OPEN_CIRCUIT" + sp(38) + off};
}

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class WatchProgram : public ::testing::TestWithParam<WatchCase> {};

TEST_P(WatchProgram, RedrawsItsScreenUntilCtrlC) {
    const auto& c = GetParam();
    const bool meter = std::string(c.program) == "fourpair_watch_meter";
    auto run = start(c.program, c.scenario);
    auto steady = [&](const std::vector<std::string>& screen) {
        return meter ? screen.size() == 12 && std::vector(screen.begin() + 1, screen.end()) == c.screen
                     : screen == c.screen;
    };
    ASSERT_TRUE(run->wait_for([&](const std::string& out) { return steady(last_screen(out)); }))
        << "last screen:\n" << ::testing::PrintToString(last_screen(run->output()));
    EXPECT_EQ(interrupt_and_confirm(*run), 130);
    EXPECT_EQ(run->errors(), "");

    const std::string out = run->output();
    const auto screens = screens_of(out);
    ASSERT_GE(screens.size(), 3u);
    EXPECT_EQ(out.substr(0, out.find('\f', 1)), "\fConfiguring the PSE into auto mode...\n" + c.bus_selection + "Done!\n");
    bool prompted = false;
    const auto final_screen = last_screen(out, &prompted);
    EXPECT_TRUE(prompted) << "the prompt follows a complete screen";
    EXPECT_TRUE(steady(final_screen)) << ::testing::PrintToString(final_screen);
    if (meter) {
        EXPECT_TRUE(std::regex_match(final_screen[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?)")))
            << final_screen[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Monitors, WatchProgram,
    ::testing::Values(
        WatchCase{"fourpair_watch", "fourpair_watch", "monitor_pds.json",
                  short_screen("Port 2 Detect: VALID CC_SINGLE_SIG" + sp(4) + " Requested: CLASS_4" + sp(10) +
                                   " Assigned: CLASS_4" + sp(10) + " Power: 20.00W",
                               "Port 4 Detect: VALID CC_SINGLE_SIG" + sp(4) + " Requested: CLASS_6_4P_SS" + sp(4) +
                                   " Assigned: CLASS_6_4P_SS" + sp(4) + " Power: 22.50W",
                               "Port 5 Detect: VALID CC_SINGLE_SIG" + sp(4) + " Requested: CLASS_6_4P_SS" + sp(4) +
                                   " Assigned: CLASS_6_4P_SS" + sp(4) + " Power: 22.50W")},
        // 2-pair power: no connection check, and the class 6 PD is demoted to the 30 W of class 4.
        WatchCase{"twopair_watch", "twopair_watch", "monitor_pds.json",
                  short_screen("Port 2 Detect: VALID " + sp(17) + " Requested: CLASS_4" + sp(10) + " Assigned: CLASS_4" +
                                   sp(10) + " Power: 20.00W",
                               "Port 4 Detect: VALID " + sp(17) + " Requested: CLASS_6_4P_SS" + sp(4) +
                                   " Assigned: CLASS_4" + sp(10) + " Power: 12.75W",
                               "Port 5 Detect: VALID " + sp(17) + " Requested: CLASS_6_4P_SS" + sp(4) +
                                   " Assigned: CLASS_4" + sp(10) + " Power: 12.75W")},
        WatchCase{"fourpair_watch_meter", "fourpair_watch_meter", "monitor_pds.json", long_screen()},
        WatchCase{"fourpair_watch_meter_on_CP2112", "fourpair_watch_meter", "monitor_pds_cp2112.json", long_screen(),
                  "Unable to open any i2c buses\n"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

std::vector<std::string> log_files(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("fourpair_watch_", 0) == 0) files.push_back(entry.path().string());
    }
    return files;
}

TEST(MeterLog, HoldsEveryPollOfTheScreenWithItsTimeStamps) {
    auto run = start("fourpair_watch_meter", "monitor_pds.json");
    ASSERT_TRUE(run->wait_for([](const std::string& out) { return count_of(out, "Power: 22.50W") >= 4; }))
        << run->output();
    EXPECT_EQ(interrupt_and_confirm(*run), 130);

    const auto files = log_files(run->dir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(std::filesystem::path(files[0]).filename().string(),
                                 std::regex(R"(fourpair_watch_\d{8}-\d{6}\.log)")))
        << files[0];
    const auto records = split_lines(read_file(files[0]));
    const auto screens = screens_of(run->output());
    // One poll is 11 records; every poll drawn was logged, and none was cut short by Ctrl+C.
    ASSERT_EQ(records.size() % 11, 0u);
    ASSERT_EQ(records.size() / 11, screens.size() - 1) << "screens after the start-up screen";
    const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} .*)");
    for (const auto& r : records) ASSERT_TRUE(std::regex_match(r, stamp)) << r;
    // The last poll's records carry the texts of the last screen, below its date-time line.
    const auto screen = last_screen(run->output());
    ASSERT_EQ(screen.size(), 12u);
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(records[records.size() - 11 + i].substr(24), screen[i + 1]);
}

// A log that cannot be written (every name the meter may choose within a minute is a link to
// /dev/full) ends the meter after its first screen, with the reason on standard error after the
// prompt, where no later screen wipes it.
TEST(MeterLog, ARecordThatCannotBeWrittenEndsTheMeter) {
    const std::string dir = test_dir();
    const auto now = std::chrono::system_clock::now();
    for (int s = 0; s < 60; ++s) {
        std::filesystem::create_symlink("/dev/full", dir + "/" + programs::log_file_name(now + std::chrono::seconds(s)));
    }
    auto run = start("fourpair_watch_meter", "monitor_pds.json", {}, dir);
    run->send_line();
    EXPECT_EQ(run->wait_exit(), 1);
    EXPECT_THAT(run->errors(), AllOf(StartsWith("Error: cannot write the log file fourpair_watch_"),
                                     HasSubstr("No space left on device"), EndsWith("\n")));
    const std::string out = run->output();
    EXPECT_EQ(screens_of(out).size(), 2u) << "the start-up screen and the first poll's";
    bool prompted = false;
    EXPECT_EQ(last_screen(out, &prompted).size(), 12u) << "the whole screen is shown";
    EXPECT_TRUE(prompted);
}

// On a terminal the monitors clear it with the terminal's own sequence, asked of `clear` once at
// start-up (the `clear` first in PATH here counts its runs), and Ctrl+C typed there stops them.
TEST(MonitorOnATerminal, ClearsWithTheTerminalsSequenceAskedOnceAndStopsOnCtrlC) {
    const std::string dir = test_dir();
    const char* path_now = std::getenv("PATH");
    const std::string path = path_now != nullptr ? path_now : "/usr/bin:/bin";
    std::filesystem::create_directories(dir + "/bin");
    {
        std::ofstream script(dir + "/bin/clear");
        script << "#!/bin/sh\necho run >> '" << dir << "/clear_runs'\nPATH='" << path << "' exec clear \"$@\"\n";
    }
    std::filesystem::permissions(dir + "/bin/clear", std::filesystem::perms::owner_all);
    TerminalRun run(std::string(PROGRAMS_BIN_DIR) + "/fourpair_watch",
                    {{"VANTREL_HIDAPI", PROGRAMS_HIDAPI_LIBRARY},
                     {"VANTREL_VBOARD", std::string(PROGRAMS_TEST_DATA) + "/monitor_pds.json"},
                     {"TERM", "xterm"},
                     {"PATH", dir + "/bin:" + path}},
                    dir);
    const std::string clear = "\x1b[H\x1b[2J";  // what clear sends to an xterm
    ASSERT_TRUE(run.wait_for([&](const std::string& s) { return count_of(s, clear) >= 5 && count_of(s, "Power: 22.50W") >= 4; }))
        << ::testing::PrintToString(run.screen());
    run.type("\x03");  // Ctrl+C
    ASSERT_TRUE(run.wait_for([](const std::string& s) { return s.find(kPrompt) != std::string::npos; }))
        << ::testing::PrintToString(run.screen().substr(run.screen().size() > 2000 ? run.screen().size() - 2000 : 0));
    run.type("\r");  // Enter
    EXPECT_EQ(run.wait_exit(), 130);
    const std::string screen = run.screen();
    EXPECT_EQ(screen.find('\f'), std::string::npos) << "no form feeds on a terminal";
    // The screen after the last clear is a complete one, followed by the prompt.
    std::string last = screen.substr(screen.rfind(clear) + clear.size());
    if (last.rfind("\x1b[3J", 0) == 0) last.erase(0, 4);  // and the scroll-back, where the terminal has it
    // The terminal echoes the Ctrl+C as "^C" wherever the output stood when it was typed.
    if (const auto echo = last.find("^C"); echo != std::string::npos) last.erase(echo, 2);
    EXPECT_THAT(last, StartsWith("PSE Temperature: 34.77 C\r\nVPWR Voltage: 54.0 V\r\nPort 0 Detect: TOO_LOW"));
    EXPECT_THAT(last, HasSubstr("Port 7 Detect: OPEN_CIRCUIT   \r\n" + kPrompt));
    EXPECT_EQ(read_file(dir + "/clear_runs"), "run\n");
}

struct EndCase {
    const char* program;
    bool meter;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.program; }

class ProgramEnd : public ::testing::TestWithParam<EndCase> {};

// The scenario pulls the bridge out while the program polls: the bus error ends the loop through the prompt.
TEST_P(ProgramEnd, ABridgePulledOutEndsTheProgramThroughThePrompt) {
    const std::string dir = test_dir();
    std::filesystem::create_directories(dir + "/cues");
    auto run = start(GetParam().program, "unplug.json", with_env({{"VANTREL_VBOARD_CUES", dir + "/cues"}}), dir);
    // Pulled once the program polls (its first screen, or the PD powered), however long that took.
    const bool host = std::string(GetParam().program).find("host") != std::string::npos;
    ASSERT_TRUE(run->wait_for([host](const std::string& out) {
        return out.find(host ? "SENDING PUSH-BUTTON ON" : "Port 7 Detect:") != std::string::npos;
    })) << run->output();
    std::ofstream(dir + "/cues/pull").close();
    run->send_line();  // Enter, already waiting when the prompt comes
    EXPECT_EQ(run->wait_exit(), 1) << run->output();
    EXPECT_THAT(run->output(), EndsWith(kPrompt));
    EXPECT_THAT(run->errors(), AllOf(StartsWith("Error: "), HasSubstr("Device disconnected"), EndsWith("\n")));
    if (GetParam().meter) {
        const auto files = log_files(run->dir());
        ASSERT_EQ(files.size(), 1u);
        const auto records = split_lines(read_file(files[0]));
        EXPECT_GE(records.size(), 11u);
        EXPECT_EQ(records.size() % 11, 0u) << "only complete polls are logged";
    }
}

TEST_P(ProgramEnd, WithoutABridgeTheFirstChipAccessFails) {
    auto run = start(GetParam().program, "no_bridge.json");
    run->send_line();
    EXPECT_EQ(run->wait_exit(), 1) << run->output();
    const std::string out = run->output();
    // The meter asks get_bus itself, then the chip object asks again.
    EXPECT_EQ(count_of(out, "Unable to open any i2c buses\n"), GetParam().meter ? 2 : 1) << out;
    EXPECT_THAT(out, EndsWith("Unable to open any i2c buses\n" + kPrompt));
    EXPECT_EQ(run->errors(), "Error: No I2C bus: no bridge was opened, or the chip object was closed\n");
}

// The CP2112 libraries are loaded before anything else: without them a program stops at once,
// with no prompt to wait at and no log file left behind.
TEST_P(ProgramEnd, AMissingCp2112LibraryStopsItBeforeItsGuard) {
    auto run = start(GetParam().program, "monitor_pds.json", with_env({{"VANTREL_SLAB_DIR", "/nonexistent/slab"}}));
    EXPECT_EQ(run->wait_exit(), 1);
    EXPECT_EQ(run->output(), "");
    EXPECT_THAT(run->errors(), AllOf(StartsWith("Error: "), HasSubstr("Cannot load the CP2112 library"), EndsWith("\n")));
    EXPECT_THAT(log_files(run->dir()), ::testing::IsEmpty());
}

// Any argument shows how to run the program, and nothing else happens: no bus, no prompt, no log.
TEST_P(ProgramEnd, AnyArgumentShowsHowToRunItAndTouchesNoBus) {
    const std::string program = GetParam().program;
    const std::string dir = test_dir();
    auto help = start(program, "monitor_pds.json", with_args({"--help"}), dir + "/help");
    EXPECT_EQ(help->wait_exit(), 0);
    EXPECT_THAT(help->output(), AllOf(StartsWith("Usage: " + program + "\n\n"), HasSubstr("\nIt takes no options."),
                                      EndsWith(" " + program + "\n")));
    EXPECT_EQ(help->errors(), "");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"--help", "--help"}, {"now"}}) {
        auto wrong = start(program, "monitor_pds.json", with_args(args), dir + "/wrong");
        EXPECT_EQ(wrong->wait_exit(), 1);
        EXPECT_EQ(wrong->output(), "");
        EXPECT_THAT(wrong->errors(), AllOf(StartsWith(program + " takes no arguments; given: \"" + args[0] + "\""),
                                           HasSubstr("\n\nUsage: " + program + "\n"), Not(HasSubstr("Error"))));
    }
    EXPECT_THAT(log_files(dir + "/help"), ::testing::IsEmpty());
    EXPECT_THAT(log_files(dir + "/wrong"), ::testing::IsEmpty());
}

// Standard output on a full device: the first line or screen that cannot be written ends the
// program through its prompt, with the reason, instead of polling on unseen.
TEST_P(ProgramEnd, AnOutputThatCannotBeWrittenEndsIt) {
    auto run = start(GetParam().program, "monitor_pds.json", with_output(Output::DevFull));
    run->send_line();
    EXPECT_EQ(run->wait_exit(), 1);
    EXPECT_THAT(run->errors(),
                AllOf(StartsWith("Error: cannot write to "), HasSubstr("No space left on device"), EndsWith("\n")));
}

// Standard output into a file that can grow no further (ulimit -f): the first lines arrive, then a
// line that cannot be written ends the program with the reason, instead of running on unseen. The
// limit lets the hosts' start-up lines and the monitors' first screen through.
TEST_P(ProgramEnd, AnOutputThatFillsUpAfterItsFirstLinesEndsIt) {
    constexpr long kLimit = 600;
    auto run = start(GetParam().program, "monitor_pds.json", with_file_size_limit(kLimit));
    run->send_line();
    EXPECT_EQ(run->wait_exit(), 1) << run->output();
    const std::string out = run->output();
    const bool host = GetParam().program == std::string("fourpair_host") || GetParam().program == std::string("twopair_host");
    EXPECT_THAT(out, host ? HasSubstr(reg_line(0x21, "DETECT_CLASS_ENABLE", 0x14, 0xFF) + "\n") : HasSubstr("Done!\n"));
    if (GetParam().meter) {
        // Its log is under the same limit and fills up first: either write ends it.
        EXPECT_THAT(run->errors(), AllOf(StartsWith("Error: cannot write "), HasSubstr("File too large"), EndsWith("\n")));
        return;
    }
    EXPECT_EQ(run->errors(), "Error: cannot write to standard output: File too large\n");
    EXPECT_EQ(static_cast<long>(out.size()), kLimit) << "it wrote until the file was full";
}

// Without a standard output at all the program ends at once: a file it opened later (the meter's
// log, a bridge) would take its place and receive the screens.
TEST_P(ProgramEnd, AClosedStandardOutputEndsItAtOnce) {
    auto run = start(GetParam().program, "monitor_pds.json", with_output(Output::Closed));
    EXPECT_EQ(run->wait_exit(), 1);
    EXPECT_EQ(run->errors(), "Error: standard output is closed\n");
    EXPECT_THAT(log_files(run->dir()), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(AllPrograms, ProgramEnd,
                         ::testing::Values(EndCase{"fourpair_watch_meter", true}, EndCase{"fourpair_watch", false},
                                           EndCase{"twopair_watch", false}, EndCase{"fourpair_host", false},
                                           EndCase{"twopair_host", false}),
                         [](const auto& test_case) { return std::string(test_case.param.program); });

}  // namespace
}  // namespace vantrel::programs_test
