#include <array>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vboard/sim_bus.hpp>

namespace vantrel::vboard {
namespace {

using Op = Transfer::Op;

// One chip's register file at 0x20, nothing else on the bus.
class SimBusTest : public ::testing::Test {
protected:
    SimBusTest() { regs = &bus.files().add(0x20); }

    SimBus bus;
    std::array<std::uint8_t, 256>* regs;
};

TEST_F(SimBusTest, ReadsAndWritesRegisterFile) {
    (*regs)[0x41] = 0x19;
    (*regs)[0x2e] = 0x34;
    (*regs)[0x2f] = 0x12;

    EXPECT_EQ(bus.Read(0x20, 0x41), std::make_pair(0, 0x19));
    EXPECT_EQ(bus.Read16(0x20, 0x2e), std::make_pair(0, 0x1234));  // low byte first
    EXPECT_EQ(bus.Write(0x20, 0x14, 0xff), 0);
    EXPECT_EQ((*regs)[0x14], 0xff);
    EXPECT_EQ((*regs)[0x15], 0x00);

    EXPECT_THAT(bus.log(), ::testing::ElementsAre(Transfer{Op::Read, 0x20, 0x41, {0x19}},
                                                  Transfer{Op::Read16, 0x20, 0x2e, {0x34, 0x12}},
                                                  Transfer{Op::Write, 0x20, 0x14, {0xff}}));
    EXPECT_EQ(to_string(bus.log()[1]), "Read16 0x20 0x2e [52, 18]");
}

TEST_F(SimBusTest, ReadBlockIsOneLoggedTransferPerBlockOfAtMostTheCap) {
    for (int r = 0; r < 256; ++r) (*regs)[static_cast<std::size_t>(r)] = static_cast<std::uint8_t>(255 - r);
    std::array<std::uint8_t, 5> block{};
    bus.ReadBlock(0x20, 0xFB, block);
    EXPECT_THAT(block, ::testing::ElementsAre(4, 3, 2, 1, 0));
    EXPECT_THAT(bus.log(), ::testing::ElementsAre(Transfer{Op::ReadBlock, 0x20, 0xFB, {4, 3, 2, 1, 0}}));
    EXPECT_EQ(to_string(bus.log()[0]), "ReadBlock 0x20 0xfb [4, 3, 2, 1, 0]");

    bus.clear_log();
    bus.set_block_read_max(2);
    bus.ReadBlock(0x20, 0x10, block);
    EXPECT_THAT(bus.log(), ::testing::ElementsAre(Transfer{Op::ReadBlock, 0x20, 0x10, {0xEF, 0xEE}},
                                                  Transfer{Op::ReadBlock, 0x20, 0x12, {0xED, 0xEC}},
                                                  Transfer{Op::ReadBlock, 0x20, 0x14, {0xEB}}));

    EXPECT_THROW(bus.ReadBlock(0x30, 0x10, block), NAKError);
    EXPECT_THROW(bus.ReadBlock(0x20, 0xFC, block), ValueError);  // past register 0xff
    EXPECT_THROW(bus.set_block_read_max(0), ValueError);
    EXPECT_EQ(bus.log().size(), 3u);
}

TEST_F(SimBusTest, UnknownAddressIsNacked) {
    const std::function<void()> ops[] = {
        [&] { bus.Read(0x21, 0x41); },
        [&] { bus.Read16(0x21, 0x2e); },
        [&] { bus.Write(0x21, 0x14, 1); },
        [&] { bus.WriteStream(0x21, 0x14, {1, 2, 3}, 2); },
    };
    for (const auto& op : ops) {
        try {
            op();
            ADD_FAILURE() << "expected NAKError";
        } catch (const NAKError& e) {
            EXPECT_STREQ(e.what(), "Slave address was NACKed: 7b 0x21");
        }
    }
    EXPECT_TRUE(bus.log().empty());  // the log holds acknowledged transfers only
}

TEST_F(SimBusTest, OutOfRangeArgumentsRefusedBeforeTransfer) {
    struct Case {
        std::function<void()> op;
        const char* message;
    };
    const Case cases[] = {
        {[&] { bus.Read(0x20, 256); }, "Invalid register address: 256"},
        {[&] { bus.Read(0x20, -1); }, "Invalid register address: -1"},
        {[&] { bus.Read16(0x20, 300); }, "Invalid register address: 300"},
        {[&] { bus.Write(0x20, 0x14, 256); }, "Invalid data byte: 256"},
        {[&] { bus.Write(0x20, 0x14, -1); }, "Invalid data byte: -1"},
        {[&] { bus.Write(0x20, 0x100, 1); }, "Invalid register address: 256"},
        {[&] { bus.Write(0x80, 0x14, 1); }, "Invalid slave address: 128"},
        {[&] { bus.WriteStream(0x20, 0x14, {1}, -1); }, "Invalid packet size: -1"},
        // A two-byte read cannot run past the last register.
        {[&] { bus.Read16(0x20, 0xff); }, "Register run 0xff+2 is outside 0x00-0xff"},
        {[&] { bus.ResetSystem(-1); }, "Invalid reset time: -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            c.op();
            ADD_FAILURE() << "expected ValueError";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_TRUE(bus.log().empty());
    EXPECT_EQ((*regs)[0x14], 0);
}

struct StreamCase {
    int packet_size;
    std::size_t length;
    std::vector<std::size_t> packets;
};

class SimBusStreamTest : public SimBusTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(SimBusStreamTest, SplitsIntoPacketsInOrder) {
    const StreamCase& c = GetParam();
    std::vector<std::uint8_t> data(c.length);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);

    // A register file that stores each transfer from the same register address keeps only the last.
    bus.WriteStream(0x20, 0x00, data, c.packet_size);

    ASSERT_EQ(bus.log().size(), c.packets.size());
    std::size_t pos = 0;
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
        SCOPED_TRACE(i);
        const Transfer& t = bus.log()[i];
        EXPECT_EQ(t.op, Op::WriteStream);
        EXPECT_EQ(t.address, 0x20);
        EXPECT_EQ(t.reg, 0x00);
        EXPECT_EQ(t.data, std::vector<std::uint8_t>(data.begin() + static_cast<long>(pos),
                                                    data.begin() + static_cast<long>(pos + c.packets[i])));
        pos += c.packets[i];
    }
    EXPECT_EQ(pos, c.length);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SimBusStreamTest,
                         ::testing::Values(StreamCase{0, 5, {5}}, StreamCase{2, 5, {2, 2, 1}},
                                           StreamCase{60, 130, {60, 60, 10}}, StreamCase{60, 120, {60, 60}},
                                           StreamCase{8, 3, {3}}, StreamCase{4, 0, {}}, StreamCase{0, 0, {}}));

TEST_F(SimBusTest, ClosedBusRefusesEveryOperation) {
    bus.Close();
    EXPECT_TRUE(bus.closed());
    const std::function<void()> ops[] = {
        [&] { bus.Read(0x20, 0); },
        [&] { bus.Read16(0x20, 0); },
        [&] { bus.Write(0x20, 0, 0); },
        [&] { bus.WriteStream(0x20, 0, {1}); },
        [&] { bus.ResetSystem(); },
        [&] { bus.ToggleOss(); },
        [&] { bus.get_interrupt_active(); },
    };
    for (const auto& op : ops) {
        try {
            op();
            ADD_FAILURE() << "expected ConnectionError";
        } catch (const ConnectionError& e) {
            EXPECT_STREQ(e.what(), "SimBus is closed");
        }
    }
    EXPECT_TRUE(bus.log().empty());
}

TEST_F(SimBusTest, LoggingCanBeSwitchedOff) {
    bus.set_logging(false);
    bus.Write(0x20, 1, 2);
    EXPECT_EQ(bus.Read(0x20, 1).second, 2);
    EXPECT_TRUE(bus.log().empty());
    bus.set_logging(true);
    bus.Read(0x20, 1);
    EXPECT_EQ(bus.log().size(), 1u);
    bus.clear_log();
    EXPECT_TRUE(bus.log().empty());
}

// Records the line operations that reach the target.
class LineTarget : public I2cTarget {
public:
    bool read(int, int, std::uint8_t*, std::size_t) override { return false; }
    bool write(int, int, const std::uint8_t*, std::size_t) override { return false; }
    void reset_pulse(double seconds) override { resets.push_back(seconds); }
    void toggle_oss() override { ++toggles; }
    bool interrupt_active() override { return interrupt; }

    std::vector<double> resets;
    int toggles = 0;
    bool interrupt = false;
};

TEST(SimBusLines, LineOperationsReachTargetAndAreLogged) {
    auto target = std::make_shared<LineTarget>();
    SimBus bus(target);
    bus.ResetSystem();
    bus.ResetSystem(0.5);
    bus.ToggleOss();
    EXPECT_FALSE(bus.get_interrupt_active());
    target->interrupt = true;
    EXPECT_TRUE(bus.get_interrupt_active());

    EXPECT_THAT(target->resets, ::testing::ElementsAre(0.1, 0.5));
    EXPECT_EQ(target->toggles, 1);
    EXPECT_THAT(bus.log(), ::testing::ElementsAre(Transfer{Op::ResetSystem, 0, 0, {}},
                                                  Transfer{Op::ResetSystem, 0, 0, {}},
                                                  Transfer{Op::ToggleOss, 0, 0, {}}));
    EXPECT_EQ(to_string(bus.log()[2]), "ToggleOss");

    try {
        bus.files();
        FAIL() << "expected LookupError";
    } catch (const LookupError& e) {
        EXPECT_STREQ(e.what(), "SimBus reaches a target other than plain register files");
    }
    EXPECT_THROW(SimBus(nullptr), ValueError);
}

TEST(SimBusBaud, UpdateBaudIsRemembered) {
    SimBus bus;
    EXPECT_EQ(bus.baud(), 100000.0);
    bus.update_baud(400000);
    EXPECT_EQ(bus.baud(), 400000.0);
}

TEST(RegisterFiles, TransfersRunOverConsecutiveRegisters) {
    RegisterFiles files;
    auto& file = files.add(0x21, 0xaa);
    EXPECT_EQ(file[0x00], 0xaa);
    EXPECT_TRUE(files.has(0x21));
    EXPECT_FALSE(files.has(0x20));

    const std::uint8_t in[3] = {1, 2, 3};
    ASSERT_TRUE(files.write(0x21, 0xfd, in, 3));
    EXPECT_EQ(file[0xfc], 0xaa);
    EXPECT_EQ(file[0xfd], 1);
    EXPECT_EQ(file[0xff], 3);

    std::uint8_t out[2] = {};
    ASSERT_TRUE(files.read(0x21, 0xfe, out, 2));
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 3);

    EXPECT_FALSE(files.read(0x20, 0, out, 1));  // no file: not acknowledged
    EXPECT_FALSE(files.write(0x20, 0, in, 1));

    EXPECT_THROW(files.write(0x21, 0xfe, in, 3), ValueError);
    EXPECT_EQ(file[0xfe], 2);  // nothing written by the refused run
    try {
        files.at(0x22);
        FAIL() << "expected LookupError";
    } catch (const LookupError& e) {
        EXPECT_STREQ(e.what(), "No register file at address 0x22");
    }
    EXPECT_THROW(files.add(0x80), ValueError);
}

}  // namespace
}  // namespace vantrel::vboard
