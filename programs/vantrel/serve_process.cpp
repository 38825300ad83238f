#include "serve_process.hpp"

#include <fmt/core.h>

namespace vantrel::cli {

std::string render_process_metrics(const ProcessFigures& f) {
    std::string out;
    auto family = [&](const char* name, const char* type, const char* help, const std::optional<double>& value) {
        if (!value) return;
        out += fmt::format("# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", name, help, type, *value);
    };
    family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", f.cpu_seconds);
    family("process_open_fds", "gauge", "Number of open file descriptors.", f.open_fds);
    family("process_max_fds", "gauge", "Maximum number of open file descriptors.", f.max_fds);
    family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", f.virtual_bytes);
    family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", f.resident_bytes);
    family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.", f.start_time_seconds);
    return out;
}

}  // namespace vantrel::cli
