#pragma once
// A virtual board on a manual clock, reached through SimBus as a host reaches it. Register addresses
// in these tests are written as raw numbers from the register tables, on purpose: the board must
// answer at the addresses of the datasheet, not at those of any constant shared with it.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <vantrel/errors.hpp>
#include <vboard/board.hpp>
#include <vboard/sim_bus.hpp>

namespace vboard_test {

using namespace vantrel::vboard;

// Register addresses, from the tables.
enum Reg : int {
    INTERRUPT = 0x00,
    INTERRUPT_MASK = 0x01,
    POWER_EVENT_RO = 0x02,
    POWER_EVENT_COR = 0x03,
    PROBE_EVENT_RO = 0x04,
    PROBE_EVENT_COR = 0x05,
    DISCONNECT_PCUT_FAULT_RO = 0x06,
    DISCONNECT_PCUT_FAULT_COR = 0x07,
    ILIM_START_FAULT_RO = 0x08,
    ILIM_START_FAULT_COR = 0x09,
    SUPPLY_EVENT_RO = 0x0A,
    SUPPLY_EVENT_COR = 0x0B,
    PORT1_PROBE_STATUS = 0x0C,
    POWER_STATUS = 0x10,
    PIN_STATUS = 0x11,
    PORT_MODE = 0x12,
    DISCONNECT_ENABLE = 0x13,
    DETECT_CLASS_ENABLE = 0x14,
    POWER_PRIORITY_PCUT_DISABLE = 0x15,
    TIMING = 0x16,
    MISC = 0x17,
    PB_DETECT_CLASS = 0x18,
    PB_POWER = 0x19,
    PB_RESET = 0x1A,
    VENDOR_ID = 0x1B,
    AUTOCLASS_CONNECTION_CHECK = 0x1C,
    PORT1_POLICE_2P = 0x1E,
    POWER_ON_FAULT_RO = 0x24,
    POWER_ON_FAULT_COR = 0x25,
    PORT_REMAP = 0x26,
    PORT1_PORT2_MULTIBIT_PRIORITY = 0x27,
    POWER_ALLOCATION = 0x29,
    PORT12_POLICE_4P = 0x2A,
    TEMPERATURE = 0x2C,
    ILIM_PCUT_DISCONNECT_4P = 0x2D,
    VPWR_LSB = 0x2E,
    PORT1_CURRENT_LSB = 0x30,
    PORT1_VOLTAGE_LSB = 0x32,
    MAX_ILIM_MANUAL_POLICE = 0x40,
    FIRMWARE_REVISION = 0x41,
    I2C_WATCHDOG = 0x42,
    CHIP_REVISION = 0x43,
    PORT1_DETECT_RESISTANCE = 0x44,
    PORT1_DETECT_CAPACITANCE = 0x48,
    PORT1_ASSIGNED_CLASS_RESULTS = 0x4C,
    AUTOCLASS_CONTROL = 0x50,
    PORT1_AUTOCLASS_POWER = 0x51,
    FLASH_ERASE_KEY = 0x5F,
    FLASH_CONTROL = 0x60,
    FLASH_DATA = 0x61,
    FLASH_ADDRESS_LSB = 0x62,
    FLASH_ADDRESS_MSB = 0x63,
    FIRMWARE_MICRO_VERSION = 0x76,
    OSS_PIN_MIRROR = 0x94,
};

// Codes from the tables.
constexpr int DET_SHORT = 1, DET_LOW = 3, DET_VALID = 4, DET_HIGH = 5, DET_OPEN = 6;
constexpr int MODE_OFF = 0, MODE_MANUAL = 1, MODE_SEMI_AUTO = 2, MODE_AUTO = 3;

constexpr int Q0 = 0x20;
constexpr int Q1 = 0x21;

class BoardTest : public ::testing::Test {
protected:
    BoardTest() : clock(std::make_shared<ManualClock>()), board(std::make_shared<Board>(clock)), bus(board) {}

    int rd(int address, int reg) { return bus.Read(address, reg).second; }
    int rd16(int address, int reg) { return bus.Read16(address, reg).second; }
    void wr(int address, int reg, int value) { bus.Write(address, reg, value); }
    void advance(double seconds) { board->advance(seconds); }

    // Every port of a chip in one mode with detection and classification enabled, events cleared.
    void all_ports(int mode, int address = Q0, int quads = 2) {
        for (int q = 0; q < quads; ++q) {
            wr(address + q, PORT_MODE, mode * 0x55);
            wr(address + q, DETECT_CLASS_ENABLE, 0xFF);
            rd(address + q, SUPPLY_EVENT_COR);
        }
    }

    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<Board> board;
    SimBus bus;
};

// EXPECT_THROW with a check of the message.
#define EXPECT_THROW_MSG(statement, type, message)                 \
    do {                                                           \
        try {                                                      \
            statement;                                             \
            ADD_FAILURE() << "no exception from " #statement;      \
        } catch (const type& e) {                                  \
            EXPECT_EQ(std::string(e.what()), message);             \
        }                                                          \
    } while (false)

}  // namespace vboard_test
