#pragma once
// The one way every subcommand reaches a chip: the library's chip opening, with the choices the
// common options make (--bridge, --serial, --bus, --address, --model, --debug).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vantrel/bridge_survey.hpp>
#include <vantrel/i2c.hpp>
#include <vantrel/open_chip.hpp>
#include <vantrel/pse.hpp>

#include "commands.hpp"

namespace vantrel::cli {

using vantrel::BridgeInfo;
using vantrel::find_bridges;
using vantrel::identify_chip;
using vantrel::in_bootloader_message;
using vantrel::model_of_device_id;
using vantrel::no_bridge_message;
using vantrel::open_bridge;
using OpenChip = vantrel::OpenedChip;

// --address as a 7-bit address (default 0x20).
int chosen_address(const Invocation& in);

using vantrel::chips_behind;
using vantrel::ChipFound;
using vantrel::kernel_bridges;
using vantrel::KernelBridge;

// The chips the command reads: --address as one address or several ("0x20,0x24"), or with --all
// every chip list finds running its firmware (a chip in its bootloader or of a model we do not
// drive is named on standard error and left out). Default: 0x20.
std::vector<int> chosen_addresses(const Invocation& in);

// Opens the chosen bridge once and the chips chosen_addresses names on it, identified as
// open_chip does. `identify_with`: the block of quad 0 holding CHIP_REVISION that the command
// reads first, so the identification costs no read of its own.
std::vector<OpenChip> open_chips(const Invocation& in, std::optional<RegisterBlock> identify_with = std::nullopt);

// The library's opening options for the common options given.
OpenOptions open_options(const Invocation& in);

// The bridge the common options choose: refuses none found, and several found with none chosen,
// naming those found and how to choose.
BridgeInfo choose_bridge(const Invocation& in);

// "no bridge found", with what was looked for and the likely causes: the module, the udev rule, the
// permissions.
std::string no_bridge_text();

// A USB bridge or a kernel-held one, opened, without a chip: what the bridge's lines are driven through.
struct OpenBus {
    std::string label;
    std::string kind;  // "CP2112", "FT260", or "I2C" for a host adapter named with --bus
    std::unique_ptr<Bus> bus;
};
OpenBus open_bus(const Invocation& in);

// Opens the chosen bridge (or --bus adapter) and the chip at --address: a chip answers there, runs
// its firmware, and is the model --model names (or gives the model with --model auto).
// `identify_with` as for open_chips.
OpenChip open_chip(const Invocation& in, std::optional<RegisterBlock> identify_with = std::nullopt);

}  // namespace vantrel::cli
