// The flash programming registers: the bootloader's sequence, and what the chips report after it.

#include <vector>

#include "board_fixture.hpp"

namespace vboard_test {
namespace {

// Programs the chips through their flash registers and checks which firmware they report
// afterwards. FlashTest sets up two chips, and flash() puts each in its bootloader, then erases,
// streams the image and boots both through address 0x7F. The order carries the meaning: START
// erases only with the key already loaded, data is taken only after an erase, and END boots
// whatever the flash then holds. The tests break one step at a time and read the revision
// registers, flash_image() and in_bootloader() to see what survived.
constexpr int KEY = 0xA5;          // the erase key
// Does two jobs: it moves a running chip into its bootloader, and in the bootloader with the key
// loaded it erases the flash.
constexpr int START = 0xC1;        // START_FLASHING | RESET_CPU | CLEAR_POINTER
constexpr int CLEAR_POINTER = 0x01;
constexpr int END = 0x08;

std::vector<std::uint8_t> image_with_revision(int revision, int micro) {
    std::vector<std::uint8_t> image;
    // The cast wraps from i = 37 on (259 becomes 3), which keeps the filler varied enough for a
    // lost or shifted byte to show when the whole image is compared.
    for (int i = 0; i < 100; ++i) image.push_back(static_cast<std::uint8_t>(i * 7));
    // Revision and micro version must stay the last two bytes, in this order: the chip reports
    // them from there, as the five-byte image in the last test shows.
    image.push_back(static_cast<std::uint8_t>(revision));
    image.push_back(static_cast<std::uint8_t>(micro));
    return image;
}

class FlashTest : public BoardTest {
protected:
    FlashTest() {
        board->add_chip("PX8814", 0x20);
        board->add_chip("PX8812", 0x22);
    }

    // The bootloader's flashing sequence, with the erase key it is given.
    void flash(const std::vector<std::uint8_t>& image, int key = KEY) {
        // No key is loaded yet, which makes this START enter the bootloader without erasing
        // anything.
        for (int chip : {0x20, 0x22}) wr(chip, FLASH_CONTROL, START);
        wr(0x7F, FLASH_ERASE_KEY, key);
        // This second START is the one that erases. With a wrong key it erases nothing, and the
        // stream below is then ignored.
        wr(0x7F, FLASH_CONTROL, START);
        wr(0x7F, FLASH_CONTROL, CLEAR_POINTER);
        bus.WriteStream(0x7F, FLASH_DATA, image, 16);
        wr(0x7F, FLASH_CONTROL, END);
    }
};

TEST_F(FlashTest, ChipsBootTheStreamedImageAndReportItsRevision) {
    const auto image = image_with_revision(0x26, 0x09);
    flash(image);
    // 0x20 and 0x21 are two quads of one chip, and 0x22 is the other chip.
    for (int address : {0x20, 0x21, 0x22}) {
        EXPECT_EQ(rd(address, VENDOR_ID), 0x45) << address;
        EXPECT_EQ(rd(address, FIRMWARE_REVISION), 0x26) << address;
        EXPECT_EQ(rd(address, FIRMWARE_MICRO_VERSION), 0x09) << address;
        EXPECT_EQ(rd(address, INTERRUPT), 0x80) << address;  // the chip restarted
    }
    EXPECT_EQ(board->chip(0x20).flash_image(), image);
    EXPECT_EQ(board->chip(0x22).flash_image(), image);
    EXPECT_FALSE(board->chip(0x20).in_bootloader());
}

// A port is powered first to make the shutdown visible: POWER_STATUS is 0x11 before the bootloader
// and 0x00 once the firmware runs again.
TEST_F(FlashTest, BootloaderDarkensThePortsAndAnswersOnlyItsOwnRegisters) {
    auto& chip = board->chip(0x20);
    chip.plug(0, Pd::single(2, 5.0));
    all_ports(MODE_AUTO);
    advance(0.5);
    ASSERT_EQ(rd(0x20, POWER_STATUS), 0x11);
    wr(0x20, FLASH_CONTROL, START);
    EXPECT_TRUE(chip.in_bootloader());
    EXPECT_FALSE(board->chip(0x22).in_bootloader());
    EXPECT_EQ(rd(0x20, FIRMWARE_REVISION), 0xFF);
    EXPECT_EQ(rd(0x20, CHIP_REVISION), 0xFF);
    EXPECT_EQ(rd(0x20, PIN_STATUS), 0xFF);
    EXPECT_EQ(rd(0x20, FLASH_CONTROL), 0x80);
    wr(0x20, PORT_MODE, 0xFF);  // ignored
    advance(1.0);
    EXPECT_EQ(rd16(0x20, PORT1_CURRENT_LSB), 0xFFFF);
    // Both chips share INTb, and this one still holds its power-up supply event. Until that is
    // cleared, the line would stay active whatever the other chip does.
    rd(0x22, SUPPLY_EVENT_COR);
    EXPECT_FALSE(bus.get_interrupt_active());  // the chip in its bootloader keeps INTb released
    wr(0x20, FLASH_CONTROL, END);  // nothing erased: the old firmware boots again
    EXPECT_EQ(rd(0x20, FIRMWARE_REVISION), 0x25);
    EXPECT_EQ(rd(0x20, POWER_STATUS), 0x00);
    EXPECT_EQ(rd(0x20, PORT_MODE), 0x00);
}

// The key 0x5A makes the whole sequence run without an erase, and END then boots the untouched
// firmware.
TEST_F(FlashTest, WithoutTheEraseKeyNothingIsWrittenAndTheOldFirmwareStays) {
    flash(image_with_revision(0x26, 0x09), 0x5A);
    EXPECT_EQ(rd(0x20, FIRMWARE_REVISION), 0x25);
    EXPECT_EQ(rd(0x22, FIRMWARE_MICRO_VERSION), 0x07);
    EXPECT_TRUE(board->chip(0x20).flash_image().empty());
}

TEST_F(FlashTest, AnImageTooShortToBootLeavesTheChipsInTheirBootloaderUntilReflashed) {
    // The erase has already removed the old firmware, leaving nothing to fall back on when one
    // byte proves too little to boot.
    flash({0x42});
    EXPECT_TRUE(board->chip(0x20).in_bootloader());
    EXPECT_EQ(rd(0x20, FIRMWARE_REVISION), 0xFF);
    bus.ResetSystem();
    EXPECT_TRUE(board->chip(0x22).in_bootloader());
    EXPECT_EQ(rd(0x22, VENDOR_ID), 0xFF);
    flash(image_with_revision(0x30, 0x01));
    EXPECT_EQ(rd(0x20, FIRMWARE_REVISION), 0x30);
    EXPECT_EQ(rd(0x22, FIRMWARE_MICRO_VERSION), 0x01);
    EXPECT_EQ(rd(0x20, INTERRUPT), 0x80);
}

// As one left by an interrupted update: in its bootloader from the start and after every reset.
TEST_F(BoardTest, AChipConfiguredWithoutAnImageBootsOnlyWhenOneIsFlashed) {
    // The default address and model are kept: the chip is found at 0x20 and has a second quad at
    // 0x21.
    ChipConfig cfg;
    cfg.in_bootloader = true;
    board->add_chip(cfg);
    EXPECT_TRUE(board->chip(0x20).in_bootloader());
    EXPECT_EQ(rd(0x20, FIRMWARE_REVISION), 0xFF);
    EXPECT_EQ(rd(0x20, FLASH_CONTROL), 0x80);
    bus.ResetSystem();
    wr(0x20, FLASH_CONTROL, END);  // nothing to boot
    EXPECT_TRUE(board->chip(0x20).in_bootloader());
    wr(0x20, FLASH_ERASE_KEY, KEY);
    wr(0x20, FLASH_CONTROL, START);
    wr(0x20, FLASH_CONTROL, CLEAR_POINTER);
    bus.WriteStream(0x20, FLASH_DATA, image_with_revision(0x26, 0x09), 16);
    wr(0x20, FLASH_CONTROL, END);
    EXPECT_FALSE(board->chip(0x20).in_bootloader());
    EXPECT_EQ(rd(0x21, FIRMWARE_REVISION), 0x26);
}

TEST_F(FlashTest, DataGoesWhereThePointerWasSetAndOnlyAfterAnErase) {
    wr(0x20, FLASH_DATA, 0x11);  // in the application: ignored
    wr(0x20, FLASH_CONTROL, START);
    wr(0x20, FLASH_DATA, 0x22);  // not erased yet: ignored
    wr(0x20, FLASH_ERASE_KEY, KEY);
    EXPECT_EQ(rd(0x20, FLASH_ERASE_KEY), KEY);
    wr(0x20, FLASH_CONTROL, START);
    EXPECT_EQ(rd(0x20, FLASH_ERASE_KEY), 0x00);  // the key is spent by the erase
    wr(0x20, FLASH_ADDRESS_LSB, 0x03);
    wr(0x20, FLASH_ADDRESS_MSB, 0x00);
    EXPECT_EQ(rd(0x20, FLASH_ADDRESS_LSB), 0x03);
    wr(0x20, FLASH_CONTROL, CLEAR_POINTER);
    bus.WriteStream(0x20, FLASH_DATA, {0x25, 0x0B});
    wr(0x20, FLASH_CONTROL, END);
    // Offset 3 came from the address registers. The skipped bytes read 0xFF as erased flash does,
    // and the ignored 0x11 and 0x22 appear nowhere.
    EXPECT_EQ(board->chip(0x20).flash_image(), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0x25, 0x0B}));
    EXPECT_EQ(rd(0x20, FIRMWARE_MICRO_VERSION), 0x0B);
    EXPECT_EQ(rd(0x22, FIRMWARE_MICRO_VERSION), 0x07);  // the other chip was not addressed
}

}  // namespace
}  // namespace vboard_test
