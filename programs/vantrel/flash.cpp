// vantrel flash: the library's bootloader on the chosen bridge, with the checks, texts and statuses
// of px881x_bootloader.

#include <unistd.h>

#include <climits>
#include <cstdio>

#include <fmt/core.h>

#include <vantrel/bootloader.hpp>

#include "chip.hpp"
#include "output.hpp"
#include "subcommands.hpp"

namespace vantrel::cli {

namespace {

constexpr std::string_view kInterrupted =
    "The firmware update was interrupted: the chips may be left without working firmware and may need "
    "the update again.";

bool progress_line_open = false;

void show_progress(std::size_t sent, std::size_t total) {
    fmt::print(stderr, "\rFlashing: {} of {} bytes", sent, total);
    progress_line_open = sent != total;
    if (!progress_line_open) fmt::print(stderr, "\n");
    std::fflush(stderr);
}

void flash_error(std::string_view message) {
    // An error must not run on from a half-drawn progress line.
    if (progress_line_open) fmt::print(stderr, "\n");
    progress_line_open = false;
    print_error(message);
}

}  // namespace

int run_flash(const Invocation& in) {
    const std::string size_text = in.get("packet-size", "16");
    const auto packet_size = parse_number(size_text);
    if (!packet_size || *packet_size < 0 || *packet_size > INT_MAX)
        throw UsageError(fmt::format("Invalid packet size: {}", size_text));

    // The image is read and checked before the bus is opened, so a bad file leaves the chips alone.
    const auto checked = Bootloader::check_image_file(in.get("FILE"));
    if (checked.refusal) {
        fmt::print("{}\n", *checked.refusal);
        return kExitError;
    }
    auto bus = open_bridge(choose_bridge(in));
    // The bootloader runs the bus at its own rate, as when it opens one itself.
    std::unique_ptr<Bootloader> bootloader;
    bootloader = std::make_unique<Bootloader>(bus.get());
    bus->update_baud(bootloader->baud);
    bootloader->set_packet_size(static_cast<int>(*packet_size));
    if (isatty(STDERR_FILENO) != 0) bootloader->set_progress(show_progress);

    std::string result;
    try {
        result = bootloader->bootload(checked.image);
    } catch (const std::exception& e) {
        flash_error(e.what());
        if (bootloader->flashing_incomplete()) fmt::print(stderr, "{}\n", kInterrupted);
        return kExitError;
    }
    fmt::print("{}\n", result);
    return result.rfind("Error", 0) == 0 ? kExitError : kExitOk;
}

}  // namespace vantrel::cli
