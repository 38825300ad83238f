#pragma once
// What `vantrel list` and vantrel.bridges() show: every bridge, those on USB and those their kernel
// drivers hold, with the chips answering behind each. It reads PIN_STATUS, CHIP_REVISION and
// FIRMWARE_REVISION only, so nothing on the chips changes.

#include <optional>
#include <string>
#include <vector>

#include <vantrel/i2c.hpp>
#include <vantrel/open_chip.hpp>

namespace vantrel {

// A chip answering on a bus: its quads' addresses, its identification.
struct ChipFound {
    std::vector<int> addresses;
    std::string model;  // empty when the identification names no model we drive
    bool in_bootloader = false;
    int chip_revision = 0;
    int firmware = 0;

    // "running", "bootloader" or "unknown" (a model we do not drive)
    std::string state() const;
};

// Every chip answering at 0x20-0x2F, each with its quads.
std::vector<ChipFound> chips_behind(Bus& bus);

// A bridge its kernel driver holds (hid-cp2112, hid-ft260): an I2C adapter, reached through i2c-dev.
struct KernelBridge {
    std::string kind;    // "CP2112" or "FT260"
    std::string device;  // "/dev/i2c-3"; empty when i2c-dev offers no node for it
    std::string name;    // the driver's name for the adapter ("CP2112 SMBus Bridge on hidraw0")
    std::string driver;  // "hid-cp2112"
    int number = -1;     // N of i2c-N

    // "CP2112 on /dev/i2c-3 (hid-cp2112)"
    std::string label() const;
    // Opens it; ConnectionError naming the module when it has no device node.
    std::unique_ptr<Bus> open() const;
};
// The bridges their kernel drivers hold, in adapter order, as sysfs lists them. Empty off Linux.
std::vector<KernelBridge> kernel_bridges();

// One bridge as listed: USB or kernel-held, the chips behind it, or why it could not be read.
struct ListedBridge {
    std::string kind;  // "CP2112" or "FT260"
    std::string label;
    std::optional<BridgeInfo> usb;
    std::optional<KernelBridge> kernel;
    std::vector<ChipFound> chips;
    std::optional<std::string> error;
};

// Every bridge, those on USB first (as find_bridges), then the kernel-held ones, each opened in turn
// and its chips surveyed.
std::vector<ListedBridge> list_bridges();

}  // namespace vantrel
