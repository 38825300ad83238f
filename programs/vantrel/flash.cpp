// vantrel flash: the library's bootloader on the chosen bridge, with the checks, texts and statuses
// of px881x_bootloader. Its errors, and the result texts that are errors, go to standard error.


#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fmt/core.h>

#include <vantrel/bootloader.hpp>
#include <vantrel/i2c_drivers/i2cdev.hpp>

#include "chip.hpp"
#include "platform/terminal.hpp"
#include "output.hpp"
#include "subcommands.hpp"

namespace vantrel::cli {

namespace {

constexpr std::string_view kInterrupted =
    "The firmware update was interrupted: the chips may be left without working firmware and may need "
    "the update again.";

// The I2C clock the bootloader runs its bus at, as when it opens one itself.
constexpr double kBaud = 400000;

// Read by the signal handler.
volatile std::sig_atomic_t progress_line_open = 0;
const Bootloader* running = nullptr;
// Set before the handler is installed: what it writes when a signal ends an update (the handler
// may not format).
std::string interrupted_by_user;
std::string terminated;

void prepare_signal_texts() {
    if (!json_errors()) {
        interrupted_by_user = fmt::format("Error: Interrupted by the user\n{}\n", kInterrupted);
        terminated = fmt::format("Error: Terminated (SIGTERM)\n{}\n", kInterrupted);
        return;
    }
    auto line = [](std::string_view what) {
        return nlohmann::json{{"error", fmt::format("{}. {}", what, kInterrupted)}, {"kind", "interrupted"}}.dump() + "\n";
    };
    interrupted_by_user = line("Interrupted by the user");
    terminated = line("Terminated (SIGTERM)");
}

// With --json, one JSON line on standard output per whole percent sent: a script sees progress
// without a line per packet.
void json_progress(std::size_t sent, std::size_t total) {
    static std::size_t last_percent = 101;
    const std::size_t percent = total == 0 ? 100 : sent * 100 / total;
    if (percent == last_percent && sent != total) return;
    last_percent = percent;
    fmt::print("{}\n", nlohmann::json{{"event", "progress"}, {"sent", sent}, {"total", total}}.dump());
    std::fflush(stdout);
}

void show_progress(std::size_t sent, std::size_t total) {
    // Marked open before it is drawn, so that a signal in between still ends the line first.
    progress_line_open = sent != total ? 1 : 0;
    fmt::print(stderr, "\rFlashing: {} of {} bytes", sent, total);
    if (progress_line_open == 0) fmt::print(stderr, "\n");
    std::fflush(stderr);
}

void flash_error(std::string_view message) {
    // An error must not run on from a half-drawn progress line.
    if (progress_line_open != 0) fmt::print(stderr, "\n");
    progress_line_open = 0;
    print_error(message);
}

void write_stderr(std::string_view text) noexcept { vantrel::programs::platform::write_stderr(text); }

// Ctrl+C (SIGINT) or SIGTERM between the first flashing write and the end of flashing leaves erased
// or half-written chips: the user must hear that, as after a bus error there. At any other time
// nothing is lost and the program ends as the signal would end it.
extern "C" void on_stop_signal(int signal_number) {
    if (running != nullptr && running->flashing_incomplete()) {
        if (progress_line_open != 0) write_stderr("\n");
        write_stderr(signal_number == programs::platform::interrupt_signal() ? interrupted_by_user : terminated);
        vantrel::programs::platform::exit_now(128 + signal_number);
    }
    vantrel::programs::platform::end_by_signal(signal_number);
}

// The handlers look at the bootloader only while it exists; the ones before come back after.
class StopSignals {
public:
    explicit StopSignals(const Bootloader& bootloader) {
        prepare_signal_texts();
        running = &bootloader;
        programs::platform::install_stop_handlers(on_stop_signal, true, false);
    }
    ~StopSignals() {
        programs::platform::restore_stop_handlers();
        running = nullptr;
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

// Prints the line on standard output; a write that fails (a full disk, a closed pipe) is an error
// that still tells the user what the line said.
bool print_result(std::string_view line) {
    int error = 0;
    const std::string text = fmt::format("{}\n", line);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) error = errno;
    if (std::fflush(stdout) != 0 && error == 0) error = errno;
    if (error == 0 && std::ferror(stdout) == 0) return true;
    flash_error(fmt::format("Unable to write to standard output: {}; the result was: {}",
                            error != 0 ? std::strerror(error) : "write error", line));
    // Said once: later checks of the stream need not say it again.
    std::clearerr(stdout);
    return false;
}

// A result text of the bootloader that is an error ("Error: ..."): as it is, or with --json as an
// error object without its "Error: " (kind "flash").
void result_error(std::string_view text) {
    if (json_errors()) {
        constexpr std::string_view prefix = "Error: ";
        print_error(text.substr(0, prefix.size()) == prefix ? text.substr(prefix.size()) : text, "flash");
        return;
    }
    std::fflush(stdout);
    fmt::print(stderr, "{}\n", text);
}

}  // namespace

int run_flash(const Invocation& in) {
    const int packet_size = static_cast<int>(in.integer("packet-size", 16));

    // The image is read and checked before the bus is opened, so a bad file leaves the chips alone.
    const auto checked = Bootloader::check_image_file(in.get("FILE"));
    if (checked.refusal) {
        result_error(*checked.refusal);
        return kExitError;
    }
    // --bus flashes through a kernel adapter, as every other subcommand reaches the chip through it.
    std::unique_ptr<Bus> bus;
    if (in.has("bus")) {
        if (in.has("bridge") || in.has("serial"))
            throw UsageError("--bus names an I2C adapter; --bridge and --serial choose a USB bridge: give one or the other");
        bus = std::make_unique<BusI2cDev>(BusOptions{{"i2c_adapter", in.get("bus")}});
    } else {
        bus = open_bridge(choose_bridge(in));
    }
    // Before the bootloader is built: its chip search resets every chip, and a packet size the
    // bridge cannot carry would otherwise be refused only after that.
    Bootloader::check_packet_size(*bus, packet_size);
    bus->update_baud(kBaud);
    auto bootloader = std::make_unique<Bootloader>(bus.get(), std::nullopt, kBaud);
    bootloader->set_packet_size(packet_size);
    if (json_errors()) {
        bootloader->set_progress(json_progress);
    } else if (vantrel::programs::platform::is_terminal(2)) {
        bootloader->set_progress(show_progress);
    }

    std::string result;
    {
        const StopSignals guard(*bootloader);
        try {
            result = bootloader->bootload(checked.image);
        } catch (const std::exception& e) {
            const bool incomplete = bootloader->flashing_incomplete();
            if (json_errors()) {
                print_error(incomplete ? fmt::format("{}. {}", e.what(), kInterrupted) : std::string(e.what()));
                return kExitError;
            }
            flash_error(e.what());
            if (incomplete) fmt::print(stderr, "{}\n", kInterrupted);
            return kExitError;
        }
    }
    if (result.rfind("Error", 0) == 0) {
        result_error(result);
        return kExitError;
    }
    if (json_errors()) return print_result(nlohmann::json{{"event", "result"}, {"ok", true}, {"message", result}}.dump()) ? kExitOk : kExitError;
    return print_result(result) ? kExitOk : kExitError;
}

}  // namespace vantrel::cli
