#pragma once
// Definitions sets: every constant the driver needs about a PX881x model, with its register map.
//
// The sets are constant data, built once per model on first use and shared by every chip object of
// the model. Registers are reached by name as members of `REG` (`defs.REG.PORT_MODE.ADDR`), so a
// misspelt register does not compile; fields, tables and encodings are reached by name through
// `FIELD`, `POS` and `ENCODING`, which throw `AttributeError` for a name the register lacks, and
// the map's self-check at build time plus the tests pin every name the library uses.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <vantrel/pd_class.hpp>

namespace vantrel {

// One bit field. Some registers give only a position (the width is then stated with the register)
// or only a mask.
struct FieldDef {
    std::string name;
    std::optional<std::uint8_t> mask;
    std::optional<std::uint8_t> pos;
};

// A lookup table kept beside the fields, keyed by quad port or port pair: each entry names a field
// whose mask and position it yields.
struct FieldTable {
    std::string name;
    std::vector<std::string> fields;  // by key 0, 1, 2, ...
};

struct EncodingValue {
    int value;
    std::string id;
    std::optional<std::string> str;  // display text; absent where the value has none
};

// The named values of a field (a group) or of a whole register (a flat encoding, group "").
struct Encoding {
    std::string group;
    std::vector<EncodingValue> values;

    std::map<int, bool> IS_VALID;
    std::map<int, ClassValue> TO_CLASS;
    std::map<ClassValue, int> FROM_2P_CLASS, FROM_4P_SS_CLASS, FROM_4P_DS_CLASS;
    std::map<int, double> TO_TIME_IN_SEC;
    std::vector<int> DOCUMENTED_SETTINGS;
    std::map<int, int> FROM_PSE_TYPE;
    std::map<int, int> TO_MAX_CLASS;
    std::map<std::string, int> FROM_SENSE_RESISTOR, FROM_CHIP;

    // The value of an identifier; throws AttributeError for an unknown one.
    int value(std::string_view id) const;
    // The display text of a value, or nothing when the table has no text for it.
    std::optional<std::string_view> STR(int value) const;
    // The identifier of a value, or nothing.
    std::optional<std::string_view> id(int value) const;
};

using PowerPair = std::pair<double, double>;  // (first port of the pair, second port) in watts

// What an access to a register does, as flags: read-only is `read`, read-write `read | write`,
// clear-on-read `read | clear_on_read`, write-only `write`; `command` marks a write that acts
// (the push buttons) and `flash` the flash programming registers, which only a whole firmware
// update may touch.
enum class Access : std::uint8_t {
    none = 0,
    read = 1U << 0,
    write = 1U << 1,
    clear_on_read = 1U << 2,
    command = 1U << 3,
    flash = 1U << 4,
};
constexpr Access operator|(Access a, Access b) {
    return static_cast<Access>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has(Access set, Access kind) {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(kind)) == static_cast<unsigned>(kind) && kind != Access::none;
}
// The flags of a map's access text: RO, RW, COR, WO; none given reads as a status does.
Access access_from_text(const std::optional<std::string>& rw);

struct RegisterDescriptor {
    std::string ident;  // the member name under REG
    std::string NAME;
    std::uint8_t ADDR = 0;
    std::optional<std::string> RW;  // the access as the map writes it (RO, RW, COR, WO)
    Access access = Access::read;
    std::optional<std::uint8_t> DEFAULT;
    std::optional<std::uint8_t> DEFAULT_MASK;
    std::optional<std::string> CATEGORY;
    bool MEASUREMENT = false;
    std::optional<std::uint8_t> POR_VALUE;
    std::string parent;  // identifier of the register this one derives from, or empty

    std::vector<FieldDef> fields;
    std::vector<FieldTable> tables;
    std::vector<Encoding> encodings;

    // Register constants; empty where the register has none.
    std::optional<int> MIN, MAX;
    std::vector<int> MODES;
    std::vector<std::array<int, 4>> MAPS;
    std::optional<double> DATA_TO_WATTS;
    std::optional<int> KEY_VALUE;
    std::map<PdClass, double> POWER_FROM_4P_CLASS;
    std::vector<int> POWERED_2P_STATUSES;
    std::optional<int> MODE_2P, MODE_4P;
    std::map<int, std::string> MODE_STR;
    std::map<int, PowerPair> ALLOCATION_POWER_2P;
    std::map<int, std::optional<double>> ALLOCATION_POWER_4P;  // code 2 is reserved: no power
    std::map<int, bool> CLASS_5_NORMAL_ENABLED, CLASS_5_LEGACY_ENABLED;
    std::map<int, double> PD_CLASS_TO_AUTOCLASS_MEASUREMENT_THRESHOLD_W;
    std::map<int, double> PD_CLASS_TO_AUTOCLASS_MIN_MARGIN_W;

    // FIELD mask and POS position of a field; throw AttributeError when the register does not
    // declare it.
    std::uint8_t FIELD(std::string_view field) const;
    std::uint8_t POS(std::string_view field) const;
    // The same through a lookup table (`FIELD("FROM_PORT", 2)`).
    std::uint8_t FIELD(std::string_view table, int key) const;
    std::uint8_t POS(std::string_view table, int key) const;
    // The field a table entry names.
    const FieldDef& field(std::string_view table, int key) const;
    const FieldDef& field(std::string_view field) const;
    bool has_field(std::string_view field) const;
    // An encoding group by field name; "" is the register's flat encoding.
    const Encoding& ENCODING(std::string_view group = "") const;
    bool has_encoding(std::string_view group = "") const;
    // The power table of a 2P/4P allocation mode (0: ALLOCATION_POWER_2P, 1: ALLOCATION_POWER_4P),
    // per port of the pair for 2-pair and for the whole pair (both entries equal) for 4-pair.
    std::optional<PowerPair> allocation_power_from_mode(int mode, int code) const;

    bool readable() const { return has(access, Access::read); }
    bool writable() const { return has(access, Access::write); }
    bool clears_on_read() const { return has(access, Access::clear_on_read); }
    bool is_command() const { return has(access, Access::command); }
    bool is_flash() const { return has(access, Access::flash); }
};

// Whether a read of the register changes nothing: readable, not a flash programming register (the
// bootloader's sequence), and clear-on-read only when `clearing` says the caller reports what the
// read clears. The one test snapshot, the read plans, dump and the service use.
bool safe_to_read(const RegisterDescriptor& reg, bool clearing = false);
// Why a register is left out of a read that changes nothing: "write-only", "clear-on-read",
// "flash programming", or "" when it is safe to read.
std::string_view unsafe_read_reason(const RegisterDescriptor& reg, bool clearing = false);
// Refusals of a read or a write by name that never touch the chip: ValueError naming the
// register and why (a read: write-only; a write: flash programming, read-only, or a push button,
// which cannot be read back). A flash register may be read by name, a single transfer.
void check_readable(const RegisterDescriptor& reg);
void check_writable(const RegisterDescriptor& reg);

// The registers of the base map, in address order.
#define VANTREL_BASE_REGISTERS(X)                                                                  \
    X(INTERRUPT) X(INTERRUPT_MASK) X(POWER_EVENT_RO) X(POWER_EVENT_COR) X(PROBE_EVENT_RO)            \
    X(PROBE_EVENT_COR) X(DISCONNECT_PCUT_FAULT_RO) X(DISCONNECT_PCUT_FAULT_COR)                      \
    X(ILIM_START_FAULT_RO) X(ILIM_START_FAULT_COR) X(SUPPLY_EVENT_RO) X(SUPPLY_EVENT_COR)            \
    X(PORT1_PROBE_STATUS) X(PORT2_PROBE_STATUS) X(PORT3_PROBE_STATUS) X(PORT4_PROBE_STATUS)          \
    X(POWER_STATUS) X(PIN_STATUS) X(PORT_MODE) X(DISCONNECT_ENABLE) X(DETECT_CLASS_ENABLE)           \
    X(POWER_PRIORITY_PCUT_DISABLE) X(TIMING) X(MISC) X(PB_DETECT_CLASS) X(PB_POWER) X(PB_RESET)      \
    X(VENDOR_ID) X(AUTOCLASS_CONNECTION_CHECK)                                                       \
    X(PORT1_POLICE_2P) X(PORT2_POLICE_2P) X(PORT3_POLICE_2P) X(PORT4_POLICE_2P)                      \
    X(POWER_ON_FAULT_RO) X(POWER_ON_FAULT_COR) X(PORT_REMAP) X(PORT1_PORT2_MULTIBIT_PRIORITY)        \
    X(PORT3_PORT4_MULTIBIT_PRIORITY) X(POWER_ALLOCATION) X(PORT12_POLICE_4P) X(PORT34_POLICE_4P)     \
    X(TEMPERATURE) X(ILIM_PCUT_DISCONNECT_4P) X(VPWR_LSB) X(VPWR_MSB)                                \
    X(PORT1_CURRENT_LSB) X(PORT1_CURRENT_MSB) X(PORT1_VOLTAGE_LSB) X(PORT1_VOLTAGE_MSB)              \
    X(PORT2_CURRENT_LSB) X(PORT2_CURRENT_MSB) X(PORT2_VOLTAGE_LSB) X(PORT2_VOLTAGE_MSB)              \
    X(PORT3_CURRENT_LSB) X(PORT3_CURRENT_MSB) X(PORT3_VOLTAGE_LSB) X(PORT3_VOLTAGE_MSB)              \
    X(PORT4_CURRENT_LSB) X(PORT4_CURRENT_MSB) X(PORT4_VOLTAGE_LSB) X(PORT4_VOLTAGE_MSB)              \
    X(FIRMWARE_REVISION) X(I2C_WATCHDOG) X(CHIP_REVISION)                                            \
    X(PORT1_DETECT_RESISTANCE) X(PORT2_DETECT_RESISTANCE) X(PORT3_DETECT_RESISTANCE)                 \
    X(PORT4_DETECT_RESISTANCE) X(PORT1_DETECT_CAPACITANCE) X(PORT2_DETECT_CAPACITANCE)               \
    X(PORT3_DETECT_CAPACITANCE) X(PORT4_DETECT_CAPACITANCE) X(PORT1_ASSIGNED_CLASS_RESULTS)          \
    X(PORT2_ASSIGNED_CLASS_RESULTS) X(PORT3_ASSIGNED_CLASS_RESULTS) X(PORT4_ASSIGNED_CLASS_RESULTS)  \
    X(AUTOCLASS_CONTROL) X(PORT1_AUTOCLASS_POWER) X(PORT2_AUTOCLASS_POWER) X(PORT3_AUTOCLASS_POWER)  \
    X(PORT4_AUTOCLASS_POWER) X(FOLDBACK_INRUSH) X(FLASH_ERASE_KEY) X(FLASH_CONTROL) X(FLASH_DATA)    \
    X(FLASH_ADDRESS_LSB) X(FLASH_ADDRESS_MSB) X(FIRMWARE_MICRO_VERSION) X(OSS_PIN_MIRROR)

using RegisterPtr = std::shared_ptr<const RegisterDescriptor>;
using RegisterPair = std::pair<const RegisterDescriptor*, const RegisterDescriptor*>;  // (MSB, LSB)

// A model's register map: the base registers, the model's replacements and its additions.
class RegisterMap {
public:
    // `registers` holds each register once; replacements already stand in place of the base ones.
    // `base` gives the per-port tables, which always name base descriptors (nullptr: this is base).
    RegisterMap(std::vector<RegisterPtr> registers, const RegisterMap* base);

#define VANTREL_DECLARE_REGISTER(name) const RegisterDescriptor& name;
    VANTREL_BASE_REGISTERS(VANTREL_DECLARE_REGISTER)
#undef VANTREL_DECLARE_REGISTER
    // Only the model maps have it; nullptr in the base map.
    const RegisterDescriptor* MAX_ILIM_MANUAL_POLICE;

    std::uint8_t DEFAULT = 0x00;
    std::uint8_t DEFAULT_MASK = 0xFF;

    std::array<const RegisterDescriptor*, 4> PORT_PROBE_STATUS_FROM_PORT{};
    std::array<const RegisterDescriptor*, 4> POLICE_2P_FROM_PORT{};
    std::array<const RegisterDescriptor*, 4> POLICE_4P_FROM_PORT{};
    std::array<RegisterPair, 4> PORT_VOLTAGE_REGS_FROM_PORT{};
    std::array<RegisterPair, 4> PORT_CURRENT_REGS_FROM_PORT{};
    std::array<const RegisterDescriptor*, 4> DETECT_RESISTANCE_FROM_PORT{};
    std::array<const RegisterDescriptor*, 4> ASSIGNED_CLASS_RESULTS_FROM_PORT{};
    std::array<const RegisterDescriptor*, 4> AUTOCLASS_POWER_FROM_PORT{};

    // Every register of the map once, in ascending order of identifier.
    const std::vector<const RegisterDescriptor*>& registers() const { return sorted_; }
    // The register of an identifier, or nullptr.
    const RegisterDescriptor* find(std::string_view ident) const;
    // The register of an identifier; throws AttributeError.
    const RegisterDescriptor& at(std::string_view ident) const;

private:
    std::vector<RegisterPtr> owned_;
    std::vector<const RegisterDescriptor*> sorted_;
};

struct Conversion {
    double POLICE_TO_WATTS = 2;
    double TEMPERATURE_SLOPE = 0.652;
    double TEMPERATURE_OFFSET = -20;
    double VOLTAGE_SLOPE = 15.0 / 4096;
    double VOLTAGE_OFFSET = 0.0;
    double CURRENT_SLOPE = 1.0 / 16384;
    double CURRENT_OFFSET = 0.0;
    double RESISTANCE_SLOPE = 3125.0 / 16;
    double RESISTANCE_OFFSET = 0.0;
    double CAPACITANCE_SLOPE = 5e-08;
    double CAPACITANCE_OFFSET = 0.0;
};

struct AutopinSetting {
    std::string NAME;
    double V_MIN;
    double V_NOMINAL;
    std::uint8_t DEFAULT_POWER_AVAILABLE_SETTING;
    bool MIDSPAN;
};

// (power available class, primary requested class, secondary requested class or none)
using DemotionKey = std::tuple<int, int, std::optional<int>>;
// (primary assigned class, secondary assigned class), each a class number or none
using DemotionResult = std::pair<std::optional<int>, std::optional<int>>;

// The plain constants of a definitions set. A model's set copies its parent's and replaces some.
struct DefsConstants {
    // Addressing and register space
    int GLOBAL_ADDRESS = 0x7F;
    int REG_SIZE = 8;
    int MAX_REG_ADDR = 0x63;
    int START_REG_ADDRESS = 0;
    int END_REG_ADDRESS = 0x77;
    std::vector<int> POSSIBLE_I2C_ADDRESSES;

    // Topology
    std::vector<int> PORTS;
    std::vector<int> PORT_TO_QUAD_PORT;
    int NUM_PORTS = 8;
    int NUM_PORTS_IN_QUAD = 4;
    int NUM_QUADS = 2;
    std::vector<int> QUADS;
    std::map<int, std::vector<int>> QUAD_PORTS;
    std::map<int, std::vector<int>> QUAD_PORT_PAIRS;
    std::map<int, std::pair<int, int>> TOTAL_PORT_PAIRS;
    std::vector<int> PORT_PAIRS;
    std::optional<int> NUM_PORT_PAIRS = 4;
    std::optional<int> NUM_PORT_PAIRS_IN_QUAD = 2;

    // Feature flags: unset in the base set, set by every model.
    std::optional<bool> SUPPORT_CC, SUPPORT_2P_CLASS_5, GENERAL_MARKET, QFN5X7_PACKAGE;

    // Timing, seconds
    double I2C_RESET_BOOT_TIME = 0.03;
    double AUTOCLASS_POWER_MEASUREMENT_END_TIME_MIN = 3.1;
    double AUTOCLASS_POWER_MEASUREMENT_END_TIME_MAX = 3.5;
    double INRUSH_TIME_MIN = 0.05;
    double INRUSH_TIME_MAX = 0.075;
    double OVERLOAD_TIME_LIMIT_MIN = 0.05;
    double OVERLOAD_TIME_LIMIT_MAX = 0.075;
    std::optional<double> ENDSPAN_TBACKOFF_MAX, MIDSPAN_TBACKOFF_MIN;

    // Power
    double MAX_POLICE_POWER_W = 127.5;
    double DEFAULT_POLICE_POWER_W = 127.5;  // bound to MAX_POLICE_POWER_W when the base set is made
    int MIN_4PP_CLASS = 4;
    std::map<PdClass, double> POE_CLASS_POWER_W;
    std::map<PdClass, double> POE_PEAK_POWER_PD;
    std::map<int, std::pair<int, int>> SINGLE_SIGNATURE_CLASS_SIGNATURES;
    std::map<int, std::pair<int, int>> DUAL_SIGNATURE_CLASS_SIGNATURES;
    std::map<DemotionKey, DemotionResult> DUAL_SIGNATURE_DEMOTION_CASES;

    // Detection signature resistance limits, ohms
    double MAX_R_LOW_OHM = 15000;
    double MIN_R_GOOD_OHM = 19000;
    double MAX_R_GOOD_OHM = 26500;
    double MIN_R_HIGH_OHM = 33000;

    Conversion CONVERSION;

    // 2-pair police power of each assigned-class encoding value, watts.
    std::map<int, double> ASSIGNED_CLASS_2P_POLICE_POWER_W;

    // AUTO pin settings (2-pair models only), in pin-voltage order.
    std::vector<AutopinSetting> AUTOPIN_SETTINGS;
    // The setting of a name; throws AttributeError.
    const AutopinSetting& AUTOPIN(std::string_view name) const;
};

// A register set: registers with the mask of their bits that the set concerns.
using RegisterSet = std::vector<std::pair<const RegisterDescriptor*, std::uint8_t>>;

struct DefinitionsSet : DefsConstants {
    DefinitionsSet(std::string name, DefsConstants constants, std::shared_ptr<const RegisterMap> map);

    std::string name;  // "DEFS", "PX8814DEFS", ...
    std::shared_ptr<const RegisterMap> map_owner;
    const RegisterMap& REG;

    RegisterSet PB_RESET_REGS;
    std::map<int, std::uint8_t> PB_RESET_IGNORE_REGS;  // keyed by register address
    RegisterSet IGNORE_MODE_CHANGE_REGS;
    RegisterSet SHUTDOWN_MODE_RESET_REGS;

    DefinitionsSet(const DefinitionsSet&) = delete;
    DefinitionsSet(DefinitionsSet&&) = default;  // REG stays bound: the map itself does not move
    DefinitionsSet& operator=(const DefinitionsSet&) = delete;
};

// The four sets, built on first use.
const DefinitionsSet& base_defs();
const DefinitionsSet& px8814_defs();
const DefinitionsSet& px8813_defs();
const DefinitionsSet& px8812_defs();

// The same sets under their own names; usable from main() on (not during static initialisation).
extern const DefinitionsSet& DEFS;
extern const DefinitionsSet& PX8814DEFS;
extern const DefinitionsSet& PX8813DEFS;
extern const DefinitionsSet& PX8812DEFS;

}  // namespace vantrel
