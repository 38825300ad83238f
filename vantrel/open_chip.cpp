#include <vantrel/open_chip.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/cp2112.hpp>
#include <vantrel/i2c_drivers/ft260.hpp>
#include <vantrel/i2c_drivers/hidapi_loader.hpp>
#include <vantrel/i2c_drivers/i2cdev.hpp>
#include <vantrel/px8812.hpp>
#include <vantrel/utilities.hpp>

namespace vantrel {

namespace {

constexpr const char* kModels[] = {"PX8814", "PX8813", "PX8812"};

// What a chip in its bootloader answers for every application register, its identification too.
constexpr int kBootloaderByte = 0xFF;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

void close_quietly(Bus& bus) noexcept {
    try {
        bus.Close();
    } catch (...) {
        // Already failing: the first error is the one worth reporting.
    }
}

// A chip's view of a bridge that several chips may share: every call goes to the bridge, except
// that the block read at opening to identify the chip answers the same read once within the
// caller's first sweep (its reads up to one that repeats a block already read, or a write). The
// view closes the bridge only when it is the last.
class ChipBus : public Bus {
public:
    explicit ChipBus(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}

    void keep_block(int slave_address, int first, std::span<const std::uint8_t> data) {
        kept_ = Kept{slave_address, first, std::vector<std::uint8_t>(data.begin(), data.end()), {}};
    }

    std::string name() const override { return bus_->name(); }
    std::pair<int, int> Read(int slave_address, int register_address) override {
        sweep(slave_address, register_address);
        return bus_->Read(slave_address, register_address);
    }
    std::pair<int, int> Read16(int slave_address, int register_address) override {
        sweep(slave_address, register_address);
        return bus_->Read16(slave_address, register_address);
    }
    void ReadBlock(int slave_address, int register_address, std::span<std::uint8_t> out) override {
        if (kept_ && kept_->slave == slave_address && kept_->first == register_address && kept_->data.size() == out.size()) {
            std::copy(kept_->data.begin(), kept_->data.end(), out.begin());
            kept_.reset();
            return;
        }
        sweep(slave_address, register_address);
        bus_->ReadBlock(slave_address, register_address, out);
    }
    int Write(int slave_address, int register_address, int data) override {
        kept_.reset();
        return bus_->Write(slave_address, register_address, data);
    }
    void WriteStream(int slave_address, int register_address, const std::vector<std::uint8_t>& data,
                     int packet_size) override {
        kept_.reset();
        bus_->WriteStream(slave_address, register_address, data, packet_size);
    }
    void ResetSystem(double reset_time_sec) override {
        kept_.reset();
        bus_->ResetSystem(reset_time_sec);
    }
    void ToggleOss() override {
        kept_.reset();
        bus_->ToggleOss();
    }
    bool get_interrupt_active() override { return bus_->get_interrupt_active(); }
    void update_baud(double i2c_baud) override { bus_->update_baud(i2c_baud); }
    const std::shared_ptr<Bus>& shared() const { return bus_; }
    void Close() override {
        kept_.reset();
        if (bus_.use_count() == 1) bus_->Close();
    }

private:
    struct Kept {
        int slave = 0;
        int first = 0;
        std::vector<std::uint8_t> data;
        std::vector<std::pair<int, int>> read;  // (slave, first register) of the sweep's reads so far
    };

    // A read that repeats one of the sweep ends it: the kept block would be stale by a sweep.
    void sweep(int slave_address, int register_address) {
        if (!kept_) return;
        const std::pair<int, int> key{slave_address, register_address};
        if (std::find(kept_->read.begin(), kept_->read.end(), key) != kept_->read.end()) {
            kept_.reset();
            return;
        }
        kept_->read.push_back(key);
    }

    std::shared_ptr<Bus> bus_;
    std::optional<Kept> kept_;
};

std::unique_ptr<PSE> make_model(const std::string& model, int address, std::unique_ptr<Bus> bus,
                                const BusOptions& options) {
    if (model == "PX8812") return std::make_unique<PX8812>(address, std::move(bus), options);
    if (model == "PX8813") return std::make_unique<PX8813>(address, std::move(bus), options);
    return std::make_unique<PX8814>(address, std::move(bus), options);
}


}  // namespace

std::string BridgeInfo::label() const {
    if (kind == "I2C") return fmt::format("I2C adapter {}", serial);
    return fmt::format("{} {} ({:04x}:{:04x})", kind, serial, vid, pid);
}

std::vector<BridgeInfo> find_bridges() {
    // One enumeration at a time: threads opening chips at once (Python's) would otherwise walk the
    // vendor library's and hidapi's device lists together.
    static std::mutex enumerating;
    std::lock_guard lock(enumerating);
    std::vector<BridgeInfo> found;
    bool cp2112 = true;
    try {
        load_hid_smbus_library();
    } catch (const std::exception&) {
        // Without our CP2112 libraries no CP2112 can be reached; an FT260 still can.
        cp2112 = false;
    }
    if (cp2112) {
        for (const int pid : {BusCP2112::POE_PID, HID_SMBUS::PID}) {
            const int count = GetNumDevices(HID_SMBUS::VID, pid);
            for (int index = 0; index < count; ++index)
                found.push_back({"CP2112", GetString(index, HID_SMBUS::VID, pid), HID_SMBUS::VID, pid, index});
        }
    }
    if (ft260_available()) {
        for (const auto& serial : enumerate_devices())
            found.push_back({"FT260", serial, UMFT260EV1::VENDOR_ID, UMFT260EV1::PRODUCT_ID, 0});
    }
    return found;
}

std::unique_ptr<Bus> open_bridge(const BridgeInfo& bridge) {
    if (bridge.kind == "CP2112")
        return std::make_unique<BusCP2112>(BusOptions{{"dev_index", static_cast<long long>(bridge.index)},
                                                      {"dev_vid", static_cast<long long>(bridge.vid)},
                                                      {"dev_pid", static_cast<long long>(bridge.pid)}});
    if (bridge.kind == "FT260") return std::make_unique<BusFT260EV1>(BusOptions{{"identifier", bridge.serial}});
    throw ValueError(fmt::format("Invalid bridge: {} (CP2112 or FT260)", bridge.kind));
}

std::string no_bridge_message() {
    // Without hidapi no bridge can be seen at all: say why, or the user hunts for a cable fault.
    std::string why = hid::load_failure_report();
    while (!why.empty() && why.back() == '\n') why.pop_back();
    for (auto& c : why)
        if (c == '\n') c = ';';
    return why.empty() ? "no bridge found (CP2112 or FT260)" : "no bridge found (CP2112 or FT260): " + why;
}

BridgeInfo choose_bridge(const OpenOptions& options) {
    const std::string kind = upper(options.bridge.empty() ? std::string("auto") : options.bridge);
    if (kind != "AUTO" && kind != "CP2112" && kind != "FT260")
        throw ValueError(fmt::format("Invalid bridge: {} (CP2112 or FT260)", options.bridge));
    const auto all = find_bridges();
    std::vector<BridgeInfo> chosen;
    for (const auto& b : all) {
        if (kind != "AUTO" && b.kind != kind) continue;
        if (!options.serial.empty() && b.serial != options.serial) continue;
        if (options.cp2112_index && (b.kind != "CP2112" || b.index != *options.cp2112_index)) continue;
        chosen.push_back(b);
    }
    std::vector<std::string> labels;
    for (const auto& b : all) labels.push_back(b.label());
    const std::string found = fmt::format("{}", fmt::join(labels, ", "));
    if (chosen.empty()) {
        if (all.empty()) throw ConnectionError(no_bridge_message());
        std::string wanted = kind == "AUTO" ? (options.cp2112_index ? "CP2112" : "") : kind;
        if (options.cp2112_index) wanted += fmt::format(" index {}", *options.cp2112_index);
        if (!options.serial.empty()) wanted += (wanted.empty() ? "serial " : " with serial ") + options.serial;
        std::string why;
        if (kind != "FT260") {
            // A CP2112 wanted but none seen: the reason may be our CP2112 libraries, not the cable.
            try {
                load_hid_smbus_library();
            } catch (const std::exception& e) {
                why = fmt::format(" (no CP2112 can be seen: {})", e.what());
            }
        }
        throw ConnectionError(fmt::format("no bridge {} found; found: {}{}", wanted, found, why));
    }
    if (chosen.size() > 1) {
        const std::string& p = options.option_prefix;
        throw ValueError(fmt::format("several bridges found: {}; choose one with {}bridge or {}serial", found, p, p));
    }
    return chosen.front();
}

std::string model_of_device_id(int device_id) {
    const auto& chip_revision = base_defs().REG.CHIP_REVISION;
    const auto& table = chip_revision.ENCODING().FROM_CHIP;
    for (const char* model : kModels) {
        const auto it = table.find(lower(model) + "a");
        if (it != table.end() && it->second == device_id) return model;
    }
    return "";
}

ChipIdentity identify_chip(Bus& bus, int address) {
    // The identification is read through the base map: its registers are the same on every model.
    const auto& reg = base_defs().REG.CHIP_REVISION;
    ChipIdentity id;
    id.chip_revision = bus.Read(address, reg.ADDR).second;
    id.in_bootloader = id.chip_revision == kBootloaderByte;
    if (!id.in_bootloader) id.model = model_of_device_id(field_bits(reg, "DEVICE_ID").value_of(id.chip_revision));
    return id;
}

std::string in_bootloader_message(int address) {
    return fmt::format("the chip at 0x{:02x} is in its bootloader: load firmware with vantrel flash", address);
}

namespace {

// The model `wanted` ("AUTO" or a model), or a ValueError before anything is opened.
std::string wanted_model(const OpenOptions& options) {
    const std::string wanted = upper(options.model.empty() ? std::string("auto") : options.model);
    if (wanted != "AUTO" && std::find(std::begin(kModels), std::end(kModels), wanted) == std::end(kModels))
        throw ValueError(fmt::format("Invalid model: {} (PX8814, PX8813 or PX8812)", options.model));
    return wanted;
}

void check_address(int address) {
    if (address < 0x08 || address > 0x77)
        throw ValueError(fmt::format("Invalid address: 0x{:02x} (a 7-bit I2C address 0x08 to 0x77)", address));
}

// A block to identify from: it holds CHIP_REVISION and no register a read would change.
bool identifies(const RegisterBlock& block) {
    const auto& R = base_defs().REG;
    const int first = block.first;
    const int last = first + block.count - 1;
    if (block.count == 0 || last > 0xFF || R.CHIP_REVISION.ADDR < first || R.CHIP_REVISION.ADDR > last) return false;
    for (const auto* r : R.registers())
        if (r->ADDR >= first && r->ADDR <= last && !safe_to_read(*r))
            return false;
    return true;
}

// The bridge or adapter the options choose, opened.
std::shared_ptr<Bus> open_bus(const OpenOptions& options, BridgeInfo& bridge) {
    if (!options.adapter.empty()) {
        const std::string& p = options.option_prefix;
        // A kernel adapter is named, not searched for: the USB bridge choices do not apply to it.
        const bool usb_chosen = (!options.bridge.empty() && upper(options.bridge) != "AUTO") ||
                                !options.serial.empty() || options.cp2112_index.has_value();
        if (usb_chosen)
            throw ValueError(fmt::format("{0}bus names a Linux I2C adapter; {0}bridge and {0}serial choose a USB "
                                         "bridge: give one or the other", p));
        auto adapter = std::make_unique<BusI2cDev>(BusOptions{{"i2c_adapter", options.adapter}});
        bridge = BridgeInfo{"I2C", adapter->device(), 0, 0, 0};
        return adapter;
    }
    bridge = choose_bridge(options);
    return open_bridge(bridge);
}

// Identifies the chip at `address` on the shared bus and builds its model over a view of the bus.
OpenedChip open_on(const OpenOptions& options, const std::string& wanted, const BridgeInfo& bridge,
                   const std::shared_ptr<Bus>& shared, int address) {
    const std::string& p = options.option_prefix;
    auto view = std::make_unique<ChipBus>(shared);
    ChipIdentity id;
    try {
        if (options.identify_with && identifies(*options.identify_with)) {
            // The caller's first block: read once, kept for that read.
            const RegisterBlock block = *options.identify_with;
            std::vector<std::uint8_t> data(block.count);
            shared->ReadBlock(address, block.first, data);
            const auto& reg = base_defs().REG.CHIP_REVISION;
            id.chip_revision = data[static_cast<std::size_t>(reg.ADDR - block.first)];
            id.in_bootloader = id.chip_revision == kBootloaderByte;
            if (!id.in_bootloader) id.model = model_of_device_id(field_bits(reg, "DEVICE_ID").value_of(id.chip_revision));
            view->keep_block(address, block.first, data);
        } else {
            id = identify_chip(*shared, address);
        }
    } catch (const NAKError&) {
        throw NAKError(fmt::format("no chip answers at 0x{:02x} behind {}", address, bridge.label()));
    }
    // Whatever model is named: a chip without firmware answers 0xFF to everything, and values
    // decoded from that would be nonsense.
    if (id.in_bootloader) throw RuntimeError(in_bootloader_message(address));
    OpenedChip open;
    open.bridge = bridge;
    if (wanted == "AUTO") {
        if (id.model.empty()) {
            const auto& reg = base_defs().REG.CHIP_REVISION;
            const int device_id = field_bits(reg, "DEVICE_ID").value_of(id.chip_revision);
            const auto text = reg.ENCODING().STR(device_id);
            throw RuntimeError(fmt::format(
                "the chip at 0x{:02x} identifies as device ID {}{}, not a model vantrel drives (PX8814, PX8813, "
                "PX8812); name the model with {}model",
                address, device_id, text ? fmt::format(" ({})", *text) : std::string(), p));
        }
        open.model = id.model;
    } else {
        // A chip whose identification names no model is taken as the one named; one that names
        // another model is refused, since its register map would be the wrong one.
        if (!id.model.empty() && wanted != id.model)
            throw ValueError(fmt::format("{}model {}: the chip at 0x{:02x} identifies as {}", p, wanted, address,
                                         id.model));
        open.model = wanted;
    }
    BusOptions chip_options;
    if (options.debug) chip_options.set("debug_level", 1LL);
    const ChipFactory& factory = options.factory ? options.factory : ChipFactory(make_model);
    open.chip = factory(open.model, address, std::move(view), chip_options);
    return open;
}

}  // namespace

OpenedChip open_chip(const OpenOptions& options) {
    auto chips = open_chips(options, std::span<const int>(&options.address, 1));
    return std::move(chips.front());
}

std::vector<OpenedChip> open_chips(const OpenOptions& options, std::span<const int> addresses) {
    for (const int address : addresses) check_address(address);
    // A model no class drives is refused before any bridge is touched.
    const std::string wanted = wanted_model(options);
    if (addresses.empty()) throw ValueError("no chip address given");
    BridgeInfo bridge;
    std::shared_ptr<Bus> bus = open_bus(options, bridge);
    std::vector<OpenedChip> chips;
    try {
        if (options.baud) bus->update_baud(*options.baud);
        for (const int address : addresses) chips.push_back(open_on(options, wanted, bridge, bus, address));
    } catch (...) {
        chips.clear();
        close_quietly(*bus);
        throw;
    }
    return chips;
}

OpenedChip open_beside(const OpenedChip& sibling, const OpenOptions& options, int address) {
    check_address(address);
    const std::string wanted = wanted_model(options);
    const auto* view = sibling.chip ? dynamic_cast<const ChipBus*>(sibling.chip->device()) : nullptr;
    if (view == nullptr) throw ValueError("open_beside: the chip given was not opened by open_chip or open_chips, or is closed");
    return open_on(options, wanted, sibling.bridge, view->shared(), address);
}

}  // namespace vantrel
