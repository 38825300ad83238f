// px881x_bootloader: loads a firmware image (a C source file) into every PX881x chip on the I2C bus
// of the first bridge found, and prints what happened.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <vantrel/bootloader.hpp>
#include <vantrel/errors.hpp>

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "0.1.0"
#endif

namespace {

constexpr std::string_view INTERRUPTED =
    "The firmware update was interrupted: the chips may be left without working firmware and may need "
    "the update again.";

bool progress_line_open = false;

void print_error(std::string_view message) {
    // An error must not run on from a half-drawn progress line.
    if (progress_line_open) fmt::print(stderr, "\n");
    progress_line_open = false;
    fmt::print(stderr, "Error: {}\n", message);
}

// Redraws one status line on the terminal; the last piece ends the line.
void show_progress(std::size_t sent, std::size_t total) {
    fmt::print(stderr, "\rFlashing: {} of {} bytes", sent, total);
    progress_line_open = sent != total;
    if (!progress_line_open) fmt::print(stderr, "\n");
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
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
        // --help and --version end with 0; a command-line mistake is an error like any other: 1.
        return app.exit(e) == 0 ? 0 : 1;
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
        fmt::print("{}\n", *checked.refusal);
        return 1;
    }

    std::unique_ptr<vantrel::Bootloader> bootloader;
    try {
        bootloader = std::make_unique<vantrel::Bootloader>();
        bootloader->set_packet_size(static_cast<int>(*packet_size));
    } catch (const std::exception& e) {
        print_error(e.what());
        return 1;
    }
    if (isatty(STDERR_FILENO) != 0) bootloader->set_progress(show_progress);

    std::string result;
    try {
        result = bootloader->bootload(checked.image);
    } catch (const std::exception& e) {
        print_error(e.what());
        if (bootloader->flashing_incomplete()) fmt::print(stderr, "{}\n", INTERRUPTED);
        return 1;
    }
    fmt::print("{}\n", result);
    return result.rfind("Error", 0) == 0 ? 1 : 0;
}
