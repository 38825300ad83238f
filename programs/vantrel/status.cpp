// vantrel status: the chip at a glance, as a table or one JSON document.

#include <fmt/core.h>

#include "chip.hpp"
#include "chip_state.hpp"
#include "output.hpp"
#include "subcommands.hpp"

namespace vantrel::cli {

int run_status(const Invocation& in) {
    auto open = open_chip(in);
    std::optional<int> port;
    if (in.has("port")) {
        const auto n = parse_number(in.get("port"));
        if (!n || *n < 0 || *n > 255) throw UsageError(fmt::format("--port {}: a port number is wanted", in.get("port")));
        port = static_cast<int>(*n);
        check_in_model("port", *port, open.chip->DEFS.PORTS, open.model);
    }
    const auto state = read_chip_state(*open.chip, open.model, port);
    if (in.flag("json")) {
        auto doc = state_json(*open.chip, state);
        doc["bridge"] = {{"kind", open.bridge.kind}, {"serial", open.bridge.serial}};
        print_json(doc);
        return kExitOk;
    }
    for (const auto& line : state_lines(*open.chip, state)) fmt::print("{}", line);
    return kExitOk;
}

}  // namespace vantrel::cli
