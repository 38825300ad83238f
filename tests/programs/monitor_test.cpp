// The monitors' poll loop and screens in process: the lines of both screen forms, the reads of one
// poll, the log records, and the loop's stop.

#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>

#include <spdlog/spdlog.h>

#include <common/monitor.hpp>
#include <common/texts.hpp>

#include "board_rig.hpp"

namespace vantrel::programs_test {
namespace {

using programs::Console;
using programs::Monitor;
using programs::PortRecord;
using programs::PowerPlan;
using programs::ScreenForm;
using vboard::Transfer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Op = Transfer::Op;

std::string sp(std::size_t n) { return std::string(n, ' '); }

// Codes of the register tables, written out so that a wrong table entry shows.
constexpr int kValid = 4, kOpen = 6, kPseToPse = 7;
constexpr int kClass4 = 4, kClass6 = 9;          // class result codes
constexpr int kCcUnknown = 0, kCcSingle = 1, kCcDual = 2;

PortRecord on_port(int port, int detection, int cc, int requested, int assigned, double watts) {
    PortRecord r;
    r.port = port;
    r.on = true;
    r.detection = detection;
    r.resistance = 25000;
    r.capacitance = 100e-9;
    r.connection_check = cc;
    r.probed_class = 4;
    r.requested_class = requested;
    r.assigned_class = assigned;
    r.power = watts;
    return r;
}

PortRecord off_port(int port, int detection, double ohms = 49805, double farads = 0) {
    PortRecord r;
    r.port = port;
    r.detection = detection;
    r.resistance = ohms;
    r.capacitance = farads;
    return r;
}

struct LineCase {
    const char* name;
    PortRecord record;
    ScreenForm form;
    std::string expected;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class PortLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(PortLines, AreBuiltAsTheScreenShowsThem) {
    const auto& c = GetParam();
    EXPECT_EQ(programs::port_line(PX8814DEFS, c.record, c.form), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    BothForms, PortLines,
    ::testing::Values(
        LineCase{"LongOn", on_port(2, kValid, kCcSingle, kClass4, kClass4, 19.996), ScreenForm::Long,
                 "Port 2 Detect: VALID" + sp(27) + " CC_SINGLE_SIG" + sp(4) + "  R = 25000  Ohm  C = 100   nF  " +
                     "Requested: CLASS_4" + sp(10) + " Assigned: CLASS_4" + sp(10) + "  Power: 20.00W"},
        // An incomplete connection check shows as an empty column, still 17 wide.
        LineCase{"LongOnCheckIncomplete", on_port(5, kValid, kCcUnknown, kClass6, kClass6, 49.5), ScreenForm::Long,
                 "Port 5 Detect: VALID" + sp(27) + " " + sp(17) + "  R = 25000  Ohm  C = 100   nF  " +
                     "Requested: CLASS_6_4P_SS" + sp(4) + " Assigned: CLASS_6_4P_SS" + sp(4) + "  Power: 49.50W"},
        LineCase{"LongOff", off_port(0, kOpen), ScreenForm::Long,
                 "Port 0 Detect: OPEN_CIRCUIT" + sp(38) + "  R = 49805  Ohm  C = 0     nF  "},
        // Numbers wider than their column are not cut either.
        LineCase{"LongOffWideNumbers", off_port(7, kOpen, 1234567.4, 123456.6e-9), ScreenForm::Long,
                 "Port 7 Detect: OPEN_CIRCUIT" + sp(38) + "  R = 1234567 Ohm  C = 123457 nF  "},
        LineCase{"ShortOn", on_port(4, kValid, kCcDual, kClass4, kClass4, 7.004), ScreenForm::Short,
                 "Port 4 Detect: VALID CC_DUAL_SIG" + sp(6) + " Requested: CLASS_4" + sp(10) + " Assigned: CLASS_4" +
                     sp(10) + " Power: 7.00W"},
        LineCase{"ShortOnCheckIncomplete", on_port(1, kValid, kCcUnknown, kClass4, kClass4, 0), ScreenForm::Short,
                 "Port 1 Detect: VALID " + sp(17) + " Requested: CLASS_4" + sp(10) + " Assigned: CLASS_4" + sp(10) +
                     " Power: 0.00W"},
        LineCase{"ShortOff", off_port(3, kOpen), ScreenForm::Short, "Port 3 Detect: OPEN_CIRCUIT   "},
        // Longer than its 15 columns: printed whole, the line grows.
        LineCase{"ShortOffLongText", off_port(6, kPseToPse), ScreenForm::Short,
                 "Port 6 Detect: PSE_DETECTED_ON_OTHER_END"},
        // Power good decides: a classified port that is not powered shows the off line.
        LineCase{"ShortOffClassified",
                 [] {
                     auto r = on_port(2, kValid, kCcSingle, kClass4, kClass4, 0);
                     r.on = false;
                     return r;
                 }(),
                 ScreenForm::Short, "Port 2 Detect: VALID" + sp(10)},
        // Detection codes without a text show their value.
        LineCase{"LongOffCodeWithoutText", off_port(1, 8, 0, 0), ScreenForm::Long,
                 "Port 1 Detect: 0x8" + sp(47) + "  R = 0      Ohm  C = 0     nF  "},
        LineCase{"ShortOnCodeWithoutText", on_port(0, 15, kCcSingle, kClass4, kClass4, 1), ScreenForm::Short,
                 "Port 0 Detect: 0xf CC_SINGLE_SIG" + sp(4) + " Requested: CLASS_4" + sp(10) + " Assigned: CLASS_4" +
                     sp(10) + " Power: 1.00W"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(DisplayTexts, EveryDetectionCodeHasAText) {
    for (int code = 0; code < 16; ++code) {
        const bool in_table = code <= 7 || code == 14;
        const std::string text = programs::detection_text(PX8814DEFS, code);
        if (in_table)
            EXPECT_EQ(text, *PX8814DEFS.REG.PORT1_PROBE_STATUS.ENCODING("DETECT").STR(code)) << code;
        else
            EXPECT_EQ(text, fmt::format("0x{:x}", code));
    }
    EXPECT_EQ(programs::class_status_text(PX8814DEFS, 11), "CLASS_8_4P_SS");
    EXPECT_EQ(programs::connection_check_text(PX8814DEFS, 3), "CC_FAULT_INVALID");
    EXPECT_EQ(programs::class_result_text(PX8814DEFS, 13), "CLASS_5_4P_DS");
}

TEST(PollLines, LongFormStartsWithTheFirmwareShortFormWithTheTemperature) {
    programs::PollRecord poll;
    poll.temperature = 34.765;
    poll.vpwr = 53.96;
    for (int port = 0; port < 8; ++port) poll.ports.push_back(off_port(port, kOpen));
    const auto long_lines = programs::poll_lines(PX8814DEFS, poll, ScreenForm::Long, 0x2a);
    ASSERT_EQ(long_lines.size(), 11u);
    EXPECT_EQ(long_lines[0], "PSE FW: 0x2a");
    EXPECT_EQ(long_lines[1], "PSE Temperature: 34.77 C");
    EXPECT_EQ(long_lines[2], "VPWR Voltage: 54.0 V");
    EXPECT_EQ(long_lines[10], programs::port_line(PX8814DEFS, poll.ports[7], ScreenForm::Long));
    const auto short_lines = programs::poll_lines(PX8814DEFS, poll, ScreenForm::Short, 0x2a);
    ASSERT_EQ(short_lines.size(), 10u);
    EXPECT_EQ(short_lines[0], "PSE Temperature: 34.77 C");
    EXPECT_EQ(short_lines[2], "Port 0 Detect: OPEN_CIRCUIT   ");
}

std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s, int micros) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

TEST(DateTime, MicrosecondsAreShownUnlessZero) {
    EXPECT_EQ(programs::datetime_text(local_time(2024, 1, 31, 15, 45, 2, 123456)), "2024-01-31 15:45:02.123456");
    EXPECT_EQ(programs::datetime_text(local_time(2024, 1, 31, 15, 45, 2, 5)), "2024-01-31 15:45:02.000005");
    EXPECT_EQ(programs::datetime_text(local_time(2024, 1, 31, 15, 45, 2, 0)), "2024-01-31 15:45:02");
    EXPECT_EQ(programs::log_file_name(local_time(2024, 1, 31, 15, 45, 2, 999999)), "fourpair_watch_20240131-154502.log");
}

TEST(Console, OffATerminalEachScreenStartsWithAFormFeed) {
    std::ostringstream out;
    Console console(out, "\f");
    console.clear();
    out << "a\n";
    console.clear();
    EXPECT_EQ(out.str(), "\fa\n\f");
}

// A PX8814 on the board set up as a monitor sets it up.
struct MonitorBoard : BoardRig {
    explicit MonitorBoard(PowerPlan plan = PowerPlan::FourPair90W) {
        programs::power_on_setup(*chip, plan);
        programs::autonomous_port_setup(*chip);
    }
    // Polls once and returns the screen without its form feed.
    std::vector<std::string> screen(Monitor& m) {
        out.str("");
        m.poll_once();
        std::string text = out.str();
        EXPECT_EQ(text.substr(0, 1), "\f");
        return split_lines(text.substr(1));
    }
    std::ostringstream out;
    Console console{out, "\f"};
};

TEST(MonitorOnTheBoard, SetUpPutsEveryPortIntoAutoWithTheMapAndThePowerPlan) {
    for (auto [plan, allocation] : {std::pair{PowerPlan::FourPair90W, 0xFF}, std::pair{PowerPlan::TwoPair30W, 0x33}}) {
        MonitorBoard b(plan);
        for (int quad : {0, 1}) {
            EXPECT_EQ(b.model().peek(quad, 0x29), allocation) << "POWER_ALLOCATION";
            EXPECT_EQ(b.model().peek(quad, 0x26), 0xE4) << "PORT_REMAP";
            EXPECT_EQ(b.model().peek(quad, 0x12), 0xFF) << "PORT_MODE: AUTO everywhere";
            EXPECT_EQ(b.model().peek(quad, 0x14), 0xFF) << "DETECT_CLASS_ENABLE";
            EXPECT_EQ(b.model().peek(quad, 0x13) & 0x0F, 0x0F) << "DISCONNECT_ENABLE";
        }
    }
}

TEST(MonitorOnTheBoard, LongScreenShowsPoweredAndEmptyPorts) {
    MonitorBoard b;
    b.model().plug(2, Pd::single(4, 20.0));
    b.model().plug(4, Pd::single(6, 50.0));
    b.board->advance(2.0);
    Monitor m(*b.chip, ScreenForm::Long, b.console);
    m.start();
    const auto lines = b.screen(m);
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?)"))) << lines[0];
    EXPECT_EQ(lines[1], "PSE FW: 0x25");
    EXPECT_EQ(lines[2], "PSE Temperature: 34.77 C");  // 35 C as the chip's 0.652 C steps give it
    EXPECT_EQ(lines[3], "VPWR Voltage: 54.0 V");
    EXPECT_EQ(lines[4], "Port 0 Detect: OPEN_CIRCUIT" + sp(38) + "  R = 49805  Ohm  C = 0     nF  ");
    EXPECT_EQ(lines[6], "Port 2 Detect: VALID" + sp(27) + " CC_SINGLE_SIG" + sp(4) + "  R = 25000  Ohm  C = 100   nF  " +
                            "Requested: CLASS_4" + sp(10) + " Assigned: CLASS_4" + sp(10) + "  Power: 20.00W");
    // Both ports of a pair carry the 4-pair PD and read the pair's one connection check.
    for (int port : {4, 5}) {
        EXPECT_THAT(lines[static_cast<std::size_t>(4 + port)],
                    ::testing::StartsWith(fmt::format("Port {} Detect: VALID{} CC_SINGLE_SIG{}  R = 25000  Ohm", port,
                                                      sp(27), sp(4))));
        EXPECT_THAT(lines[static_cast<std::size_t>(4 + port)], HasSubstr("Requested: CLASS_6_4P_SS"));
    }
    EXPECT_EQ(m.last_poll().ports[3].connection_check, m.last_poll().ports[2].connection_check);
}

TEST(MonitorOnTheBoard, ShortScreenFollowsAPdThatComesAndGoes) {
    MonitorBoard b(PowerPlan::TwoPair30W);
    Monitor m(*b.chip, ScreenForm::Short, b.console);
    m.start();
    b.model().plug(6, Pd::single(3, 10.0));
    b.board->advance(2.0);
    auto lines = b.screen(m);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "PSE Temperature: 34.77 C");
    // In 2-pair mode the chip runs no connection check: the column stays empty.
    EXPECT_EQ(lines[8], "Port 6 Detect: VALID " + sp(17) + " Requested: CLASS_3" + sp(10) +
                            " Assigned: CLASS_3" + sp(10) + " Power: 10.00W");
    EXPECT_EQ(lines[9], "Port 7 Detect: OPEN_CIRCUIT   ");

    b.model().pull(6);
    b.board->advance(2.0);
    lines = b.screen(m);
    EXPECT_EQ(lines[8], "Port 6 Detect: OPEN_CIRCUIT   ");
}

std::vector<std::tuple<Op, int, int>> ops_of(const std::vector<Transfer>& log) {
    std::vector<std::tuple<Op, int, int>> ops;
    for (const auto& t : log) ops.emplace_back(t.op, t.address, t.reg);
    return ops;
}

TEST(MonitorOnTheBoard, APollReadsTheChipAtQuadOneThenEveryPortInTableOrder) {
    for (auto form : {ScreenForm::Long, ScreenForm::Short}) {
        MonitorBoard b;
        Monitor m(*b.chip, form, b.console);
        b.bus->clear_log();
        m.start();
        m.poll_once();
        const auto ops = ops_of(b.bus->log());
        const bool long_form = form == ScreenForm::Long;
        // The firmware (long form), temperature and VPWR come from quad 1, where the set-up left the chip.
        std::vector<std::tuple<Op, int, int>> head;
        if (long_form) head.emplace_back(Op::Read, 0x21, 0x41);
        head.emplace_back(Op::Read, 0x21, 0x2C);
        head.emplace_back(Op::Read16, 0x21, 0x2E);
        ASSERT_EQ(ops.size(), head.size() + 8 * (long_form ? 10u : 8u));
        EXPECT_THAT(std::vector(ops.begin(), ops.begin() + static_cast<long>(head.size())), ElementsAreArray(head));
        // Port 5 (quad 1, quad port 1, pair 2) in the order of the record.
        std::vector<std::tuple<Op, int, int>> port5{{Op::Read, 0x21, 0x10}, {Op::Read, 0x21, 0x0D}};
        if (long_form) {
            port5.emplace_back(Op::Read, 0x21, 0x45);
            port5.emplace_back(Op::Read, 0x21, 0x49);
        }
        port5.insert(port5.end(), {{Op::Read, 0x21, 0x1C},
                                   {Op::Read, 0x21, 0x0D},
                                   {Op::Read, 0x21, 0x4D},
                                   {Op::Read, 0x21, 0x4D},
                                   {Op::Read16, 0x21, 0x36},
                                   {Op::Read16, 0x21, 0x34}});
        const auto first = static_cast<long>(head.size() + 5 * port5.size());
        EXPECT_THAT(std::vector(ops.begin() + first, ops.begin() + first + static_cast<long>(port5.size())),
                    ElementsAreArray(port5));
    }
}

TEST(MonitorOnFiles, ADetectionCodeWithoutTextDoesNotEndTheLoop) {
    FileRig rig;
    rig.reg(0x20, 0x0C) = 0x08;  // port 0: detection code 8, which has no text
    rig.reg(0x21, 0x0F) = 0x0D;  // port 7: code 13
    std::ostringstream out;
    Console console(out, "\f");
    Monitor m(*rig.chip, ScreenForm::Short, console);
    m.start();
    for (int polls = 0; polls < 3; ++polls) m.poll_once();
    const auto screens = out.str();
    EXPECT_EQ(std::count(screens.begin(), screens.end(), '\f'), 3);
    EXPECT_THAT(screens, HasSubstr("Port 0 Detect: 0x8" + sp(12) + "\n"));
    EXPECT_THAT(screens, HasSubstr("Port 7 Detect: 0xd" + sp(12) + "\n"));
}

TEST(MonitorOnTheBoard, RunPollsUntilStopIsSet) {
    MonitorBoard b;
    Monitor m(*b.chip, ScreenForm::Short, b.console);
    std::atomic<bool> stop{false};
    const double start = b.board->time();
    b.board->schedule(start + 0.5, [&stop](vboard::Board&) { stop = true; });
    m.run(stop);
    EXPECT_TRUE(stop);
    EXPECT_GE(b.board->time(), start + 0.5);
    const auto text = b.out.str();
    EXPECT_GT(std::count(text.begin(), text.end(), '\f'), 1);
    // The last screen is complete: stop is only checked between polls.
    EXPECT_EQ(split_lines(text.substr(text.rfind('\f') + 1)).size(), 10u);
}

TEST(MonitorOnTheBoard, RunDoesNotPollWhenAlreadyStopped) {
    MonitorBoard b;
    Monitor m(*b.chip, ScreenForm::Short, b.console);
    std::atomic<bool> stop{true};
    b.bus->clear_log();
    m.run(stop);
    EXPECT_TRUE(b.bus->log().empty());
    EXPECT_EQ(b.out.str(), "");
}

class PollLog : public ::testing::Test {
protected:
    void SetUp() override {
        path = ::testing::TempDir() + "programs_poll_log_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
        std::remove(path.c_str());
    }
    void TearDown() override { std::remove(path.c_str()); }
    std::vector<std::string> file_lines() { return split_lines(slurp()); }
    std::string slurp() {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string path;
};

TEST_F(PollLog, EveryPollAppendsItsElevenLinesWithTimeStamps) {
    MonitorBoard b;
    b.model().plug(1, Pd::single(2, 5.0));
    b.board->advance(2.0);
    auto log = programs::open_poll_log(path);
    Monitor m(*b.chip, ScreenForm::Long, b.console, log.get());
    m.start();
    m.poll_once();
    const auto first = programs::poll_lines(PX8814DEFS, m.last_poll(), ScreenForm::Long, 0x25);
    m.poll_once();
    // Flushed record by record: the file holds both polls while the logger is still open.
    const auto lines = file_lines();
    ASSERT_EQ(lines.size(), 22u);
    const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
    for (std::size_t i = 0; i < 11; ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(lines[i], match, stamp, std::regex_constants::match_continuous)) << lines[i];
        EXPECT_EQ(lines[i].substr(24), first[i]);
    }
    EXPECT_EQ(lines[0].substr(24), "PSE FW: 0x25");
    EXPECT_THAT(lines[4].substr(24), ::testing::StartsWith("Port 1 Detect: VALID"));
    // The screen shows the same texts below its date-time line.
    const auto screen = split_lines(b.out.str().substr(b.out.str().rfind('\f') + 1));
    std::vector<std::string> second;
    for (std::size_t i = 11; i < 22; ++i) second.push_back(lines[i].substr(24));
    EXPECT_EQ(std::vector(screen.begin() + 1, screen.end()), second);
}

TEST_F(PollLog, ASecondLoggerOnTheSameFileAppends) {
    {
        auto log = programs::open_poll_log(path);
        log->info("first run");
    }
    {
        auto log = programs::open_poll_log(path);
        log->info("second run");
    }
    const auto lines = file_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::EndsWith(" first run"));
    EXPECT_THAT(lines[1], ::testing::EndsWith(" second run"));
}

// A record that cannot be written (a full disk) ends the poll with an error naming the file, and the
// logger says nothing on standard error, where the next screen would wipe it.
TEST(PollLogOnAFullDisk, ARecordThatCannotBeWrittenEndsThePoll) {
    MonitorBoard b;
    auto log = programs::open_poll_log("/dev/full");
    Monitor m(*b.chip, ScreenForm::Long, b.console, log.get());
    ::testing::internal::CaptureStderr();
    try {
        m.poll_once();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("cannot write the log file /dev/full: "));
        EXPECT_THAT(e.what(), HasSubstr("No space left on device"));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(split_lines(b.out.str()).size(), 12u) << "the screen was drawn first";
}

TEST_F(PollLog, AFileThatCannotBeOpenedIsAnError) {
    EXPECT_THROW(programs::open_poll_log("/proc/no/such/dir/x.log"), std::exception);
}

}  // namespace
}  // namespace vantrel::programs_test
