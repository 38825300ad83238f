#pragma once
// Why a USB bridge that is plugged in cannot be opened: what Linux shows about its HID interface
// (the kernel driver bound to it, its hidraw nodes and whether we may open them).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Where the system shows its HID devices; tests point these at a made-up tree.
struct HidSystemPaths {
    std::string hid_devices = "/sys/bus/hid/devices";
    std::string dev = "/dev";
};

// The paths the library looks at: the system's, unless a test replaced them.
const HidSystemPaths& hid_system_paths();
// Replaces the paths for the whole process; an empty optional restores the system's.
void set_hid_system_paths(std::optional<HidSystemPaths> paths);

// One HID interface with the wanted IDs, as sysfs shows it.
struct HidInterfaceState {
    std::string name;                 // e.g. "0003:0403:6030.0004"
    std::string driver;               // bound kernel driver ("hid-generic", "ft260", "cp2112"), empty if none
    std::vector<std::string> hidraw;  // its hidraw nodes ("hidraw3"), none when the driver made none
};

// Every HID interface with this vendor and product ID that the system shows.
std::vector<HidInterfaceState> hid_interfaces(int vendor_id, int product_id,
                                              const HidSystemPaths& paths = hid_system_paths());

// The likely reason a bridge with these IDs could not be opened, judged from the open error's text
// and from the system's view of the device: no permission on its hidraw node (udev rules), a kernel
// driver holding it, another program using it. Empty when the system shows no such device and the
// error says nothing more, so "not plugged in" stays the plain reading.
std::optional<std::string> bridge_open_hint(int vendor_id, int product_id, std::string_view error_text,
                                             const HidSystemPaths& paths = hid_system_paths());

}  // namespace vantrel
