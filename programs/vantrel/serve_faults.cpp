#include "serve_faults.hpp"

#include <algorithm>
#include <set>

#include <vantrel/errors.hpp>

namespace vantrel::cli {

namespace {

// IEEE 802.3's lowest PSE output voltage (Type 1): a supply reading at least this is not sagging.
constexpr double kVpwrNormal = 44.0;
// A sag over by itself stays in view this long, so that a short one is not missed.
constexpr double kSagShownS = 60.0;

bool is_port_fault(EventKind kind) {
    return kind == EventKind::pcut_fault || kind == EventKind::ilim_fault || kind == EventKind::start_fault ||
           kind == EventKind::power_on_fault;
}

bool is_under_voltage(EventKind kind) {
    return kind == EventKind::vdd_uvlo_fail || kind == EventKind::vdd_uvlo_warn || kind == EventKind::vpwr_uvlo;
}

int quad_index(const PSE& chip, int quad) {
    const auto& quads = chip.DEFS.QUADS;
    return static_cast<int>(std::find(quads.begin(), quads.end(), quad) - quads.begin());
}

}  // namespace

void FaultBook::note(const PSE& chip, const std::vector<ChipEvent>& events, double t, double vpwr_v) {
    const bool first_pass = fresh_;
    fresh_ = false;
    std::set<int> turned_off;  // ports the chip turned off in this pass
    std::set<int> quads_powering;  // quads that powered a port in this pass: their trouble is over
    for (const auto& e : events) {
        if (!e.port) continue;
        if (e.kind == EventKind::power_off) turned_off.insert(*e.port);
        if (e.kind == EventKind::power_on) {
            ports_.erase(*e.port);
            quads_powering.insert(quad_index(chip, e.quad));
        }
    }
    // An alarm is over when the chip powers a port of its quad again, and a supply sag also a
    // minute after VPWR reads normal again: a quad with nothing to power would otherwise keep it.
    alarms_.erase(std::remove_if(alarms_.begin(), alarms_.end(),
                                 [&](const ChipAlarm& a) {
                                     const bool sag_over = a.kind == EventKind::vpwr_uvlo && vpwr_v >= kVpwrNormal && t - a.last_t >= kSagShownS;
                                     return quads_powering.count(a.quad) != 0 || sag_over;
                                 }),
                  alarms_.end());
    for (const auto& e : events) {
        if (e.port) {
            if (!is_port_fault(e.kind)) continue;
            // A start fault comes with the power-on fault that says why: the reason keeps that text.
            auto& f = ports_[*e.port];
            if (e.kind == EventKind::start_fault && f.t == t && f.text) continue;
            f = {e.kind, e.text, t};
            continue;
        }
        // The power-up latch of a chip just opened, with its supply now fine, is no alarm.
        if (first_pass && is_under_voltage(e.kind) && vpwr_v >= kVpwrNormal) continue;
        const int quad = quad_index(chip, e.quad);
        auto it = std::find_if(alarms_.begin(), alarms_.end(), [&](const ChipAlarm& a) { return a.quad == quad && a.kind == e.kind; });
        if (it == alarms_.end()) it = alarms_.insert(alarms_.end(), {quad, e.kind, t, t, 0});
        it->last_t = t;
        ++it->count;
        // The ports of this quad turned off with it were turned off by it. A pass reads the event
        // registers one after the other, so the turning off may fall into the pass before or after.
        for (const int port : chip.DEFS.QUAD_PORTS.at(e.quad))
            if ((turned_off.count(port) != 0 || last_turned_off_.count(port) != 0) &&
                (ports_.count(port) == 0 || ports_[port].t < last_t_))
                ports_[port] = {e.kind, std::nullopt, t};
    }
    for (const int port : turned_off) {
        if (ports_.count(port) != 0 && ports_[port].t >= last_t_) continue;
        for (const auto& a : alarms_)
            if (a.last_t == last_t_ && a.last_t > 0 && quad_index(chip, chip.port_to_quad(port)) == a.quad)
                ports_[port] = {a.kind, std::nullopt, a.last_t};
    }
    last_turned_off_ = std::move(turned_off);
    last_t_ = t;
}

const PortFault* FaultBook::fault(int port) const {
    const auto it = ports_.find(port);
    return it == ports_.end() ? nullptr : &it->second;
}

nlohmann::json FaultBook::alarms_json() const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& a : alarms_)
        out.push_back({{"quad", a.quad}, {"event", name_of(a.kind)}, {"first_t", a.first_t}, {"t", a.last_t}, {"count", a.count}});
    return out;
}

nlohmann::json FaultBook::fault_json(const PortFault* f) {
    if (f == nullptr) return nullptr;
    return {{"event", name_of(f->kind)}, {"text", f->text ? nlohmann::json(*f->text) : nlohmann::json(nullptr)}, {"t", f->t}};
}

std::optional<double> power_budget_w(const PSE& chip, const ChipSnapshot& snapshot) {
    const auto mode_4p = chip.DEFS.REG.POWER_ALLOCATION.MODE_4P;
    std::set<int> pairs_counted;
    std::optional<double> total;
    for (int i = 0; i < snapshot.num_ports; ++i) {
        const auto& p = snapshot.ports[static_cast<std::size_t>(i)];
        if (!p.power_allocation_w) continue;
        // Both ports of a 4-pair pair report the pair's allocation.
        if (mode_4p && p.power_2p4p_mode == *mode_4p && !pairs_counted.insert(chip.port_to_port_pair(p.port)).second) continue;
        total = total.value_or(0) + *p.power_allocation_w;
    }
    return total;
}

std::string down_cause(std::exception_ptr error) {
    if (!error) return "chip";
    try {
        std::rethrow_exception(error);
    } catch (const NAKError&) {
        return "chip";
    } catch (const ValueError&) {
        return "chip";  // it identifies as another model
    } catch (const RuntimeError& e) {
        return std::string_view(e.what()).find("bootloader") != std::string_view::npos ? "chip" : "bridge";
    } catch (...) {
        return "bridge";
    }
}

}  // namespace vantrel::cli
