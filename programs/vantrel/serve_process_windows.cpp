// Windows: the figures the Prometheus clients' process collector gives there, from the process's
// times, memory counters and handle count. Windows has no limit on handles a process may open that it
// would tell, so process_max_fds is left out; so is a figure given as zero, which no running process
// has (wine answers zero for the counts it does not keep).

#include <windows.h>
#include <psapi.h>

#include "serve_process.hpp"

namespace vantrel::cli {

namespace {

// A FILETIME as a count of 100 ns ticks.
double ticks(const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

constexpr double kTicksPerSecond = 1e7;
constexpr double kUnixEpochTicks = 116444736000000000.0;  // 1970-01-01 in ticks since 1601-01-01

}  // namespace

ProcessFigures read_process_figures() {
    ProcessFigures f;
    const HANDLE self = GetCurrentProcess();
    FILETIME created{}, exited{}, kernel{}, user{};
    if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
        f.cpu_seconds = (ticks(kernel) + ticks(user)) / kTicksPerSecond;
        f.start_time_seconds = (ticks(created) - kUnixEpochTicks) / kTicksPerSecond;
    }
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof memory;
    if (GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory)) {
        if (memory.WorkingSetSize > 0) f.resident_bytes = static_cast<double>(memory.WorkingSetSize);
        // The memory committed to the process alone, as the clients give for virtual memory here.
        if (memory.PrivateUsage > 0) f.virtual_bytes = static_cast<double>(memory.PrivateUsage);
    }
    DWORD handles = 0;
    if (GetProcessHandleCount(self, &handles) && handles > 0) f.open_fds = static_cast<double>(handles);
    return f;
}

}  // namespace vantrel::cli
