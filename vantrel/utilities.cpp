/*
 * Turns addresses, names and class numbers typed or read by a caller into entries of the chip's
 * register definitions and into power class results. Address lookups share one mutex-guarded cache
 * of maps, built on first use for each register map. Dual-signature classes are first normalised
 * from text or number to an integer, then looked up in a demotion table. Name lookup resolves a
 * register and an optional field, and on failure builds an error that suggests similar names.
 * Apart from the cache, the functions keep no state between calls.
 */
#include <vantrel/utilities.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vantrel/errors.hpp>

namespace vantrel {

// ---- Register lookup by address ----

namespace {

using AddrMap = std::map<int, const RegisterDescriptor*>;

// The result holds pointers to descriptors, not copies, so it may be used only while the register
// map is alive.
AddrMap build_addr_map(const RegisterMap& map) {
    AddrMap out;
    // registers() walks the identifiers in character-code order; a later one replaces an earlier.
    for (const auto* r : map.registers()) out[r->ADDR] = r;
    return out;
}

// The address map of a definitions set's register map, built once per map. The cache keeps each
// map alive, so a map's address can never be reused by another one while its entry exists.
const AddrMap& cached_addr_map(const DefinitionsSet& defs) {
    static std::mutex mutex;
    static std::map<const RegisterMap*, std::pair<std::shared_ptr<const RegisterMap>, AddrMap>> cache;
    const RegisterMap* key = &defs.REG;
    // Covers both the search and the insertion, so two threads cannot build the same entry at
    // once. The returned reference outlives the lock because entries are never erased and std::map
    // does not move its nodes.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, std::make_pair(defs.map_owner, build_addr_map(defs.REG))).first;
    return it->second.second;
}

}  // namespace

// Returns a copy of the map, so changing it leaves the cache alone; the descriptors it points to
// are still the shared ones.
std::map<int, const RegisterDescriptor*> get_reg_addr_map(const DefinitionsSet& defs) {
    return cached_addr_map(defs);
}

const RegisterDescriptor* reg_lookup(const DefinitionsSet& defs, int reg_addr) {
    const auto& map = cached_addr_map(defs);
    auto it = map.find(reg_addr);
    // An address without a register is an ordinary outcome, reported as nullptr, which callers
    // must check.
    return it == map.end() ? nullptr : it->second;
}

std::vector<std::string> get_reg_addr_name_dict(const DefinitionsSet& defs) {
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(defs.MAX_REG_ADDR + 1));
    // The upper bound is included and gaps are filled with "UNKNOWN", so the index in the list
    // equals the register address.
    for (int addr = 0; addr <= defs.MAX_REG_ADDR; ++addr) {
        const auto* r = reg_lookup(defs, addr);
        names.push_back(r && !r->NAME.empty() ? r->NAME : std::string("UNKNOWN"));
    }
    return names;
}

int get_reg_default(const DefinitionsSet& defs, const RegisterDescriptor& reg) {
    // A register's own default wins, even when it is 0; the map-wide default is used only where
    // none is set.
    return reg.DEFAULT.value_or(defs.REG.DEFAULT);
}

// ---- Class demotion ----

namespace {

std::string lower_case(std::string text) {
    // The parameter is unsigned char because std::tolower has undefined behaviour for negative
    // values other than EOF, which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A decimal integer with optional blanks around it and an optional sign, as a class number is
// written; anything else is refused with the value as the caller passed it.
int parse_class_number(std::string_view text, const std::string& as_passed) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // std::from_chars does not accept a plus sign, so one is removed: "+4" gives 4. In "+-4" it is
    // left in place, which makes the parse fail instead of yielding -4.
    if (!text.empty() && text.front() == '+' && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Refuses blank text, text without a leading number, values too large for int, and trailing
    // characters: "4x" parses 4 but stops before the end.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw ValueError(fmt::format("Invalid class number: {}", as_passed));
    return value;
}

}  // namespace

// True only for an empty ClassValue. A string argument is never none, even when it is an empty
// string.
bool ClassArg::is_none() const {
    const auto* value = std::get_if<ClassValue>(&value_);
    return value != nullptr && !value->has_value();
}

std::string ClassArg::text() const {
    if (const auto* value = std::get_if<ClassValue>(&value_)) return *value ? (*value)->label() : std::string();
    return std::get<std::string>(value_);
}

std::optional<int> get_power_demotion_assigned_class(int pse_power_available_class, int pd_requested_class) {
    const int available = pse_power_available_class;
    // Class 0 is handled as class 3, so with class 3 available it returns 3, and with class 2
    // available it gets no class at all.
    const int requested = pd_requested_class == 0 ? 3 : pd_requested_class;
    if (requested <= available) return requested;
    // A PD is demoted only to class 6, 4 or 3.
    if (available >= 6) return 6;
    // For example, a request for 6 with 5 available yields 4, not 5.
    if (available >= 4) return 4;
    if (available == 3) return 3;
    // Below class 3 there is nothing to demote to, so a request above the available class has no
    // result.
    return std::nullopt;
}

std::optional<int> convert_dual_signature_class_to_int(const ClassArg& dual_sig_class) {
    if (dual_sig_class.is_none()) return std::nullopt;
    const std::string text = dual_sig_class.text();
    std::string lower = lower_case(text);
    // Text without a "d" is parsed as it stands. Otherwise every "d" is removed first, so "4D"
    // becomes "4" and gives 4. Errors still quote the original text.
    if (lower.find('d') == std::string::npos) return parse_class_number(text, text);
    lower.erase(std::remove(lower.begin(), lower.end(), 'd'), lower.end());
    return parse_class_number(lower, text);
}

std::optional<std::string> convert_dual_signature_class_to_d_str(const ClassArg& dual_sig_class) {
    if (dual_sig_class.is_none()) return std::nullopt;
    const std::string text = dual_sig_class.text();
    std::string lower = lower_case(text);
    // Text that already contains a "d" is returned in lower case as it is; the 1 to 5 range check
    // below applies only to plain numbers.
    if (lower.find('d') != std::string::npos) return lower;
    const int number = parse_class_number(text, text);
    if (number < 1 || number > 5) throw ValueError(fmt::format("Invalid dual-sig class: {}", text));
    return std::to_string(number) + "d";
}

DemotionResult get_dual_signature_power_demotion_assigned_classes(int power_available_class,
                                                                  const ClassArg& pri_requested_class,
                                                                  const ClassArg& sec_requested_class) {
    const auto primary = convert_dual_signature_class_to_int(pri_requested_class);
    const auto secondary = convert_dual_signature_class_to_int(sec_requested_class);
    // The secondary class may be empty and is then part of the key as such, but without a primary
    // class there is no lookup.
    if (primary) {
        const auto& cases = base_defs().DUAL_SIGNATURE_DEMOTION_CASES;
        const auto it = cases.find(DemotionKey{power_available_class, *primary, secondary});
        if (it != cases.end()) return it->second;
    }
    // A combination not listed in the table means no demotion: the requested classes come back
    // unchanged, converted to integers.
    return {primary, secondary};
}

// ---- Fields by name ----

int FieldBits::width() const {
    int n = 0;
    // Counts the unbroken run of ones from pos upwards. Mask 0x70 with pos 4 shifts to 7 and gives
    // 3; a gap in the mask ends the count.
    for (int m = mask >> pos; (m & 1) != 0; m >>= 1) ++n;
    return n;
}

namespace {

int lowest_bit(const FieldDef& f) {
    // An explicit position takes precedence over the mask. A field without one must have a mask,
    // since the loop below dereferences it.
    if (f.pos) return *f.pos;
    for (int b = 0; b < 8; ++b)
        if ((*f.mask >> b) & 1) return b;
    // A mask of 0 has no lowest bit; 8 lies just past the byte.
    return 8;
}

// Fields whose encoding group is not named after them, as the map keeps them: (register parent or
// identifier, field, group). A register derived from another reads its parent's row.
struct EncodingAlias {
    std::string_view reg;
    std::string_view field;
    std::string_view group;
};
constexpr EncodingAlias kEncodingAliases[] = {
    {"PORT1_PROBE_STATUS", "DETECTION_STATUS", "DETECT"},
    {"PORT1_PROBE_STATUS", "PROBED_CLASS", "CLASS"},
    {"PORT1_ASSIGNED_CLASS_RESULTS", "REQUESTED", ""},
    {"PORT1_ASSIGNED_CLASS_RESULTS", "ASSIGNED", ""},
    {"POWER_ON_FAULT_RO", "PORT1", ""},
    {"POWER_ON_FAULT_RO", "PORT2", ""},
    {"POWER_ON_FAULT_RO", "PORT3", ""},
    {"POWER_ON_FAULT_RO", "PORT4", ""},
    {"CHIP_REVISION", "DEVICE_ID", ""},
    {"CHIP_REVISION", "SENSE_RESISTOR", ""},
};

}  // namespace

FieldBits field_bits(const RegisterDescriptor& reg, std::string_view field) {
    const FieldDef& f = reg.field(field);
    FieldBits bits;
    bits.pos = lowest_bit(f);
    if (f.mask) {
        bits.mask = *f.mask;
        return bits;
    }
    // Without a mask, the field is taken to reach up to the next field's lowest bit, or to bit 7
    // if none lies above it.
    int top = 8;
    for (const auto& other : reg.fields) {
        const int low = lowest_bit(other);
        if (low > bits.pos && low < top) top = low;
    }
    // With fields at bits 0 and 4, the lower one gets top = 4 and mask 0x0F, the upper one top = 8
    // and mask 0xF0.
    bits.mask = static_cast<std::uint8_t>(((1 << top) - 1) & ~((1 << bits.pos) - 1));
    return bits;
}

const Encoding* field_encoding(const RegisterDescriptor& reg, std::string_view field) {
    if (!reg.has_field(field)) return nullptr;
    // An encoding stored under the field's own name wins over the alias table.
    if (reg.has_encoding(field)) return &reg.ENCODING(field);
    const std::string_view origin = reg.parent.empty() ? std::string_view(reg.ident) : std::string_view(reg.parent);
    for (const auto& alias : kEncodingAliases) {
        if (alias.field != field) continue;
        // A row matches through the parent or through the register's own identifier, so a derived
        // register can also have a row of its own.
        if (alias.reg != origin && alias.reg != reg.ident) continue;
        if (reg.has_encoding(alias.group)) return &reg.ENCODING(alias.group);
    }
    return nullptr;
}

namespace {

std::string upper_name(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// Levenshtein distance with a single row: after step i, row[j] is the number of edits from the
// first i characters of a to the first j of b. The comparison is case-sensitive.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saves the previous row's value before it is overwritten, because the next column
            // needs it as its diagonal.
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::string suggestion(const std::vector<std::string>& names) {
    return names.empty() ? std::string() : fmt::format("; nearest: {}", fmt::join(names, ", "));
}

}  // namespace

std::vector<std::string> nearest_names(std::string_view wanted, const std::vector<std::string>& candidates) {
    std::vector<std::pair<std::size_t, std::string>> scored;
    // Longer names tolerate more typing errors: up to 8 characters allow 2 edits, 12 allow 4.
    const std::size_t limit = std::max<std::size_t>(2, wanted.size() / 3);
    for (const auto& c : candidates) {
        const std::size_t d = edit_distance(wanted, c);
        if (d <= limit) {
            scored.emplace_back(d, c);
        } else if (wanted.size() >= 3 && c.find(wanted) != std::string::npos) {
            // Names that contain the wanted text but are too far away by edits rank behind all the
            // close ones. Text under 3 characters is left out, as it would match too many names.
            scored.emplace_back(limit + 1, c);
        }
    }
    // Sorts by distance, then by name, so equal scores always come out in the same order before
    // the list is cut to three.
    std::sort(scored.begin(), scored.end());
    std::vector<std::string> out;
    for (const auto& [d, name] : scored) {
        if (out.size() == 3) break;
        out.push_back(name);
    }
    return out;
}

RegisterTarget find_register(const DefinitionsSet& defs, std::string_view text) {
    const std::string wanted = upper_name(text);
    const auto dot = wanted.find('.');
    // Without a dot, find returns npos and substr takes the whole text as the register name.
    const std::string reg_name = wanted.substr(0, dot);
    RegisterTarget target;
    target.reg = defs.REG.find(reg_name);
    if (target.reg == nullptr) {
        // The identifier is tried first, and NAME only if that finds nothing. The loop does not
        // stop at a match, so the last register with that NAME is used.
        for (const auto* r : defs.REG.registers())
            if (r->NAME == reg_name) target.reg = r;
    }
    if (target.reg == nullptr) {
        std::vector<std::string> names;
        for (const auto* r : defs.REG.registers()) names.push_back(r->ident);
        // The map's own name ("PX8814DEFS") means nothing to a user; the model it describes does.
        const std::string model = defs.name.ends_with("DEFS") ? defs.name.substr(0, defs.name.size() - 4) : defs.name;
        throw LookupError(fmt::format("no register {} in the {} register map{}", reg_name, model.empty() ? "chip's" : model,
                                      suggestion(nearest_names(reg_name, names))));
    }
    if (dot == std::string::npos) return target;
    const std::string field = wanted.substr(dot + 1);
    std::vector<std::string> fields;
    for (const auto& f : target.reg->fields) {
        if (upper_name(f.name) == field) {
            // Stores the map's own spelling of the name rather than the upper-case text used for
            // the comparison.
            target.field = f.name;
            return target;
        }
        fields.push_back(f.name);
    }
    if (fields.empty()) throw LookupError(fmt::format("register {} has no fields", target.reg->ident));
    auto near = nearest_names(field, fields);
    // Lists only the similar field names if there are any, otherwise all of the register's fields.
    throw LookupError(fmt::format("register {} has no field {}; its fields: {}", target.reg->ident, field,
                                  fmt::join(near.empty() ? fields : near, ", ")));
}

}  // namespace vantrel
