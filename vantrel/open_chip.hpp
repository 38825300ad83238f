#pragma once
// The one way a tool opens a chip: the bridges attached, the one the caller's choice leaves (or a
// kernel I2C adapter), and the chip at an address, identified and built as its model. The command
// line, its service and the Python module all open chips here; get_bus keeps its own rules for the
// five programs.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vantrel/i2c.hpp>
#include <vantrel/pse.hpp>
#include <vantrel/read_plan.hpp>

namespace vantrel {

// One USB bridge seen on the host.
struct BridgeInfo {
    std::string kind;  // "CP2112" or "FT260"; "I2C" for a kernel adapter
    std::string serial;  // the USB serial number; the device path of a kernel adapter
    int vid = 0;
    int pid = 0;
    int index = 0;  // CP2112: the index among bridges with its product ID

    // "FT260 FT0001 (0403:6030)", "I2C adapter /dev/i2c-3"
    std::string label() const;
};

// Every bridge attached, CP2112s first (the PoE board's product ID, then the standard one), then
// FT260s. Nothing is opened and no chip is touched. Without our CP2112 libraries, FT260s only.
std::vector<BridgeInfo> find_bridges();
// "no bridge found (CP2112 or FT260)", with the reason hidapi could not be loaded when that is why.
std::string no_bridge_message();
// Opens one bridge found by find_bridges.
std::unique_ptr<Bus> open_bridge(const BridgeInfo& bridge);

// Builds the chip object of a model over a bus it then owns; lets a caller build its own subclass.
using ChipFactory = std::function<std::unique_ptr<PSE>(const std::string& model, int address,
                                                       std::unique_ptr<Bus> bus, const BusOptions& options)>;

struct OpenOptions {
    std::string bridge = "auto";      // "auto", "CP2112" or "FT260", in any letter case
    std::string serial;               // the bridge's USB serial number; empty: any
    std::optional<int> cp2112_index;  // the CP2112 with this index among those of its product ID
    std::string adapter;              // a kernel I2C adapter ("/dev/i2c-3" or "3") instead of a USB bridge
    int address = 0x20;               // 7-bit address of the chip (of the quad to start at)
    std::string model = "auto";       // "auto" (the chip's identification), "PX8814", "PX8813" or "PX8812"
    std::optional<double> baud;       // the I2C clock in Hz; the bridge's own when not given
    bool debug = false;               // the chip object traces its transfers
    // How the caller's options are spelt in messages: "--" on the command line ("--model PX8813: ...").
    std::string option_prefix;
    // A block of quad 0 holding CHIP_REVISION (0x43) that the caller reads first anyway (the status
    // view's 0x29-0x4F): the chip is identified from that block instead of a read of its own, and
    // the chip's first read of the same block, if it comes next, is answered from it. Only blocks
    // without a clear-on-read register are taken. Unset: CHIP_REVISION is read alone.
    std::optional<RegisterBlock> identify_with;
    // Builds the chip object; default: the model's class.
    ChipFactory factory;
};

struct OpenedChip {
    BridgeInfo bridge;
    std::unique_ptr<PSE> chip;  // owns the bus
    std::string model;          // "PX8814", ...
};

// The bridge that `bridge`, `serial` and `cp2112_index` choose. None attached, or none matching
// (naming those found): ConnectionError. Several matching with none chosen: ValueError naming them.
// A kind other than auto, CP2112 or FT260: ValueError.
BridgeInfo choose_bridge(const OpenOptions& options);

// Opens the chosen bridge or adapter and the chip at `address`. Refuses, closing the bus again: no
// chip answering (NAKError), a chip in its bootloader (RuntimeError, in_bootloader_message), an
// identification that names no model we drive while `model` is auto (RuntimeError), a chip that
// identifies as another model than the one named (ValueError), a model no class drives
// (ValueError, before anything is opened).
OpenedChip open_chip(const OpenOptions& options);

// Opens the chosen bridge once and the chips at `addresses` (quad 0 of each) on it, in that order,
// each identified and refused as open_chip does (`options.address` is not used). The chips share
// the bus: use them from one thread. Each OpenedChip names the same bridge.
std::vector<OpenedChip> open_chips(const OpenOptions& options, std::span<const int> addresses);

// Opens the chip at `address` (its quad 0) on the bridge `sibling` uses, which it then shares,
// identified and refused as open_chip does; the bridge's options in `options` are not used. Lets a
// caller holding some chips of a bus add one that could not be opened with them. ValueError when
// `sibling` is closed or was not opened here.
OpenedChip open_beside(const OpenedChip& sibling, const OpenOptions& options, int address);

// What the identification (CHIP_REVISION) of a chip says.
struct ChipIdentity {
    int chip_revision = 0;       // the byte read
    bool in_bootloader = false;  // the chip answers but runs no firmware
    std::string model;           // the model it names ("PX8814"); empty in the bootloader or for a model we do not drive
};

// Reads CHIP_REVISION at `address` (the same register on every model). A chip in its bootloader
// answers every application register with 0xFF, its identification among them; no model has that
// identification. Bus errors (NAKError: nothing answers) pass to the caller.
ChipIdentity identify_chip(Bus& bus, int address);
// The model a device ID of CHIP_REVISION names ("PX8814"), or empty when it names none we drive.
std::string model_of_device_id(int device_id);
// "the chip at 0x20 is in its bootloader: load firmware with vantrel flash"
std::string in_bootloader_message(int address);

}  // namespace vantrel
