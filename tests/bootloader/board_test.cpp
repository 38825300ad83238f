// The bootloader against the virtual board's chips and their flash: whole updates, every result
// text as the chips give it, and recovery from an update that a bus error cut short. The board's
// chips boot an image as the firmware revision and micro version of its last two bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <vantrel/bootloader.hpp>
#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/ft260.hpp>
#include <vboard/board.hpp>
#include <vboard/clock.hpp>
#include <vboard/ft260_model.hpp>
#include <vboard/sim_bus.hpp>
#include <vboard/usb_hid.hpp>

#include <fmt/core.h>

namespace vantrel {
namespace {

using vboard::ChipConfig;
using vboard::Model;
using ::testing::ElementsAre;

// The tests run whole updates on a simulated board and check two things: the text bootload
// returns, and what the chips are left with (flashed bytes, running revision, still in the
// bootloader or not). VirtualBoard ties clock, board and bus together, and chips are added to it
// before a Bootloader is created on that bus. CuttingBus can interrupt the stream of image data,
// and image_with_tail builds short images whose last bytes may disagree with what they announce.
// The final test puts the FT260 driver and a modelled bridge in place of the simulated bus and
// reads the transactions back from the bridge's report log.
const std::string SAMPLE = BOOTLOADER_TEST_DATA "/sample_image.c";

// Fails every stream call after the first `good` ones, as a bridge pulled out mid-update.
class CuttingBus : public vboard::SimBus {
public:
    using SimBus::SimBus;
    void WriteStream(int slave_address, int register_address, const std::vector<std::uint8_t>& data,
                     int packet_size) override {
        // The throw comes before the call is forwarded, so the failing packet never reaches a
        // chip. With good = 2 the counter reads 0 and 1 for the calls that pass, then 2 >= 2
        // throws on the third and on each one after it.
        if (good >= 0 && streams_++ >= good) throw ConnectionError("Device disconnected");
        SimBus::WriteStream(slave_address, register_address, data, packet_size);
    }
    int good = -1;  // -1: never cut

private:
    // Counts only while good is 0 or more, because the test of good short-circuits the increment.
    // It is not reset when good changes.
    int streams_ = 0;
};

// A board on a manual clock; the bootloader's waits move the clock instead of sleeping.
struct VirtualBoard {
    // The board owns the chip; the reference is for checking it after an update. An empty
    // chip_revision leaves the choice to the model, and vendor 0x45 is the value the bootloader
    // accepts.
    vboard::Chip& add(int address, Model model = Model::PX8814, std::optional<std::uint8_t> chip_revision = {},
                      std::uint8_t vendor = 0x45) {
        ChipConfig config;
        config.model = model;
        config.address = address;
        config.chip_revision = chip_revision;
        config.vendor_id = vendor;
        return board->add_chip(config);
    }
    // The bootloader keeps a pointer to bus and a callback holding this, so it must be destroyed
    // before the VirtualBoard, which must not be moved or copied meanwhile. Declaring it after the
    // board in a test ensures that order.
    std::unique_ptr<Bootloader> bootloader(std::optional<std::vector<int>> chips = std::nullopt) {
        return std::make_unique<Bootloader>(&bus, std::move(chips), 400000,
                                            [this](double s) { board->advance(s); });
    }

    // Declaration order matters: board is initialised from clock and bus from board, and members
    // are built from top to bottom.
    std::shared_ptr<vboard::ManualClock> clock = std::make_shared<vboard::ManualClock>();
    std::shared_ptr<vboard::Board> board = std::make_shared<vboard::Board>(clock);
    CuttingBus bus{board};
};

// The tail bytes are what a chip will report once it boots the image; the info arguments are what
// the image file claims. Keeping them apart lets a test make the two disagree, or announce nothing
// at all.
FirmwareImage image_with_tail(std::uint8_t revision, std::uint8_t micro, std::optional<int> info_revision,
                              std::optional<int> info_micro, std::optional<int> hardware = 0x60) {
    FirmwareImage image;
    image.firmware_id = info_revision;
    image.firmware_micro_version = info_micro;
    image.hardware_id = hardware;
    image.bytes = {0x02, 0x10, 0x7A, 0x55, 0xAA, revision, micro};
    return image;
}

TEST(BootloaderOnBoard, UpdatesEveryChipFoundWhateverThePacketSize) {
    const auto sample = get_image_bytes(SAMPLE);
    for (const int packet_size : {0, 1, 16, 60}) {
        SCOPED_TRACE(fmt::format("packet size {}", packet_size));
        // A new board for each packet size, so that an image flashed in an earlier round cannot
        // satisfy the checks.
        VirtualBoard vb;
        vb.add(0x20);
        vb.add(0x24);
        vb.add(0x3E);
        auto bl = vb.bootloader();
        EXPECT_THAT(bl->valid_i2c_addresses(), ElementsAre(0x20, 0x24, 0x3E));
        bl->set_packet_size(packet_size);
        EXPECT_EQ(bl->bootload(SAMPLE), "Success");
        for (auto* chip : vb.board->chips()) {
            SCOPED_TRACE(fmt::format("chip 0x{:02x}", chip->address()));
            EXPECT_EQ(chip->flash_image(), sample.bytes);
            EXPECT_EQ(chip->firmware_revision(), 0x1A);
            EXPECT_EQ(chip->firmware_micro_version(), 0x03);
            EXPECT_FALSE(chip->in_bootloader());
        }
    }
}

TEST(BootloaderOnBoard, HardwareIdTextAndTheChipsStayUntouched) {
    struct Case {
        std::optional<std::uint8_t> chip_revision;  // nothing: the PX8814's own 0x61
        int file_hardware_id;
        const char* result;
    };
    // Acceptance is not plain equality: a chip reading 0x61 takes a file marked 0x60 and refuses
    // one marked 0x61, while a chip reading 0xFF takes either 0x61 or 0x31.
    const Case cases[] = {
        {std::nullopt, 0x60, "Success"},
        {std::nullopt, 0x61, "Error: Unexpected Hardware ID from Chip"},
        {0xFF, 0x61, "Success"},
        {0xFF, 0x31, "Success"},
        {0x31, 0x60, "Error: Unexpected Hardware ID from Chip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("file 0x{:02x}", c.file_hardware_id));
        VirtualBoard vb;
        auto& chip = vb.add(0x20, Model::PX8814, c.chip_revision);
        auto bl = vb.bootloader();
        EXPECT_EQ(bl->bootload(image_with_tail(0x1A, 0x03, 0x1A, 0x03, c.file_hardware_id)), c.result);
        // The std::string makes this a comparison of text; two char pointers would be compared by
        // address.
        if (std::string(c.result) != "Success") {
            // A refusal has to come before anything is erased or started: 0x25 is the revision the
            // chip ran beforehand, and its flash has received no image.
            EXPECT_EQ(chip.firmware_revision(), 0x25);
            EXPECT_TRUE(chip.flash_image().empty());
            EXPECT_FALSE(chip.in_bootloader());
        } else {
            EXPECT_EQ(chip.firmware_revision(), 0x1A);
        }
    }
}

TEST(BootloaderOnBoard, ResultTextsAfterFlashingComeFromTheChips) {
    struct Case {
        const char* name;
        std::uint8_t chip_vendor;
        FirmwareImage image;
        const char* result;
    };
    // These verdicts are reached after the image is written. In the second row the chip boots as
    // 0x1B while the file announced 0x1A, which gives the firmware ID error although flashing
    // itself worked.
    const Case cases[] = {
        {"image as announced", 0x45, image_with_tail(0x1A, 0x03, 0x1A, 0x03), "Success"},
        {"revision other than announced", 0x45, image_with_tail(0x1B, 0x03, 0x1A, 0x03),
         "Error: Incorrect Firware ID"},
        {"micro version other than announced", 0x45, image_with_tail(0x1A, 0x04, 0x1A, 0x03),
         "Error: Incorrect Firware ID"},
        {"nothing announced", 0x45, image_with_tail(0x1A, 0x03, std::nullopt, std::nullopt, std::nullopt),
         "Warning: Good Vendor ID, Firmware ID Not Checked"},
        {"chip of another vendor", 0x44, image_with_tail(0x1A, 0x03, 0x1A, 0x03), "Error: Unexpected Vendor ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualBoard vb;
        auto& chip = vb.add(0x20, Model::PX8814, std::nullopt, c.chip_vendor);
        auto bl = vb.bootloader();
        EXPECT_EQ(bl->bootload(c.image), c.result);
        // Whatever the text, the chip runs the image it was sent.
        EXPECT_EQ(chip.flash_image(), c.image.bytes);
        // For the seven-byte image this is index 5, the revision; back() is index 6, the micro
        // version.
        EXPECT_EQ(chip.firmware_revision(), c.image.bytes[c.image.bytes.size() - 2]);
        EXPECT_EQ(chip.firmware_micro_version(), c.image.bytes.back());
    }
}

TEST(BootloaderOnBoard, NoChipOnTheBoardIsAnErrorAndNothingIsSent) {
    VirtualBoard vb;
    auto bl = vb.bootloader();
    // Drops the traffic caused by creating the bootloader, so the empty log below speaks for
    // bootload alone.
    vb.bus.clear_log();
    EXPECT_EQ(bl->bootload(SAMPLE), "Error: No PX881x chip found on the I2C bus");
    EXPECT_TRUE(vb.bus.log().empty());
}

TEST(BootloaderOnBoard, AnUpdateCutShortLeavesChipsInTheirBootloaderUntilItRunsAgain) {
    VirtualBoard vb;
    auto& chip = vb.add(0x20);
    vb.bus.good = 2;
    {
        // The inner block destroys this bootloader before recovery starts, so the second one has
        // only the chip's own state to go by.
        auto bl = vb.bootloader();
        bl->set_packet_size(16);
        bl->set_progress([](std::size_t, std::size_t) {});
        EXPECT_THROW(bl->bootload(SAMPLE), ConnectionError);
        EXPECT_TRUE(bl->flashing_incomplete());
    }
    EXPECT_TRUE(chip.in_bootloader());
    vb.bus.ResetSystem();
    EXPECT_TRUE(chip.in_bootloader()) << "a reset must not boot a half-written image";

    // The chip in its bootloader still answers the search, and its 0xFF passes the hardware check.
    vb.bus.good = -1;
    auto again = vb.bootloader();
    EXPECT_THAT(again->valid_i2c_addresses(), ElementsAre(0x20));
    EXPECT_EQ(again->bootload(SAMPLE), "Success");
    EXPECT_FALSE(chip.in_bootloader());
    EXPECT_EQ(chip.firmware_revision(), 0x1A);
}

TEST(BootloaderOnBoard, UpdatesThroughTheFt260DriverInPacketsOfTheGivenSize) {
    VirtualBoard vb;
    vb.add(0x20);
    vb.add(0x22);
    auto model = std::make_shared<vboard::Ft260Model>(vb.board, "FT0001");
    auto usb = std::make_shared<vboard::UsbAttachment>(model);
    BusFT260EV1 bus(std::make_unique<vboard::AttachmentDevice>(usb), BusOptions{{"identifier", std::string("FT0001")}});
    Bootloader bl(&bus, std::nullopt, 400000, [&](double s) { vb.board->advance(s); });
    EXPECT_THAT(bl.valid_i2c_addresses(), ElementsAre(0x20, 0x22));
    bl.set_packet_size(16);
    // Leaves only the reports of the update itself for the parsing below.
    model->clear_log();
    EXPECT_EQ(bl.bootload(SAMPLE), "Success");

    // Gather the I2C write transactions to the global address (a START flag opens one); each stream
    // transaction carries the register, then one packet.
    std::vector<std::vector<std::uint8_t>> writes;
    for (const auto& r : model->log()) {
        // The size test stands first so that the four header bytes exist before they are read:
        // report ID, address, flags and payload length, with the payload from byte 4.
        if (r.kind != vboard::HidReport::Kind::Output || r.bytes.size() < 4 || r.bytes[0] < 0xD0 ||
            r.bytes[0] > 0xDE || r.bytes[1] != 0x7F) {
            continue;
        }
        // A report without the START flag continues the previous transaction; the empty() test
        // keeps back() valid if the log begins with such a report.
        if ((r.bytes[2] & 0x02) != 0 || writes.empty()) writes.emplace_back();
        writes.back().insert(writes.back().end(), r.bytes.begin() + 4, r.bytes.begin() + 4 + r.bytes[3]);
    }
    std::vector<std::size_t> stream_lengths;
    for (const auto& w : writes) {
        if (!w.empty() && w[0] == 0x61) stream_lengths.push_back(w.size());
    }
    // Six transactions of 17 bytes: one register byte plus 16 of image, 96 image bytes in all. Two
    // chips do not double the count, as both take the same global writes. The parentheses matter,
    // since braces would make a vector holding just 6 and 17.
    EXPECT_EQ(stream_lengths, std::vector<std::size_t>(6, 17));
    const auto sample = get_image_bytes(SAMPLE);
    for (auto* chip : vb.board->chips()) {
        EXPECT_EQ(chip->flash_image(), sample.bytes);
        EXPECT_EQ(chip->firmware_revision(), 0x1A);
    }
}

}  // namespace
}  // namespace vantrel
