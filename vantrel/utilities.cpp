#include <vantrel/utilities.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace vantrel {

// ---- Register lookup by address ----

namespace {

using AddrMap = std::map<int, const RegisterDescriptor*>;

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
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, std::make_pair(defs.map_owner, build_addr_map(defs.REG))).first;
    return it->second.second;
}

}  // namespace

std::map<int, const RegisterDescriptor*> get_reg_addr_map(const DefinitionsSet& defs) {
    return cached_addr_map(defs);
}

const RegisterDescriptor* reg_lookup(const DefinitionsSet& defs, int reg_addr) {
    const auto& map = cached_addr_map(defs);
    auto it = map.find(reg_addr);
    return it == map.end() ? nullptr : it->second;
}

std::vector<std::string> get_reg_addr_name_dict(const DefinitionsSet& defs) {
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(defs.MAX_REG_ADDR + 1));
    for (int addr = 0; addr <= defs.MAX_REG_ADDR; ++addr) {
        const auto* r = reg_lookup(defs, addr);
        names.push_back(r && !r->NAME.empty() ? r->NAME : std::string("UNKNOWN"));
    }
    return names;
}

int get_reg_default(const DefinitionsSet& defs, const RegisterDescriptor& reg) {
    return reg.DEFAULT.value_or(defs.REG.DEFAULT);
}

}  // namespace vantrel
