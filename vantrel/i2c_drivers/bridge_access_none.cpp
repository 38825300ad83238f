// Why a bridge cannot be opened, where the system shows no HID tree to judge from (Windows): no hint,
// so the open error stands alone.

#include <vantrel/i2c_drivers/bridge_access.hpp>

namespace vantrel {

namespace {

std::optional<HidSystemPaths>& paths_override() {
    static std::optional<HidSystemPaths> paths;
    return paths;
}

}  // namespace

const HidSystemPaths& hid_system_paths() {
    static const HidSystemPaths system;
    return paths_override() ? *paths_override() : system;
}

void set_hid_system_paths(std::optional<HidSystemPaths> paths) { paths_override() = std::move(paths); }

std::vector<HidInterfaceState> hid_interfaces(int, int, const HidSystemPaths&) { return {}; }

std::optional<std::string> bridge_open_hint(int, int, std::string_view, const HidSystemPaths&) { return std::nullopt; }

}  // namespace vantrel
