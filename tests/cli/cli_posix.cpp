// vantrel, the command line, where it meets what only POSIX systems have: Ctrl+C as SIGINT, a
// pseudo-terminal, /dev/full and a file size limit, and bash for the completion script.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_board.hpp"
#include "terminal_run.hpp"

namespace vantrel::cli_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using vantrel::testing::ChildEnvironment;

// PDs plugged and pulled while `vantrel watch` passes over the chip without pause (each change
// lands inside a pass, the bridge taking 1 ms a report) or with pauses between passes: each
// latched power change is reported by exactly one pass, none lost, none twice.
struct WatchEventsCase {
    const char* name;
    const char* scenario;
    const char* interval;
};

class WatchEvents : public ::testing::TestWithParam<WatchEventsCase> {};

INSTANTIATE_TEST_SUITE_P(Passes, WatchEvents,
                         ::testing::Values(WatchEventsCase{"FT260BackToBack", "events_ft260.json", "0"},
                                           WatchEventsCase{"FT260WithPauses", "events_ft260.json", "0.15"},
                                           WatchEventsCase{"CP2112BackToBack", "events_cp2112.json", "0"},
                                           WatchEventsCase{"CP2112WithPauses", "events_cp2112.json", "0.15"}),
                         [](const auto& c) { return std::string(c.param.name); });


// Starts `args` (the program first) with its standard input and output on /dev/null and the default
// Ctrl+C, for a test that stops it with SIGINT; its process id, or -1.
pid_t start_in_background(std::vector<std::string> args, ChildEnvironment& environment) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        signal(SIGINT, SIG_DFL);
        execve(argv[0], argv.data(), environment.envp());
        _exit(127);
    }
    return pid;
}

TEST_P(WatchEvents, EachLatchedEventIsReportedByExactlyOnePass) {
    Board board(GetParam().scenario);
    const std::string tag = std::to_string(getpid());
    const std::string jsonl = ::testing::TempDir() + "cli_watch_events_" + tag + ".jsonl";
    const std::string cues = ::testing::TempDir() + "cli_watch_cues_" + tag;
    std::remove(jsonl.c_str());
    std::filesystem::remove_all(cues);
    std::filesystem::create_directories(cues);
    auto env = board.env();
    env["VANTREL_VBOARD_CUES"] = cues;
    ChildEnvironment environment(env);
    std::vector<std::string> args = {CLI_PROGRAM, "watch", "--interval", GetParam().interval, "--jsonl", jsonl};
    const pid_t pid = start_in_background(args, environment);
    ASSERT_GE(pid, 0);
    // (port, "power_on" or "power_off") counted over every record written so far.
    auto counts = [&jsonl] {
        std::map<std::pair<int, std::string>, int> seen;
        const std::string text = read_file(jsonl);
        const auto lines = lines_of(text);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i + 1 == lines.size() && (text.empty() || text.back() != '\n')) break;  // still being written
            const auto record = json::parse(lines[i]);
            for (const auto& e : record["events"])
                if (!e["port"].is_null()) ++seen[{e["port"].get<int>(), e["event"].get<std::string>()}];
        }
        return seen;
    };
    const std::map<std::pair<int, std::string>, int> expected = {{{1, "power_on"}, 2}, {{1, "power_off"}, 2},
                                                                 {{3, "power_on"}, 2}, {{3, "power_off"}, 1},
                                                                 {{6, "power_on"}, 1}, {{6, "power_off"}, 1}};
    auto powers = [&counts] {
        auto seen = counts();
        std::erase_if(seen, [](const auto& kv) { return kv.first.second != "power_on" && kv.first.second != "power_off"; });
        return seen;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lines_of(read_file(jsonl)).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    { std::ofstream(cues + "/go").put('\n'); }
    while (powers() != expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A few more passes, however long they take: nothing is reported again.
    const auto passes = lines_of(read_file(jsonl)).size();
    while (lines_of(read_file(jsonl)).size() < passes + 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, SIGINT);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    EXPECT_EQ(powers(), expected);
    std::remove(jsonl.c_str());
    std::filesystem::remove_all(cues);
}

// The watch as a user runs it: ended by Ctrl+C (SIGINT) while it writes its CSV file.
TEST_P(CliOnBridge, WatchCsvIsCompleteAfterCtrlC) {
    const std::string csv = ::testing::TempDir() + "cli_watch_" + std::to_string(getpid()) + ".csv";
    std::remove(csv.c_str());
    ChildEnvironment environment(board.env());
    std::vector<std::string> args = {CLI_PROGRAM, "watch", "--interval", "0.05", "--csv", csv};
    const pid_t pid = start_in_background(args, environment);
    ASSERT_GE(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lines_of(read_file(csv)).size() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(pid, SIGINT);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);

    const std::string text = read_file(csv);
    std::remove(csv.c_str());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = lines_of(text);
    ASSERT_GE(lines.size(), 4U);
    auto cells = [](const std::string& line) {
        std::vector<std::string> out;
        std::istringstream in(line);
        for (std::string cell; std::getline(in, cell, ',');) out.push_back(cell);
        if (!line.empty() && line.back() == ',') out.emplace_back();
        return out;
    };
    const auto header = cells(lines[0]);
    EXPECT_EQ(header[0], "time");
    const auto column = [&header](const std::string& name) {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    ASSERT_LT(column("port2_power_w"), header.size());
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto record = cells(lines[i]);
        ASSERT_EQ(record.size(), header.size()) << lines[i];
        EXPECT_EQ(record[column("port2_powered")], "1");
        EXPECT_NEAR(std::stod(record[column("port2_power_w")]), 5.5, 0.05);
        EXPECT_EQ(record[column("port1_powered")], "0");
    }
    EXPECT_THAT(board.writes(), ::testing::IsEmpty());
}

// What `vantrel watch` sends to a terminal (a pseudo-terminal of its own), with TERM set to `term`
// or, for nullptr, unset.
std::string watch_on_a_terminal(const Board& board, const char* term, int* status) {
    std::vector<std::string> unset;
    auto env = board.env();
    if (term != nullptr) env["TERM"] = term; else unset.push_back("TERM");
    ChildEnvironment environment(env, unset);
    std::vector<std::string> args = {CLI_PROGRAM, "watch", "--count", "3", "--interval", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) return "forkpty failed";
    if (pid == 0) {
        execve(argv[0], argv.data(), environment.envp());
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) screen.append(buffer, static_cast<std::size_t>(n));
    close(terminal);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return screen;
}

// On a terminal the screen is redrawn in place: cursor home, each line overwritten and cleared to its
// end, the rest of the screen cleared; never a full clear, so it does not flicker.
TEST_P(CliOnBridge, WatchRedrawsInPlaceOnATerminal) {
    int status = -1;
    const std::string screen = watch_on_a_terminal(board, "xterm", &status);
    EXPECT_EQ(status, 0);
    std::size_t homes = 0;
    for (auto at = screen.find("\x1b[H"); at != std::string::npos; at = screen.find("\x1b[H", at + 1)) ++homes;
    EXPECT_EQ(homes, 3U);
    EXPECT_EQ(screen.find("\x1b[2J"), std::string::npos);
    EXPECT_THAT(screen, HasSubstr("2     AUTO  VALID         CLASS_2  on     54.00 V  0.102 A  5.50 W  CLASS_2   15.5 W\x1b[K"));
    EXPECT_THAT(screen, HasSubstr("port 5: class CLASS_1\x1b[K"));
    EXPECT_THAT(screen, ::testing::EndsWith("\x1b[J"));
}

// A terminal that cannot move its cursor (TERM=dumb, or no TERM at all) gets no escape sequences:
// each screen starts with a form feed, as on a pipe.
TEST(Cli, WatchSendsNoCursorEscapesToADumbTerminal) {
    Board board("ft260.json");
    for (const char* term : {"dumb", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(term != nullptr ? term : "TERM unset");
        int status = -1;
        const std::string screen = watch_on_a_terminal(board, term, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(screen.find('\x1b'), std::string::npos) << ::testing::PrintToString(screen.substr(0, 200));
        EXPECT_EQ(std::count(screen.begin(), screen.end(), '\f'), 3);
        EXPECT_THAT(screen, HasSubstr("port 5: class CLASS_1\r\n"));
    }
}

// Where a run's standard output goes, for the write-failure cases.
enum class Sink {
    DevNull,     // everything is written
    ClosedPipe,  // a pipe nobody reads, with SIGPIPE ignored: every write fails with EPIPE
    DevFull,     // every write fails with ENOSPC
    Closed,      // no standard output at all
};

// Runs vantrel on the board with standard output at `sink`, standard error to a file, and with
// `file_size_limit` (bytes) no file it writes grows past that (ulimit -f, SIGXFSZ ignored: EFBIG).
// Waits with a generous bound; a run still going after it is killed and reported as status -1.
RunResult run_into(const Board& board, std::vector<std::string> args, Sink sink, long file_size_limit = -1) {
    const std::string err_path = ::testing::TempDir() + "cli_sink_err_" + std::to_string(getpid()) + ".txt";
    // Without the transfer log, which the size limit would cut short as well.
    auto env = board.env();
    env.erase("VANTREL_VBOARD_LOG");
    ChildEnvironment environment(env);
    args.insert(args.begin(), CLI_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (sink == Sink::ClosedPipe && pipe(pipe_fds) != 0) return {};
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int out = -1;
        if (sink == Sink::DevNull) out = open("/dev/null", O_WRONLY);
        if (sink == Sink::DevFull) out = open("/dev/full", O_WRONLY);
        if (sink == Sink::ClosedPipe) {
            close(pipe_fds[0]);
            out = pipe_fds[1];
        }
        if (in < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(err, 2);
        if (out >= 0) dup2(out, 1); else close(1);
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, sink == Sink::ClosedPipe ? SIG_IGN : SIG_DFL);
        if (file_size_limit >= 0) {
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit {static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        execve(argv[0], argv.data(), environment.envp());
        _exit(127);
    }
    if (sink == Sink::ClosedPipe) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }
    RunResult result;
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            result.err = read_file(err_path);
            std::remove(err_path.c_str());
            return result;  // status -1: it ran on
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.err = read_file(err_path);
    std::remove(err_path.c_str());
    return result;
}

// Every write that fails ends the command with its error and status 1: a watch without --count, which
// would otherwise run for ever, and the commands that print once, --help and --version included.
struct WriteFailure {
    const char* name;
    std::vector<std::string> args;  // "{file}" stands for a file of the test's own
    Sink sink;
    long file_size_limit;
    const char* error;  // "{file}" as in args
};

void PrintTo(const WriteFailure& c, std::ostream* os) { *os << c.name; }

class CliWriteFailure : public ::testing::TestWithParam<WriteFailure> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, CliWriteFailure,
    ::testing::Values(
        WriteFailure{"watch_into_a_closed_pipe", {"watch", "--interval", "0"}, Sink::ClosedPipe, -1,
                     "Error: cannot write to standard output: Broken pipe\n"},
        WriteFailure{"events_into_a_closed_pipe", {"events", "--interval", "0"}, Sink::ClosedPipe, -1,
                     "Error: cannot write to standard output: Broken pipe\n"},
        WriteFailure{"watch_jsonl_to_dev_full", {"watch", "--interval", "0", "--jsonl", "/dev/full"}, Sink::DevNull, -1,
                     "Error: cannot write to /dev/full: No space left on device\n"},
        WriteFailure{"watch_csv_to_dev_full", {"watch", "--interval", "0", "--csv", "/dev/full"}, Sink::DevNull, -1,
                     "Error: cannot write to /dev/full: No space left on device\n"},
        WriteFailure{"watch_csv_over_the_size_limit", {"watch", "--interval", "0", "--csv", "{file}"}, Sink::DevNull, 4000,
                     "Error: cannot write to {file}: File too large\n"},
        WriteFailure{"watch_jsonl_dash_to_dev_full", {"watch", "--interval", "0", "--jsonl", "-"}, Sink::DevFull, -1,
                     "Error: cannot write to standard output: No space left on device\n"},
        WriteFailure{"status_to_dev_full", {"status"}, Sink::DevFull, -1,
                     "Error: cannot write to standard output: No space left on device\n"},
        WriteFailure{"help_to_dev_full", {"--help"}, Sink::DevFull, -1,
                     "Error: cannot write to standard output: No space left on device\n"},
        WriteFailure{"version_to_dev_full", {"--version"}, Sink::DevFull, -1,
                     "Error: cannot write to standard output: No space left on device\n"},
        WriteFailure{"help_subcommand_to_dev_full", {"help", "watch"}, Sink::DevFull, -1,
                     "Error: cannot write to standard output: No space left on device\n"},
        WriteFailure{"help_with_output_closed", {"--help"}, Sink::Closed, -1, "Error: standard output is closed\n"},
        WriteFailure{"version_with_output_closed", {"--version"}, Sink::Closed, -1, "Error: standard output is closed\n"},
        // A record file opened without a standard output would take its place and get the screens.
        WriteFailure{"watch_with_output_closed", {"watch", "--interval", "0", "--csv", "{file}"}, Sink::Closed, -1,
                     "Error: standard output is closed\n"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_P(CliWriteFailure, EndsTheCommandWithItsErrorAndStatus1) {
    Board board("ft260.json");
    const std::string file = ::testing::TempDir() + "cli_write_failure_" + std::to_string(getpid()) + ".txt";
    std::remove(file.c_str());
    auto with_file = [&file](std::string text) {
        if (const auto at = text.find("{file}"); at != std::string::npos) text.replace(at, 6, file);
        return text;
    };
    std::vector<std::string> args;
    for (const auto& a : GetParam().args) args.push_back(with_file(a));
    const auto r = run_into(board, args, GetParam().sink, GetParam().file_size_limit);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, with_file(GetParam().error));
    if (GetParam().file_size_limit > 0) {
        // Records up to the limit, the last one cut short where the file could grow no further.
        const std::string text = read_file(file);
        EXPECT_GT(lines_of(text).size(), 2U);
        EXPECT_EQ(static_cast<long>(text.size()), GetParam().file_size_limit);
    }
    std::remove(file.c_str());
}

// The completion script, run by bash itself: what it offers after a few typed words.
TEST(Cli, BashCompletionOffersTheCommandTable) {
    const auto script = run_program(CLI_PROGRAM, {"completion", "bash"});
    ASSERT_EQ(script.status, 0);
    const std::string path = ::testing::TempDir() + "cli_completion_" + std::to_string(getpid()) + ".bash";
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(script.out.c_str(), f);
        std::fclose(f);
    }
    struct Case {
        std::string words;
        std::string offered;
    };
    const std::vector<Case> cases = {
        {"vantrel po", "port power"},
        {"vantrel --bridge ", "auto cp2112 ft260"},
        {"vantrel --bridge ft260 st", "status"},
        {"vantrel port 2 ", "on off reset detect classify mode priority police"},
        {"vantrel port ", "0 1 2 3 4 5 6 7"},
        {"vantrel port 2 mode ", "OFF MANUAL SEMI_AUTO AUTO"},
        {"vantrel port 2 priority ", "high low 0 1 2 3 4 5 6 7"},
        {"vantrel port 2 on --w", "--wait"},
        {"vantrel get timing --quad ", "0 1"},
        {"vantrel power --pair ", "0 1 2 3"},
        {"vantrel completion ", "bash zsh"},
        {"vantrel dump --r", "--raw"},
        {"vantrel power --mode ", "2P 4P"},
    };
    for (const auto& c : cases) {
        const std::string program = "source " + path + "; COMP_WORDS=(" + c.words +
                                    (c.words.back() == ' ' ? "''" : "") + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                                    "_vantrel; echo \"${COMPREPLY[*]}\"";
        const auto r = run_program("/bin/bash", {"-c", program});
        EXPECT_EQ(r.out, c.offered + "\n") << c.words << "\n" << r.err;
    }
    std::remove(path.c_str());
    const auto zsh = run_program(CLI_PROGRAM, {"completion", "zsh"});
    EXPECT_THAT(zsh.out, HasSubstr("bashcompinit"));
    EXPECT_EQ(run_program(CLI_PROGRAM, {"completion", "fish"}).status, 2);
}

}  // namespace
}  // namespace vantrel::cli_test
