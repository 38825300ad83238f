#pragma once
// The one way every subcommand reaches a chip: the library's chip opening, with the choices the
// common options make (--bridge, --serial, --bus, --address, --model, --debug).

#include <memory>
#include <string>
#include <vector>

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

// The library's opening options for the common options given.
OpenOptions open_options(const Invocation& in);

// The bridge the common options choose: refuses none found, and several found with none chosen,
// naming those found and how to choose.
BridgeInfo choose_bridge(const Invocation& in);

// Opens the chosen bridge (or --bus adapter) and the chip at --address: a chip answers there, runs
// its firmware, and is the model --model names (or gives the model with --model auto).
OpenChip open_chip(const Invocation& in);

}  // namespace vantrel::cli
