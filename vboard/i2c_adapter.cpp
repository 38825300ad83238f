#include "vboard/i2c_adapter.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/core.h>

#include <vantrel/errors.hpp>

namespace vantrel::vboard {

namespace {

using json = nlohmann::json;

[[noreturn]] void fault(const std::string& source, const std::string& where, const std::string& what) {
    throw ValueError(fmt::format("{}: {}: {}", source, where, what));
}

I2cDriverKind kind_of(const std::string& name) {
    // The names hid-cp2112 and hid-ft260 give their adapters.
    if (name.rfind("CP2112 SMBus Bridge", 0) == 0) return I2cDriverKind::cp2112;
    if (name.rfind("FT260 usb-i2c bridge", 0) == 0) return I2cDriverKind::ft260;
    return I2cDriverKind::host;
}

int adapter_number(const json& value, const std::string& source, const std::string& where) {
    if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > 4095) {
        fault(source, where, fmt::format("expected an adapter number 0 to 4095, found {}", value.dump()));
    }
    return value.get<int>();
}

// The errno i2c-dev, the I2C core's quirk check or the adapter's driver gives for a transfer it
// will not carry, or 0 (the kernel's hid-cp2112 and hid-ft260 sources, 6.1 and 6.12).
int refusal(const I2cAdapterConfig& a, const i2c_msg* m, unsigned count) {
    // i2c-dev itself.
    if (count == 0 || count > I2C_RDWR_IOCTL_MAX_MSGS) return EINVAL;
    for (unsigned i = 0; i < count; ++i) {
        if (m[i].len > 8192) return EINVAL;
    }
    const bool pair = count == 2 && (m[0].flags & I2C_M_RD) == 0 && (m[1].flags & I2C_M_RD) != 0 &&
                      m[0].addr == m[1].addr;
    switch (a.kind) {
    case I2cDriverKind::cp2112:
        // One report per transfer: a read request of 1-512 bytes, a write of 61, or (hardware
        // version 2 on) a write-read request with a target address of up to 16 bytes.
        if (count == 1) {
            const bool ok = (m[0].flags & I2C_M_RD) ? m[0].len >= 1 && m[0].len <= 512 : m[0].len <= 61;
            return ok ? 0 : EINVAL;
        }
        if (!pair || a.hw_version <= 1) return EOPNOTSUPP;
        return m[0].len <= 16 && m[1].len >= 1 && m[1].len <= 512 ? 0 : EINVAL;
    case I2cDriverKind::ft260:
        // The adapter's quirks (checked by the core): a write of at most 2 bytes, then a read.
        if (count > 2 || (count == 2 && (!pair || m[0].len > 2))) return EOPNOTSUPP;
        if (a.old_ft260() && (m[count - 1].flags & I2C_M_RD) != 0 && m[count - 1].len > 180) return EINVAL;
        return 0;
    case I2cDriverKind::host: break;
    }
    return 0;
}

// The errno each driver gives for an address nobody acknowledges.
int nak_errno(I2cDriverKind kind) {
    switch (kind) {
    case I2cDriverKind::cp2112: return ETIMEDOUT;
    case I2cDriverKind::ft260: return EIO;
    case I2cDriverKind::host: break;
    }
    return ENXIO;
}

// A link to a directory, made again when a process before (a parent program under the same
// stand-in) made it already.
void relink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    if (std::filesystem::is_symlink(link, ec)) std::filesystem::remove(link, ec);
    std::filesystem::create_directory_symlink(target, link);
}

// How long a transfer on a hung bus takes to fail with ETIMEDOUT: the driver's own bound, or for a
// host controller the adapter time-out.
long hang_ms(I2cDriverKind kind, long timeout_ms) {
    switch (kind) {
    case I2cDriverKind::cp2112: return 500;   // 10 transfer status requests, 50 ms each at most
    case I2cDriverKind::ft260: return 5000;   // its wait for the bridge's answer
    case I2cDriverKind::host: break;
    }
    return std::clamp(timeout_ms, 1L, 10000L);
}

}  // namespace

I2cScenario parse_i2c_scenario(const UsbScenario& scenario) {
    I2cScenario out;
    std::string named_kernel;  // the kernel an adapter names, and which one
    std::string named_where;
    const std::string& source = scenario.main.source;
    const json& doc = scenario.main.document;
    if (doc.contains("i2c")) {
        const json& list = doc["i2c"];
        if (!list.is_array()) fault(source, "i2c", fmt::format("expected a list, found {}", list.type_name()));
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string where = fmt::format("i2c[{}]", i);
            const json& e = list[i];
            if (!e.is_object()) fault(source, where, fmt::format("expected an object, found {}", e.type_name()));
            for (auto it = e.begin(); it != e.end(); ++it) {
                if (it.key() != "adapter" && it.key() != "name" && it.key() != "board" && it.key() != "kernel" &&
                    it.key() != "hw_version") {
                    fault(source, where, fmt::format("unknown key \"{}\"", it.key()));
                }
            }
            if (!e.contains("adapter")) fault(source, where, "\"adapter\" is missing");
            I2cAdapterConfig c;
            c.adapter = adapter_number(e["adapter"], source, where + ".adapter");
            for (const auto& other : out.adapters) {
                if (other.adapter == c.adapter) {
                    fault(source, where + ".adapter", fmt::format("{} is used twice", c.adapter));
                }
            }
            c.name = "vboard I2C adapter";
            if (e.contains("name")) {
                if (!e["name"].is_string() || e["name"].get<std::string>().empty()) {
                    fault(source, where + ".name", fmt::format("expected a text, found {}", e["name"].dump()));
                }
                c.name = e["name"].get<std::string>();
            }
            if (e.contains("board")) {
                if (!e["board"].is_string() || scenario.boards.count(e["board"].get<std::string>()) == 0) {
                    fault(source, where + ".board", fmt::format("no board {} under \"boards\"", e["board"].dump()));
                }
                c.board = e["board"].get<std::string>();
            }
            c.kind = kind_of(c.name);
            if (e.contains("kernel")) {
                const json& k = e["kernel"];
                if (k != "6.1" && k != "6.12") {
                    fault(source, where + ".kernel", fmt::format("expected \"6.1\" or \"6.12\", found {}", k.dump()));
                }
                // One machine, one kernel: the adapters cannot disagree on it.
                if (!named_kernel.empty() && k != named_kernel) {
                    fault(source, where + ".kernel",
                          fmt::format("{}, but {} names \"{}\": one kernel for all adapters", k.dump(), named_where,
                                      named_kernel));
                }
                named_kernel = k.get<std::string>();
                named_where = where;
            }
            if (e.contains("hw_version")) {
                const json& v = e["hw_version"];
                if (c.kind != I2cDriverKind::cp2112) fault(source, where + ".hw_version", "only a CP2112 adapter has one");
                if (!v.is_number_integer() || v.get<long long>() < 1 || v.get<long long>() > 255) {
                    fault(source, where + ".hw_version", fmt::format("expected 1 to 255, found {}", v.dump()));
                }
                c.hw_version = v.get<int>();
            }
            out.adapters.push_back(std::move(c));
        }
    }
    if (!named_kernel.empty()) out.kernel = named_kernel;
    for (auto& a : out.adapters) a.kernel = out.kernel;
    auto known = [&out](int adapter) {
        return std::any_of(out.adapters.begin(), out.adapters.end(), [&](const auto& a) { return a.adapter == adapter; });
    };
    for (std::size_t i = 0; i < scenario.main.events.size(); ++i) {
        const ScenarioEvent& ev = scenario.main.events[i];
        const std::string where = fmt::format("events[{}].{}", i, ev.action);
        const bool adapter_event = ev.action == "unplug_adapter" || ev.action == "adapter_fault";
        // The adapters run on times alone; a cue there would never be waited for.
        if (adapter_event && !ev.cue.empty()) fault(source, where, "the adapters' events take \"at\", not a cue");
        if (ev.action == "unplug_adapter") {
            const int adapter = adapter_number(ev.args, source, where);
            if (!known(adapter)) fault(source, where, fmt::format("no adapter {} in \"i2c\"", adapter));
            out.events.push_back({ev.at, adapter, "removed", std::nullopt});
        } else if (ev.action == "adapter_fault") {
            const json& a = ev.args;
            if (!a.is_object() || !a.contains("adapter") || !a.contains("fault")) {
                fault(source, where, "expected {\"adapter\": N, \"fault\": \"timeout\"}");
            }
            const int adapter = adapter_number(a["adapter"], source, where + ".adapter");
            if (!known(adapter)) fault(source, where + ".adapter", fmt::format("no adapter {} in \"i2c\"", adapter));
            if (a["fault"] != "timeout") {
                fault(source, where + ".fault", fmt::format("expected \"timeout\", found {}", a["fault"].dump()));
            }
            I2cAdapterEvent event{ev.at, adapter, "timeout", std::nullopt};
            if (a.contains("for")) {
                const json& d = a["for"];
                if (!d.is_number() || !std::isfinite(d.get<double>()) || d.get<double>() <= 0) {
                    fault(source, where + ".for", fmt::format("expected seconds, more than 0, found {}", d.dump()));
                }
                event.duration = d.get<double>();
            }
            out.events.push_back(event);
        }
    }
    return out;
}

VirtualI2c::VirtualI2c(const UsbScenario& usb, const I2cScenario& i2c, std::shared_ptr<Clock> clock)
    : usb_(usb, std::move(clock)), adapters_(i2c.adapters), release_(i2c.kernel + ".0-vboard-amd64") {
    for (const auto& e : i2c.events) {
        steps_.push_back({e.at, e.adapter, e.fault, true});
        if (e.duration) steps_.push_back({e.at + *e.duration, e.adapter, e.fault, false});
    }
    std::stable_sort(steps_.begin(), steps_.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
    for (const auto& a : adapters_) state_[a.adapter];
}

void VirtualI2c::update() {
    const double now = usb_.time();
    auto step = steps_.begin();
    for (; step != steps_.end() && step->at <= now; ++step) {
        State& s = state_[step->adapter];
        if (step->fault == "removed") s.removed = s.removed || step->on;
        if (step->fault == "timeout") s.timeout = step->on;
    }
    steps_.erase(steps_.begin(), step);
}

bool VirtualI2c::present(int adapter) {
    std::lock_guard<std::mutex> hold(mutex_);
    update();
    const auto it = state_.find(adapter);
    return it != state_.end() && !it->second.removed;
}

int VirtualI2c::transfer(int adapter, i2c_msg* messages, unsigned count, long timeout_ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    update();
    const auto config = std::find_if(adapters_.begin(), adapters_.end(), [&](const auto& a) { return a.adapter == adapter; });
    if (config == adapters_.end()) return -ENODEV;
    State& state = state_[adapter];
    if (state.removed) return -ENODEV;
    if (const int refused = refusal(*config, messages, count); refused != 0) return -refused;
    if (state.timeout) {
        // A hung bus: the driver gives up after its own bound.
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(hang_ms(config->kind, timeout_ms)));
        return -ETIMEDOUT;
    }
    const std::shared_ptr<Board> board = usb_.board(config->board);
    for (unsigned i = 0; i < count; ++i) {
        i2c_msg& m = messages[i];
        int& pointer = state.pointer[m.addr];
        if (m.flags & I2C_M_RD) {
            if (!board->read(m.addr, pointer, m.buf, m.len)) return -nak_errno(config->kind);
            pointer = (pointer + m.len) & 0xFF;
        } else {
            // hid-ft260 before 6.2 sends a long write as reports of 60 bytes that each carry START
            // and STOP: the chip sees several writes, each starting with what it takes for a
            // register address.
            const std::size_t piece = config->old_ft260() ? 60 : std::max<std::size_t>(m.len, 1);
            // From 6.2 it sends one as a report with START, reports with neither flag and one with
            // STOP, and waits for a free bus after every report but the START one: the bridge holds
            // the bus after the second report, so a third fails (EIO) with two reports sent.
            if (config->kind == I2cDriverKind::ft260 && !config->old_ft260() && m.len > 120) {
                pointer = m.buf[0];
                board->write(m.addr, pointer, m.buf + 1, 119);
                return -EIO;
            }
            for (std::size_t at = 0; at < m.len; at += piece) {
                const std::size_t length = std::min<std::size_t>(piece, m.len - at);
                pointer = m.buf[at];
                // The register address alone only sets the pointer; a read after it meets the NAK.
                if (length > 1 && !board->write(m.addr, pointer, m.buf + at + 1, length - 1u)) {
                    return -nak_errno(config->kind);
                }
            }
        }
    }
    return static_cast<int>(count);
}

const I2cAdapterConfig* VirtualI2c::config(int adapter) const {
    for (const auto& a : adapters_) {
        if (a.adapter == adapter) return &a;
    }
    return nullptr;
}

unsigned long VirtualI2c::functions(int adapter) const {
    const I2cAdapterConfig* c = config(adapter);
    if (c == nullptr) return 0;
    switch (c->kind) {
    // I2C, SMBus byte, byte data, word data, block, I2C block, process call, block process call.
    case I2cDriverKind::cp2112: return 0x0ffe8001UL;
    // I2C and SMBus emulation; 6.2 on without the quick command.
    case I2cDriverKind::ft260: return c->kernel == "6.1" ? 0x0f7f0001UL : 0x0f7e0001UL;
    case I2cDriverKind::host: break;
    }
    return I2C_FUNC_I2C | I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA;
}

bool VirtualI2c::has_gpio(int adapter) const {
    const I2cAdapterConfig* c = config(adapter);
    return c != nullptr && c->kind == I2cDriverKind::cp2112;
}

int VirtualI2c::gpio_get(int adapter, int line) {
    std::lock_guard<std::mutex> hold(mutex_);
    update();
    const I2cAdapterConfig* c = config(adapter);
    if (c == nullptr) return 1;
    State& state = state_[adapter];
    const auto it = state.levels.find(line);
    const int driven = it == state.levels.end() ? 1 : it->second;
    // INTb is open drain: low while a chip asserts it or the host drives it low.
    if (line == 4) return driven != 0 && !usb_.board(c->board)->interrupt_active() ? 1 : 0;
    return driven;
}

void VirtualI2c::gpio_set(int adapter, int line, int level) {
    std::lock_guard<std::mutex> hold(mutex_);
    update();
    const I2cAdapterConfig* c = config(adapter);
    if (c == nullptr) return;
    State& state = state_[adapter];
    const auto it = state.levels.find(line);
    const int old = it == state.levels.end() ? 1 : it->second;
    state.levels[line] = level != 0 ? 1 : 0;
    const std::shared_ptr<Board> board = usb_.board(c->board);
    if (line == 2 && old != state.levels[line]) board->toggle_oss();
    if (line == 3 && old == 1 && level == 0) state.rstb_low_since = usb_.time();
    if (line == 3 && old == 0 && level != 0) board->reset_pulse(usb_.time() - state.rstb_low_since);
}

void VirtualI2c::write_sysfs(const std::string& root) const {
    namespace fs = std::filesystem;
    int usb_port = 0;
    for (const auto& a : adapters_) {
        const std::string entry = fmt::format("i2c-{}", a.adapter);
        // A bridge's adapter sits under its HID device on USB, a host bus's under a platform device.
        fs::path parent = fs::path(root) / "devices";
        if (a.kind == I2cDriverKind::host) {
            parent /= fs::path("platform") / fmt::format("vboard-i2c.{}", a.adapter);
        } else {
            ++usb_port;
            const char* ids = a.kind == I2cDriverKind::cp2112 ? "10C4:EA90" : "0403:6030";
            parent /= fs::path("pci0000:00") / "0000:00:01.0" / "usb1" / fmt::format("1-{}", usb_port) /
                      fmt::format("1-{}:1.0", usb_port) / fmt::format("0003:{}.{:04X}", ids, usb_port);
        }
        const fs::path dir = parent / entry;
        fs::create_directories(dir);
        std::ofstream(dir / "name") << a.name << "\n";
        if (a.kind == I2cDriverKind::cp2112) fs::create_directories(parent / fmt::format("gpiochip{}", a.adapter));
        // CONFIG_I2C_COMPAT's link to the parent: Debian's 6.1 has it, 6.12 not.
        if (a.kernel == "6.1") relink(parent, dir / "device");
        fs::create_directories(fs::path(root) / "bus" / "i2c" / "devices");
        relink(dir, fs::path(root) / "bus" / "i2c" / "devices" / entry);
        const fs::path class_dir = fs::path(root) / "class" / "i2c-dev" / entry;
        fs::create_directories(class_dir);
        std::ofstream(class_dir / "name") << a.name << "\n";
    }
}

}  // namespace vantrel::vboard
