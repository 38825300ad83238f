// The base definitions set DEFS: the full 8-port, two-quad, 4-pair chip.

#include <vantrel/defs.hpp>
#include <vantrel/defs_build.hpp>

namespace vantrel {

using detail::enc;
using detail::Reg;

namespace {

DefsConstants base_constants() {
    DefsConstants c;
    for (int a = 0x20; a <= 0x3E; a += 2) c.POSSIBLE_I2C_ADDRESSES.push_back(a);

    c.PORTS = {0, 1, 2, 3, 4, 5, 6, 7};
    c.PORT_TO_QUAD_PORT = {0, 1, 2, 3, 0, 1, 2, 3};
    c.QUADS = {0, 1};
    c.QUAD_PORTS = {{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7}}};
    c.QUAD_PORT_PAIRS = {{0, {0, 1}}, {1, {2, 3}}};
    c.TOTAL_PORT_PAIRS = {{0, {0, 1}}, {1, {2, 3}}, {2, {4, 5}}, {3, {6, 7}}};
    c.PORT_PAIRS = {0, 1, 2, 3};

    c.DEFAULT_POLICE_POWER_W = c.MAX_POLICE_POWER_W;
    c.POE_CLASS_POWER_W = {{0, 15.5}, {1, 4},   {2, 7},      {3, 15.5},   {4, 30},  {5, 45},  {6, 60},
                           {7, 75},   {8, 90},  {1_d, 4},    {2_d, 7},    {3_d, 15.5}, {4_d, 30}, {5_d, 45}};
    c.POE_PEAK_POWER_PD = {{1, 5},    {2, 8.36}, {3, 14.4}, {4, 28.3},   {5, 42},    {6, 53.5},  {7, 65.1},
                           {8, 74.9}, {1_d, 5},  {2_d, 8.36}, {3_d, 14.4}, {4_d, 28.3}, {5_d, 37.4}};
    c.SINGLE_SIGNATURE_CLASS_SIGNATURES = {{1, {1, 1}}, {2, {2, 2}}, {3, {3, 3}}, {4, {4, 4}},
                                           {5, {4, 0}}, {6, {4, 1}}, {7, {4, 2}}, {8, {4, 3}}};
    c.DUAL_SIGNATURE_CLASS_SIGNATURES = {{1, {1, 0}}, {2, {2, 0}}, {3, {3, 0}}, {4, {4, 0}}, {5, {4, 3}}};
    // TODO(defs): DUAL_SIGNATURE_DEMOTION_CASES, ASSIGNED_CLASS_2P_POLICE_POWER_W
    return c;
}

std::vector<RegisterPtr> base_registers() {
    std::vector<RegisterPtr> regs;
    auto add = [&](const Reg& r) -> const RegisterDescriptor& {
        regs.push_back(r.build());
        return *regs.back();
    };

    // INTERRUPT (0x00): one summary bit per kind of event of the quad.
    const auto& interrupt = add(Reg("INTERRUPT", 0x00, "RO")
                                    .def(0x80)
                                    .category("INTERRUPT")
                                    .field("POWER_ENABLE_EVENT", 0x01, 0)
                                    .field("POWER_GOOD_EVENT", 0x02, 1)
                                    .field("DISCONNECT", 0x04, 2)
                                    .field("DETECT_CC_DONE", 0x08, 3)
                                    .field("CLASS_DONE", 0x10, 4)
                                    .field("P_I_FAULT", 0x20, 5)
                                    .field("START_FAULT", 0x40, 6)
                                    .field("SUPPLY_EVENT", 0x80, 7));
    add(Reg::derived(interrupt, "INTERRUPT_MASK", 0x01).rw("RW").def(0x80));

    // TODO(defs): the remaining registers, 0x02 to 0x94.
    return regs;
}

}  // namespace

const DefinitionsSet& base_defs() {
    static const DefinitionsSet set = [] {
        auto map = std::make_shared<const RegisterMap>(base_registers(), nullptr);
        return DefinitionsSet("DEFS", base_constants(), map);
    }();
    return set;
}

}  // namespace vantrel
