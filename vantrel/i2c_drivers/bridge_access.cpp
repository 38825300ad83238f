#include <vantrel/i2c_drivers/bridge_access.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>

namespace vantrel {

namespace {

namespace fs = std::filesystem;

std::optional<HidSystemPaths>& paths_override() {
    static std::optional<HidSystemPaths> paths;
    return paths;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// sysfs names a HID interface "BBBB:VVVV:PPPP.NNNN" (bus, vendor, product, instance, in hex).
bool parse_interface_name(const std::string& name, unsigned& vendor, unsigned& product) {
    unsigned bus = 0;
    unsigned instance = 0;
    char tail = 0;
    return std::sscanf(name.c_str(), "%x:%x:%x.%x%c", &bus, &vendor, &product, &instance, &tail) == 4;
}

std::string ids_text(int vendor_id, int product_id) { return fmt::format("{:04x}:{:04x}", vendor_id, product_id); }

// The module a HID driver comes from, for the commands the hint suggests ("ft260" -> "hid_ft260").
std::string module_of(const std::string& driver) {
    if (driver.rfind("hid-", 0) == 0 || driver.rfind("hid_", 0) == 0) return "hid_" + driver.substr(4);
    return "hid_" + driver;
}

// How people name the driver: the module's name with a dash ("hid-ft260").
std::string driver_display(const std::string& driver) {
    std::string name = module_of(driver);
    name[3] = '-';
    return name;
}

std::string driver_unload_advice(const std::string& driver) {
    const std::string module = module_of(driver);
    return fmt::format("unload it (sudo modprobe -r {0}; a line \"blacklist {0}\" in /etc/modprobe.d/ keeps it "
                       "off), then plug the bridge in again",
                       module);
}

constexpr const char* kUdevAdvice =
    "install the udev rules (70-vantrel.rules, see the README), then plug the bridge in again";

}  // namespace

const HidSystemPaths& hid_system_paths() {
    static const HidSystemPaths system{};
    return paths_override() ? *paths_override() : system;
}

void set_hid_system_paths(std::optional<HidSystemPaths> paths) { paths_override() = std::move(paths); }

std::vector<HidInterfaceState> hid_interfaces(int vendor_id, int product_id, const HidSystemPaths& paths) {
    std::vector<HidInterfaceState> found;
    std::error_code ec;
    for (fs::directory_iterator it(paths.hid_devices, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        unsigned vendor = 0;
        unsigned product = 0;
        if (!parse_interface_name(name, vendor, product)) continue;
        if (vendor != static_cast<unsigned>(vendor_id) || product != static_cast<unsigned>(product_id)) continue;

        HidInterfaceState state;
        state.name = name;
        std::error_code link_ec;
        const fs::path driver = fs::read_symlink(it->path() / "driver", link_ec);
        if (!link_ec) state.driver = driver.filename().string();
        std::error_code raw_ec;
        for (fs::directory_iterator raw(it->path() / "hidraw", raw_ec), raw_end; !raw_ec && raw != raw_end;
             raw.increment(raw_ec)) {
            const std::string node = raw->path().filename().string();
            if (node.rfind("hidraw", 0) == 0) state.hidraw.push_back(node);
        }
        std::sort(state.hidraw.begin(), state.hidraw.end());
        found.push_back(std::move(state));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return found;
}

std::optional<std::string> bridge_open_hint(int vendor_id, int product_id, std::string_view error_text,
                                            const HidSystemPaths& paths) {
    const std::string ids = ids_text(vendor_id, product_id);
    const auto interfaces = hid_interfaces(vendor_id, product_id, paths);
    const bool denied = contains(error_text, "Permission denied");

    if (interfaces.empty()) {
        if (denied) return fmt::format("no permission to open the bridge {}: {}", ids, kUdevAdvice);
        return std::nullopt;
    }

    // The first interface that shows a cause decides; a bridge normally has one HID interface.
    for (const auto& itf : interfaces) {
        if (itf.hidraw.empty()) {
            if (itf.driver.empty()) {
                return fmt::format("the bridge {} is plugged in but no kernel driver is bound to its HID interface "
                                   "{}, so it has no hidraw node",
                                   ids, itf.name);
            }
            return fmt::format("the kernel's {} driver holds the bridge {} and leaves it no hidraw node, so hidapi "
                               "cannot see it: {}",
                               driver_display(itf.driver), ids, driver_unload_advice(itf.driver));
        }
        for (const auto& node : itf.hidraw) {
            const std::string dev = paths.dev + "/" + node;
            if (::access(dev.c_str(), R_OK | W_OK) == 0) continue;
            if (errno == EACCES || errno == EPERM) {
                return fmt::format("no permission to open {} of the bridge {}: {}", dev, ids, kUdevAdvice);
            }
            return fmt::format("the bridge {} has the hidraw interface {} but no device node {}", ids, node, dev);
        }
    }
    if (denied) return fmt::format("no permission to open the bridge {}: {}", ids, kUdevAdvice);

    // The node can be opened. A bridge that is not found is then one the device index does not reach.
    if (contains(error_text, "NOT_FOUND")) return std::nullopt;
    // Otherwise the bridge itself is in use.
    const auto kernel = std::find_if(interfaces.begin(), interfaces.end(),
                                     [](const auto& itf) { return itf.driver == "cp2112"; });
    if (kernel != interfaces.end()) {
        return fmt::format("the kernel's hid-cp2112 driver is bound to the bridge {} and talks to it too (through "
                           "its own I2C adapter); if another program or the kernel is using it, {}",
                           ids, driver_unload_advice(kernel->driver));
    }
    if (contains(error_text, "ACCESS") || contains(error_text, "busy") || contains(error_text, "already")) {
        return fmt::format("the bridge {} can be opened, so another program probably has it open", ids);
    }
    return std::nullopt;
}

}  // namespace vantrel
