#include "common/host.hpp"

#include <cstdio>

#include <fmt/core.h>

#include <vantrel/px8814.hpp>

#include "common/console.hpp"
#include "common/texts.hpp"

namespace vantrel::programs {

const HostVariant& fourpair_host_variant() {
    static const HostVariant v{
        PowerPlan::FourPair90W,
        /*powers_pairs=*/true,
        /*report_interrupt=*/true,
        DetectLine::OnDetectDoneWithCheck,
        "I2C 0x{:02x} PORT {} DETECT DONE: STATUS: {} - {}\n",
        "I2C 0x{:02x} PORT {} CLASS DONE: STATUS: {}\n",
        "I2C 0x{:02x} SENDING PUSH-BUTTON ON TO PORT PAIR {}\n",
        /*flags_before_power_report=*/true,
    };
    return v;
}

const HostVariant& twopair_host_variant() {
    static const HostVariant v{
        PowerPlan::TwoPair30W,
        /*powers_pairs=*/false,
        /*report_interrupt=*/false,
        DetectLine::OnClassDone,
        "I2C 0x{:02x} PORT {} DETECT DONE: STATUS: {}\n",
        "I2C 0x{:02x} PORT {} CLASS DONE - STATUS: {}\n",
        "I2C 0x{:02x} SENDING PUSH-BUTTON ON TO PORT {}\n",
        /*flags_before_power_report=*/false,
    };
    return v;
}

Host::Host(PSE& pse, const HostVariant& variant)
    : pse_(pse), v_(variant), powered_(variant.powers_pairs ? pse.DEFS.PORT_PAIRS.size() : pse.DEFS.PORTS.size()) {}

void Host::start_up() {
    const auto& defs = pse_.DEFS;
    reset_and_wait(pse_);
    for (int quad : defs.QUADS) {
        apply_power_config(pse_, quad, v_.power);
        pse_.report_reg(defs.REG.POWER_ALLOCATION, quad);
    }
    pse_.set_port_map(7, 6, 5, 4, 3, 2, 1, 0);
    pse_.report_reg_both_quads(defs.REG.PORT_REMAP);
    for (int quad : defs.QUADS) {
        pse_.set_detection_change(1, quad);
        pse_.set_class_change(1, quad);
        pse_.report_reg(defs.REG.MISC, quad);
    }
    pse_.set_all_ports_mode(defs.REG.PORT_MODE.ENCODING().value("SEMI_AUTO"));
    pse_.report_reg_both_quads(defs.REG.PORT_MODE);
    // Detection, connection check and classification on every port.
    pse_.write_both_quads(defs.REG.DETECT_CLASS_ENABLE.ADDR, 0xFF);
    pse_.report_reg_both_quads(defs.REG.DETECT_CLASS_ENABLE);
    powered_.assign(powered_.size(), false);
    flush_standard_output();
}

void Host::poll_pass() {
    const auto& defs = pse_.DEFS;
    const auto& irq = defs.REG.INTERRUPT;
    auto set = [&irq](int value, const char* field) { return (value & irq.FIELD(field)) != 0; };
    for (int quad : defs.QUADS) {
        const int address = pse_.address_quad(quad);
        const int value = pse_.get_global_interrupt_status(quad);
        if (value == 0) continue;
        if (v_.report_interrupt) pse_.report_reg(irq, quad);
        const bool pi_fault = set(value, "P_I_FAULT");
        if (set(value, "DETECT_CC_DONE") || set(value, "CLASS_DONE")) probe_events(quad, address);
        if (set(value, "POWER_ENABLE_EVENT") || set(value, "POWER_GOOD_EVENT")) power_events(quad);
        if (set(value, "DISCONNECT") || pi_fault) pse_.report_reg(defs.REG.DISCONNECT_PCUT_FAULT_COR, quad);
        if (set(value, "START_FAULT") || pi_fault) pse_.report_reg(defs.REG.ILIM_START_FAULT_COR, quad);
        if (set(value, "SUPPLY_EVENT") || pi_fault) pse_.report_reg(defs.REG.SUPPLY_EVENT_COR, quad);
    }
    flush_standard_output();
}

void Host::run(const std::atomic<bool>& stop) {
    while (!stop.load()) poll_pass();
}

void Host::probe_events(int quad, int address) {
    const auto& defs = pse_.DEFS;
    const int valid_code = defs.REG.PORT1_PROBE_STATUS.ENCODING("DETECT").value("VALID");
    // One clear-on-read for the whole quad; every port is decoded from this value.
    pse_.address_quad(quad);
    const int events = pse_.read(defs.REG.PROBE_EVENT_COR.ADDR);
    const bool every_port = v_.detect_line == DetectLine::OnDetectDoneWithCheck;
    // QUAD_PORTS runs pair by pair, even port first, as both hosts visit them.
    for (int port : defs.QUAD_PORTS.at(quad)) {
        const bool detect_done = every_port && pse_.bit_port_detect_connection_check_done(events, port) != 0;
        const bool class_done = pse_.bit_port_class_done(events, port) != 0;
        if (!every_port && !class_done) continue;
        const int detection = pse_.get_probed_detection_status(port);
        const bool valid = detection == valid_code;
        if (every_port ? detect_done : class_done) {
            if (every_port) {
                const int cc = pse_.get_port_pair_connection_check(pse_.port_to_port_pair(port));
                fmt::print(fmt::runtime(v_.detect_done_format), address, port, detection_text(defs, detection),
                           connection_check_text(defs, cc));
            } else {
                fmt::print(fmt::runtime(v_.detect_done_format), address, port, detection_text(defs, detection));
            }
        }
        if (!class_done) continue;
        const int cls = pse_.get_probed_class_status(port);
        fmt::print(fmt::runtime(v_.class_done_format), address, port, class_status_text(defs, cls));
        const int unit = unit_of_port(port);
        if (valid && !powered_[static_cast<std::size_t>(unit)]) {
            fmt::print(fmt::runtime(v_.sending_format), address, unit);
            push_on(unit);
            powered_[static_cast<std::size_t>(unit)] = true;
        }
    }
}

void Host::power_events(int quad) {
    if (v_.flags_before_power_report) rebuild_flags(quad);
    pse_.report_reg(pse_.DEFS.REG.POWER_EVENT_COR, quad);
    if (!v_.flags_before_power_report) rebuild_flags(quad);
}

void Host::rebuild_flags(int quad) {
    const auto& defs = pse_.DEFS;
    if (v_.powers_pairs) {
        for (int pair : defs.QUAD_PORT_PAIRS.at(quad)) {
            const auto [even, odd] = pse_.port_pair_to_even_odd_ports(pair);
            powered_[static_cast<std::size_t>(pair)] =
                pse_.get_port_power_enable(even) != 0 || pse_.get_port_power_enable(odd) != 0;
        }
    } else {
        for (int port : defs.QUAD_PORTS.at(quad))
            powered_[static_cast<std::size_t>(port)] = pse_.get_port_power_enable(port) != 0;
    }
}

int Host::unit_of_port(int port) const { return v_.powers_pairs ? pse_.port_to_port_pair(port) : port; }

void Host::push_on(int unit) {
    if (v_.powers_pairs)
        pse_.push_button_port_pair_on(unit);
    else
        pse_.push_button_port_on(unit);
}

int host_main(const HostVariant& variant) {
    if (!load_bridge_libraries()) return 1;
    line_buffer_stdout();
    return run_guarded([&variant] {
        PX8814 pse(0x20);
        Host host(pse, variant);
        host.start_up();
        host.run(interrupt_flag());
    });
}

}  // namespace vantrel::programs
