#pragma once
// The PX881x register file as the chip's datasheet gives it: addresses, bits and codes. The virtual
// chip keeps these on its own and never looks at the driver's register map, so that a wrong
// constant on either side shows up as a failing test.

#include <cstdint>

namespace vantrel::vboard::px {

// Per-quad registers.
inline constexpr int INTERRUPT = 0x00;
inline constexpr int INTERRUPT_MASK = 0x01;
inline constexpr int POWER_EVENT = 0x02;       // _RO; _COR at + 1
inline constexpr int PROBE_EVENT = 0x04;
inline constexpr int DISCONNECT_PCUT = 0x06;
inline constexpr int ILIM_START = 0x08;
inline constexpr int SUPPLY_EVENT = 0x0A;
inline constexpr int PROBE_STATUS = 0x0C;      // + quad port
inline constexpr int POWER_STATUS = 0x10;
inline constexpr int PIN_STATUS = 0x11;
inline constexpr int PORT_MODE = 0x12;
inline constexpr int DISCONNECT_ENABLE = 0x13;
inline constexpr int DETECT_CLASS_ENABLE = 0x14;
inline constexpr int PRIORITY_PCUT_DISABLE = 0x15;
inline constexpr int TIMING = 0x16;
inline constexpr int MISC = 0x17;
inline constexpr int PB_DETECT_CLASS = 0x18;
inline constexpr int PB_POWER = 0x19;
inline constexpr int PB_RESET = 0x1A;
inline constexpr int VENDOR_ID = 0x1B;
inline constexpr int AUTOCLASS_CC = 0x1C;
inline constexpr int POLICE_2P = 0x1E;         // + quad port
inline constexpr int POWER_ON_FAULT = 0x24;    // _RO; _COR at 0x25
inline constexpr int PORT_REMAP = 0x26;
inline constexpr int MULTIBIT_PRIORITY = 0x27; // + quad port / 2
inline constexpr int POWER_ALLOCATION = 0x29;
inline constexpr int POLICE_4P = 0x2A;         // + quad pair
inline constexpr int TEMPERATURE = 0x2C;
inline constexpr int ILIM_PCUT_DISCONNECT_4P = 0x2D;
inline constexpr int VPWR_LSB = 0x2E;
inline constexpr int PORT_MEASUREMENTS = 0x30; // + 4 x quad port: current LSB, MSB, voltage LSB, MSB
inline constexpr int MAX_ILIM_MANUAL_POLICE = 0x40;
inline constexpr int FIRMWARE_REVISION = 0x41;
inline constexpr int I2C_WATCHDOG = 0x42;
inline constexpr int CHIP_REVISION = 0x43;
inline constexpr int DETECT_RESISTANCE = 0x44; // + quad port
inline constexpr int DETECT_CAPACITANCE = 0x48;
inline constexpr int CLASS_RESULTS = 0x4C;
inline constexpr int AUTOCLASS_CONTROL = 0x50;
inline constexpr int AUTOCLASS_POWER = 0x51;   // + quad port
inline constexpr int FOLDBACK_INRUSH = 0x55;
inline constexpr int FIRMWARE_MICRO_VERSION = 0x76;
inline constexpr int OSS_PIN_MIRROR = 0x94;

// Chip-wide flash programming registers.
inline constexpr int FLASH_ERASE_KEY = 0x5F;
inline constexpr int FLASH_CONTROL = 0x60;
inline constexpr int FLASH_DATA = 0x61;
inline constexpr int FLASH_ADDRESS_LSB = 0x62;
inline constexpr int FLASH_ADDRESS_MSB = 0x63;

// INTERRUPT / INTERRUPT_MASK bits.
inline constexpr std::uint8_t INT_POWER_ENABLE = 0x01;
inline constexpr std::uint8_t INT_POWER_GOOD = 0x02;
inline constexpr std::uint8_t INT_DISCONNECT = 0x04;
inline constexpr std::uint8_t INT_DETECT_CC_DONE = 0x08;
inline constexpr std::uint8_t INT_CLASS_DONE = 0x10;
inline constexpr std::uint8_t INT_P_I_FAULT = 0x20;
inline constexpr std::uint8_t INT_START_FAULT = 0x40;
inline constexpr std::uint8_t INT_SUPPLY = 0x80;

// SUPPLY_EVENT bits.
inline constexpr std::uint8_t SUP_OVER_TEMP = 0x80;
inline constexpr std::uint8_t SUP_VDD_UVLO_FAIL = 0x40;
inline constexpr std::uint8_t SUP_VDD_UVLO_WARN = 0x20;
inline constexpr std::uint8_t SUP_VPWR_UVLO = 0x10;
inline constexpr std::uint8_t SUP_PORT34_PCUT = 0x08;
inline constexpr std::uint8_t SUP_PORT12_PCUT = 0x04;
inline constexpr std::uint8_t SUP_OSS = 0x02;

// MISC bits.
inline constexpr std::uint8_t MISC_INT_PIN_ENABLE = 0x80;
inline constexpr std::uint8_t MISC_MULTIBIT_PRIORITY = 0x10;
inline constexpr std::uint8_t MISC_CLASS_CHANGE = 0x08;
inline constexpr std::uint8_t MISC_DETECT_CHANGE = 0x04;

// PB_RESET bits (0-3 reset one port).
inline constexpr std::uint8_t PB_RESET_QUAD = 0x10;
inline constexpr std::uint8_t PB_CLEAR_INT_PIN = 0x40;
inline constexpr std::uint8_t PB_CLEAR_ALL_INTS = 0x80;

// FLASH_CONTROL bits.
inline constexpr std::uint8_t FLASH_START = 0x80;
inline constexpr std::uint8_t FLASH_RESET_CPU = 0x40;
inline constexpr std::uint8_t FLASH_END = 0x08;
inline constexpr std::uint8_t FLASH_CLEAR_POINTER = 0x01;

// Port modes.
inline constexpr int MODE_OFF = 0;
inline constexpr int MODE_MANUAL = 1;
inline constexpr int MODE_SEMI_AUTO = 2;
inline constexpr int MODE_AUTO = 3;

// Detection status codes (PROBE_STATUS bits 3..0).
inline constexpr int DET_UNKNOWN = 0;
inline constexpr int DET_SHORT = 1;
inline constexpr int DET_CPD_TOO_LARGE = 2;
inline constexpr int DET_LOW = 3;
inline constexpr int DET_VALID = 4;
inline constexpr int DET_HIGH = 5;
inline constexpr int DET_OPEN = 6;

// Class codes (PROBE_STATUS bits 7..4 and both halves of the class results).
inline constexpr int CLS_UNKNOWN = 0;
inline constexpr int CLS_0 = 6;
inline constexpr int CLS_OVER_CURRENT = 7;
inline constexpr int CLS_5_4P_SS = 8;          // 5..8 single signature: 8..11
inline constexpr int CLS_4PLUS_TYPE1_LIMITED = 12;
inline constexpr int CLS_5_4P_DS = 13;
inline constexpr int CLS_5_NORMAL_2P = 8;      // PX8813 and PX8812
inline constexpr int CLS_5_LEGACY_2P = 13;

// Power-on fault codes.
inline constexpr int POF_INVALID_DETECT = 1;
inline constexpr int POF_CLASSIFICATION_ERROR = 2;
inline constexpr int POF_INSUFFICIENT_ALLOCATION = 3;

// Connection check results.
inline constexpr int CC_UNKNOWN = 0;
inline constexpr int CC_SINGLE = 1;
inline constexpr int CC_DUAL = 2;
inline constexpr int CC_INVALID = 3;

// Autoclass power register.
inline constexpr std::uint8_t AUTOCLASS_DONE = 0x80;

// The erase key the bootloader writes to FLASH_ERASE_KEY before an erase.
inline constexpr std::uint8_t FLASH_KEY = 0xA5;

// Measurement scales: one count of each register.
inline constexpr double VOLTS_PER_COUNT = 15.0 / 4096.0;
inline constexpr double AMPS_PER_COUNT = 1.0 / 16384.0;
inline constexpr double OHMS_PER_COUNT = 3125.0 / 16.0;
inline constexpr double FARADS_PER_COUNT = 50e-9;
inline constexpr double CELSIUS_PER_COUNT = 0.652;
inline constexpr double CELSIUS_AT_ZERO = -20.0;
inline constexpr double WATTS_PER_POLICE_COUNT = 0.5;
inline constexpr double WATTS_PER_AUTOCLASS_COUNT = 0.5;

// TIMING fields in seconds, by field value.
inline constexpr double TSTART_SECONDS[4] = {0.06, 0.03, 0.12, 0.0};
inline constexpr double TOVLD_SECONDS[4] = {0.06, 0.03, 0.12, 0.24};
inline constexpr double TMPDO_SECONDS[4] = {0.36, 0.09, 0.18, 0.72};

}  // namespace vantrel::vboard::px
