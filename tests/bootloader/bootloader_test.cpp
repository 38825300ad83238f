// The bootloader on SimBus register files: the exact transfers and waits of an update, each result
// text, the refusals that leave the chips untouched, and how it comes by its bus and its chips.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include <vantrel/bootloader.hpp>
#include <vantrel/defs.hpp>
#include <vantrel/errors.hpp>
#include <vboard/sim_bus.hpp>

#include "support/test_platform.hpp"

namespace vantrel {
namespace {

using vboard::SimBus;
using vboard::Transfer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Op = Transfer::Op;

constexpr int VENDOR_ID = 0x1B;
constexpr int FIRMWARE_REVISION = 0x41;
constexpr int CHIP_REVISION = 0x43;
constexpr int FIRMWARE_MICRO_VERSION = 0x76;

int erase_key() { return *base_defs().REG.FLASH_ERASE_KEY.KEY_VALUE; }

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
    return bytes;
}

FirmwareImage make_image(std::vector<std::uint8_t> bytes, std::optional<int> hardware_id = 0x60,
                         std::optional<int> firmware_id = 0x1A, std::optional<int> micro = 0x03) {
    return FirmwareImage{IMAGE_VENDOR_ID, firmware_id, hardware_id, micro, std::move(bytes)};
}

// Register files for chips that already report the identification of the image to be loaded, plus
// one at the global address so that broadcast writes land somewhere; waits are logged, not slept.
struct Board {
    explicit Board(std::vector<int> chips = {0x20, 0x22}) {
        bus.files().add(0x7F);
        for (const int a : chips) set_chip(a, 0x45, 0x1A, 0x60, 0x03);
    }
    void set_chip(int address, int vendor, int firmware, int hardware, int micro) {
        auto& file = bus.files().has(address) ? bus.files().at(address) : bus.files().add(address);
        file[VENDOR_ID] = static_cast<std::uint8_t>(vendor);
        file[FIRMWARE_REVISION] = static_cast<std::uint8_t>(firmware);
        file[CHIP_REVISION] = static_cast<std::uint8_t>(hardware);
        file[FIRMWARE_MICRO_VERSION] = static_cast<std::uint8_t>(micro);
    }
    std::unique_ptr<Bootloader> bootloader(std::optional<std::vector<int>> chips = std::vector<int>{0x20, 0x22}) {
        return std::make_unique<Bootloader>(&bus, std::move(chips), 400000,
                                            [this](double s) { events.push_back({bus.log().size(), s}); });
    }
    // The bus log with the waits in their places, one text per step.
    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        std::size_t next_wait = 0;
        for (std::size_t i = 0; i <= bus.log().size(); ++i) {
            while (next_wait < events.size() && events[next_wait].first == i) {
                out.push_back(fmt::format("wait {}", events[next_wait++].second));
            }
            if (i < bus.log().size()) out.push_back(to_string(bus.log()[i]));
        }
        return out;
    }
    bool wrote_anything() const {
        for (const auto& t : bus.log()) {
            if (t.op != Op::Read && t.op != Op::Read16) return true;
        }
        return false;
    }

    SimBus bus;
    std::vector<std::pair<std::size_t, double>> events;  // (bus log position, seconds)
};

std::string bytes_text(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count) {
    std::string out;
    for (std::size_t i = from; i < from + count; ++i) out += (i == from ? "" : ", ") + std::to_string(bytes[i]);
    return out;
}

TEST(BootloaderSequence, UpdateSendsTheExactTransfersAndWaits) {
    Board board;
    auto bl = board.bootloader();
    bl->set_packet_size(16);
    const auto bytes = counting_bytes(40);
    EXPECT_EQ(bl->bootload(make_image(bytes)), "Success");
    const std::string key = std::to_string(erase_key());
    EXPECT_THAT(board.steps(),
                ElementsAre("Read 0x20 0x43 [96]", "Read 0x22 0x43 [96]",  // hardware check
                            "Write 0x20 0x60 [193]", "Write 0x22 0x60 [193]",  // each chip into its bootloader
                            "wait 0.05",
                            "Write 0x7f 0x5f [" + key + "]", "Write 0x7f 0x60 [193]",  // erase, all at once
                            "wait 1",
                            "Write 0x7f 0x60 [1]",  // pointer to the start
                            "WriteStream 0x7f 0x61 [" + bytes_text(bytes, 0, 16) + "]",
                            "WriteStream 0x7f 0x61 [" + bytes_text(bytes, 16, 16) + "]",
                            "WriteStream 0x7f 0x61 [" + bytes_text(bytes, 32, 8) + "]",
                            "Write 0x7f 0x60 [8]",  // end of flashing
                            "wait 0.03",
                            "Read 0x20 0x1b [69]", "Read 0x22 0x1b [69]",
                            "Read 0x20 0x41 [26]", "Read 0x20 0x76 [3]",
                            "Read 0x22 0x41 [26]", "Read 0x22 0x76 [3]"));
    EXPECT_FALSE(bl->flashing_incomplete());
}

TEST(BootloaderSequence, EraseKeyIsTheMapsKeyValue) {
    Board board;
    auto bl = board.bootloader();
    ASSERT_TRUE(base_defs().REG.FLASH_ERASE_KEY.KEY_VALUE.has_value());
    EXPECT_EQ(bl->reserved_erase_all_code, erase_key());
    EXPECT_GE(erase_key(), 0);
    EXPECT_LE(erase_key(), 0xFF);
}

TEST(BootloaderSequence, PacketSizeZeroLeavesTheCutToTheDriver) {
    Board board;
    auto bl = board.bootloader();
    bl->_bootload(counting_bytes(100));
    std::vector<std::size_t> streamed;
    for (const auto& t : board.bus.log()) {
        if (t.op == Op::WriteStream) streamed.push_back(t.data.size());
    }
    EXPECT_THAT(streamed, ElementsAre(100u));
}

TEST(BootloaderSequence, ProgressFollowsThePacketsWithoutChangingTheTransfers) {
    Board plain;
    auto quiet = plain.bootloader();
    quiet->set_packet_size(16);
    quiet->_bootload(counting_bytes(40));

    Board watched;
    auto bl = watched.bootloader();
    bl->set_packet_size(16);
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    bl->set_progress([&](std::size_t sent, std::size_t total) { progress.emplace_back(sent, total); });
    bl->_bootload(counting_bytes(40));

    EXPECT_EQ(watched.bus.log(), plain.bus.log());
    EXPECT_THAT(progress, ElementsAre(std::pair<std::size_t, std::size_t>{0, 40}, std::pair<std::size_t, std::size_t>{16, 40},
                                      std::pair<std::size_t, std::size_t>{32, 40}, std::pair<std::size_t, std::size_t>{40, 40}));
}

TEST(BootloaderSequence, SetStartAddressWritesBothBytesAtTheGlobalAddress) {
    Board board;
    auto bl = board.bootloader();
    EXPECT_EQ(bl->set_start_address(0x1234), 0);
    EXPECT_EQ(bl->set_start_address(), 0);
    EXPECT_THAT(board.steps(), ElementsAre("Write 0x7f 0x62 [52]", "Write 0x7f 0x63 [18]", "Write 0x7f 0x62 [0]",
                                           "Write 0x7f 0x63 [0]"));
}

TEST(BootloaderSequence, BadArgumentsAreRefusedBeforeAnyTransfer) {
    Board board;
    auto bl = board.bootloader();
    EXPECT_THROW(
        {
            try {
                bl->set_start_address(0x10000);
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(), "Invalid flash address: 65536");
                throw;
            }
        },
        ValueError);
    EXPECT_THROW(bl->set_start_address(-1), ValueError);
    EXPECT_THROW(
        {
            try {
                bl->set_packet_size(-1);
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(), "Invalid packet size: -1");
                throw;
            }
        },
        ValueError);
    EXPECT_EQ(bl->packet_size(), 0);
    EXPECT_TRUE(board.bus.log().empty());
}

struct HardwareCase {
    int chip_revision;
    int file_hardware_id;
    bool passes;
};

TEST(BootloaderResults, HardwareCheckMasksBitZeroAndLetsUnprogrammedChipsPass) {
    const HardwareCase cases[] = {
        {0xFF, 0x61, true},  {0xFF, 0x00, true},  {0xFE, 0x42, true},  {0x61, 0x60, true},
        {0x61, 0x61, false}, {0x60, 0x60, true},  {0x62, 0x60, false}, {0x40, 0x60, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("chip 0x{:02x}, file 0x{:02x}", c.chip_revision, c.file_hardware_id));
        Board board;
        board.set_chip(0x22, 0x45, 0x1A, c.chip_revision, 0x03);
        board.set_chip(0x20, 0x45, 0x1A, 0xFF, 0x03);
        auto bl = board.bootloader();
        const auto result = bl->bootload(make_image(counting_bytes(8), c.file_hardware_id));
        if (c.passes) {
            EXPECT_EQ(result, "Success");
        } else {
            EXPECT_EQ(result, "Error: Unexpected Hardware ID from Chip");
            EXPECT_FALSE(board.wrote_anything());
        }
    }
}

TEST(BootloaderResults, EveryChipIsReadEvenAfterAMismatch) {
    Board board;
    board.set_chip(0x20, 0x45, 0x1A, 0x40, 0x03);  // wrong hardware first
    auto bl = board.bootloader();
    EXPECT_EQ(bl->bootload(make_image(counting_bytes(8))), "Error: Unexpected Hardware ID from Chip");
    EXPECT_THAT(board.steps(), ElementsAre("Read 0x20 0x43 [64]", "Read 0x22 0x43 [96]"));

    Board after;
    after.set_chip(0x20, 0x44, 0x1A, 0x60, 0x03);  // wrong vendor after flashing
    auto bl2 = after.bootloader();
    EXPECT_EQ(bl2->bootload(make_image(counting_bytes(8))), "Error: Unexpected Vendor ID");
    const auto steps = after.steps();
    ASSERT_GE(steps.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(steps.end() - 2, steps.end()),
                ElementsAre("Read 0x20 0x1b [68]", "Read 0x22 0x1b [69]"));
}

struct ResultCase {
    const char* name;
    int vendor, firmware, hardware, micro;  // what chip 0x22 reports
    FirmwareImage image;
    const char* result;
};

TEST(BootloaderResults, EachTextAfterFlashing) {
    const ResultCase cases[] = {
        {"all match", 0x45, 0x1A, 0x60, 0x03, make_image(counting_bytes(8)), "Success"},
        {"no hardware ID in the file", 0x45, 0x1A, 0x12, 0x03, make_image(counting_bytes(8), std::nullopt), "Success"},
        {"vendor differs", 0x05, 0x1A, 0x60, 0x03, make_image(counting_bytes(8)), "Error: Unexpected Vendor ID"},
        {"no firmware ID", 0x45, 0x77, 0x60, 0x77, make_image(counting_bytes(8), 0x60, std::nullopt),
         "Warning: Good Vendor ID, Firmware ID Not Checked"},
        {"no micro version", 0x45, 0x77, 0x60, 0x77, make_image(counting_bytes(8), 0x60, 0x1A, std::nullopt),
         "Warning: Good Vendor ID, Firmware ID Not Checked"},
        {"revision differs", 0x45, 0x19, 0x60, 0x03, make_image(counting_bytes(8)), "Error: Incorrect Firware ID"},
        {"micro version differs", 0x45, 0x1A, 0x60, 0x04, make_image(counting_bytes(8)), "Error: Incorrect Firware ID"},
        {"vendor and revision differ", 0x46, 0x19, 0x60, 0x03, make_image(counting_bytes(8)),
         "Error: Unexpected Vendor ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.set_chip(0x22, c.vendor, c.firmware, c.hardware, c.micro);
        auto bl = board.bootloader();
        EXPECT_EQ(bl->bootload(c.image), c.result);
        EXPECT_TRUE(board.wrote_anything());
    }
}

// Writes `text` to a file in the test's temporary directory and returns its path.
std::string write_file(const std::string& name, const std::string& text) {
    // The process id keeps parallel test processes from sharing a file.
    const std::string path = ::testing::TempDir() + std::to_string(vantrel::test::process_id()) + "_" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(BootloaderRefusals, NothingIsSentForAnImageThatCannotBeFlashed) {
    const std::string open = "const uint8_t firmware_image[] = {\n";
    struct Case {
        const char* name;
        std::string text;
        std::string result;  // "@" stands for the file's path
    };
    const Case cases[] = {
        {"vendor 0x46", "int firmware_info[] = {0x46, 0x1A, 0x60, 0x03};\n" + open + "1, 2\n};\n",
         "Error: Unexpected Vendor ID, Check C file"},
        {"no bytes", "int firmware_info[] = {0x45, 0x1A, 0x60, 0x03};\n" + open + "};\n",
         "Error: The image file holds no firmware bytes"},
        {"no data block", "int firmware_info[] = {0x45, 0x1A, 0x60, 0x03};\n",
         "Error: The image file holds no firmware bytes"},
        {"byte above 255", open + "1, 2,\n3, 0x100,\n};\n", "Error: Invalid image byte in @ line 3: 256 is outside 0-255"},
        {"comment in the data", open + "1, 2, /* end */\n};\n", "Error: Invalid integer in @ line 2: '/*end*/'"},
        {"cut short", open + "1, 2,\n", "Error: Invalid image file @: the data block opened at line 1 has no closing '}'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        auto bl = board.bootloader();
        const auto path = write_file("refused.c", c.text);
        std::string expected = c.result;
        if (const auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, path);
        EXPECT_EQ(bl->bootload(path), expected);
        EXPECT_TRUE(board.bus.log().empty());
        EXPECT_FALSE(bl->flashing_incomplete());
    }
    Board board;
    auto bl = board.bootloader();
    EXPECT_EQ(bl->bootload(std::string("/nonexistent/fw.c")),
              "Error: Unable to open image file /nonexistent/fw.c: No such file or directory");
    EXPECT_TRUE(board.bus.log().empty());
}

TEST(BootloaderRefusals, NoChipFoundIsAnErrorAndNothingIsSent) {
    Board board(std::vector<int>{});
    auto bl = board.bootloader(std::nullopt);
    EXPECT_TRUE(bl->valid_i2c_addresses().empty());
    board.bus.clear_log();
    EXPECT_EQ(bl->bootload(make_image(counting_bytes(8))), "Error: No PX881x chip found on the I2C bus");
    EXPECT_TRUE(board.bus.log().empty());
}

TEST(BootloaderRefusals, BootloadFromAFileUsesTheSampleImage) {
    Board board;
    auto bl = board.bootloader();
    EXPECT_EQ(bl->bootload(std::string(BOOTLOADER_TEST_DATA "/sample_image.c")), "Success");
    std::size_t streamed = 0;
    for (const auto& t : board.bus.log()) {
        if (t.op == Op::WriteStream) streamed += t.data.size();
    }
    EXPECT_EQ(streamed, 96u);
}

// Fails the stream after its first packet, as a bridge that goes away mid-update.
class FailingStreamBus : public SimBus {
public:
    void WriteStream(int slave_address, int register_address, const std::vector<std::uint8_t>& data,
                     int packet_size) override {
        if (++streams_ > 1) throw TimeoutError("I2C write timed out");
        SimBus::WriteStream(slave_address, register_address, data, packet_size);
    }

private:
    int streams_ = 0;
};

TEST(BootloaderBusErrors, AnErrorMidUpdatePassesUnchangedAndMarksTheFlashingIncomplete) {
    FailingStreamBus bus;
    bus.files().add(0x7F);
    bus.files().add(0x20)[CHIP_REVISION] = 0xFF;
    Bootloader bl(&bus, std::vector<int>{0x20}, 400000, [](double) {});
    bl.set_packet_size(4);
    bl.set_progress([](std::size_t, std::size_t) {});  // one stream call per packet
    EXPECT_THROW(
        {
            try {
                bl.bootload(make_image(counting_bytes(12)));
            } catch (const TimeoutError& e) {
                EXPECT_STREQ(e.what(), "I2C write timed out");
                throw;
            }
        },
        TimeoutError);
    EXPECT_TRUE(bl.flashing_incomplete());
    EXPECT_EQ(bus.log().back(), (Transfer{Op::WriteStream, 0x7F, 0x61, {1, 2, 3, 4}}));
}

TEST(BootloaderBusErrors, AChipThatVanishesBeforeFlashingLeavesEverythingUntouched) {
    Board board;
    auto bl = board.bootloader(std::vector<int>{0x20, 0x24});  // nothing answers at 0x24
    EXPECT_THROW(
        {
            try {
                bl->bootload(make_image(counting_bytes(8)));
            } catch (const NAKError& e) {
                EXPECT_STREQ(e.what(), "Slave address was NACKed: 7b 0x24");
                throw;
            }
        },
        NAKError);
    EXPECT_FALSE(bl->flashing_incomplete());
    EXPECT_FALSE(board.wrote_anything());
}

// Answers like register files but fails with a time-out at one address.
class TimeoutAt : public vboard::RegisterFiles {
public:
    explicit TimeoutAt(int address) : address_(address) {}
    bool read(int address, int reg, std::uint8_t* out, std::size_t count) override {
        if (address == address_) throw TimeoutError("I2C read timed out");
        return RegisterFiles::read(address, reg, out, count);
    }

private:
    int address_;
};

TEST(BootloaderSearch, ResetsThenKeepsEveryCandidateThatAnswers) {
    Board board({0x20, 0x2A, 0x3E});
    board.bus.files().add(0x21);  // odd addresses are not candidates
    board.bus.files().add(0x40);  // nor are those above 0x3E
    auto bl = board.bootloader(std::nullopt);
    EXPECT_THAT(bl->valid_i2c_addresses(), ElementsAre(0x20, 0x2A, 0x3E));
    EXPECT_THAT(board.steps(), ElementsAre("ResetSystem", "wait 0.03", "Read 0x20 0x41 [26]", "Read 0x2a 0x41 [26]",
                                           "Read 0x3e 0x41 [26]"));
    EXPECT_EQ(bl->possible_bootloader_addresses.size(), 16u);
}

TEST(BootloaderSearch, ErrorsOtherThanNakPassToTheCaller) {
    auto target = std::make_shared<TimeoutAt>(0x24);
    target->add(0x20);
    SimBus bus(target);
    EXPECT_THROW(Bootloader(&bus, std::nullopt, 400000, [](double) {}), TimeoutError);
}

TEST(BootloaderSearch, AGivenChipListIsUsedAsItIsAndChecked) {
    Board board;
    auto bl = board.bootloader(std::vector<int>{0x22});
    EXPECT_THAT(bl->valid_i2c_addresses(), ElementsAre(0x22));
    EXPECT_TRUE(board.bus.log().empty());
    EXPECT_THROW(
        {
            try {
                board.bootloader(std::vector<int>{0x20, 0x80});
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(), "Invalid I2C address: 128");
                throw;
            }
        },
        ValueError);
}

// A bus that says when it is destroyed.
class WatchedBus : public SimBus {
public:
    explicit WatchedBus(std::shared_ptr<bool> destroyed) : destroyed_(std::move(destroyed)) {}
    ~WatchedBus() override { *destroyed_ = true; }

private:
    std::shared_ptr<bool> destroyed_;
};

class OwnBus : public ::testing::Test {
protected:
    void TearDown() override { set_bus_driver_list(std::nullopt); }
};

TEST_F(OwnBus, OpensItsBusWithGetBusAtItsBaudAndDestroysItWithItself) {
    auto destroyed = std::make_shared<bool>(false);
    WatchedBus* opened = nullptr;
    set_bus_driver_list(std::vector<BusDriverEntry>{
        {"SimBus", {}, [&](const BusOptions&) {
             auto bus = std::make_unique<WatchedBus>(destroyed);
             bus->files().add(0x20);
             opened = bus.get();
             return std::unique_ptr<Bus>(std::move(bus));
         }}});
    {
        Bootloader bl(nullptr, std::nullopt, 400000, [](double) {});
        ASSERT_NE(opened, nullptr);
        EXPECT_TRUE(bl.owns_bus());
        EXPECT_EQ(&bl.i2c_handle(), opened);
        EXPECT_DOUBLE_EQ(opened->baud(), 400000);
        EXPECT_THAT(bl.valid_i2c_addresses(), ElementsAre(0x20));
        EXPECT_FALSE(*destroyed);
    }
    EXPECT_TRUE(*destroyed);
}

TEST_F(OwnBus, ABorrowedBusOutlivesTheBootloader) {
    SimBus bus;
    {
        Bootloader bl(&bus, std::vector<int>{}, 400000, [](double) {});
        EXPECT_FALSE(bl.owns_bus());
    }
    EXPECT_FALSE(bus.closed());
    EXPECT_NO_THROW(bus.ResetSystem());
}

TEST_F(OwnBus, NoBusIsAConnectionErrorAfterTheTransportsMessage) {
    set_bus_driver_list(std::vector<BusDriverEntry>{});
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(
        {
            try {
                Bootloader bl(nullptr, std::vector<int>{0x20}, 400000, [](double) {});
            } catch (const ConnectionError& e) {
                EXPECT_STREQ(e.what(), "Bootloader has no I2C bus: no bridge could be opened");
                throw;
            }
        },
        ConnectionError);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unable to open any i2c buses\n");
}

}  // namespace
}  // namespace vantrel
