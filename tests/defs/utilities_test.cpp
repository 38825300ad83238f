// Register lookup by address over every definitions set: the address map, the name table and the
// effective reset values.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vantrel/defs.hpp>
#include <vantrel/errors.hpp>
#include <vantrel/utilities.hpp>

namespace vantrel {
namespace {

// One row of expectations per definitions set. The set is held as a function pointer, so listing
// the rows does not call it; each test fetches its set through defs() when it runs.
struct SetCase {
    const DefinitionsSet& (*defs)();
    const char* name;
    std::size_t registers;
    // Address 0x40 is where the sets differ: the base set has no register there, so its row
    // expects the "UNKNOWN" placeholder.
    const char* at_0x40;
};

class AddressLookup : public ::testing::TestWithParam<SetCase> {
protected:
    const DefinitionsSet& defs() const { return GetParam().defs(); }
};

TEST_P(AddressLookup, NameTable) {
    const auto names = get_reg_addr_name_dict(defs());
    // The table is indexed by address, so its size is the highest address plus one: 0x63 + 1 =
    // 100. This has to be an ASSERT, because the lookups below would read past the end of a
    // shorter table.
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
    // Each comparison adds 0 or 1. Three single gaps plus the nine addresses 0x56 to 0x5E make 12.
    // With 90 registers that leaves 88 named entries, and the other two registers, 0x76 and 0x94,
    // lie beyond the table.
    for (const auto& n : names) unknown += n == "UNKNOWN";
    // 0x1D, 0x22, 0x23, 0x56 to 0x5E, and 0x40 in the base map.
    EXPECT_EQ(unknown, GetParam().registers == 89 ? 13u : 12u);
}

TEST_P(AddressLookup, AddressMapHoldsEveryRegisterOnce) {
    const auto map = get_reg_addr_map(defs());
    EXPECT_EQ(map.size(), GetParam().registers);
    // Two registers sharing an address would collapse into one key and make the map smaller than
    // the register list, so equal sizes rule out duplicates.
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
    // The name table ends at 0x63, but lookup goes by the registers themselves, so these higher
    // addresses must still resolve. Gaps, negative addresses and addresses wider than a byte give
    // null.
    EXPECT_EQ(reg_lookup(defs(), 0x76), &defs().REG.FIRMWARE_MICRO_VERSION);
    EXPECT_EQ(reg_lookup(defs(), 0x94), &defs().REG.OSS_PIN_MIRROR);
    EXPECT_EQ(reg_lookup(defs(), 0x1D), nullptr);
    EXPECT_EQ(reg_lookup(defs(), 0x77), nullptr);
    EXPECT_EQ(reg_lookup(defs(), -1), nullptr);
    EXPECT_EQ(reg_lookup(defs(), 0x194), nullptr);  // not folded onto 0x94
    // This member is already a pointer, hence no address-of. In the base set 0x40 has no register,
    // so there both sides have to be null.
    EXPECT_EQ(reg_lookup(defs(), 0x40), defs().REG.MAX_ILIM_MANUAL_POLICE);
}

TEST_P(AddressLookup, RepeatedCallsAgreeWithAFreshWalk) {
    std::map<int, const RegisterDescriptor*> fresh;
    // Built straight from the register list, this is the reference that the utilities' answers are
    // compared with. Map equality compares the pointers too, so an equal copy of a descriptor
    // would not pass.
    for (const auto* r : defs().REG.registers()) fresh[r->ADDR] = r;
    EXPECT_EQ(get_reg_addr_map(defs()), fresh);
    // The second call checks that the first one did not alter what later calls return.
    EXPECT_EQ(get_reg_addr_map(defs()), fresh);
    // Covers the whole byte range, so gaps are checked for null as well as registers for their
    // descriptor.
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
    // Passing the base set's map owner makes both sets use the same descriptors, which is why the
    // pointer comparison below can name the base set's register.
    DefinitionsSet small("SMALL", c, base_defs().map_owner);
    const auto names = get_reg_addr_name_dict(small);
    // The size follows the changed constant: 0x1A + 1 = 0x1B, with PB_RESET at the last index.
    ASSERT_EQ(names.size(), 0x1Bu);
    EXPECT_EQ(names.back(), "PB_RESET");
    // MAX_REG_ADDR bounds the name table only; 0x76 is far above 0x1A and is still found.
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
    // Dereferencing is valid here because the PX8812 set has a register at 0x40; the same member
    // in the base set must not be dereferenced.
    EXPECT_EQ(get_reg_default(px8812_defs(), *px8812_defs().REG.MAX_ILIM_MANUAL_POLICE), 0x00);
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// Fields by name, as a tool that takes names from its user reads them.
TEST(FieldBits, MaskedFieldsKeepTheirMaskAndPositionOnlyFieldsReachTheNextField) {
    const auto& R = px8814_defs().REG;
    struct Case {
        const RegisterDescriptor& reg;
        const char* field;
        int mask;
        int pos;
        int width;
    };
    // For TLIM, mask 0xC0 starts at bit 6 and is 2 bits wide, so its largest value is 3.
    // MANUFACTURE_ID gets position 3 from the lowest set bit of 0xF8.
    const Case cases[] = {
        {R.TIMING, "TLIM", 0xC0, 6, 2},
        {R.TIMING, "TMPDO", 0x03, 0, 2},
        {R.VENDOR_ID, "MANUFACTURE_ID", 0xF8, 3, 5},     // a mask without a position
        {R.PROBE_EVENT_COR, "DETECT_CC_DONE", 0x0F, 0, 4},  // positions alone, up to the next field
        {R.PROBE_EVENT_COR, "CLASS_DONE", 0xF0, 4, 4},      // ... or to the register's top bit
        {R.PORT3_PROBE_STATUS, "DETECTION_STATUS", 0x0F, 0, 4},
        {R.PORT3_PROBE_STATUS, "PROBED_CLASS", 0xF0, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reg.ident + "." + c.field);
        const auto bits = field_bits(c.reg, c.field);
        EXPECT_EQ(bits.mask, c.mask);
        EXPECT_EQ(bits.pos, c.pos);
        EXPECT_EQ(bits.width(), c.width);
        EXPECT_EQ(bits.max_value(), (1 << c.width) - 1);
        // Bits outside the field must not leak in: for TLIM the input is 0x3F and the result 0.
        // The full mask, 0xC0, then has to shift down to 3.
        EXPECT_EQ(bits.value_of(0xFF & ~c.mask), 0);
        EXPECT_EQ(bits.value_of(c.mask), bits.max_value());
    }
    // A name that merely begins with a real field's name is rejected with an exception, not
    // matched to TLIM.
    EXPECT_THROW(field_bits(R.TIMING, "TLIMIT"), AttributeError);
}

TEST(FieldEncoding, FieldsReadWithTheEncodingTheMapKeepsForThem) {
    for (const auto* defs : {&base_defs(), &px8814_defs(), &px8813_defs(), &px8812_defs()}) {
        SCOPED_TRACE(defs->name);
        const auto& R = defs->REG;
        struct Case {
            const RegisterDescriptor& reg;
            const char* field;
            int value;
            const char* text;
        };
        // The same rows hold for all four sets, so DEVICE_ID 6 reads "px8814A" even through the
        // PX8813 and PX8812 definitions.
        const Case cases[] = {
            {R.PORT1_PROBE_STATUS, "DETECTION_STATUS", 4, "VALID"},
            {R.PORT4_PROBE_STATUS, "PROBED_CLASS", 3, "CLASS_3"},
            {R.PORT2_ASSIGNED_CLASS_RESULTS, "ASSIGNED", 2, "CLASS_2"},
            {R.PORT2_ASSIGNED_CLASS_RESULTS, "REQUESTED", 1, "CLASS_1"},
            {R.POWER_ON_FAULT_COR, "PORT3", 3, "INSUFFICIENT_POWER_ALLOCATION"},
            {R.CHIP_REVISION, "DEVICE_ID", 6, "px8814A"},
            {R.CHIP_REVISION, "SENSE_RESISTOR", 1, "SENSE_RESISTOR_255mohm"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.reg.ident + "." + c.field);
            const Encoding* e = field_encoding(c.reg, c.field);
            // The pointer is dereferenced next, so a missing encoding must end the test here.
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->STR(c.value), std::optional<std::string_view>(c.text));
        }
        // Named after the field itself.
        ASSERT_NE(field_encoding(R.TIMING, "TSTART"), nullptr);
        EXPECT_EQ(field_encoding(R.TIMING, "TSTART")->id(1), std::optional<std::string_view>("T_30_MS"));
        // Values without names, and a field the register lacks.
        EXPECT_EQ(field_encoding(R.CHIP_REVISION, "SILICON_REV"), nullptr);
        EXPECT_EQ(field_encoding(R.POWER_STATUS, "POWER_GOOD"), nullptr);
        // Unlike field_bits, which throws for an unknown field, this returns null, the same answer
        // as for a field whose values have no names.
        EXPECT_EQ(field_encoding(R.TIMING, "NOT_A_FIELD"), nullptr);
    }
}

}  // namespace
}  // namespace vantrel
