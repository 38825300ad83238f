// vantrel status: the chip at a glance, as a table or one JSON document; several chips on one bus
// read in one run.

#include <fmt/core.h>

#include "chip.hpp"
#include "chip_state.hpp"
#include "output.hpp"
#include "subcommands.hpp"

namespace vantrel::cli {

// The status view's block holding CHIP_REVISION, the same on every model: the chip is identified
// from the status read itself.
constexpr RegisterBlock kStatusIdentification{0x29, 0x27};

int run_status(const Invocation& in) {
    auto chips = open_chips(in, kStatusIdentification);
    std::optional<int> port;
    if (in.has("port")) {
        port = static_cast<int>(in.integer("port", 0));
        for (const auto& open : chips) check_in_model("port", *port, open.chip->DEFS.PORTS, open.model);
    }
    // Every chip is read before anything is printed: a failure prints no half answer.
    std::vector<ChipState> states;
    for (auto& open : chips) states.push_back(read_chip_state(*open.chip, open.model, port));
    const bool several = chips.size() > 1;
    if (in.flag("json")) {
        nlohmann::json docs = nlohmann::json::array();
        for (std::size_t i = 0; i < chips.size(); ++i) {
            auto doc = state_json(*chips[i].chip, states[i]);
            doc["bridge"] = {{"kind", chips[i].bridge.kind}, {"serial", chips[i].bridge.serial}};
            docs.push_back(doc);
        }
        print_json(several ? nlohmann::json{{"chips", docs}} : docs.front());
        return kExitOk;
    }
    for (std::size_t i = 0; i < chips.size(); ++i) {
        if (i != 0) fmt::print("\n");
        for (const auto& line : state_lines(*chips[i].chip, states[i])) fmt::print("{}", line);
    }
    return kExitOk;
}

}  // namespace vantrel::cli
