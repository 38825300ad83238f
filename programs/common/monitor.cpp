#include "common/monitor.hpp"

#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <fmt/chrono.h>
#include <fmt/core.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <vantrel/i2c.hpp>
#include <vantrel/px8814.hpp>

#include "common/texts.hpp"

namespace vantrel::programs {

namespace {

std::tm local_tm(std::time_t t) { return fmt::localtime(t); }

}  // namespace

PortRecord read_port(PSE& pse, int port, ScreenForm form) {
    PortRecord r;
    r.port = port;
    r.on = pse.get_port_power_good(port) != 0;
    r.detection = pse.get_probed_detection_status(port);
    if (form == ScreenForm::Long) {
        r.resistance = pse.port_get_resistance(port);
        r.capacitance = pse.port_get_capacitance(port);
    }
    r.connection_check = pse.get_port_pair_connection_check(pse.port_to_port_pair(port));
    r.probed_class = pse.get_probed_class_status(port);
    r.requested_class = pse.get_port_class_requested(port);
    r.assigned_class = pse.get_port_class_assigned(port);
    const double volts = pse.get_port_voltage(port);
    r.power = volts * pse.get_port_current(port);
    return r;
}

PollRecord read_poll(PSE& pse, ScreenForm form) {
    PollRecord poll;
    poll.temperature = pse.get_global_temperature();
    poll.vpwr = pse.get_vpwr_voltage();
    poll.ports.reserve(pse.DEFS.PORTS.size());  // one allocation per pass, not one per port
    for (int port : pse.DEFS.PORTS) poll.ports.push_back(read_port(pse, port, form));
    return poll;
}

std::string port_line(const DefinitionsSet& defs, const PortRecord& r, ScreenForm form) {
    const std::string detect = detection_text(defs, r.detection);
    const std::string cc =
        r.connection_check == defs.REG.AUTOCLASS_CONNECTION_CHECK.ENCODING().value("CC_UNKNOWN_INCOMPLETE")
            ? std::string()
            : connection_check_text(defs, r.connection_check);
    const std::string requested = class_result_text(defs, r.requested_class);
    const std::string assigned = class_result_text(defs, r.assigned_class);
    if (form == ScreenForm::Long) {
        const double nano_farads = r.capacitance * 1e9;
        if (r.on) {
            return fmt::format(
                "Port {} Detect: {:32} {:17}  R = {:<6.0f} Ohm  C = {:<5.0f} nF  Requested: {:17} Assigned: {:17}  "
                "Power: {:.2f}W",
                r.port, detect, cc, r.resistance, nano_farads, requested, assigned, r.power);
        }
        return fmt::format("Port {} Detect: {:50}  R = {:<6.0f} Ohm  C = {:<5.0f} nF  ", r.port, detect, r.resistance,
                           nano_farads);
    }
    if (r.on) {
        return fmt::format("Port {} Detect: {} {:17} Requested: {:17} Assigned: {:17} Power: {:.2f}W", r.port, detect,
                           cc, requested, assigned, r.power);
    }
    return fmt::format("Port {} Detect: {:15}", r.port, detect);
}

std::vector<std::string> poll_lines(const DefinitionsSet& defs, const PollRecord& poll, ScreenForm form,
                                    int firmware_revision) {
    std::vector<std::string> lines;
    if (form == ScreenForm::Long) lines.push_back(fmt::format("PSE FW: 0x{:02x}", firmware_revision));
    lines.push_back(fmt::format("PSE Temperature: {:.2f} C", poll.temperature));
    lines.push_back(fmt::format("VPWR Voltage: {:.1f} V", poll.vpwr));
    for (const auto& port : poll.ports) lines.push_back(port_line(defs, port, form));
    return lines;
}

std::string datetime_text(std::chrono::system_clock::time_point t) {
    const auto since_epoch = t.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
    if (micros < 0) {  // a time before 1970 rounds towards zero; keep the fraction positive
        micros += 1000000;
        seconds -= std::chrono::seconds(1);
    }
    const std::string whole = fmt::format("{:%Y-%m-%d %H:%M:%S}", local_tm(static_cast<std::time_t>(seconds.count())));
    return micros == 0 ? whole : fmt::format("{}.{:06d}", whole, micros);
}

std::string log_file_name(std::chrono::system_clock::time_point start) {
    return fmt::format("fourpair_watch_{:%Y%m%d-%H%M%S}.log", local_tm(std::chrono::system_clock::to_time_t(start)));
}

std::shared_ptr<spdlog::logger> open_poll_log(const std::string& path) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/false);
    auto logger = std::make_shared<spdlog::logger>("fourpair_watch", std::move(sink));
    // Each record ends in a line feed on every system, Windows included (where spdlog would end it in
    // CR LF): the file is written in binary mode, so a log moved between bench PCs reads the same to
    // every tool that parses it.
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%d %H:%M:%S,%e %v",
                                                                      spdlog::pattern_time_type::local, "\n"));
    logger->set_level(spdlog::level::info);
    // Every record reaches the file when it is written: an interrupt or an error loses none.
    logger->flush_on(spdlog::level::info);
    // A record that cannot be written (a full disk) ends the program: by default the logger would
    // complain on standard error, where the next screen wipes it, and poll on without a log.
    logger->set_error_handler([path](const std::string& message) {
        throw std::runtime_error(fmt::format("cannot write the log file {}: {}", path, message));
    });
    return logger;
}

Monitor::Monitor(PSE& pse, ScreenForm form, Console& console, spdlog::logger* log)
    : pse_(pse), form_(form), console_(console), log_(log) {}

void Monitor::start() {
    if (form_ == ScreenForm::Long) firmware_ = pse_.read(pse_.DEFS.REG.FIRMWARE_REVISION.ADDR);
}

void Monitor::poll_once() {
    last_ = read_poll(pse_, form_);
    draw();
}

void Monitor::run(const std::atomic<bool>& stop) {
    while (!stop.load()) poll_once();
}

void Monitor::draw() {
    const auto lines = poll_lines(pse_.DEFS, last_, form_, firmware_);
    console_.clear();
    auto& out = console_.out();
    if (form_ == ScreenForm::Long) out << datetime_text(std::chrono::system_clock::now()) << '\n';
    for (const auto& line : lines) out << line << '\n';
    console_.flush();
    if (log_ != nullptr) {
        for (const auto& line : lines) log_->info(line);
    }
}

int watch_main(const WatchProgram& program) {
    if (!load_bridge_libraries()) return 1;
    std::shared_ptr<spdlog::logger> log;
    if (program.log_file) {
        // Outside the guard: a log that cannot be opened ends the program at once.
        try {
            log = open_poll_log(log_file_name(std::chrono::system_clock::now()));
        } catch (const std::exception& e) {
            fmt::print(stderr, "Error: cannot open the log file: {}\n", e.what());
            return 1;
        }
    }
    Console console = Console::standard();
    return run_guarded([&] {
        console.clear();
        console.out() << "Configuring the PSE into auto mode...\n";
        console.flush();
        std::unique_ptr<Bus> bus;
        if (program.dev_index) bus = get_bus({{"dev_index", static_cast<long long>(*program.dev_index)}});
        PX8814 pse(0x20, std::move(bus));
        power_on_setup(pse, program.power);
        autonomous_port_setup(pse);
        console.out() << "Done!\n";
        console.flush();
        Monitor monitor(pse, program.form, console, log.get());
        monitor.start();
        monitor.run(interrupt_flag());
    });
}

}  // namespace vantrel::programs
