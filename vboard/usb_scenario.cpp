#include "vboard/usb_scenario.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include <vantrel/errors.hpp>

#include "vboard/cp2112_model.hpp"
#include "vboard/cues.hpp"
#include "vboard/ft260_model.hpp"

namespace vantrel::vboard {

using nlohmann::json;

namespace {

constexpr double kMaxLatencyMs = 1000.0;  // a bridge slower than this per report is a typo

struct Place {
    const std::string& source;
    [[noreturn]] void fault(const std::string& where, const std::string& what) const {
        throw ValueError(escape_controls(fmt::format("{}: {}: {}", source, where, what)));
    }
};

std::string known_kinds() {
    std::string out;
    for (const auto& [name, factory] : bridge_kinds()) out += (out.empty() ? "" : ", ") + name;
    return out;
}

UsbBridgeConfig parse_bridge(const json& e, const std::string& where, const Place& place,
                             const std::map<std::string, Scenario>& boards) {
    if (!e.is_object()) place.fault(where, fmt::format("expected an object, found {}", e.type_name()));
    for (auto it = e.begin(); it != e.end(); ++it) {
        static const std::set<std::string> allowed{"bridge", "serial", "pid", "version", "board", "latency_ms", "description"};
        if (allowed.count(it.key()) == 0) place.fault(where, fmt::format("unknown key \"{}\"", it.key()));
    }
    UsbBridgeConfig c;
    if (!e.contains("bridge")) place.fault(where, "\"bridge\" is missing");
    if (!e["bridge"].is_string()) place.fault(where + ".bridge", fmt::format("expected a text, found {}", e["bridge"].dump()));
    c.bridge = e["bridge"].get<std::string>();
    if (bridge_kinds().count(c.bridge) == 0) {
        place.fault(where + ".bridge", fmt::format("\"{}\" is not a bridge the board models ({})", c.bridge, known_kinds()));
    }
    if (!e.contains("serial")) place.fault(where, "\"serial\" is missing");
    if (!e["serial"].is_string()) place.fault(where + ".serial", fmt::format("expected a text, found {}", e["serial"].dump()));
    c.serial = e["serial"].get<std::string>();
    const bool printable = std::all_of(c.serial.begin(), c.serial.end(), [](char ch) { return ch > ' ' && ch < 0x7F; });
    if (c.serial.empty() || !printable) {
        place.fault(where + ".serial", fmt::format("{} is not a serial number (printable ASCII, no spaces)", e["serial"].dump()));
    }
    if (e.contains("pid")) {
        if (c.bridge != "CP2112") place.fault(where + ".pid", fmt::format("the {} has a fixed product ID", c.bridge));
        const json& pid = e["pid"];
        if (!pid.is_number_integer() || pid.get<long long>() < 0 || pid.get<long long>() > 0xFFFF) {
            place.fault(where + ".pid", fmt::format("expected a product ID 0 to 65535, found {}", pid.dump()));
        }
        c.pid = pid.get<int>();
    }
    if (e.contains("version")) {
        if (c.bridge != "CP2112") place.fault(where + ".version", fmt::format("the {} has a fixed version", c.bridge));
        const json& v = e["version"];
        if (!v.is_number_integer() || (v.get<long long>() != 1 && v.get<long long>() != 2)) {
            place.fault(where + ".version", fmt::format("expected a CP2112 version, 1 or 2, found {}", v.dump()));
        }
        c.version = v.get<int>();
    }
    if (e.contains("board")) {
        if (!e["board"].is_string()) place.fault(where + ".board", fmt::format("expected a text, found {}", e["board"].dump()));
        c.board = e["board"].get<std::string>();
        if (boards.count(c.board) == 0) place.fault(where + ".board", fmt::format("no board \"{}\" under \"boards\"", c.board));
    }
    if (e.contains("latency_ms")) {
        const json& l = e["latency_ms"];
        if (!l.is_number() || !std::isfinite(l.get<double>()) || l.get<double>() < 0 || l.get<double>() > kMaxLatencyMs) {
            place.fault(where + ".latency_ms", fmt::format("expected milliseconds 0 to {}, found {}", kMaxLatencyMs, l.dump()));
        }
        c.latency_sec = l.get<double>() / 1000.0;
    }
    return c;
}

UsbBridgeFault parse_bridge_fault(const ScenarioEvent& ev, const std::string& where, const Place& place,
                                  const std::vector<UsbBridgeConfig>& bridges) {
    const json& a = ev.args;
    if (!a.is_object()) place.fault(where, fmt::format("expected an object, found {}", a.type_name()));
    for (auto it = a.begin(); it != a.end(); ++it) {
        static const std::set<std::string> allowed{"serial", "fault", "for"};
        if (allowed.count(it.key()) == 0) place.fault(where, fmt::format("unknown key \"{}\"", it.key()));
    }
    UsbBridgeFault f{ev.at, {}, {}, std::nullopt, ev.cue};
    if (!a.contains("serial") || !a["serial"].is_string()) {
        place.fault(where + ".serial", fmt::format("expected a serial number, found {}", a.value("serial", json()).dump()));
    }
    f.serial = a["serial"].get<std::string>();
    const bool known = std::any_of(bridges.begin(), bridges.end(), [&](const auto& b) { return b.serial == f.serial; });
    if (!known) place.fault(where + ".serial", fmt::format("no bridge \"{}\" in \"usb\"", f.serial));
    const json fault = a.value("fault", json());
    const std::string name = fault.is_string() ? fault.get<std::string>() : std::string();
    if (name == "busy") {
        f.fault.status_busy = true;
    } else if (name == "no_status") {
        f.fault.status_empty = true;
    } else if (name == "no_input") {
        f.fault.input_lost = true;
    } else {
        place.fault(where + ".fault", fmt::format("expected \"busy\", \"no_status\" or \"no_input\", found {}", fault.dump()));
    }
    if (a.contains("for")) {
        const json& d = a["for"];
        if (!d.is_number() || !std::isfinite(d.get<double>()) || d.get<double>() <= 0) {
            place.fault(where + ".for", fmt::format("expected seconds, more than 0, found {}", d.dump()));
        }
        f.duration = d.get<double>();
    }
    return f;
}

BridgeFaults combine(BridgeFaults faults, const BridgeFaults& change, bool on) {
    if (change.status_busy) faults.status_busy = on;
    if (change.status_empty) faults.status_empty = on;
    if (change.input_lost) faults.input_lost = on;
    return faults;
}

}  // namespace

const std::map<std::string, BridgeModelFactory>& bridge_kinds() {
    static const std::map<std::string, BridgeModelFactory> kinds{
        {"CP2112",
         [](const UsbBridgeConfig& c, std::shared_ptr<I2cTarget> target) -> std::shared_ptr<HidBridgeModel> {
             auto model = std::make_shared<Cp2112Model>(std::move(target), c.serial,
                                                        c.pid.value_or(Cp2112Model::kStandardProductId),
                                                        static_cast<std::uint8_t>(c.version.value_or(Cp2112Model::kDeviceVersion)));
             model->set_logging(false);  // a program on the board runs for hours; nothing reads the log
             return model;
         }},
        {"FT260",
         [](const UsbBridgeConfig& c, std::shared_ptr<I2cTarget> target) -> std::shared_ptr<HidBridgeModel> {
             auto model = std::make_shared<Ft260Model>(std::move(target), c.serial);
             model->set_logging(false);
             return model;
         }},
    };
    return kinds;
}

UsbScenario parse_usb_scenario(std::string_view text, const std::string& source) {
    // "i2c" and its events belong to the virtual I2C adapters (vboard/i2c_adapter.hpp).
    const ScenarioExtensions ext{{"usb", "boards", "start_at", "i2c"},
                                 {"unplug_bridge", "plug_bridge", "bridge_fault", "unplug_adapter", "adapter_fault"}};
    UsbScenario s;
    s.main = parse_scenario(text, source, ext);
    const Place place{source};
    const json& doc = s.main.document;

    if (doc.contains("start_at")) {
        const json& start = doc["start_at"];
        if (!start.is_number() || start.get<double>() < 0 || start.get<double>() > 3600)
            place.fault("start_at", fmt::format("expected seconds from 0 to 3600, found {}", start.dump()));
        s.start_at = start.get<double>();
    }

    if (doc.contains("boards")) {
        const json& boards = doc["boards"];
        if (!boards.is_object()) place.fault("boards", fmt::format("expected an object of boards by name, found {}", boards.type_name()));
        for (auto it = boards.begin(); it != boards.end(); ++it) {
            if (it.key().empty()) place.fault("boards", "a board needs a name");
            // Each further board is a scenario of its own: its chips and its events.
            s.boards.emplace(it.key(), parse_scenario(it.value().dump(), fmt::format("{}: boards.{}", source, it.key())));
        }
    }

    if (doc.contains("usb")) {
        const json& usb = doc["usb"];
        if (!usb.is_array()) place.fault("usb", fmt::format("expected a list, found {}", usb.type_name()));
        std::map<std::string, std::size_t> serials;
        for (std::size_t i = 0; i < usb.size(); ++i) {
            const std::string where = fmt::format("usb[{}]", i);
            UsbBridgeConfig c = parse_bridge(usb[i], where, place, s.boards);
            if (const auto it = serials.find(c.serial); it != serials.end()) {
                place.fault(where + ".serial", fmt::format("\"{}\" is used by usb[{}] too", c.serial, it->second));
            }
            serials.emplace(c.serial, i);
            s.bridges.push_back(std::move(c));
        }
    }

    for (std::size_t i = 0; i < s.main.events.size(); ++i) {
        const ScenarioEvent& ev = s.main.events[i];
        if (ev.action == "bridge_fault") {
            s.bridge_faults.push_back(parse_bridge_fault(ev, fmt::format("events[{}].bridge_fault", i), place, s.bridges));
            continue;
        }
        if (ev.action != "unplug_bridge" && ev.action != "plug_bridge") continue;
        const std::string where = fmt::format("events[{}].{}", i, ev.action);
        if (!ev.args.is_string()) place.fault(where, fmt::format("expected a serial number, found {}", ev.args.dump()));
        const std::string serial = ev.args.get<std::string>();
        const bool known = std::any_of(s.bridges.begin(), s.bridges.end(), [&](const auto& b) { return b.serial == serial; });
        if (!known) place.fault(where, fmt::format("no bridge \"{}\" in \"usb\"", serial));
        s.plug_events.push_back({ev.at, serial, ev.action == "plug_bridge", ev.cue});
    }
    std::stable_sort(s.plug_events.begin(), s.plug_events.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    return s;
}

UsbScenario load_usb_scenario(const std::string& path) { return parse_usb_scenario(read_scenario_file(path), path); }

VirtualUsb::VirtualUsb(const UsbScenario& scenario, std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<RealClock>()), start_(clock_->now() - scenario.start_at) {
    boards_.emplace("", make_board(scenario.main, clock_));
    for (const auto& [name, sc] : scenario.boards) boards_.emplace(name, make_board(sc, clock_));
    for (auto& [name, board] : boards_) board->run_from(scenario.start_at);
    for (const auto& c : scenario.bridges) bridges_.push_back({c, attach(c, BridgeFaults{}), BridgeFaults{}});
    for (const auto& e : scenario.plug_events) (e.cue.empty() ? plug_events_ : cued_plugs_).push_back(e);
    for (const auto& f : scenario.bridge_faults) {
        auto& steps = f.cue.empty() ? fault_steps_ : cued_steps_;
        steps.push_back({f.at, f.serial, f.fault, true, f.cue});
        if (f.duration) steps.push_back({f.at + *f.duration, f.serial, f.fault, false, f.cue});
    }
    std::stable_sort(fault_steps_.begin(), fault_steps_.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    update();
}

std::shared_ptr<UsbAttachment> VirtualUsb::attach(const UsbBridgeConfig& config, const BridgeFaults& faults) const {
    auto model = bridge_kinds().at(config.bridge)(config, boards_.at(config.board));
    model->set_bridge_faults(faults);
    return std::make_shared<UsbAttachment>(std::move(model), config.latency_sec);
}

double VirtualUsb::time() const { return clock_->now() - start_; }

void VirtualUsb::update() {
    std::lock_guard<std::mutex> hold(mutex_);
    update_locked();
}

void VirtualUsb::take_cues(double now) {
    if ((cued_plugs_.empty() && cued_steps_.empty()) ||
        (cues_checked_at_ >= 0.0 && now - cues_checked_at_ < kCueCheckInterval))
        return;
    cues_checked_at_ = now;
    const auto by_time = [](const auto& a, const auto& b) { return a.at < b.at; };
    bool moved = false;
    for (auto it = cued_plugs_.begin(); it != cued_plugs_.end();) {
        if (!cue_given(it->cue)) {
            ++it;
            continue;
        }
        plug_events_.push_back(*it);
        plug_events_.back().at += now;
        it = cued_plugs_.erase(it);
        moved = true;
    }
    for (auto it = cued_steps_.begin(); it != cued_steps_.end();) {
        if (!cue_given(it->cue)) {
            ++it;
            continue;
        }
        fault_steps_.push_back(*it);
        fault_steps_.back().at += now;
        it = cued_steps_.erase(it);
        moved = true;
    }
    if (moved) {
        std::stable_sort(plug_events_.begin(), plug_events_.end(), by_time);
        std::stable_sort(fault_steps_.begin(), fault_steps_.end(), by_time);
    }
}

void VirtualUsb::update_locked() {
    const double now = time();
    take_cues(now);
    auto due = plug_events_.begin();
    for (; due != plug_events_.end() && due->at <= now; ++due) {
        for (auto& b : bridges_) {
            if (b.config.serial != due->serial) continue;
            if (!due->plug) {
                b.attachment->unplug();
            } else if (!b.attachment->plugged()) {
                // The host sees a new device: handles on the old one stay dead, and the bridge
                // starts as at power-up while the board behind it runs on.
                b.attachment = attach(b.config, b.faults);
            }
        }
    }
    plug_events_.erase(plug_events_.begin(), due);
    auto step = fault_steps_.begin();
    for (; step != fault_steps_.end() && step->at <= now; ++step) {
        for (auto& b : bridges_) {
            if (b.config.serial != step->serial) continue;
            b.faults = combine(b.faults, step->fault, step->on);
            b.attachment->model().set_bridge_faults(b.faults);
        }
    }
    fault_steps_.erase(fault_steps_.begin(), step);
}

std::vector<std::shared_ptr<UsbAttachment>> VirtualUsb::plugged() {
    std::lock_guard<std::mutex> hold(mutex_);
    update_locked();
    std::vector<std::shared_ptr<UsbAttachment>> out;
    for (const auto& b : bridges_)
        if (b.attachment->plugged()) out.push_back(b.attachment);
    return out;
}

std::shared_ptr<UsbAttachment> VirtualUsb::find(const std::string& serial) {
    std::lock_guard<std::mutex> hold(mutex_);
    update_locked();
    for (const auto& b : bridges_)
        if (b.config.serial == serial) return b.attachment;
    return nullptr;
}

const UsbBridgeConfig* VirtualUsb::config(const std::string& serial) const {
    for (const auto& b : bridges_)
        if (b.config.serial == serial) return &b.config;
    return nullptr;
}

std::shared_ptr<Board> VirtualUsb::board(const std::string& name) const {
    const auto it = boards_.find(name);
    if (it == boards_.end()) throw ValueError(fmt::format("No board \"{}\" in the scenario", name));
    return it->second;
}

}  // namespace vantrel::vboard
