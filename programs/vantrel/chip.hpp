#pragma once
// The one way every subcommand reaches a chip: the bridges found, the one chosen by --bridge and
// --serial, and the chip at --address with the model --model names or its identification gives.

#include <memory>
#include <string>
#include <vector>

#include <vantrel/i2c.hpp>
#include <vantrel/pse.hpp>

#include "commands.hpp"

namespace vantrel::cli {

struct BridgeInfo {
    std::string kind;  // "CP2112" or "FT260"
    std::string serial;
    int vid = 0;
    int pid = 0;
    int index = 0;  // CP2112: the index among bridges with its product ID

    // "FT260 FT0001 (0403:6030)"
    std::string label() const;
};

// Every bridge attached, CP2112s first (the PoE board's product ID, then the standard one), then
// FT260s. Nothing is opened and no chip is touched.
std::vector<BridgeInfo> find_bridges();
// "no bridge found ...", with the reason hidapi could not be loaded when that is why.
std::string no_bridge_message();
// Opens one bridge.
std::unique_ptr<Bus> open_bridge(const BridgeInfo& bridge);

// The bridge the common options choose: refuses none found, and several found with none chosen,
// naming those found and how to choose.
BridgeInfo choose_bridge(const Invocation& in);

// --address as a 7-bit address (default 0x20).
int chosen_address(const Invocation& in);

struct OpenChip {
    BridgeInfo bridge;
    std::unique_ptr<PSE> chip;  // owns the bus
    std::string model;          // "PX8814", ...
};

// The model a device ID of CHIP_REVISION names ("PX8814"), or empty when it names none we drive.
std::string model_of_device_id(int device_id);

// Opens the chosen bridge and the chip at --address; checks that a chip answers there and that
// it is the model --model names (or takes the model from the chip with --model auto).
OpenChip open_chip(const Invocation& in);

}  // namespace vantrel::cli
