// Block reads end to end on both bridges: BusCP2112 through our CP2112 libraries and BusFT260EV1
// through hidapi's ABI, each reaching a virtual PX8814 with powered devices on a manual clock.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vantrel/i2c_drivers/cp2112.hpp>
#include <vantrel/i2c_drivers/ft260.hpp>
#include <vboard/board.hpp>
#include <vboard/clock.hpp>

#include "rig.hpp"

namespace vantrel {
namespace {

using testing::RigTest;

enum class Bridge { Cp2112, Ft260 };

std::string bridge_label(const ::testing::TestParamInfo<Bridge>& info) {
    return info.param == Bridge::Cp2112 ? "CP2112" : "FT260";
}

class BlockReadEndToEnd : public RigTest, public ::testing::WithParamInterface<Bridge> {
protected:
    void SetUp() override {
        RigTest::SetUp();
        vboard::Chip& chip = board->add_chip("PX8814", 0x20);
        chip.plug(0, vboard::Pd::single(3, 8.0)).plug(2, vboard::Pd::single(4, 20.0)).plug(5, vboard::Pd::single(1, 3.0));
        if (GetParam() == Bridge::Cp2112) {
            rig().add_cp2112(board, "CP0001");
            bus = std::make_unique<BusCP2112>();
        } else {
            rig().add_ft260(board, "FT0001");
            bus = std::make_unique<BusFT260EV1>(BusOptions{{"identifier", std::string("FT0001")}});
        }
        // Every port in AUTO with detection and classification on: the PDs power up.
        for (const int quad : {0x20, 0x21}) {
            bus->Write(quad, 0x29, 0x33);  // POWER_ALLOCATION
            bus->Write(quad, 0x12, 0xFF);  // PORT_MODE
            bus->Write(quad, 0x14, 0xFF);  // DETECT_CLASS_ENABLE
        }
        board->advance(1.0);
    }

    std::shared_ptr<vboard::ManualClock> clock = std::make_shared<vboard::ManualClock>();
    std::shared_ptr<vboard::Board> board = std::make_shared<vboard::Board>(clock);
    std::unique_ptr<Bus> bus;
};

TEST_P(BlockReadEndToEnd, GivesTheBytesOfRegisterReadsInOneTransfer) {
    // Status, modes, measurements, identification and classification of both quads: no register
    // in 0x0C-0x1C or 0x2C-0x4F changes when it is read.
    for (const int quad : {0x20, 0x21}) {
        for (const auto& [first, last] : {std::pair{0x0C, 0x1C}, std::pair{0x2C, 0x4F}}) {
            std::array<std::uint8_t, 0x4F - 0x2C + 1> block{};
            const auto span = std::span(block.data(), static_cast<std::size_t>(last - first + 1));
            bus->ReadBlock(quad, first, span);
            for (std::size_t i = 0; i < span.size(); ++i) {
                const int reg = first + static_cast<int>(i);
                EXPECT_EQ(span[i], bus->Read(quad, reg).second) << "quad 0x" << std::hex << quad << " register 0x" << reg;
            }
            // Powered ports show current and voltage: the block carries live values, not zeros.
            if (quad == 0x20 && first == 0x2C) {
                EXPECT_NE(block[0x32 - 0x2C] | block[0x33 - 0x2C], 0);
            }
        }
    }
}

TEST_P(BlockReadEndToEnd, ClearsAClearOnReadRegisterInsideTheBlockAsItsSingleReadWould) {
    const int events = bus->Read(0x20, 0x04).second;  // PROBE_EVENT_RO
    const int powered = bus->Read(0x20, 0x02).second;  // POWER_EVENT_RO
    ASSERT_NE(events, 0);
    ASSERT_NE(powered, 0);
    std::array<std::uint8_t, 0x0B - 0x02 + 1> block{};
    bus->ReadBlock(0x20, 0x02, block);
    EXPECT_EQ(block[0], powered);
    EXPECT_EQ(block[1], powered);  // POWER_EVENT_COR
    EXPECT_EQ(block[2], events);
    EXPECT_EQ(block[3], events);  // PROBE_EVENT_COR
    for (const int ro : {0x02, 0x04, 0x06, 0x08, 0x0A}) EXPECT_EQ(bus->Read(0x20, ro).second, 0) << ro;
}

TEST_P(BlockReadEndToEnd, AbsentChipIsRefusedAndALongBlockIsSplitByTheOption) {
    std::array<std::uint8_t, 8> block{};
    EXPECT_THROW(bus->ReadBlock(0x30, 0x0C, block), NAKError);
    bus.reset();
    const BusOptions capped{{"block_read_max", 3LL}, {"identifier", std::string("FT0001")}};
    if (GetParam() == Bridge::Cp2112) {
        bus = std::make_unique<BusCP2112>(capped);
    } else {
        bus = std::make_unique<BusFT260EV1>(capped);
    }
    bus->ReadBlock(0x20, 0x40, block);
    for (std::size_t i = 0; i < block.size(); ++i) EXPECT_EQ(block[i], bus->Read(0x20, 0x40 + static_cast<int>(i)).second);
}

INSTANTIATE_TEST_SUITE_P(Bridges, BlockReadEndToEnd, ::testing::Values(Bridge::Cp2112, Bridge::Ft260), bridge_label);

}  // namespace
}  // namespace vantrel
