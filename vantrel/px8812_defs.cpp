// PX8812DEFS: the single-quad, 4-port sibling of the PX8813, sharing its register map.

#include <vantrel/defs.hpp>
#include <vantrel/defs_build.hpp>

namespace vantrel {

// Builds the 4-port set once, on first call, by copying the PX8813 constants and narrowing the
// topology to quad 0. The register map is shared with the parent, so a change to a PX8813 register
// applies here too.
const DefinitionsSet& px8812_defs() {
    static const DefinitionsSet set = [] {
        const auto& parent = px8813_defs();
        DefsConstants c = parent;
        c.PORTS = {0, 1, 2, 3};
        c.PORT_TO_QUAD_PORT = {0, 1, 2, 3};
        c.NUM_PORTS = 4;
        c.NUM_QUADS = 1;
        c.QUADS = {0};
        c.QUAD_PORTS = {{0, {0, 1, 2, 3}}};
        c.PORT_PAIRS = {0, 1};
        c.SUPPORT_CC = false;
        c.SUPPORT_2P_CLASS_5 = true;
        c.GENERAL_MARKET = true;
        c.QFN5X7_PACKAGE = true;

        DefinitionsSet s("PX8812DEFS", std::move(c), parent.map_owner);
        detail::fill_register_sets(s);
        return s;
    }();
    return set;
}

}  // namespace vantrel
