#pragma once
// Registers and fields by their names in the chip's map, for get, set and dump.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <vantrel/defs.hpp>

namespace vantrel::cli {

struct RegisterTarget {
    const RegisterDescriptor* reg = nullptr;
    std::optional<std::string> field;  // the field's name as the map spells it
};

// NAME or NAME.FIELD in any case; a register may also go by its display NAME. An unknown name is
// a LookupError that suggests the nearest names of the map.
RegisterTarget find_target(const DefinitionsSet& defs, std::string_view text);

// The names of `candidates` nearest to `wanted` (edit distance, then containment), at most three.
std::vector<std::string> nearest_names(std::string_view wanted, const std::vector<std::string>& candidates);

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
