#include "common/texts.hpp"

#include <fmt/core.h>

namespace vantrel::programs {

std::string display_text(const Encoding& encoding, int code) {
    const auto text = encoding.STR(code);
    return text ? std::string(*text) : fmt::format("0x{:x}", code);
}

std::string detection_text(const DefinitionsSet& defs, int code) {
    return display_text(defs.REG.PORT1_PROBE_STATUS.ENCODING("DETECT"), code);
}

std::string class_status_text(const DefinitionsSet& defs, int code) {
    return display_text(defs.REG.PORT1_PROBE_STATUS.ENCODING("CLASS"), code);
}

std::string connection_check_text(const DefinitionsSet& defs, int code) {
    return display_text(defs.REG.AUTOCLASS_CONNECTION_CHECK.ENCODING(), code);
}

std::string class_result_text(const DefinitionsSet& defs, int code) {
    return display_text(defs.REG.PORT1_ASSIGNED_CLASS_RESULTS.ENCODING(), code);
}

}  // namespace vantrel::programs
