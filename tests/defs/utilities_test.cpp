// Register lookup by address over every definitions set: the address map, the name table and the
// effective reset values.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vantrel/defs.hpp>
#include <vantrel/utilities.hpp>

namespace vantrel {
namespace {

struct SetCase {
    const DefinitionsSet& (*defs)();
    const char* name;
    std::size_t registers;
    const char* at_0x40;
};

class AddressLookup : public ::testing::TestWithParam<SetCase> {
protected:
    const DefinitionsSet& defs() const { return GetParam().defs(); }
};

TEST_P(AddressLookup, NameTable) {
    const auto names = get_reg_addr_name_dict(defs());
    ASSERT_EQ(names.size(), 100u);
    EXPECT_EQ(names[0x00], "INTERRUPT");
    EXPECT_EQ(names[0x16], "TLIM");
    EXPECT_EQ(names[0x43], "HARDWARE_VERSION");
    EXPECT_EQ(names[0x40], GetParam().at_0x40);
    EXPECT_EQ(names[0x63], "FLASH_ADDRESS_MSB");
    EXPECT_EQ(names[0x0C], "PORT1_PROBE_STATUS");
    EXPECT_EQ(names[0x4F], "PORT4_ASSIGNED_CLASS_RESULTS");
    for (int a : {0x1D, 0x22, 0x23, 0x56, 0x5A, 0x5E}) EXPECT_EQ(names[static_cast<std::size_t>(a)], "UNKNOWN") << a;
    std::size_t unknown = 0;
    for (const auto& n : names) unknown += n == "UNKNOWN";
    // 0x1D, 0x22, 0x23, 0x56 to 0x5E, and 0x40 in the base map.
    EXPECT_EQ(unknown, GetParam().registers == 89 ? 13u : 12u);
}

TEST_P(AddressLookup, AddressMapHoldsEveryRegisterOnce) {
    const auto map = get_reg_addr_map(defs());
    EXPECT_EQ(map.size(), GetParam().registers);
    EXPECT_EQ(map.size(), defs().REG.registers().size());
    for (const auto& [addr, reg] : map) {
        EXPECT_EQ(reg->ADDR, addr);
        // The entry is the map's own descriptor: the model's replacement where it has one.
        EXPECT_EQ(&defs().REG.at(reg->ident), reg);
    }
    EXPECT_EQ(map.at(0x29), &defs().REG.POWER_ALLOCATION);
    EXPECT_EQ(map.at(0x0C), &defs().REG.PORT1_PROBE_STATUS);
}

TEST_P(AddressLookup, LookupBeyondTheNameTable) {
    EXPECT_EQ(reg_lookup(defs(), 0x76), &defs().REG.FIRMWARE_MICRO_VERSION);
    EXPECT_EQ(reg_lookup(defs(), 0x94), &defs().REG.OSS_PIN_MIRROR);
    EXPECT_EQ(reg_lookup(defs(), 0x1D), nullptr);
    EXPECT_EQ(reg_lookup(defs(), 0x77), nullptr);
    EXPECT_EQ(reg_lookup(defs(), -1), nullptr);
    EXPECT_EQ(reg_lookup(defs(), 0x194), nullptr);  // not folded onto 0x94
    EXPECT_EQ(reg_lookup(defs(), 0x40), defs().REG.MAX_ILIM_MANUAL_POLICE);
}

TEST_P(AddressLookup, RepeatedCallsAgreeWithAFreshWalk) {
    std::map<int, const RegisterDescriptor*> fresh;
    for (const auto* r : defs().REG.registers()) fresh[r->ADDR] = r;
    EXPECT_EQ(get_reg_addr_map(defs()), fresh);
    EXPECT_EQ(get_reg_addr_map(defs()), fresh);
    for (int a = 0; a <= 0xFF; ++a) {
        auto it = fresh.find(a);
        EXPECT_EQ(reg_lookup(defs(), a), it == fresh.end() ? nullptr : it->second) << a;
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, AddressLookup,
                         ::testing::Values(SetCase{&base_defs, "DEFS", 89, "UNKNOWN"},
                                           SetCase{&px8814_defs, "PX8814DEFS", 90, "MAX_ILIM_MANUAL_POLICE"},
                                           SetCase{&px8813_defs, "PX8813DEFS", 90, "MAX_ILIM_MANUAL_POLICE"},
                                           SetCase{&px8812_defs, "PX8812DEFS", 90, "MAX_ILIM_MANUAL_POLICE"}),
                         [](const ::testing::TestParamInfo<SetCase>& param_info) { return std::string(param_info.param.name); });

TEST(AddressLookupSets, NameTableFollowsTheSetsHighestAddress) {
    // A set of its own with a shorter register space, sharing the base map.
    DefsConstants c = base_defs();
    c.MAX_REG_ADDR = 0x1A;
    DefinitionsSet small("SMALL", c, base_defs().map_owner);
    const auto names = get_reg_addr_name_dict(small);
    ASSERT_EQ(names.size(), 0x1Bu);
    EXPECT_EQ(names.back(), "PB_RESET");
    EXPECT_EQ(reg_lookup(small, 0x76), &base_defs().REG.FIRMWARE_MICRO_VERSION);
}

TEST(RegDefault, DeclaredInheritedAndMapLevel) {
    const auto& reg = base_defs().REG;
    struct Case {
        const RegisterDescriptor* reg;
        int expected;
    };
    const Case cases[] = {
        {&reg.INTERRUPT, 0x80},         {&reg.INTERRUPT_MASK, 0x80},   {&reg.PORT3_POLICE_2P, 0xFF},
        {&reg.PORT34_POLICE_4P, 0xFF},  {&reg.PORT_REMAP, 0xE4},       {&reg.POWER_STATUS, 0x00},
        {&reg.POWER_EVENT_COR, 0x00},   {&reg.POWER_ALLOCATION, 0x88}, {&reg.DISCONNECT_ENABLE, 0x0F},
        {&reg.MISC, 0x80},              {&reg.VENDOR_ID, 0x05},        {&reg.I2C_WATCHDOG, 0x16},
        {&reg.OSS_PIN_MIRROR, 0x00},
    };
    for (const auto& c : cases) EXPECT_EQ(get_reg_default(base_defs(), *c.reg), c.expected) << c.reg->ident;
    // Model overlays: the PX8814 replacement keeps the base reset value, the PX8813 one has its own.
    EXPECT_EQ(get_reg_default(px8814_defs(), px8814_defs().REG.POWER_ALLOCATION), 0x88);
    EXPECT_EQ(get_reg_default(px8813_defs(), px8813_defs().REG.POWER_ALLOCATION), 0x00);
    EXPECT_EQ(get_reg_default(px8812_defs(), *px8812_defs().REG.MAX_ILIM_MANUAL_POLICE), 0x00);
}

}  // namespace
}  // namespace vantrel
