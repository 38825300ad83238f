#pragma once
// Registers and fields by their names in the chip's map, for get, set and dump.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <vantrel/defs.hpp>
#include <vantrel/utilities.hpp>

namespace vantrel::cli {

using vantrel::RegisterTarget;
using vantrel::nearest_names;

// find_register of the library: NAME or NAME.FIELD, unknown names with the nearest ones suggested.
RegisterTarget find_target(const DefinitionsSet& defs, std::string_view text);

// Whether a plain read of the register is harmless: not write-only, not a flash programming
// register, and not a clear-on-read view unless `clear` allows it.
bool readable(const RegisterDescriptor& reg, bool clear);
// Why a register is not read: "clear-on-read", "write-only" or "flash programming".
std::string skip_reason(const RegisterDescriptor& reg);
bool clear_on_read(const RegisterDescriptor& reg);

// {"NAME": {"value": v, "text": "..." or null}, ...} for every field of the register.
nlohmann::json decoded_fields(const RegisterDescriptor& reg, int value);
// "DETECTION_STATUS=4 VALID  PROBED_CLASS=6 CLASS_0"
std::string fields_line(const RegisterDescriptor& reg, int value);

}  // namespace vantrel::cli
