// PX8814DEFS: the full-featured 8-port 4-pair model. It differs from the base map in the 2-pair
// allocation codes and adds the manual-police / maximum-current-limit register.

#include <vantrel/defs.hpp>
#include <vantrel/defs_build.hpp>

namespace vantrel {

using detail::enc;
using detail::Reg;

namespace detail {

// MAX_ILIM_MANUAL_POLICE (0x40): per quad port, manual police update and maximum current limit.
// Shared by the PX8814 and PX8813 maps.
RegisterPtr max_ilim_manual_police() {
    static const RegisterPtr reg = Reg("MAX_ILIM_MANUAL_POLICE", 0x40, "RW")
                                       .def(0x00)
                                       .field("PORTn_MANUAL_POLICE", 0x0F, 0)
                                       .field("PORTn_MAX_ILIM", 0xF0, 4)
                                       .encoding(enc("", {
                                           {0, "PORT_ILIM_NOT_MAXIMIZED"},
                                           {1, "PORT_ILIM_MAXIMIZED"},
                                           {0, "POLICE_UPDATED_AUTOMATICALLY"},
                                           {1, "POLICE_UPDATED_MANUALLY"},
                                       }))
                                       .build();
    return reg;
}

}  // namespace detail

const DefinitionsSet& px8814_defs() {
    static const DefinitionsSet set = [] {
        const auto& base = base_defs();
        DefsConstants c = base;
        c.SUPPORT_CC = true;
        c.SUPPORT_2P_CLASS_5 = false;
        c.GENERAL_MARKET = true;
        c.QFN5X7_PACKAGE = false;

        // POWER_ALLOCATION (0x29): only two documented 2-pair codes, both ports of a pair getting the
        // same power; the power tables and the 4-pair group stay the base ones.
        auto power_allocation = Reg::derived(base.REG.POWER_ALLOCATION, "POWER_ALLOCATION", 0x29)
                                    .encoding(enc("MODE_2P", {
                                        {0, "P15W"},
                                        {3, "P30W"},
                                    }))
                                    .encoding_tables("MODE_2P", [](Encoding& e) {
                                        e.DOCUMENTED_SETTINGS = {0, 3};
                                        e.FROM_PSE_TYPE = {{1, 0}, {2, 3}};
                                    });

        auto regs = detail::overlay_registers(detail::base_register_list(),
                                              {power_allocation.build(), detail::max_ilim_manual_police()});
        auto map = std::make_shared<const RegisterMap>(std::move(regs), &base.REG);
        DefinitionsSet s("PX8814DEFS", std::move(c), map);
        detail::fill_register_sets(s);
        return s;
    }();
    return set;
}

}  // namespace vantrel
