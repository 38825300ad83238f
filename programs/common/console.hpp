#pragma once
// The console side of the programs: the Ctrl+C flag, the screen's clear sequence, the exit guard
// that ends every program with "Press enter to exit.", and the programs' common entry.

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel::programs {

// Set by Ctrl+C (SIGINT) while the exit guard runs, or while an InterruptCatcher lives; the poll
// loops stop when they see it.
std::atomic<bool>& interrupt_flag();

// Ctrl+C as a request to stop, for the bench programs and the command line alike: while the object
// lives, Ctrl+C (and SIGTERM too with `terminate`) sets interrupt_flag() instead of ending the
// process, so that the pass under way ends and every record begun is written whole. `restart`:
// interrupted system calls carry on (POSIX). The handlers before come back when it ends.
class InterruptCatcher {
public:
    explicit InterruptCatcher(bool terminate = false, bool restart = true);
    ~InterruptCatcher();
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;
};

// Sleeps until `end` in short steps, so that Ctrl+C ends the wait at once; false when it did.
bool sleep_unless_interrupted(std::chrono::steady_clock::time_point end);

// Where a monitor draws its screens.
class Console {
public:
    // Each screen starts with `screen_start`: a terminal's clear sequence, or a form feed ("\f") so
    // that redirected output stays readable and can be split into screens.
    Console(std::ostream& out, std::string screen_start) : out_(out), screen_start_(std::move(screen_start)) {}
    // Standard output: on a terminal its clear sequence, asked of terminal_clear_sequence() once
    // here; elsewhere a form feed.
    static Console standard();

    // Starts a new screen.
    void clear();
    std::ostream& out() { return out_; }
    // Flushes what was written. Throws when the stream has failed (standard output closed, a full
    // disk or device), so that a monitor does not poll on with nobody seeing it.
    void flush();
    const std::string& screen_start() const { return screen_start_; }

private:
    std::ostream& out_;
    std::string screen_start_;
};

// The terminal's clear-screen sequence as `clear` writes it for $TERM (the scroll-back erase
// included where the terminal has one), asked of `clear` on a pipe. Empty when it cannot tell.
std::string terminal_clear_sequence();

// How a guarded program ended.
enum class ExitKind { Returned, Interrupted, Failed };

// Exit statuses: 0 when the body returned, 130 (128 + SIGINT) after Ctrl+C, 1 after an error.
int exit_status(ExitKind kind);

// Runs `body` inside the exit guard. Ctrl+C sets interrupt_flag() instead of ending the process. When
// the body ends, by returning or by an error, prints "Press enter to exit." (no line break), waits for
// one line of `in`, then reports an error on standard error ("Error: <message>"). Returns the exit status.
int run_guarded(const std::function<void()>& body, std::istream& in);
int run_guarded(const std::function<void()>& body);

// Loads the bridge vendor libraries that every program needs (the CP2112's). On failure prints
// "Error: <reason>" on standard error and returns false: the program then ends at once, before its
// exit guard, so a broken installation does not wait for Enter.
bool load_bridge_libraries();

// Flushes standard output (C stdio and std::cout alike). Throws RuntimeError "cannot write to
// standard output: <reason>" when anything written to it since the start was lost (a closed pipe, a
// full disk or device, a file over its size limit): stdio drops a line it could not write and later
// flushes succeed, so the stream's error mark is what tells.
void flush_standard_output();

// For the programs that print their results and end: flushes standard output and returns `status`,
// or prints the error and returns 1 when what they printed did not arrive.
int finish_standard_output(int status);

// Standard output written a line at a time, so that a reader of a pipe or file sees each line when it
// is printed (the library prints through C stdio).
void line_buffer_stdout();

// What a bench program says about itself when asked how to run it.
struct ProgramInfo {
    std::string_view name;     // "fourpair_watch"
    std::string_view summary;  // what it does, in lines of at most 100 columns
};

// The text that any command-line argument shows: what the program does and how to run it.
std::string usage_text(const ProgramInfo& info);

// The entry of the five bench programs. They take no arguments: "--help" alone prints the usage on
// standard output and returns 0, any other argument prints it on standard error and returns 1, in
// both cases before a bus is touched. A closed standard output is an error at once (a file the
// program opens later would take its place and receive the screens). Otherwise returns `run()`;
// an exception that escapes it is reported as "Error: <message>" with status 1.
int program_main(int argc, const char* const* argv, const ProgramInfo& info, const std::function<int()>& run);

}  // namespace vantrel::programs
