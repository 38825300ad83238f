#pragma once
// Free helpers over the definitions sets: register lookup by address, and class demotion.

#include <map>
#include <string>
#include <vector>

#include <vantrel/defs.hpp>

namespace vantrel {

// ---- Register lookup by address ----

// Address of each register of the set's map to its descriptor. Registers are entered in ascending
// character-code order of their identifiers, so of two at one address the later name would win.
std::map<int, const RegisterDescriptor*> get_reg_addr_map(const DefinitionsSet& defs);

// The register at `reg_addr` in the set's map, or nullptr where none is.
const RegisterDescriptor* reg_lookup(const DefinitionsSet& defs, int reg_addr);

// For each address 0 to MAX_REG_ADDR, the NAME of its register, or "UNKNOWN".
std::vector<std::string> get_reg_addr_name_dict(const DefinitionsSet& defs);

// The reset value of a register: its own or inherited DEFAULT, else the map-level DEFAULT.
int get_reg_default(const DefinitionsSet& defs, const RegisterDescriptor& reg);

}  // namespace vantrel
