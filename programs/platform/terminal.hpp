#pragma once
// What the programs ask of the console and the process: stopping on Ctrl+C (and SIGTERM, or the console
// window's close), whether a stream is a terminal, clearing the screen, writing an error from a stop
// handler. One source per platform (terminal_posix.cpp, terminal_windows.cpp).

#include <string>
#include <string_view>

namespace vantrel::programs::platform {

// The stop requests, by the number of the POSIX signal they stand for.
int interrupt_signal();  // Ctrl+C (Windows: Ctrl+C and Ctrl+Break)
int terminate_signal();  // SIGTERM (Windows: the console closing, logoff, shutdown)

// A stop handler may only set flags, write with write_stderr() and end the process with
// end_by_signal() or exit_now(). On Windows it runs on a thread of its own.
using StopHandler = void (*)(int signal_number);
// Installs `handler` for Ctrl+C, and for termination too when `terminate` is set, keeping what was
// installed before for restore_stop_handlers(). `restart`: interrupted system calls carry on (POSIX).
void install_stop_handlers(StopHandler handler, bool terminate, bool restart);
void restore_stop_handlers();
// Ends the process as the stop request would have without a handler (on POSIX the signal is raised
// again, and ends the process when the handler returns).
void end_by_signal(int signal_number);
// Ends at once with this status, without flushing or destructors.
[[noreturn]] void exit_now(int status);
// Writes to standard error without the C library's buffers; safe in a stop handler.
void write_stderr(std::string_view text) noexcept;

// Whether standard output (1) or standard error (2) is a terminal.
bool is_terminal(int stream);
// Whether standard output is closed (POSIX: its descriptor is; Windows: the process has none).
bool standard_output_closed();
// Sends standard output to the system's null device (--quiet); false when it cannot be opened.
bool silence_standard_output();
// Whether a terminal redraws in place: on POSIX one whose TERM is set and not "dumb".
bool terminal_moves_cursor();
// The terminal's clear-screen sequence; empty when it has none to write (see clear_console()).
std::string terminal_clear_sequence();
// Clears the console through its own interface where it takes no sequences (the older Windows
// console, what "cls" does); false where there is no such interface.
bool clear_console();

}  // namespace vantrel::programs::platform
