// Poll rate of the real program executables: each runs on the virtual board through the counting
// hidapi, with one bridge that takes 1 ms per report; after a warm-up the runner samples, over a
// window, the reports the program sent, its screens (one per monitor poll) and its CPU time, then
// stops it with Ctrl+C and Enter as a user would.
//
//   bench_programs [window seconds, default 10]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

namespace {

const std::string kBinDir = VANTREL_BENCH_BIN_DIR;
const std::string kScenarioDir = VANTREL_BENCH_SCENARIO_DIR;
constexpr double kLatencySec = 0.001;
constexpr double kWarmUpSec = 3.0;

double now_sec() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What one 1 ms sleep takes on this machine now, with the same timer slack as the programs: the
// true floor of a virtual report.
double measured_sleep_sec() {
    constexpr int kSamples = 200;
    const double start = now_sec();
    for (int i = 0; i < kSamples; ++i) std::this_thread::sleep_for(std::chrono::microseconds(1000));
    return (now_sec() - start) / kSamples;
}

struct Program {
    const char* name;
    bool monitor;  // draws a screen per poll
};

struct Sample {
    double reports = 0;
    double time = 0;  // steady clock of the counts snapshot
    double cpu = 0;   // seconds of user and system time of the program
    long screens = 0;
};

class Run {
public:
    Run(const Program& program, const std::string& scenario, const std::string& dir) : dir_(dir) {
        int out[2];
        int in[2];
        if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(in[0], STDIN_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::close(out[0]);
            ::close(in[1]);
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            // The virtual bridge's latency is a sleep per report: without the kernel's 50 us timer
            // slack, which a real bridge's millisecond does not have. The program inherits it.
            ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            ::setenv("VANTREL_HIDAPI", (kBinDir + "/libvantrel_bench_hidcount.so").c_str(), 1);
            ::setenv("VANTREL_BENCH_HIDAPI_NEXT", (kBinDir + "/libvantrel_vboard_hidapi.so").c_str(), 1);
            ::setenv("VANTREL_VBOARD", (kScenarioDir + "/" + scenario).c_str(), 1);
            ::setenv("VANTREL_BENCH_HID_COUNTS", (dir + "/counts").c_str(), 1);
            const std::string path = kBinDir + "/" + program.name;
            ::execl(path.c_str(), program.name, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        out_ = out[0];
        in_ = in[1];
    }

    ~Run() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(in_);
    }

    // Reads what the program printed for `seconds`, counting screens.
    void pump(double seconds) {
        const double end = now_sec() + seconds;
        for (double left = seconds; left > 0; left = end - now_sec()) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\f') ++screens_;
            }
            tail_.append(buf, static_cast<std::size_t>(n));
            if (tail_.size() > 256) tail_.erase(0, tail_.size() - 256);
        }
    }

    Sample sample() const {
        Sample s;
        s.screens = screens_;
        std::ifstream counts(dir_ + "/counts");
        std::string word;
        double busy = 0;
        counts >> word >> s.reports >> word >> busy >> word >> s.time;
        std::ifstream stat(fmt::format("/proc/{}/stat", pid_));
        std::string line;
        std::getline(stat, line);
        // The fields after the command name (which may hold blanks) start after its ')'.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::vector<std::string> f;
        for (std::string x; fields >> x;) f.push_back(x);
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        if (f.size() > 12) s.cpu = (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
        return s;
    }

    // Ctrl+C, then Enter at the prompt. Returns whether the program came to its prompt and ended.
    bool stop() {
        ::kill(pid_, SIGINT);
        const double end = now_sec() + 10;
        while (now_sec() < end && tail_.find("Press enter to exit.") == std::string::npos) pump(0.1);
        const bool prompted = tail_.find("Press enter to exit.") != std::string::npos;
        if (::write(in_, "\n", 1) != 1) return false;
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return prompted;
            }
            pump(0.05);
            ::usleep(10000);  // the pipe is at its end once the program closed it
        }
        return false;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    long screens_ = 0;
    std::string tail_;
};

}  // namespace

int main(int argc, char** argv) {
    const double window = argc > 1 ? std::atof(argv[1]) : 10.0;
    const Program programs[] = {{"fourpair_watch", true}, {"fourpair_watch_meter", true}, {"twopair_watch", true},
                                {"fourpair_host", false}, {"twopair_host", false}};
    const std::pair<const char*, const char*> bridges[] = {{"ft260", "program_ft260.json"},
                                                           {"cp2112", "program_cp2112.json"}};
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    char dir_template[] = "/tmp/vantrel_bench_programsXXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (dir == nullptr) return 1;

    fmt::print("Programs on the virtual board, 1 ms per report; {:.0f} s window after {:.0f} s warm-up.\n", window,
               kWarmUpSec);
    fmt::print("{:<8} {:<22} {:>10} {:>9} {:>10} {:>9} {:>12} {:>8} {:>9}\n", "bridge", "program", "reports/s",
               "of bound", "of bound*", "passes/s", "reports/pass", "cpu ms", "cpu share");
    int misses = 0;
    for (const auto& [bridge, scenario] : bridges) {
        for (const Program& program : programs) {
            Run run(program, scenario, dir);
            run.pump(kWarmUpSec);
            const Sample a = run.sample();
            run.pump(window);
            const Sample b = run.sample();
            const bool clean = run.stop();
            const double sleep = measured_sleep_sec();
            const double seconds = b.time - a.time;
            const double reports_per_sec = seconds > 0 ? (b.reports - a.reports) / seconds : 0;
            const double of_bound = reports_per_sec * kLatencySec;
            const double cpu_share = (b.cpu - a.cpu) / window;
            const auto screens = static_cast<double>(b.screens - a.screens);
            if (of_bound < 0.9) ++misses;
            const double of_measured = reports_per_sec * sleep;
            const std::string passes = program.monitor ? fmt::format("{:.3f}", screens / window) : "-";
            const std::string per_pass =
                program.monitor && screens > 0 ? fmt::format("{:.1f}", (b.reports - a.reports) / screens) : "-";
            const std::string cpu_per_pass =
                program.monitor && screens > 0 ? fmt::format("{:.2f}", 1e3 * (b.cpu - a.cpu) / screens) : "-";
            fmt::print("{:<8} {:<22} {:>10.1f} {:>8.1f}% {:>9.1f}% {:>9} {:>12} {:>8} {:>8.1f}%{}\n", bridge,
                       program.name, reports_per_sec, 100 * of_bound, 100 * of_measured, passes, per_pass,
                       cpu_per_pass, 100 * cpu_share, clean ? "" : "  (did not end at the prompt)");
            std::fflush(stdout);
        }
    }
    fmt::print("of bound: reports per second x 1 ms, the share of the rate the bridge's latency allows that the "
               "program reaches;\nof bound*: the same with the time one 1 ms sleep takes here, measured after each "
               "run.\ncpu ms: CPU time per poll pass; cpu share: CPU time per second (the virtual board runs inside "
               "the program).\n");
    if (misses > 0) fmt::print("{} program(s) under 90 % of the bound\n", misses);
    // The counts and the meter's log files.
    std::filesystem::remove_all(dir);
    return 0;
}
