// The definitions sets by their global names. Kept in a file of their own: binding them builds
// every model's map when the program starts, so only a program that names one of them links this
// file and pays for that; every other program builds a model's map on its first use.

#include <vantrel/defs.hpp>

namespace vantrel {

const DefinitionsSet& DEFS = base_defs();
const DefinitionsSet& PX8814DEFS = px8814_defs();
const DefinitionsSet& PX8813DEFS = px8813_defs();
const DefinitionsSet& PX8812DEFS = px8812_defs();

}  // namespace vantrel
