#pragma once
// The process figures Prometheus client libraries export as their process collector, for
// vantrel serve's /metrics; one source per platform (serve_process_linux.cpp, serve_process_windows.cpp).

#include <optional>

namespace vantrel::cli {

struct ProcessFigures {
    std::optional<double> cpu_seconds;        // user and system CPU time
    std::optional<double> resident_bytes;
    std::optional<double> virtual_bytes;
    std::optional<double> open_fds;
    std::optional<double> max_fds;            // the soft limit
    std::optional<double> start_time_seconds; // Unix time
};

// This process, now; a figure the system does not give is left out.
ProcessFigures read_process_figures();

}  // namespace vantrel::cli

#include <string>

namespace vantrel::cli {

// The figures as the text format's process_* families, without labels, as the client libraries
// give them.
std::string render_process_metrics(const ProcessFigures& figures);

}  // namespace vantrel::cli
