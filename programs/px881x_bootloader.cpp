// px881x_bootloader: loads a firmware image (a C source file) into every PX881x chip on the I2C bus
// of the first bridge found, and prints what happened.


#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <vantrel/bootloader.hpp>
#include <vantrel/errors.hpp>
#include <vantrel/i2c.hpp>

#include "platform/terminal.hpp"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "0.1.0"
#endif

namespace {

constexpr std::string_view INTERRUPTED =
    "The firmware update was interrupted: the chips may be left without working firmware and may need "
    "the update again.";

// The I2C clock of the bus the program opens.
constexpr double BAUD = 400000;
// Both are read by the signal handler.
volatile std::sig_atomic_t progress_line_open = 0;
const vantrel::Bootloader* running = nullptr;

void print_error(std::string_view message) {
    // An error must not run on from a half-drawn progress line.
    if (progress_line_open != 0) fmt::print(stderr, "\n");
    progress_line_open = 0;
    fmt::print(stderr, "Error: {}\n", message);
}

// Redraws one status line on the terminal; the last piece ends the line.
void show_progress(std::size_t sent, std::size_t total) {
    // Marked open before it is drawn, so that Ctrl+C in between still ends the line first.
    progress_line_open = sent != total ? 1 : 0;
    fmt::print(stderr, "\rFlashing: {} of {} bytes", sent, total);
    if (progress_line_open == 0) fmt::print(stderr, "\n");
    std::fflush(stderr);
}

void write_stderr(std::string_view text) noexcept { vantrel::programs::platform::write_stderr(text); }

// Ctrl+C (SIGINT) or SIGTERM between the first flashing write and the end of flashing leaves erased
// or half-written chips: the user must hear that, as after a bus error there. At any other time
// nothing is lost and the program ends as the signal would end it. The status is a shell's for the
// signal: 128 + its number.
extern "C" void on_stop_signal(int signal_number) {
    if (running != nullptr && running->flashing_incomplete()) {
        if (progress_line_open != 0) write_stderr("\n");
        write_stderr(signal_number == vantrel::programs::platform::interrupt_signal() ? "Error: Interrupted by the user\n"
                                                                                      : "Error: Terminated (SIGTERM)\n");
        write_stderr(INTERRUPTED);
        write_stderr("\n");
        vantrel::programs::platform::exit_now(128 + signal_number);
    }
    vantrel::programs::platform::end_by_signal(signal_number);
}

// Writes `text` on standard output and checks that it arrived: a full disk or a closed pipe is an
// error, and a `result` is repeated on standard error so that the user still learns it.
bool print_out(std::string_view text, std::string_view result = {}) {
    int error = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) error = errno;
    if (std::fflush(stdout) != 0 && error == 0) error = errno;
    if (error == 0 && std::ferror(stdout) == 0) return true;
    const std::string reason = error != 0 ? std::strerror(error) : "write error";
    print_error(result.empty() ? fmt::format("Unable to write to standard output: {}", reason)
                               : fmt::format("Unable to write to standard output: {}; the result was: {}", reason, result));
    return false;
}

// Prints one line of the program's result on standard output.
bool print_result(std::string_view line) { return print_out(fmt::format("{}\n", line), line); }

int run(int argc, char** argv) {
    CLI::App app{"Loads a firmware image into every PX881x chip on the I2C bus.", "px881x_bootloader"};
    std::string file;
    std::string packet_size_text = "16";
    auto* file_option = app.add_option("-f,--file", file, "C File")->type_name("FILE");
    app.add_option("--packet_size", packet_size_text, "Write Burst Packet Size, default is 16")
        ->type_name("INT")
        ->capture_default_str();
    app.set_version_flag("--version", std::string("px881x_bootloader ") + VANTREL_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end with 0 once their text is out; a command-line mistake is an error
        // like any other: 1. The texts are written here, where a failed write is seen.
        std::ostringstream out;
        std::ostringstream err;
        const int status = app.exit(e, out, err);
        fmt::print(stderr, "{}", err.str());
        return status == 0 && print_out(out.str()) ? 0 : 1;
    }

    if (file_option->count() == 0) {
        fmt::print(stderr, "Error: --file required. Type -h or --help for help\n");
        return 1;
    }
    const auto packet_size = vantrel::parse_image_integer(packet_size_text);
    if (!packet_size || *packet_size < 0 || *packet_size > INT_MAX) {
        print_error(fmt::format("Invalid packet size: {}", packet_size_text));
        return 1;
    }

    // The image is read and checked before the bus is opened, so a bad file leaves the chips alone.
    const auto checked = vantrel::Bootloader::check_image_file(file);
    if (checked.refusal) {
        print_result(*checked.refusal);
        return 1;
    }

    // The bus is opened here rather than by the bootloader, so that the packet size is checked
    // against its bridge before the chip search resets every chip on the bench.
    std::unique_ptr<vantrel::Bus> bus;
    std::unique_ptr<vantrel::Bootloader> bootloader;
    try {
        bus = vantrel::get_bus(vantrel::BusOptions{{"i2c_baud", BAUD}});
        if (!bus) throw vantrel::ConnectionError("Bootloader has no I2C bus: no bridge could be opened");
        vantrel::Bootloader::check_packet_size(*bus, static_cast<int>(*packet_size));
        bootloader = std::make_unique<vantrel::Bootloader>(bus.get(), std::nullopt, BAUD);
        bootloader->set_packet_size(static_cast<int>(*packet_size));
    } catch (const std::exception& e) {
        print_error(e.what());
        return 1;
    }
    if (vantrel::programs::platform::is_terminal(2)) bootloader->set_progress(show_progress);

    // The handler looks at the bootloader only while it exists.
    struct Running {
        explicit Running(const vantrel::Bootloader& b) {
            running = &b;
            vantrel::programs::platform::install_stop_handlers(on_stop_signal, true, false);
        }
        ~Running() {
            vantrel::programs::platform::restore_stop_handlers();
            running = nullptr;
        }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    } guard(*bootloader);

    std::string result;
    try {
        result = bootloader->bootload(checked.image);
    } catch (const std::exception& e) {
        print_error(e.what());
        if (bootloader->flashing_incomplete()) fmt::print(stderr, "{}\n", INTERRUPTED);
        return 1;
    }
    if (!print_result(result)) return 1;
    return result.rfind("Error", 0) == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed standard output would hand its descriptor to the first file or device opened, and the
    // result would be written there: refuse before anything is opened.
    if (vantrel::programs::platform::standard_output_closed()) {
        write_stderr("Error: Unable to write to standard output: it is closed\n");
        return 1;
    }
    // Whatever escapes (memory exhausted, a write to a closed output) ends with a message and a
    // failure status, never with an abort.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        write_stderr("Error: ");
        write_stderr(e.what());
        write_stderr("\n");
    } catch (...) {
        write_stderr("Error: unexpected failure\n");
    }
    return 1;
}
