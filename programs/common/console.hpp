#pragma once
// The console side of the programs: the Ctrl+C flag, the clear-screen command and the exit guard
// that ends every program with "Press enter to exit.".

#include <atomic>
#include <functional>
#include <iosfwd>
#include <string>

namespace vantrel::programs {

// Set by Ctrl+C (SIGINT) while the exit guard runs; the poll loops stop when they see it.
std::atomic<bool>& interrupt_flag();

// Where a monitor draws its screens.
class Console {
public:
    // `terminal`: clear through the system shell ("clear", "cls" on Windows). Otherwise a form feed
    // starts each screen, so that redirected output stays readable and can be split into screens.
    Console(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}
    // Standard output, treated as a terminal when it is one.
    static Console standard();

    // Clears the console. Ctrl+C while the clear command runs counts as the user's interrupt, whether
    // it reached this program, the command or both.
    void clear();
    std::ostream& out() { return out_; }
    bool terminal() const { return terminal_; }

private:
    std::ostream& out_;
    bool terminal_;
};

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

// Standard output written a line at a time, so that a reader of a pipe or file sees each line when it
// is printed (the library prints through C stdio).
void line_buffer_stdout();

}  // namespace vantrel::programs
