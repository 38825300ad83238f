// The register maps against the register index and the register tables: addresses, access kinds,
// reset values, inheritance, fields, encodings, register constants and the per-model overlays.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vantrel/defs.hpp>
#include <vantrel/defs_build.hpp>
#include <vantrel/errors.hpp>
#include <vantrel/utilities.hpp>

namespace vantrel {
namespace {

template <class E, class F>
void expect_throw_msg(F&& f, const std::string& msg) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << msg;
    } catch (const E& e) {
        EXPECT_EQ(e.what(), msg);
    }
}

// ---- Register index ----

struct IndexRow {
    int addr;
    const char* ident;
    const char* name;
    const char* rw;  // nullptr: no access kind
    int effective_default;
    int effective_default_mask;
    const char* parent;
};

// Every register of the base map with its effective reset value and mask (declared, inherited or
// map-level) as the register index gives them.
const IndexRow BASE_INDEX[] = {
        {0x00, "INTERRUPT", "INTERRUPT", "RO", 0x80, 0xFF, ""},
        {0x01, "INTERRUPT_MASK", "INTERRUPT_MASK", "RW", 0x80, 0xFF, "INTERRUPT"},
        {0x02, "POWER_EVENT_RO", "POWER_EVENT_RO", "RO", 0x00, 0xFF, ""},
        {0x03, "POWER_EVENT_COR", "POWER_EVENT_COR", "COR", 0x00, 0xFF, "POWER_EVENT_RO"},
        {0x04, "PROBE_EVENT_RO", "PROBE_EVENT_RO", "RO", 0x00, 0xFF, ""},
        {0x05, "PROBE_EVENT_COR", "PROBE_EVENT_COR", "COR", 0x00, 0xFF, "PROBE_EVENT_RO"},
        {0x06, "DISCONNECT_PCUT_FAULT_RO", "DISCONNECT_PCUT_FAULT_RO", "RO", 0x00, 0xFF, ""},
        {0x07, "DISCONNECT_PCUT_FAULT_COR", "DISCONNECT_PCUT_FAULT_COR", "COR", 0x00, 0xFF, "DISCONNECT_PCUT_FAULT_RO"},
        {0x08, "ILIM_START_FAULT_RO", "ILIM_START_FAULT_RO", "RO", 0x00, 0xFF, ""},
        {0x09, "ILIM_START_FAULT_COR", "ILIM_START_FAULT_COR", "COR", 0x00, 0xFF, "ILIM_START_FAULT_RO"},
        {0x0A, "SUPPLY_EVENT_RO", "SUPPLY_EVENT_RO", "RO", 0x00, 0xCF, ""},
        {0x0B, "SUPPLY_EVENT_COR", "SUPPLY_EVENT_COR", "COR", 0x00, 0xCF, "SUPPLY_EVENT_RO"},
        {0x0C, "PORT1_PROBE_STATUS", "PORT1_PROBE_STATUS", "RO", 0x00, 0xFF, ""},
        {0x0D, "PORT2_PROBE_STATUS", "PORT2_PROBE_STATUS", "RO", 0x00, 0xFF, "PORT1_PROBE_STATUS"},
        {0x0E, "PORT3_PROBE_STATUS", "PORT3_PROBE_STATUS", "RO", 0x00, 0xFF, "PORT1_PROBE_STATUS"},
        {0x0F, "PORT4_PROBE_STATUS", "PORT4_PROBE_STATUS", "RO", 0x00, 0xFF, "PORT1_PROBE_STATUS"},
        {0x10, "POWER_STATUS", "POWER_STATUS", "RO", 0x00, 0xFF, ""},
        {0x11, "PIN_STATUS", "PIN_STATUS", "RO", 0x00, 0x80, ""},
        {0x12, "PORT_MODE", "PORT_MODE", "RW", 0x00, 0xFF, ""},
        {0x13, "DISCONNECT_ENABLE", "DISCONNECT_ENABLE", "RW", 0x0F, 0xFF, ""},
        {0x14, "DETECT_CLASS_ENABLE", "DETECT_CLASS_ENABLE", "RW", 0x00, 0xFF, ""},
        {0x15, "POWER_PRIORITY_PCUT_DISABLE", "POWER_PRIORITY_PCUT_DISABLE", "RW", 0x00, 0xFF, ""},
        {0x16, "TIMING", "TLIM", "RW", 0x00, 0xFF, ""},
        {0x17, "MISC", "MISC", "RW", 0x80, 0xFF, ""},
        {0x18, "PB_DETECT_CLASS", "PB_DETECT_CLASS", "WO", 0x00, 0xFF, ""},
        {0x19, "PB_POWER", "PB_POWER", "WO", 0x00, 0xFF, ""},
        {0x1A, "PB_RESET", "PB_RESET", "WO", 0x00, 0xFF, ""},
        {0x1B, "VENDOR_ID", "VENDOR_ID", "RW", 0x05, 0x07, ""},
        {0x1C, "AUTOCLASS_CONNECTION_CHECK", "AUTOCLASS_CONNECTION_CHECK", "RO", 0x00, 0xFF, ""},
        {0x1E, "PORT1_POLICE_2P", "PORT1_POLICE_2P", "RW", 0xFF, 0xFF, ""},
        {0x1F, "PORT2_POLICE_2P", "PORT2_POLICE_2P", "RW", 0xFF, 0xFF, "PORT1_POLICE_2P"},
        {0x20, "PORT3_POLICE_2P", "PORT3_POLICE_2P", "RW", 0xFF, 0xFF, "PORT1_POLICE_2P"},
        {0x21, "PORT4_POLICE_2P", "PORT4_POLICE_2P", "RW", 0xFF, 0xFF, "PORT1_POLICE_2P"},
        {0x24, "POWER_ON_FAULT_RO", "POWER_ON_FAULT_RO", "RO", 0x00, 0xFF, ""},
        {0x25, "POWER_ON_FAULT_COR", "POWER_ON_FAULT_COR", "COR", 0x00, 0xFF, "POWER_ON_FAULT_RO"},
        {0x26, "PORT_REMAP", "PORT_REMAP", "RW", 0xE4, 0xFF, ""},
        {0x27, "PORT1_PORT2_MULTIBIT_PRIORITY", "PORT1_PORT2_MULTIBIT_PRIORITY", "RW", 0x00, 0xFF, ""},
        {0x28, "PORT3_PORT4_MULTIBIT_PRIORITY", "PORT3_PORT4_MULTIBIT_PRIORITY", "RW", 0x00, 0xFF, "PORT1_PORT2_MULTIBIT_PRIORITY"},
        {0x29, "POWER_ALLOCATION", "POWER_ALLOCATION", "RW", 0x88, 0xFF, ""},
        {0x2A, "PORT12_POLICE_4P", "PORT12_POLICE_4P", "RW", 0xFF, 0xFF, ""},
        {0x2B, "PORT34_POLICE_4P", "PORT34_POLICE_4P", "RW", 0xFF, 0xFF, "PORT12_POLICE_4P"},
        {0x2C, "TEMPERATURE", "TEMPERATURE", "RO", 0x00, 0x00, ""},
        {0x2D, "ILIM_PCUT_DISCONNECT_4P", "ILIM_PCUT_DISCONNECT_4P", "RW", 0x00, 0xFF, ""},
        {0x2E, "VPWR_LSB", "VPWR_LSB", "RO", 0x00, 0x00, ""},
        {0x2F, "VPWR_MSB", "VPWR_MSB", "RO", 0x00, 0x00, ""},
        {0x30, "PORT1_CURRENT_LSB", "PORT1_CURRENT_LSB", "RO", 0x00, 0xFF, ""},
        {0x31, "PORT1_CURRENT_MSB", "PORT1_CURRENT_MSB", "RO", 0x00, 0xFF, ""},
        {0x32, "PORT1_VOLTAGE_LSB", "PORT1_VOLTAGE_LSB", "RO", 0x00, 0xFF, ""},
        {0x33, "PORT1_VOLTAGE_MSB", "PORT1_VOLTAGE_MSB", "RO", 0x00, 0xFF, ""},
        {0x34, "PORT2_CURRENT_LSB", "PORT2_CURRENT_LSB", "RO", 0x00, 0xFF, "PORT1_CURRENT_LSB"},
        {0x35, "PORT2_CURRENT_MSB", "PORT2_CURRENT_MSB", "RO", 0x00, 0xFF, "PORT1_CURRENT_MSB"},
        {0x36, "PORT2_VOLTAGE_LSB", "PORT2_VOLTAGE_LSB", "RO", 0x00, 0xFF, "PORT1_VOLTAGE_LSB"},
        {0x37, "PORT2_VOLTAGE_MSB", "PORT2_VOLTAGE_MSB", "RO", 0x00, 0xFF, "PORT1_VOLTAGE_MSB"},
        {0x38, "PORT3_CURRENT_LSB", "PORT3_CURRENT_LSB", "RO", 0x00, 0xFF, "PORT1_CURRENT_LSB"},
        {0x39, "PORT3_CURRENT_MSB", "PORT3_CURRENT_MSB", "RO", 0x00, 0xFF, "PORT1_CURRENT_MSB"},
        {0x3A, "PORT3_VOLTAGE_LSB", "PORT3_VOLTAGE_LSB", "RO", 0x00, 0xFF, "PORT1_VOLTAGE_LSB"},
        {0x3B, "PORT3_VOLTAGE_MSB", "PORT3_VOLTAGE_MSB", "RO", 0x00, 0xFF, "PORT1_VOLTAGE_MSB"},
        {0x3C, "PORT4_CURRENT_LSB", "PORT4_CURRENT_LSB", "RO", 0x00, 0xFF, "PORT1_CURRENT_LSB"},
        {0x3D, "PORT4_CURRENT_MSB", "PORT4_CURRENT_MSB", "RO", 0x00, 0xFF, "PORT1_CURRENT_MSB"},
        {0x3E, "PORT4_VOLTAGE_LSB", "PORT4_VOLTAGE_LSB", "RO", 0x00, 0xFF, "PORT1_VOLTAGE_LSB"},
        {0x3F, "PORT4_VOLTAGE_MSB", "PORT4_VOLTAGE_MSB", "RO", 0x00, 0xFF, "PORT1_VOLTAGE_MSB"},
        {0x41, "FIRMWARE_REVISION", "FIRMWARE_REVISION", "RO", 0x00, 0x00, ""},
        {0x42, "I2C_WATCHDOG", "I2C_WATCHDOG", "RW", 0x16, 0xFF, ""},
        {0x43, "CHIP_REVISION", "HARDWARE_VERSION", "RO", 0x00, 0x00, ""},
        {0x44, "PORT1_DETECT_RESISTANCE", "PORT1_DETECT_RESISTANCE", "RO", 0x00, 0xFF, ""},
        {0x45, "PORT2_DETECT_RESISTANCE", "PORT2_DETECT_RESISTANCE", "RO", 0x00, 0xFF, "PORT1_DETECT_RESISTANCE"},
        {0x46, "PORT3_DETECT_RESISTANCE", "PORT3_DETECT_RESISTANCE", "RO", 0x00, 0xFF, "PORT1_DETECT_RESISTANCE"},
        {0x47, "PORT4_DETECT_RESISTANCE", "PORT4_DETECT_RESISTANCE", "RO", 0x00, 0xFF, "PORT1_DETECT_RESISTANCE"},
        {0x48, "PORT1_DETECT_CAPACITANCE", "PORT1_DETECT_CAPACITANCE", "RO", 0x00, 0xFF, ""},
        {0x49, "PORT2_DETECT_CAPACITANCE", "PORT2_DETECT_CAPACITANCE", "RO", 0x00, 0xFF, "PORT1_DETECT_CAPACITANCE"},
        {0x4A, "PORT3_DETECT_CAPACITANCE", "PORT3_DETECT_CAPACITANCE", "RO", 0x00, 0xFF, "PORT1_DETECT_CAPACITANCE"},
        {0x4B, "PORT4_DETECT_CAPACITANCE", "PORT4_DETECT_CAPACITANCE", "RO", 0x00, 0xFF, "PORT1_DETECT_CAPACITANCE"},
        {0x4C, "PORT1_ASSIGNED_CLASS_RESULTS", "PORT1_ASSIGNED_CLASS_RESULTS", "RO", 0x00, 0xFF, ""},
        {0x4D, "PORT2_ASSIGNED_CLASS_RESULTS", "PORT2_ASSIGNED_CLASS_RESULTS", "RO", 0x00, 0xFF, "PORT1_ASSIGNED_CLASS_RESULTS"},
        {0x4E, "PORT3_ASSIGNED_CLASS_RESULTS", "PORT3_ASSIGNED_CLASS_RESULTS", "RO", 0x00, 0xFF, "PORT1_ASSIGNED_CLASS_RESULTS"},
        {0x4F, "PORT4_ASSIGNED_CLASS_RESULTS", "PORT4_ASSIGNED_CLASS_RESULTS", "RO", 0x00, 0xFF, "PORT1_ASSIGNED_CLASS_RESULTS"},
        {0x50, "AUTOCLASS_CONTROL", "AUTOCLASS_CONTROL", "RW", 0x00, 0xFF, ""},
        {0x51, "PORT1_AUTOCLASS_POWER", "PORT1_AUTOCLASS_POWER", "RO", 0x00, 0xFF, ""},
        {0x52, "PORT2_AUTOCLASS_POWER", "PORT2_AUTOCLASS_POWER", "RO", 0x00, 0xFF, "PORT1_AUTOCLASS_POWER"},
        {0x53, "PORT3_AUTOCLASS_POWER", "PORT3_AUTOCLASS_POWER", "RO", 0x00, 0xFF, "PORT1_AUTOCLASS_POWER"},
        {0x54, "PORT4_AUTOCLASS_POWER", "PORT4_AUTOCLASS_POWER", "RO", 0x00, 0xFF, "PORT1_AUTOCLASS_POWER"},
        {0x55, "FOLDBACK_INRUSH", "FOLDBACK_INRUSH", "RW", 0x00, 0xFF, ""},
        {0x5F, "FLASH_ERASE_KEY", "FLASH_ERASE_KEY", "RW", 0x00, 0xFF, ""},
        {0x60, "FLASH_CONTROL", "FLASH_CONTROL", "RW", 0x00, 0xFF, ""},
        {0x61, "FLASH_DATA", "FLASH_DATA", "RW", 0x00, 0xFF, ""},
        {0x62, "FLASH_ADDRESS_LSB", "FLASH_ADDRESS_LSB", "RW", 0x00, 0xFF, ""},
        {0x63, "FLASH_ADDRESS_MSB", "FLASH_ADDRESS_MSB", "RW", 0x00, 0xFF, ""},
        {0x76, "FIRMWARE_MICRO_VERSION", "FIRMWARE_MICRO_VERSION", nullptr, 0x00, 0x00, ""},
        {0x94, "OSS_PIN_MIRROR", "OSS_PIN_MIRROR", nullptr, 0x00, 0x00, ""},
};

TEST(BaseIndex, EveryRegisterMatchesTheIndex) {
    const auto& defs = base_defs();
    ASSERT_EQ(std::size(BASE_INDEX), 89u);
    ASSERT_EQ(defs.REG.registers().size(), 89u);
    for (const auto& row : BASE_INDEX) {
        SCOPED_TRACE(row.ident);
        const auto* r = defs.REG.find(row.ident);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->ADDR, row.addr);
        EXPECT_EQ(r->NAME, row.name);
        if (row.rw)
            EXPECT_EQ(r->RW, std::optional<std::string>(row.rw));
        else
            EXPECT_FALSE(r->RW.has_value());
        EXPECT_EQ(get_reg_default(defs, *r), row.effective_default);
        EXPECT_EQ(r->DEFAULT_MASK.value_or(defs.REG.DEFAULT_MASK), row.effective_default_mask);
        EXPECT_EQ(r->parent, row.parent);
    }
}

// ---- Access kinds ----

struct AccessRow {
    const char* ident;
    bool readable, writable, clears_on_read, command, flash;
    const char* unsafe;           // unsafe_read_reason of a read that must change nothing
    const char* unsafe_clearing;  // the same when the caller keeps what the read clears
};

TEST(Access, EachKindOfRegisterHasItsFlagsAndReadSafety) {
    const AccessRow rows[] = {
        {"PORT_MODE", true, true, false, false, false, "", ""},
        {"VPWR_LSB", true, false, false, false, false, "", ""},
        {"POWER_EVENT_RO", true, false, false, false, false, "", ""},
        {"POWER_EVENT_COR", true, false, true, false, false, "clear-on-read", ""},
        {"PB_POWER", false, true, false, true, false, "write-only", "write-only"},
        {"FLASH_DATA", true, true, false, false, true, "flash programming", "flash programming"},
        {"FIRMWARE_MICRO_VERSION", true, false, false, false, false, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ident);
        const auto& r = base_defs().REG.at(row.ident);
        EXPECT_EQ(r.readable(), row.readable);
        EXPECT_EQ(r.writable(), row.writable);
        EXPECT_EQ(r.clears_on_read(), row.clears_on_read);
        EXPECT_EQ(r.is_command(), row.command);
        EXPECT_EQ(r.is_flash(), row.flash);
        EXPECT_EQ(unsafe_read_reason(r), row.unsafe);
        EXPECT_EQ(unsafe_read_reason(r, true), row.unsafe_clearing);
        EXPECT_EQ(safe_to_read(r), std::string(row.unsafe).empty());
        EXPECT_EQ(safe_to_read(r, true), std::string(row.unsafe_clearing).empty());
    }
}

// Every model's map, against what its access text and its place say: the flags cannot drift from
// the map a model overlays.
TEST(Access, EveryRegisterOfEveryModelAgreesWithItsAccessText) {
    for (const auto* defs : {&base_defs(), &px8814_defs(), &px8813_defs(), &px8812_defs()}) {
        for (const auto* r : defs->REG.registers()) {
            SCOPED_TRACE(defs->name + " " + r->ident);
            const std::string rw = r->RW.value_or("");
            EXPECT_EQ(r->clears_on_read(), rw == "COR");
            EXPECT_EQ(r->readable(), rw != "WO");
            EXPECT_EQ(r->writable(), rw == "RW" || rw == "WO");
            EXPECT_EQ(r->is_command(), rw == "WO");  // the push buttons
            EXPECT_EQ(r->is_flash(), r->ident.starts_with("FLASH_"));
            EXPECT_EQ(safe_to_read(*r), rw != "WO" && rw != "COR" && !r->ident.starts_with("FLASH_"));
        }
    }
}

TEST(Access, RefusalsByNameSayWhy) {
    const auto& reg = base_defs().REG;
    expect_throw_msg<ValueError>([&] { check_readable(reg.PB_RESET); },
                                 "PB_RESET is write-only (push buttons): it cannot be read");
    expect_throw_msg<ValueError>([&] { check_writable(reg.FLASH_CONTROL); },
                                 "FLASH_CONTROL is a flash programming register, written only by a firmware update: "
                                 "use vantrel flash");
    expect_throw_msg<ValueError>([&] { check_writable(reg.TEMPERATURE); }, "TEMPERATURE is read-only");
    expect_throw_msg<ValueError>([&] { check_writable(reg.POWER_EVENT_COR); }, "POWER_EVENT_COR is read-only");
    expect_throw_msg<ValueError>([&] { check_writable(reg.PB_POWER); },
                                 "PB_POWER is write-only (push buttons) and cannot be read back: use vantrel port");
    EXPECT_NO_THROW(check_readable(reg.FLASH_DATA));  // one read by name is a single transfer
    EXPECT_NO_THROW(check_readable(reg.POWER_EVENT_COR));
    EXPECT_NO_THROW(check_writable(reg.PORT_MODE));
}

TEST(Access, AnAccessTextOutsideTheKnownFourIsRefused) {
    EXPECT_THROW((void)access_from_text(std::string("R/W")), ValueError);
    EXPECT_TRUE(has(access_from_text(std::nullopt), Access::read));
}

TEST(BaseIndex, MapLevelFallbacks) {
    const auto& reg = base_defs().REG;
    EXPECT_EQ(reg.DEFAULT, 0x00);
    EXPECT_EQ(reg.DEFAULT_MASK, 0xFF);
    EXPECT_FALSE(reg.POWER_EVENT_COR.DEFAULT.has_value());
    EXPECT_FALSE(reg.POWER_EVENT_COR.DEFAULT_MASK.has_value());
    EXPECT_EQ(reg.MAX_ILIM_MANUAL_POLICE, nullptr);
}

TEST(BaseIndex, LookupByIdentifierThrowsForUnknownNames) {
    const auto& reg = base_defs().REG;
    EXPECT_EQ(&reg.at("PORT_MODE"), &reg.PORT_MODE);
    EXPECT_EQ(reg.find("MAX_ILIM_MANUAL_POLICE"), nullptr);
    expect_throw_msg<AttributeError>([&] { (void)reg.at("PORT_MDOE"); }, "register map has no register PORT_MDOE");
}

TEST(BaseIndex, RegistersWalkInCharacterCodeOrder) {
    const auto& regs = base_defs().REG.registers();
    EXPECT_TRUE(std::is_sorted(regs.begin(), regs.end(),
                               [](const auto* a, const auto* b) { return a->ident < b->ident; }));
    // Digits sort before '_': PORT12_POLICE_4P before PORT1_AUTOCLASS_POWER.
    auto pos = [&](const char* id) {
        return std::find_if(regs.begin(), regs.end(), [&](const auto* r) { return r->ident == id; }) - regs.begin();
    };
    EXPECT_LT(pos("PORT12_POLICE_4P"), pos("PORT1_AUTOCLASS_POWER"));
}

// ---- Inheritance ----

TEST(Inheritance, DerivedRegistersCarryTheParentsMembers) {
    const auto& reg = base_defs().REG;
    EXPECT_EQ(reg.INTERRUPT_MASK.FIELD("SUPPLY_EVENT"), 0x80);
    EXPECT_EQ(reg.INTERRUPT_MASK.CATEGORY, std::optional<std::string>("INTERRUPT"));
    EXPECT_EQ(reg.INTERRUPT.CATEGORY, std::optional<std::string>("INTERRUPT"));

    const std::pair<const RegisterDescriptor*, const RegisterDescriptor*> views[] = {
        {&reg.POWER_EVENT_RO, &reg.POWER_EVENT_COR},
        {&reg.PROBE_EVENT_RO, &reg.PROBE_EVENT_COR},
        {&reg.DISCONNECT_PCUT_FAULT_RO, &reg.DISCONNECT_PCUT_FAULT_COR},
        {&reg.ILIM_START_FAULT_RO, &reg.ILIM_START_FAULT_COR},
        {&reg.SUPPLY_EVENT_RO, &reg.SUPPLY_EVENT_COR},
        {&reg.POWER_ON_FAULT_RO, &reg.POWER_ON_FAULT_COR},
    };
    for (const auto& [ro, cor] : views) {
        SCOPED_TRACE(cor->ident);
        EXPECT_EQ(cor->ADDR, ro->ADDR + 1);
        ASSERT_EQ(cor->fields.size(), ro->fields.size());
        for (std::size_t i = 0; i < ro->fields.size(); ++i) {
            EXPECT_EQ(cor->fields[i].name, ro->fields[i].name);
            EXPECT_EQ(cor->fields[i].mask, ro->fields[i].mask);
            EXPECT_EQ(cor->fields[i].pos, ro->fields[i].pos);
        }
        EXPECT_EQ(cor->CATEGORY, ro->CATEGORY);
    }
    EXPECT_EQ(reg.SUPPLY_EVENT_COR.DEFAULT_MASK, std::optional<std::uint8_t>(0xCF));

    EXPECT_EQ(reg.PORT4_PROBE_STATUS.POR_VALUE, std::optional<std::uint8_t>(0));
    EXPECT_EQ(reg.PORT3_PROBE_STATUS.ENCODING("CLASS").STR(12), "CLASS_4+_TYPE_1_LIMITED");
    EXPECT_EQ(reg.PORT3_PORT4_MULTIBIT_PRIORITY.MAX, 7);
    EXPECT_EQ(reg.PORT34_POLICE_4P.POWER_FROM_4P_CLASS.at(8), 90);
    EXPECT_TRUE(reg.PORT4_VOLTAGE_MSB.MEASUREMENT);
    EXPECT_EQ(reg.PORT3_AUTOCLASS_POWER.DATA_TO_WATTS, 0.5);
    EXPECT_EQ(reg.PORT4_ASSIGNED_CLASS_RESULTS.ENCODING().TO_CLASS.at(13), ClassValue(5_d));
}

// ---- Fields and lookup tables ----

int field_value(const RegisterDescriptor& r, const char* field, int byte) {
    return (byte & r.FIELD(field)) >> r.POS(field);
}

TEST(Fields, MasksAndPositions) {
    const auto& reg = base_defs().REG;
    struct Case {
        const RegisterDescriptor* reg;
        const char* field;
        int mask;
        int pos;
    };
    const Case cases[] = {
        {&reg.INTERRUPT, "CLASS_DONE", 0x10, 4},       {&reg.POWER_STATUS, "POWER_GOOD", 0xF0, 4},
        {&reg.TIMING, "TLIM", 0xC0, 6},                {&reg.TIMING, "TMPDO", 0x03, 0},
        {&reg.MISC, "MULTIBIT_PRIORITY_ENABLE", 0x10, 4}, {&reg.POWER_ALLOCATION, "PORT34_2P4P_MODE", 0x80, 7},
        {&reg.ILIM_PCUT_DISCONNECT_4P, "ILIM_BEHAVIOR", 0xC0, 6}, {&reg.CHIP_REVISION, "SILICON_REV", 0x0C, 2},
        {&reg.PORT1_AUTOCLASS_POWER, "POWER", 0x7F, 0}, {&reg.FLASH_CONTROL, "CLEAR_POINTER", 0x01, 0},
        {&reg.SUPPLY_EVENT_COR, "OSS_EVENT", 0x02, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reg->ident) + "." + c.field);
        EXPECT_EQ(c.reg->FIELD(c.field), c.mask);
        EXPECT_EQ(c.reg->POS(c.field), c.pos);
    }
}

TEST(Fields, PositionsOnlyAndMasksOnlyRegisters) {
    const auto& reg = base_defs().REG;
    EXPECT_EQ(reg.PROBE_EVENT_COR.POS("CLASS_DONE"), 4);
    EXPECT_EQ(reg.PB_RESET.POS("CLEAR_ALL_INTS"), 7);
    EXPECT_EQ(reg.FOLDBACK_INRUSH.POS("FOLDBACK"), 4);
    EXPECT_EQ(reg.PORT1_PROBE_STATUS.POS("PROBED_CLASS"), 4);
    expect_throw_msg<AttributeError>([&] { (void)reg.PROBE_EVENT_RO.FIELD("CLASS_DONE"); },
                                     "register PROBE_EVENT_RO declares no mask for CLASS_DONE");
    EXPECT_EQ(reg.VENDOR_ID.FIELD("MANUFACTURE_ID"), 0xF8);
    expect_throw_msg<AttributeError>([&] { (void)reg.VENDOR_ID.POS("IC_ID"); },
                                     "register VENDOR_ID declares no position for IC_ID");
    EXPECT_FALSE(reg.PIN_STATUS.has_field("AUTO"));
    EXPECT_TRUE(reg.PORT_MODE.fields.empty());
    expect_throw_msg<AttributeError>([&] { (void)reg.INTERRUPT.FIELD("CLASS_DNOE"); },
                                     "register INTERRUPT has no field CLASS_DNOE");
}

TEST(Fields, LookupTables) {
    const auto& reg = base_defs().REG;
    const int pcut_masks[] = {0x04, 0x08, 0x04, 0x08};
    for (int pair = 0; pair < 4; ++pair) {
        EXPECT_EQ(reg.SUPPLY_EVENT_RO.FIELD("PCUT_FROM_PORT_PAIR", pair), pcut_masks[pair]);
        EXPECT_EQ(reg.SUPPLY_EVENT_COR.POS("PCUT_FROM_PORT_PAIR", pair), pair % 2 == 0 ? 2 : 3);
    }
    for (int port = 0; port < 4; ++port) {
        EXPECT_EQ(reg.POWER_ON_FAULT_RO.FIELD("FROM_PORT", port), 0x03 << (2 * port));
        EXPECT_EQ(reg.POWER_ON_FAULT_COR.POS("FROM_PORT", port), 2 * port);
        EXPECT_EQ(reg.POWER_ALLOCATION.FIELD("POWER_ALLOCATION_FROM_PORT", port), port < 2 ? 0x07 : 0x70);
        EXPECT_EQ(reg.POWER_ALLOCATION.POS("MODE_2P4P_FROM_PORT", port), port < 2 ? 3 : 7);
    }
    EXPECT_EQ(reg.POWER_ALLOCATION.POS("POWER_ALLOCATION_FROM_PORT_PAIR", 1), 4);
    expect_throw_msg<LookupError>([&] { (void)reg.POWER_ALLOCATION.FIELD("POWER_ALLOCATION_FROM_PORT_PAIR", 2); },
                                  "table POWER_ALLOCATION.POWER_ALLOCATION_FROM_PORT_PAIR has no entry 2");
    expect_throw_msg<AttributeError>([&] { (void)reg.POWER_STATUS.FIELD("FROM_PORT", 0); },
                                     "register POWER_STATUS has no table FROM_PORT");
}

TEST(Fields, DecodedBytes) {
    const auto& reg = base_defs().REG;
    // TIMING 0x80: TLIM 2 (10 ms), the rest 0.
    EXPECT_EQ(field_value(reg.TIMING, "TLIM", 0x80), 2);
    EXPECT_EQ(reg.TIMING.ENCODING("TLIM").TO_TIME_IN_SEC.at(2), 0.01);
    EXPECT_EQ(field_value(reg.TIMING, "TSTART", 0x80), 0);
    // CHIP_REVISION 0x61: PX8814A, silicon 0, 255 milliohm.
    const auto& chip = reg.CHIP_REVISION;
    EXPECT_EQ(field_value(chip, "DEVICE_ID", 0x61), chip.ENCODING().value("DEVICE_ID_PX8814A"));
    EXPECT_EQ(field_value(chip, "SILICON_REV", 0x61), 0);
    EXPECT_EQ(field_value(chip, "SENSE_RESISTOR", 0x61), chip.ENCODING().FROM_SENSE_RESISTOR.at("255mOhm"));
    // Assigned class 0x48: requested class 5 single signature, assigned class 4.
    const auto& ac = reg.PORT2_ASSIGNED_CLASS_RESULTS;
    EXPECT_EQ(ac.ENCODING().STR(field_value(ac, "REQUESTED", 0x48)), "CLASS_5_4P_SS");
    EXPECT_EQ(ac.ENCODING().TO_CLASS.at(field_value(ac, "REQUESTED", 0x48)), ClassValue(5));
    EXPECT_EQ(ac.ENCODING().STR(field_value(ac, "ASSIGNED", 0x48)), "CLASS_4");
    // Autoclass 0xB2: done, 50 counts = 25 W.
    const auto& acp = reg.PORT1_AUTOCLASS_POWER;
    EXPECT_EQ(field_value(acp, "DONE", 0xB2), 1);
    EXPECT_EQ(field_value(acp, "POWER", 0xB2) * *acp.DATA_TO_WATTS, 25.0);
    // POWER_ALLOCATION reset value: 4-pair mode, P_15W4 on both pairs.
    const auto& pa = reg.POWER_ALLOCATION;
    EXPECT_EQ(field_value(pa, "PORT12_2P4P_MODE", 0x88), pa.MODE_4P);
    EXPECT_EQ(field_value(pa, "PORT34_2P4P_MODE", 0x88), pa.MODE_4P);
    EXPECT_EQ(pa.ENCODING("MODE_4P").id(field_value(pa, "PORT34_POWER_ALLOCATION", 0x88)), "P_15W4");
    // PORT_MODE 0xE4: quad ports 0 to 3 in modes 0 to 3.
    for (int n = 0; n < 4; ++n) EXPECT_EQ((0xE4 >> (2 * n)) & 0x03, reg.PORT_MODE.MODES[static_cast<std::size_t>(n)]);
    // I2C_WATCHDOG resets with its enable bit clear.
    EXPECT_EQ(field_value(reg.I2C_WATCHDOG, "WATCHDOG_ENABLE", *reg.I2C_WATCHDOG.DEFAULT), 0);
}

// The map's own check: fields inside the register and apart from each other, in every set.
TEST(Fields, NoFieldOverlapsAnotherInAnyMap) {
    for (const auto* defs : {&base_defs(), &px8814_defs(), &px8813_defs(), &px8812_defs()}) {
        for (const auto* r : defs->REG.registers()) {
            std::uint8_t seen = 0;
            for (const auto& f : r->fields) {
                if (!f.mask) continue;
                EXPECT_EQ(seen & *f.mask, 0) << defs->name << " " << r->ident << "." << f.name;
                seen = static_cast<std::uint8_t>(seen | *f.mask);
                if (f.pos) {
                    EXPECT_EQ(*f.mask & ((1u << *f.pos) - 1u), 0u) << r->ident << "." << f.name;
                }
            }
        }
    }
}

// ---- Encodings ----

struct TextCase {
    const char* reg;
    const char* group;
    int value;
    std::optional<std::string> text;
};

void check_texts(const DefinitionsSet& defs, const std::vector<TextCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reg) + "." + c.group + " " + std::to_string(c.value));
        auto got = defs.REG.at(c.reg).ENCODING(c.group).STR(c.value);
        if (c.text)
            EXPECT_EQ(got, std::optional<std::string_view>(*c.text));
        else
            EXPECT_FALSE(got.has_value()) << *got;
    }
}

TEST(Encodings, DisplayTextsOfTheBaseMap) {
    check_texts(base_defs(), {
        {"PORT1_PROBE_STATUS", "DETECT", 2, "CPD_TOO_LARGE_OR_PRECHARGED_PORT"},
        {"PORT1_PROBE_STATUS", "DETECT", 3, "TOO_LOW"},
        {"PORT1_PROBE_STATUS", "DETECT", 5, "TOO_HIGH"},
        {"PORT1_PROBE_STATUS", "DETECT", 7, "PSE_DETECTED_ON_OTHER_END"},
        {"PORT1_PROBE_STATUS", "DETECT", 14, "MOSFET_FAULT"},
        {"PORT1_PROBE_STATUS", "DETECT", 8, std::nullopt},
        {"PORT1_PROBE_STATUS", "DETECT", 15, std::nullopt},
        {"PORT1_PROBE_STATUS", "CLASS", 0, "UNKNOWN"},
        {"PORT1_PROBE_STATUS", "CLASS", 5, "RESERVED_TREAT_AS_CLASS_0"},
        {"PORT1_PROBE_STATUS", "CLASS", 12, "CLASS_4+_TYPE_1_LIMITED"},
        {"PORT1_PROBE_STATUS", "CLASS", 14, "RESERVED(0XE)"},
        {"PORT4_PROBE_STATUS", "CLASS", 15, "CLASS_MISMATCH"},
        {"PORT_MODE", "", 2, "SEMI_AUTO"},
        {"AUTOCLASS_CONNECTION_CHECK", "", 3, "CC_FAULT_INVALID"},
        {"POWER_ON_FAULT_COR", "", 3, "INSUFFICIENT_POWER_ALLOCATION"},
        {"ILIM_PCUT_DISCONNECT_4P", "", 1, "SHUTDOWN_BOTH_PORTS"},
        {"CHIP_REVISION", "", 0, "SENSE_RESISTOR_200mohm"},
        {"CHIP_REVISION", "", 1, "SENSE_RESISTOR_255mohm"},
        {"CHIP_REVISION", "", 6, "px8814A"},
        {"CHIP_REVISION", "", 5, std::nullopt},
        {"PORT1_ASSIGNED_CLASS_RESULTS", "", 5, "RESERVED(0X5)"},
        {"PORT1_ASSIGNED_CLASS_RESULTS", "", 12, "RESERVED(0XC)"},
        {"PORT3_ASSIGNED_CLASS_RESULTS", "", 15, "RESERVED(0XF)"},
        {"POWER_ALLOCATION", "MODE_2P", 0, std::nullopt},
    });
}

TEST(Encodings, IdentifiersKeepTheirSpelling) {
    const auto& reg = base_defs().REG;
    const auto& ac = reg.PORT1_ASSIGNED_CLASS_RESULTS.ENCODING();
    EXPECT_EQ(ac.value("RESERVED_0x5"), 5);
    EXPECT_EQ(ac.value("RESERVED_0xC"), 12);
    EXPECT_EQ(ac.value("RESERVED_0X7"), 7);
    EXPECT_THROW((void)ac.value("RESERVED_0X5"), AttributeError);
    EXPECT_EQ(reg.PORT1_PROBE_STATUS.ENCODING("DETECT").value("PSE_TO_PSE"), 7);
    EXPECT_EQ(reg.POWER_ALLOCATION.ENCODING("MODE_2P").id(7), "P13_30W_P24_15P5");
    EXPECT_EQ(reg.TIMING.ENCODING("TLIM").id(1), "SPARE_TLIM_15_MS");
    EXPECT_EQ(reg.PORT1_PROBE_STATUS.ENCODING("DETECT").id(9), std::nullopt);
    expect_throw_msg<AttributeError>([&] { (void)reg.PORT_MODE.ENCODING().value("SEMIAUTO"); },
                                     "encoding (flat) has no value SEMIAUTO");
    expect_throw_msg<AttributeError>([&] { (void)reg.PORT_MODE.ENCODING("MODE"); },
                                     "register PORT_MODE has no encoding MODE");
    EXPECT_FALSE(reg.POWER_ALLOCATION.has_encoding(""));
    EXPECT_FALSE(reg.MISC.has_encoding(""));
}

TEST(Encodings, ProbedClassMeaning) {
    const auto& cls = base_defs().REG.PORT1_PROBE_STATUS.ENCODING("CLASS");
    struct Case {
        int value;
        bool valid;
        ClassValue to_class;
    };
    const Case cases[] = {
        {0, false, std::nullopt}, {5, true, 0},  {6, true, 0},  {7, false, std::nullopt},
        {8, true, 5},             {11, true, 8}, {12, true, 3}, {13, true, 5_d},
        {14, false, std::nullopt}, {15, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(cls.IS_VALID.at(c.value), c.valid);
        EXPECT_EQ(cls.TO_CLASS.at(c.value), c.to_class);
    }
    EXPECT_EQ(cls.IS_VALID.size(), 16u);
    EXPECT_EQ(cls.TO_CLASS.size(), 16u);
    EXPECT_EQ(base_defs().REG.PORT1_PROBE_STATUS.POWERED_2P_STATUSES, (std::vector<int>{6, 1, 2, 3, 4, 12}));
}

TEST(Encodings, ReverseClassTables) {
    for (const auto* e : {&base_defs().REG.PORT1_PROBE_STATUS.ENCODING("CLASS"),
                          &base_defs().REG.PORT1_ASSIGNED_CLASS_RESULTS.ENCODING()}) {
        EXPECT_EQ(e->FROM_2P_CLASS.at(std::nullopt), 0);
        EXPECT_EQ(e->FROM_2P_CLASS.at(0), 6);
        EXPECT_EQ(e->FROM_2P_CLASS.at(4), 4);
        EXPECT_EQ(e->FROM_2P_CLASS.count(5), 0u);
        EXPECT_EQ(e->FROM_4P_SS_CLASS.at(5), 8);
        EXPECT_EQ(e->FROM_4P_SS_CLASS.at(8), 11);
        EXPECT_EQ(e->FROM_4P_SS_CLASS.count(5_d), 0u);
        EXPECT_EQ(e->FROM_4P_DS_CLASS.at(0), 6);
        EXPECT_EQ(e->FROM_4P_DS_CLASS.at(0_d), 6);
        EXPECT_EQ(e->FROM_4P_DS_CLASS.at(5), 13);
        EXPECT_EQ(e->FROM_4P_DS_CLASS.at(5_d), 13);
        EXPECT_EQ(e->FROM_4P_DS_CLASS.at(3_d), 3);
        EXPECT_EQ(e->FROM_4P_DS_CLASS.at(std::nullopt), 0);
        EXPECT_EQ(e->FROM_4P_DS_CLASS.count(6), 0u);
        // Each reverse entry lands on a value whose TO_CLASS gives the class back.
        for (const auto& [cls, value] : e->FROM_4P_DS_CLASS) {
            auto back = e->TO_CLASS.at(value);
            if (cls && back) {
                EXPECT_EQ(back->number, cls->number) << to_string(cls);
            }
        }
    }
}

TEST(Encodings, TimingSeconds) {
    const auto& t = base_defs().REG.TIMING;
    EXPECT_EQ(t.ENCODING("TLIM").TO_TIME_IN_SEC.at(0), 0.06);
    EXPECT_EQ(t.ENCODING("TLIM").TO_TIME_IN_SEC.at(3), 0.006);
    EXPECT_EQ(t.ENCODING("TSTART").TO_TIME_IN_SEC.at(3), 0.0);
    EXPECT_EQ(t.ENCODING("TSTART").id(3), "T_RESERVED");
    EXPECT_EQ(t.ENCODING("TOVLD").TO_TIME_IN_SEC.at(3), 0.24);
    EXPECT_EQ(t.ENCODING("TMPDO").TO_TIME_IN_SEC.at(0), 0.36);
    EXPECT_EQ(t.ENCODING("TMPDO").TO_TIME_IN_SEC.at(3), 0.72);
}

// ---- Register constants ----

TEST(Constants, PowerAllocation) {
    const auto& pa = base_defs().REG.POWER_ALLOCATION;
    EXPECT_EQ(pa.MODES, (std::vector<int>{0, 1}));
    EXPECT_EQ(pa.MODE_STR.at(0), "2P");
    EXPECT_EQ(pa.MODE_STR.at(1), "4P");
    EXPECT_EQ(pa.ENCODING("MODE_2P").DOCUMENTED_SETTINGS, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(pa.ENCODING("MODE_4P").DOCUMENTED_SETTINGS, (std::vector<int>{7, 6, 5, 4, 3, 0}));
    EXPECT_EQ(pa.ENCODING("MODE_2P").FROM_PSE_TYPE, (std::map<int, int>{{1, 0}, {2, 3}}));
    EXPECT_EQ(pa.ENCODING("MODE_4P").FROM_PSE_TYPE, (std::map<int, int>{{1, 0}, {2, 3}, {3, 5}, {4, 7}}));
    EXPECT_EQ(pa.ENCODING("MODE_4P").TO_MAX_CLASS.at(0), 3);
    EXPECT_EQ(pa.ENCODING("MODE_4P").TO_MAX_CLASS.at(1), 3);
    EXPECT_EQ(pa.ENCODING("MODE_4P").TO_MAX_CLASS.count(2), 0u);
    EXPECT_EQ(pa.ENCODING("MODE_4P").TO_MAX_CLASS.at(7), 8);

    EXPECT_EQ(pa.ALLOCATION_POWER_2P.at(4), PowerPair(7, 15.5));
    EXPECT_EQ(pa.ALLOCATION_POWER_2P.at(7), PowerPair(30, 15.5));
    EXPECT_EQ(pa.ALLOCATION_POWER_4P.at(0), 15.5);
    EXPECT_EQ(pa.ALLOCATION_POWER_4P.at(1), 15.5);
    ASSERT_EQ(pa.ALLOCATION_POWER_4P.count(2), 1u);
    EXPECT_FALSE(pa.ALLOCATION_POWER_4P.at(2).has_value());

    EXPECT_EQ(pa.allocation_power_from_mode(0, 5), PowerPair(15.5, 7));
    EXPECT_EQ(pa.allocation_power_from_mode(1, 7), PowerPair(90, 90));
    EXPECT_EQ(pa.allocation_power_from_mode(1, 2), std::nullopt);
    EXPECT_EQ(pa.allocation_power_from_mode(2, 0), std::nullopt);
}

TEST(Constants, PoliceClassPower) {
    const auto& reg = base_defs().REG;
    const auto& p2 = reg.PORT2_POLICE_2P.POWER_FROM_4P_CLASS;
    EXPECT_EQ(p2.at(4), 32);
    EXPECT_EQ(p2.at(5), 32);
    EXPECT_EQ(p2.at(0), 17);
    EXPECT_EQ(p2.at(3), 17);
    EXPECT_EQ(p2.at(6), 39.5);
    EXPECT_EQ(p2.at(3_d), 15.5);
    EXPECT_EQ(p2.at(5_d), 45);
    const auto& p4 = reg.PORT12_POLICE_4P.POWER_FROM_4P_CLASS;
    EXPECT_EQ(p4.size(), 9u);
    EXPECT_EQ(p4.at(5), 45);
    EXPECT_EQ(p4.count(5_d), 0u);
}

TEST(Constants, RemapOrderings) {
    const auto& maps = base_defs().REG.PORT_REMAP.MAPS;
    ASSERT_EQ(maps.size(), 24u);
    EXPECT_EQ(maps.front(), (std::array<int, 4>{3, 2, 1, 0}));
    EXPECT_EQ(maps.back(), (std::array<int, 4>{0, 1, 2, 3}));
    EXPECT_TRUE(std::is_sorted(maps.rbegin(), maps.rend()));
    const std::set<std::array<int, 4>> distinct(maps.begin(), maps.end());
    EXPECT_EQ(distinct.size(), 24u);
    // The reset value 0xE4 is the identity, the last ordering.
    const int remap = *base_defs().REG.PORT_REMAP.DEFAULT;
    for (int n = 0; n < 4; ++n) EXPECT_EQ((remap >> (2 * n)) & 3, maps.back()[static_cast<std::size_t>(n)]);
}

TEST(Constants, OtherRegisterConstants) {
    const auto& reg = base_defs().REG;
    EXPECT_EQ(reg.PORT1_PORT2_MULTIBIT_PRIORITY.MIN, 0);
    EXPECT_EQ(reg.PORT1_PORT2_MULTIBIT_PRIORITY.MAX, 7);
    EXPECT_EQ(reg.PORT_MODE.MODES, (std::vector<int>{0, 1, 2, 3}));
    ASSERT_TRUE(reg.FLASH_ERASE_KEY.KEY_VALUE.has_value());
    EXPECT_GE(*reg.FLASH_ERASE_KEY.KEY_VALUE, 0);
    EXPECT_LE(*reg.FLASH_ERASE_KEY.KEY_VALUE, 0xFF);
    const auto& ac = reg.PORT1_AUTOCLASS_POWER;
    EXPECT_EQ(ac.PD_CLASS_TO_AUTOCLASS_MEASUREMENT_THRESHOLD_W.at(1), 0);
    EXPECT_EQ(ac.PD_CLASS_TO_AUTOCLASS_MEASUREMENT_THRESHOLD_W.at(5), 25.5);
    EXPECT_EQ(ac.PD_CLASS_TO_AUTOCLASS_MIN_MARGIN_W.at(6), 0.75);
    EXPECT_EQ(ac.PD_CLASS_TO_AUTOCLASS_MIN_MARGIN_W.at(8), 1.5);
    EXPECT_EQ(reg.CHIP_REVISION.ENCODING().FROM_CHIP.at("px8813a"), 4);
    EXPECT_EQ(reg.CHIP_REVISION.ENCODING().FROM_SENSE_RESISTOR.at("200mOhm"), 0);
}

// ---- Per-port tables ----

TEST(PortTables, GiveTheRegisterOfEachQuadPort) {
    const auto& reg = base_defs().REG;
    for (int q = 0; q < 4; ++q) {
        const auto i = static_cast<std::size_t>(q);
        EXPECT_EQ(reg.PORT_PROBE_STATUS_FROM_PORT[i]->ADDR, 0x0C + q);
        EXPECT_EQ(reg.POLICE_2P_FROM_PORT[i]->ADDR, 0x1E + q);
        EXPECT_EQ(reg.DETECT_RESISTANCE_FROM_PORT[i]->ADDR, 0x44 + q);
        EXPECT_EQ(reg.ASSIGNED_CLASS_RESULTS_FROM_PORT[i]->ADDR, 0x4C + q);
        EXPECT_EQ(reg.AUTOCLASS_POWER_FROM_PORT[i]->ADDR, 0x51 + q);
        // High byte first.
        EXPECT_EQ(reg.PORT_CURRENT_REGS_FROM_PORT[i].first->ADDR, 0x31 + 4 * q);
        EXPECT_EQ(reg.PORT_CURRENT_REGS_FROM_PORT[i].second->ADDR, 0x30 + 4 * q);
        EXPECT_EQ(reg.PORT_VOLTAGE_REGS_FROM_PORT[i].first->ADDR, 0x33 + 4 * q);
        EXPECT_EQ(reg.PORT_VOLTAGE_REGS_FROM_PORT[i].second->ADDR, 0x32 + 4 * q);
    }
    EXPECT_EQ(reg.POLICE_4P_FROM_PORT[0], &reg.PORT12_POLICE_4P);
    EXPECT_EQ(reg.POLICE_4P_FROM_PORT[1], &reg.PORT12_POLICE_4P);
    EXPECT_EQ(reg.POLICE_4P_FROM_PORT[2], &reg.PORT34_POLICE_4P);
    EXPECT_EQ(reg.POLICE_4P_FROM_PORT[3], &reg.PORT34_POLICE_4P);
    EXPECT_EQ(reg.PORT_CURRENT_REGS_FROM_PORT[2].first, &reg.PORT3_CURRENT_MSB);
}

TEST(PortTables, ModelMapsKeepTheBaseDescriptors) {
    const auto& base = base_defs().REG;
    const auto& m13 = px8813_defs().REG;
    EXPECT_EQ(m13.PORT_PROBE_STATUS_FROM_PORT[0], &base.PORT1_PROBE_STATUS);
    EXPECT_NE(m13.PORT_PROBE_STATUS_FROM_PORT[0], &m13.PORT1_PROBE_STATUS);
    EXPECT_EQ(m13.ASSIGNED_CLASS_RESULTS_FROM_PORT[3], &base.PORT4_ASSIGNED_CLASS_RESULTS);
    EXPECT_EQ(px8814_defs().REG.POLICE_4P_FROM_PORT[2], &base.PORT34_POLICE_4P);
}

// ---- Definitions set constants ----

TEST(SetConstants, Conversions) {
    const auto& c = base_defs().CONVERSION;
    EXPECT_DOUBLE_EQ(0 * c.TEMPERATURE_SLOPE + c.TEMPERATURE_OFFSET, -20.0);
    EXPECT_DOUBLE_EQ(255 * c.TEMPERATURE_SLOPE + c.TEMPERATURE_OFFSET, 146.26);
    EXPECT_EQ(0xFFFF * c.VOLTAGE_SLOPE + c.VOLTAGE_OFFSET, 239.996337890625);
    EXPECT_EQ(0xFFFF * c.CURRENT_SLOPE + c.CURRENT_OFFSET, 3.99993896484375);
    EXPECT_EQ(30 * c.POLICE_TO_WATTS, 60);
    EXPECT_EQ(255 / c.POLICE_TO_WATTS, 127.5);
    EXPECT_EQ(c.RESISTANCE_SLOPE, 195.3125);
    EXPECT_EQ(c.CAPACITANCE_SLOPE, 5e-08);
}

TEST(SetConstants, BaseValues) {
    const auto& d = base_defs();
    EXPECT_EQ(d.name, "DEFS");
    EXPECT_EQ(d.POSSIBLE_I2C_ADDRESSES.size(), 16u);
    EXPECT_EQ(d.POSSIBLE_I2C_ADDRESSES.front(), 0x20);
    EXPECT_EQ(d.POSSIBLE_I2C_ADDRESSES.back(), 0x3E);
    EXPECT_EQ(d.DEFAULT_POLICE_POWER_W, 127.5);
    EXPECT_EQ(d.POE_CLASS_POWER_W.at(0), 15.5);
    EXPECT_EQ(d.POE_CLASS_POWER_W.at(5_d), 45);
    EXPECT_EQ(d.POE_PEAK_POWER_PD.count(0), 0u);
    EXPECT_EQ(d.POE_PEAK_POWER_PD.at(5_d), 37.4);
    EXPECT_FALSE(d.SUPPORT_CC.has_value());
    EXPECT_FALSE(d.ENDSPAN_TBACKOFF_MAX.has_value());
    EXPECT_TRUE(d.AUTOPIN_SETTINGS.empty());
}

TEST(SetConstants, AssignedClassPolicePower) {
    const std::map<int, double> base = {{0, 127.5}, {1, 4},    {2, 7},    {3, 15.5},
                                        {4, 30},    {5, 15.5}, {6, 15.5}, {7, 127.5}};
    EXPECT_EQ(base_defs().ASSIGNED_CLASS_2P_POLICE_POWER_W, base);
    EXPECT_EQ(px8814_defs().ASSIGNED_CLASS_2P_POLICE_POWER_W, base);
    auto with_class_5 = base;
    with_class_5[8] = 45;
    with_class_5[13] = 45;
    EXPECT_EQ(px8813_defs().ASSIGNED_CLASS_2P_POLICE_POWER_W, with_class_5);
    EXPECT_EQ(px8812_defs().ASSIGNED_CLASS_2P_POLICE_POWER_W, with_class_5);
}

TEST(SetConstants, DualSignatureDemotionCases) {
    const auto& t = base_defs().DUAL_SIGNATURE_DEMOTION_CASES;
    EXPECT_EQ(t.size(), 79u);
    std::map<int, int> per_class;
    for (const auto& [key, value] : t) ++per_class[std::get<0>(key)];
    EXPECT_EQ(per_class, (std::map<int, int>{{3, 34}, {4, 21}, {5, 12}, {6, 11}, {7, 1}}));
    // Filled cells per grid row (available class, primary request).
    std::map<std::pair<int, int>, int> per_row;
    for (const auto& [key, value] : t) ++per_row[{std::get<0>(key), std::get<1>(key)}];
    EXPECT_EQ(per_row, (std::map<std::pair<int, int>, int>{
                           {{7, 5}, 1},
                           {{6, 5}, 6}, {{6, 4}, 1}, {{6, 3}, 1}, {{6, 2}, 1}, {{6, 1}, 1}, {{6, 0}, 1},
                           {{5, 5}, 6}, {{5, 4}, 2}, {{5, 3}, 1}, {{5, 2}, 1}, {{5, 1}, 1}, {{5, 0}, 1},
                           {{4, 5}, 7}, {{4, 4}, 6}, {{4, 3}, 2}, {{4, 2}, 2}, {{4, 1}, 2}, {{4, 0}, 2},
                           {{3, 5}, 7}, {{3, 4}, 7}, {{3, 3}, 6}, {{3, 2}, 4}, {{3, 1}, 4}, {{3, 0}, 6}}));

    struct Case {
        DemotionKey key;
        DemotionResult result;
    };
    const Case present[] = {
        {{7, 5, 5}, {5, 4}},
        {{6, 5, 0}, {4, 3}},
        {{6, 0, 5}, {3, 4}},
        {{5, 5, 4}, {4, 3}},
        {{5, 4, 4}, {4, 3}},
        {{4, 5, std::nullopt}, {4, std::nullopt}},
        {{4, 0, 4}, {3, 3}},
        {{4, 4, 1}, {4, std::nullopt}},
        {{4, 2, 5}, {2, 3}},
        {{3, 5, std::nullopt}, {3, std::nullopt}},
        {{3, 4, std::nullopt}, {3, std::nullopt}},
        {{3, 2, 0}, {2, std::nullopt}},
        {{3, 0, 2}, {3, std::nullopt}},
    };
    for (const auto& c : present) {
        SCOPED_TRACE(std::get<0>(c.key) * 100 + std::get<1>(c.key) * 10 + std::get<2>(c.key).value_or(9));
        ASSERT_EQ(t.count(c.key), 1u);
        EXPECT_EQ(t.at(c.key), c.result);
    }
    const DemotionKey absent[] = {{4, 4, std::nullopt}, {3, 2, 1}, {3, 1, 2}, {3, 3, std::nullopt},
                                  {6, 4, 4},            {8, 5, 5}, {2, 5, 5}, {5, 4, 3}};
    for (const auto& k : absent) EXPECT_EQ(t.count(k), 0u);
    // Every model copies the base table.
    EXPECT_EQ(px8812_defs().DUAL_SIGNATURE_DEMOTION_CASES, t);
}

TEST(SetConstants, RegisterSets) {
    for (const auto* defs : {&base_defs(), &px8814_defs(), &px8813_defs(), &px8812_defs()}) {
        SCOPED_TRACE(defs->name);
        const auto& R = defs->REG;
        EXPECT_EQ(defs->PB_RESET_REGS.size(), 9u);
        EXPECT_EQ(defs->IGNORE_MODE_CHANGE_REGS.size(), 9u);
        EXPECT_EQ(defs->SHUTDOWN_MODE_RESET_REGS.size(), 47u);
        EXPECT_EQ(defs->PB_RESET_IGNORE_REGS,
                  (std::map<int, std::uint8_t>{{0x00, 0xFF}, {0x01, 0xFF}, {0x11, 0xFF}, {0x0A, 0xFF},
                                               {0x0B, 0xFF}, {0x26, 0xFF}, {0x41, 0xFF}, {0x76, 0xFF}}));
        std::set<int> addrs;
        for (const auto& [r, mask] : defs->SHUTDOWN_MODE_RESET_REGS) {
            addrs.insert(r->ADDR);
            EXPECT_EQ(mask, r == &R.SUPPLY_EVENT_RO ? 0x0C : 0xFF) << r->ident;
        }
        EXPECT_EQ(addrs.size(), 47u);
        EXPECT_TRUE(addrs.count(0x0A));
        EXPECT_TRUE(addrs.count(0x3F));
        EXPECT_FALSE(addrs.count(0x48));  // capacitance is not reset
        for (const auto& [r, mask] : defs->PB_RESET_REGS) EXPECT_EQ(&R.at(r->ident), r);
    }
}

// ---- Model sets ----

TEST(Models, FeatureFlagsAndTopology) {
    struct Case {
        const DefinitionsSet* defs;
        const char* name;
        bool cc, class5, general, qfn;
        std::vector<int> ports, quads, pairs;
        std::optional<int> num_pairs, pairs_in_quad;
        int min_4pp;
    };
    const std::vector<int> p8{0, 1, 2, 3, 4, 5, 6, 7}, p4{0, 1, 2, 3};
    const Case cases[] = {
        {&px8814_defs(), "PX8814DEFS", true, false, true, false, p8, {0, 1}, {0, 1, 2, 3}, 4, 2, 4},
        {&px8813_defs(), "PX8813DEFS", false, true, true, false, p8, {0, 1}, {0, 1, 2, 3}, std::nullopt, std::nullopt, 6},
        {&px8812_defs(), "PX8812DEFS", false, true, true, true, p4, {0}, {0, 1}, std::nullopt, std::nullopt, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.defs->name, c.name);
        EXPECT_EQ(c.defs->SUPPORT_CC, c.cc);
        EXPECT_EQ(c.defs->SUPPORT_2P_CLASS_5, c.class5);
        EXPECT_EQ(c.defs->GENERAL_MARKET, c.general);
        EXPECT_EQ(c.defs->QFN5X7_PACKAGE, c.qfn);
        EXPECT_EQ(c.defs->PORTS, c.ports);
        EXPECT_EQ(c.defs->QUADS, c.quads);
        EXPECT_EQ(c.defs->PORT_PAIRS, c.pairs);
        EXPECT_EQ(c.defs->NUM_PORT_PAIRS, c.num_pairs);
        EXPECT_EQ(c.defs->NUM_PORT_PAIRS_IN_QUAD, c.pairs_in_quad);
        EXPECT_EQ(c.defs->MIN_4PP_CLASS, c.min_4pp);
        EXPECT_EQ(c.defs->NUM_PORTS_IN_QUAD, 4);
        EXPECT_EQ(c.defs->DEFAULT_POLICE_POWER_W, 127.5);
    }
    const auto& d12 = px8812_defs();
    EXPECT_EQ(d12.NUM_PORTS, 4);
    EXPECT_EQ(d12.NUM_QUADS, 1);
    EXPECT_EQ(d12.PORT_TO_QUAD_PORT, p4);
    EXPECT_EQ(d12.QUAD_PORTS, (std::map<int, std::vector<int>>{{0, p4}}));
    EXPECT_EQ(d12.QUAD_PORT_PAIRS, base_defs().QUAD_PORT_PAIRS);
    EXPECT_EQ(d12.ENDSPAN_TBACKOFF_MAX, 1.5);
    EXPECT_EQ(d12.MIDSPAN_TBACKOFF_MIN, 2.0);
    EXPECT_EQ(&d12.REG, &px8813_defs().REG);
    EXPECT_FALSE(px8814_defs().ENDSPAN_TBACKOFF_MAX.has_value());
}

bool same_group(const Encoding& a, const Encoding& b) {
    if (a.group != b.group || a.values.size() != b.values.size()) return false;
    for (std::size_t i = 0; i < a.values.size(); ++i)
        if (a.values[i].value != b.values[i].value || a.values[i].id != b.values[i].id || a.values[i].str != b.values[i].str)
            return false;
    return a.DOCUMENTED_SETTINGS == b.DOCUMENTED_SETTINGS && a.TO_MAX_CLASS == b.TO_MAX_CLASS &&
           a.FROM_PSE_TYPE == b.FROM_PSE_TYPE && a.IS_VALID == b.IS_VALID && a.TO_CLASS == b.TO_CLASS &&
           a.FROM_2P_CLASS == b.FROM_2P_CLASS && a.FROM_4P_SS_CLASS == b.FROM_4P_SS_CLASS &&
           a.FROM_4P_DS_CLASS == b.FROM_4P_DS_CLASS;
}

TEST(Models, Px8814PowerAllocationReplacesOnlyThe2PairCodes) {
    const auto& base = base_defs().REG.POWER_ALLOCATION;
    const auto& pa = px8814_defs().REG.POWER_ALLOCATION;
    EXPECT_NE(&pa, &base);
    const auto& two = pa.ENCODING("MODE_2P");
    EXPECT_EQ(two.DOCUMENTED_SETTINGS, (std::vector<int>{0, 3}));
    EXPECT_EQ(two.value("P15W"), 0);
    EXPECT_EQ(two.value("P30W"), 3);
    EXPECT_EQ(two.FROM_PSE_TYPE, (std::map<int, int>{{1, 0}, {2, 3}}));
    EXPECT_EQ(two.id(1), std::nullopt);
    EXPECT_TRUE(same_group(pa.ENCODING("MODE_4P"), base.ENCODING("MODE_4P")));
    EXPECT_EQ(pa.ALLOCATION_POWER_2P.size(), 8u);
    EXPECT_EQ(pa.ALLOCATION_POWER_2P.at(0), PowerPair(15.5, 15.5));
    EXPECT_EQ(pa.ALLOCATION_POWER_2P.at(3), PowerPair(30, 30));
    EXPECT_EQ(pa.ALLOCATION_POWER_4P, base.ALLOCATION_POWER_4P);
    EXPECT_EQ(pa.DEFAULT, std::optional<std::uint8_t>(0x88));
    EXPECT_EQ(pa.MODE_STR, base.MODE_STR);
    EXPECT_EQ(pa.FIELD("MODE_2P4P_FROM_PORT", 3), 0x80);
    EXPECT_EQ(pa.allocation_power_from_mode(1, 4), PowerPair(45, 45));
    // Base registers are shared, not copied.
    EXPECT_EQ(&px8814_defs().REG.PORT_MODE, &base_defs().REG.PORT_MODE);
}

TEST(Models, MaxIlimManualPolice) {
    for (const auto* defs : {&px8814_defs(), &px8813_defs(), &px8812_defs()}) {
        SCOPED_TRACE(defs->name);
        const auto* r = defs->REG.MAX_ILIM_MANUAL_POLICE;
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->ADDR, 0x40);
        EXPECT_EQ(r->NAME, "MAX_ILIM_MANUAL_POLICE");
        EXPECT_EQ(r->RW, std::optional<std::string>("RW"));
        EXPECT_EQ(get_reg_default(*defs, *r), 0);
        EXPECT_EQ(r->FIELD("PORTn_MANUAL_POLICE"), 0x0F);
        EXPECT_EQ(r->POS("PORTn_MAX_ILIM"), 4);
        EXPECT_EQ(r->ENCODING().value("POLICE_UPDATED_MANUALLY"), 1);
        EXPECT_EQ(r->ENCODING().value("PORT_ILIM_NOT_MAXIMIZED"), 0);
        EXPECT_EQ(r->ENCODING().STR(1), std::nullopt);
    }
}

TEST(Models, Px8813ProbeStatusReplacesPort1Only) {
    const auto& reg = px8813_defs().REG;
    const auto& cls = reg.PORT1_PROBE_STATUS.ENCODING("CLASS");
    EXPECT_EQ(cls.STR(0), "UNKNOWN_POR_VALUE");
    EXPECT_EQ(cls.STR(8), "CLASS_5_NORMAL");
    EXPECT_EQ(cls.STR(9), "RESERVED(0x9)");
    EXPECT_EQ(cls.STR(13), "CLASS_5_LEGACY");
    EXPECT_EQ(cls.TO_CLASS.at(13), ClassValue(5));
    EXPECT_FALSE(cls.IS_VALID.at(10));
    EXPECT_TRUE(cls.FROM_4P_SS_CLASS.empty());
    EXPECT_TRUE(cls.FROM_4P_DS_CLASS.empty());
    EXPECT_EQ(cls.FROM_2P_CLASS.at(0), 6);
    EXPECT_FALSE(reg.PORT1_PROBE_STATUS.POR_VALUE.has_value());
    EXPECT_TRUE(reg.PORT1_PROBE_STATUS.parent.empty());
    EXPECT_EQ(reg.PORT1_PROBE_STATUS.POWERED_2P_STATUSES, (std::vector<int>{6, 1, 2, 3, 4, 12}));
    EXPECT_TRUE(same_group(reg.PORT1_PROBE_STATUS.ENCODING("DETECT"), base_defs().REG.PORT1_PROBE_STATUS.ENCODING("DETECT")));

    // The other ports keep the base registers and the base texts.
    EXPECT_EQ(&reg.PORT2_PROBE_STATUS, &base_defs().REG.PORT2_PROBE_STATUS);
    EXPECT_EQ(reg.PORT2_PROBE_STATUS.ENCODING("CLASS").STR(0), "UNKNOWN");
    EXPECT_EQ(reg.PORT2_PROBE_STATUS.ENCODING("CLASS").STR(8), "CLASS_5_4P_SS");
    EXPECT_EQ(reg.PORT2_PROBE_STATUS.POR_VALUE, std::optional<std::uint8_t>(0));
}

TEST(Models, Px8813AssignedClassResults) {
    const auto& reg = px8813_defs().REG;
    for (const auto* r : {&reg.PORT1_ASSIGNED_CLASS_RESULTS, &reg.PORT2_ASSIGNED_CLASS_RESULTS,
                          &reg.PORT3_ASSIGNED_CLASS_RESULTS, &reg.PORT4_ASSIGNED_CLASS_RESULTS}) {
        SCOPED_TRACE(r->ident);
        EXPECT_EQ(&reg.at(r->ident), r);
        EXPECT_NE(r, base_defs().REG.find(r->ident));
        EXPECT_EQ(r->ENCODING().STR(9), "RESERVED_0X9");
        EXPECT_EQ(r->ENCODING().STR(8), "CLASS_5_NORMAL");
        EXPECT_EQ(r->ENCODING().TO_CLASS.at(13), ClassValue(5));
        EXPECT_EQ(r->ENCODING().STR(12), "RESERVED(0XC)");
        EXPECT_EQ(r->FIELD("ASSIGNED"), 0xF0);
        EXPECT_TRUE(r->ENCODING().FROM_4P_DS_CLASS.empty());
    }
    EXPECT_EQ(reg.PORT3_ASSIGNED_CLASS_RESULTS.ADDR, 0x4E);
    EXPECT_EQ(reg.PORT3_ASSIGNED_CLASS_RESULTS.parent, "PORT1_ASSIGNED_CLASS_RESULTS");
    EXPECT_TRUE(reg.PORT1_ASSIGNED_CLASS_RESULTS.parent.empty());
}

TEST(Models, Px8813PowerAllocationAndMisc) {
    const auto& pa = px8813_defs().REG.POWER_ALLOCATION;
    EXPECT_EQ(get_reg_default(px8813_defs(), pa), 0);
    EXPECT_FALSE(pa.has_field("PORT12_2P4P_MODE"));
    EXPECT_THROW((void)pa.FIELD("MODE_2P4P_FROM_PORT", 0), AttributeError);
    EXPECT_EQ(pa.FIELD("POWER_ALLOCATION_FROM_PORT", 2), 0x70);
    EXPECT_TRUE(pa.MODES.empty());
    EXPECT_TRUE(pa.MODE_STR.empty());
    EXPECT_FALSE(pa.MODE_2P.has_value());
    EXPECT_TRUE(pa.ALLOCATION_POWER_4P.empty());
    EXPECT_FALSE(pa.has_encoding("MODE_2P"));
    const auto& e = pa.ENCODING();
    EXPECT_EQ(e.DOCUMENTED_SETTINGS, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(e.id(5), "P_45W_5");
    EXPECT_EQ(e.id(7), std::nullopt);
    EXPECT_EQ(e.TO_MAX_CLASS.at(1), 1);
    EXPECT_EQ(e.TO_MAX_CLASS.count(7), 0u);
    EXPECT_EQ(pa.ALLOCATION_POWER_2P.at(5), PowerPair(45, 45));
    EXPECT_EQ(pa.ALLOCATION_POWER_2P.count(7), 0u);
    // P_45W: class 5 normal only; P_45W_5: legacy only; P_45W_6: both.
    EXPECT_TRUE(pa.CLASS_5_NORMAL_ENABLED.at(4));
    EXPECT_FALSE(pa.CLASS_5_LEGACY_ENABLED.at(4));
    EXPECT_FALSE(pa.CLASS_5_NORMAL_ENABLED.at(5));
    EXPECT_TRUE(pa.CLASS_5_LEGACY_ENABLED.at(5));
    EXPECT_TRUE(pa.CLASS_5_NORMAL_ENABLED.at(6));
    EXPECT_TRUE(pa.CLASS_5_LEGACY_ENABLED.at(6));
    EXPECT_FALSE(pa.CLASS_5_NORMAL_ENABLED.at(3));
    EXPECT_EQ(pa.allocation_power_from_mode(0, 6), PowerPair(45, 45));
    EXPECT_EQ(pa.allocation_power_from_mode(1, 0), std::nullopt);

    const auto& misc = px8813_defs().REG.MISC;
    EXPECT_EQ(get_reg_default(px8813_defs(), misc), 0x80);
    EXPECT_EQ(misc.FIELD("INTERRUPT_PIN_ENABLE"), 0x80);
    EXPECT_EQ(misc.FIELD("DETECT_CHANGE"), 0x04);
    EXPECT_EQ(misc.FIELD("ENDSPAN_MIDSPAN"), 0x01);
    EXPECT_EQ(misc.ENCODING().value("MIDSPAN"), 1);
    EXPECT_FALSE(base_defs().REG.MISC.has_field("ENDSPAN_MIDSPAN"));
}

TEST(Models, Px8813Autopin) {
    const auto& d = px8813_defs();
    ASSERT_EQ(d.AUTOPIN_SETTINGS.size(), 9u);
    EXPECT_EQ(d.AUTOPIN_SETTINGS.front().NAME, "I2C_HOSTED");
    EXPECT_EQ(d.AUTOPIN_SETTINGS.back().NAME, "ENDSPAN_30W");
    for (std::size_t i = 1; i < d.AUTOPIN_SETTINGS.size(); ++i)
        EXPECT_LT(d.AUTOPIN_SETTINGS[i].V_NOMINAL, d.AUTOPIN_SETTINGS[i - 1].V_MIN);
    const auto& m7 = d.AUTOPIN("MIDSPAN_7W");
    EXPECT_EQ(m7.V_MIN, 2.51);
    EXPECT_EQ(m7.V_NOMINAL, 2.66);
    EXPECT_EQ(m7.DEFAULT_POWER_AVAILABLE_SETTING, 0x22);
    EXPECT_TRUE(m7.MIDSPAN);
    EXPECT_EQ(d.AUTOPIN("ENDSPAN_30W").DEFAULT_POWER_AVAILABLE_SETTING, 0x33);
    EXPECT_FALSE(d.AUTOPIN("ENDSPAN_30W").MIDSPAN);
    expect_throw_msg<AttributeError>([&] { (void)d.AUTOPIN("MIDSPAN_45W"); }, "no AUTOPIN setting MIDSPAN_45W");
    // Each power setting names this model's allocation code in both pair fields.
    const auto& pa = d.REG.POWER_ALLOCATION;
    for (const auto& s : d.AUTOPIN_SETTINGS) {
        const int lo = s.DEFAULT_POWER_AVAILABLE_SETTING & pa.FIELD("PORT12_POWER_ALLOCATION");
        const int hi = (s.DEFAULT_POWER_AVAILABLE_SETTING & pa.FIELD("PORT34_POWER_ALLOCATION")) >> pa.POS("PORT34_POWER_ALLOCATION");
        EXPECT_EQ(lo, hi) << s.NAME;
        EXPECT_TRUE(pa.ENCODING().id(lo).has_value()) << s.NAME;
    }
}

// The maps are built by the same builder a new model would use; check what it refuses.
TEST(MapBuilder, RefusesInconsistentTables) {
    using detail::Reg;
    auto map_of = [](std::vector<RegisterPtr> extra) {
        auto regs = detail::overlay_registers(detail::base_register_list(), extra);
        return RegisterMap(std::move(regs), &base_defs().REG);
    };
    struct Bad {
        Reg reg;
        const char* message;
    };
    const Bad cases[] = {
        {Reg("EXTRA", 0x40, "RW").field("A", 0x0F, 0).field("B", 0x18, 3), "EXTRA.B: overlaps another field"},
        {Reg("EXTRA", 0x40, "RW").field("A", 0x01, 1), "EXTRA.A: position 1 is not the lowest bit of mask 0x01"},
        // A position below the mask's lowest bit shifts the value left: 0xF0 at 3 reads twice the value.
        {Reg("EXTRA", 0x40, "RW").field("A", 0xF0, 3), "EXTRA.A: position 3 is not the lowest bit of mask 0xf0"},
        {Reg("EXTRA", 0x40, "RW").field("A", 0x80, 0), "EXTRA.A: position 0 is not the lowest bit of mask 0x80"},
        {Reg("EXTRA", 0x40, "RW").field("A", 0x00, 0), "EXTRA.A: mask without bits"},
        {Reg("EXTRA", 0x40, "RW").field_pos("A", 8), "EXTRA.A: position outside the register"},
        {Reg("EXTRA", 0x41, "RW"), "FIRMWARE_REVISION and EXTRA share address 0x41"},
        {Reg("EXTRA", 0x40, "RW").table("T", {"NONE"}), "EXTRA.T names no field NONE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_throw_msg<RuntimeError>([&] { map_of({c.reg.build()}); }, c.message);
    }
    // Exact positions pass, down to a one-bit field at the top.
    EXPECT_NO_THROW(map_of({Reg("EXTRA", 0x40, "RW").field("A", 0xF0, 4).field("B", 0x0E, 1).field("C", 0x01, 0).build()}));
    // An added register lands in address order; a replacement keeps its place.
    auto regs = detail::overlay_registers(detail::base_register_list(), {detail::max_ilim_manual_police()});
    auto at = std::find_if(regs.begin(), regs.end(), [](const RegisterPtr& r) { return r->ADDR == 0x40; });
    ASSERT_NE(at, regs.end());
    EXPECT_EQ((*(at - 1))->ADDR, 0x3F);
    EXPECT_EQ((*(at + 1))->ADDR, 0x41);
}

// An encoding's extra tables follow its name, whatever the order of the register's groups.
TEST(MapBuilder, EncodingTablesFollowTheirGroupsName) {
    using detail::Reg;
    for (const bool two_first : {true, false}) {
        SCOPED_TRACE(two_first);
        Reg r("EXTRA", 0x40, "RW");
        const auto two = detail::enc("MODE_2P", {{0, "P15W"}});
        const auto four = detail::enc("MODE_4P", {{0, "P_15W4"}});
        if (two_first) {
            r.encoding(two).encoding(four);
        } else {
            r.encoding(four).encoding(two);
        }
        r.encoding_tables("MODE_4P", [](Encoding& e) {
            e.DOCUMENTED_SETTINGS = {0};
            e.TO_MAX_CLASS = {{0, 3}};
        });
        const auto& d = r.peek();
        EXPECT_EQ(d.ENCODING("MODE_4P").DOCUMENTED_SETTINGS, (std::vector<int>{0}));
        EXPECT_EQ(d.ENCODING("MODE_4P").TO_MAX_CLASS, (std::map<int, int>{{0, 3}}));
        EXPECT_TRUE(d.ENCODING("MODE_2P").DOCUMENTED_SETTINGS.empty());
        EXPECT_TRUE(d.ENCODING("MODE_2P").TO_MAX_CLASS.empty());
    }
    expect_throw_msg<RuntimeError>(
        [] { Reg("EXTRA", 0x40, "RW").encoding(detail::enc("MODE_2P", {})).encoding_tables("MODE_4P", [](Encoding&) {}); },
        "EXTRA: no encoding MODE_4P for its tables");
}

}  // namespace
}  // namespace vantrel
