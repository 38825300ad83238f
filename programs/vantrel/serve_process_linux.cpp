// Linux: /proc/self as the Prometheus clients' process collector reads it.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "serve_process.hpp"

namespace vantrel::cli {

namespace {

// The system's boot time in Unix seconds (the "btime" line of /proc/stat).
std::optional<double> boot_time() {
    std::ifstream in("/proc/stat");
    std::string key;
    double value = 0;
    std::string rest;
    while (in >> key) {
        if (key == "btime" && (in >> value)) return value;
        std::getline(in, rest);
    }
    return std::nullopt;
}

std::optional<double> open_fds() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return std::nullopt;
    double count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

}  // namespace

ProcessFigures read_process_figures() {
    ProcessFigures f;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (std::getline(stat, line)) {
        // The command name may hold spaces and parentheses: the fields start after its last ')'.
        const auto close = line.rfind(')');
        if (close != std::string::npos && ticks > 0) {
            std::istringstream rest(line.substr(close + 2));
            std::vector<std::string> fields;
            for (std::string field; rest >> field;) fields.push_back(field);
            // Fields 3 onwards of proc(5): utime is the 14th, stime 15th, starttime 22nd, vsize
            // 23rd, rss 24th.
            auto at = [&](std::size_t n) { return n - 3 < fields.size() ? std::stod(fields[n - 3]) : 0.0; };
            if (fields.size() >= 22) {
                f.cpu_seconds = (at(14) + at(15)) / ticks;
                f.virtual_bytes = at(23);
                f.resident_bytes = at(24) * page;
                if (const auto boot = boot_time()) f.start_time_seconds = *boot + at(22) / ticks;
            }
        }
    }
    f.open_fds = open_fds();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) f.max_fds = static_cast<double>(limit.rlim_cur);
    return f;
}

}  // namespace vantrel::cli
