// The bytes BusFT260EV1 puts on the USB, checked against the FT260 model: clock, set-up, register
// exchanges, the transaction engine's pieces and flags, stream writes and GPIO reports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include <fmt/format.h>

#include <vboard/board.hpp>
#include <vboard/clock.hpp>

#include "rig.hpp"

namespace vantrel::ft260_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<Bytes> ft260_outputs(const Ft260Model& model) {
    std::vector<Bytes> out;
    for (const auto& r : model.log())
        if (r.kind == HidReport::Kind::Output) out.push_back(r.bytes);
    return out;
}

Bytes iota_bytes(std::size_t n, std::uint8_t first = 1) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

Bytes clock_report(int lo, int hi) {
    Bytes r(65, 0);
    r[0] = 0xA1;
    r[1] = 0x22;
    r[2] = static_cast<std::uint8_t>(lo);
    r[3] = static_cast<std::uint8_t>(hi);
    return r;
}

TEST(Ft260Clock, SendsWholeKilohertzLowByteFirstIn65Bytes) {
    struct Case {
        double hz;
        int lo, hi, khz;
    };
    for (const Case& c : {Case{100000, 0x64, 0x00, 100}, Case{400000, 0x90, 0x01, 400}, Case{99999, 99, 0x00, 99},
                          Case{3400000, 0x48, 0x0D, 3400}}) {
        SCOPED_TRACE(c.hz);
        Rig rig;
        rig.bus->update_baud(c.hz);
        EXPECT_THAT(rig.features_set(), ElementsAre(clock_report(c.lo, c.hi)));
        EXPECT_EQ(rig.model->clock_khz(), c.khz);
    }
}

TEST(Ft260Clock, RefusesRatesTheReportCannotCarry) {
    Rig rig;
    for (double hz : {999.0, -5.0, 65536000.0}) {
        try {
            rig.bus->update_baud(hz);
            ADD_FAILURE() << hz;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), fmt::format("Invalid I2C clock rate: {}", hz));
        }
    }
    EXPECT_TRUE(rig.features_set().empty());
}

// Opening sets the clock alone; the first use of a line, whichever operation it is, sets up the pin
// functions, reads the lines and releases RSTb, once.
TEST(Ft260Open, SetsTheClockAndLeavesThePinsToTheirFirstUse) {
    const std::function<void(BusFT260EV1&)> first_uses[] = {
        [](BusFT260EV1& bus) { bus.get_gpio_state(); },
        [](BusFT260EV1& bus) { bus.get_interrupt_active(); },
        [](BusFT260EV1& bus) { bus.ResetSystem(0); },
        [](BusFT260EV1& bus) { bus.set_gpio(5, 1); },
    };
    for (std::size_t i = 0; i < std::size(first_uses); ++i) {
        SCOPED_TRACE(i);
        auto files = std::make_shared<vboard::RegisterFiles>();
        files->add(0x20);
        auto model = std::make_shared<Ft260Model>(files, "FT0001");
        BusFT260EV1 bus(std::make_unique<vboard::AttachmentDevice>(std::make_shared<vboard::UsbAttachment>(model)),
                        {{"baud", 100000LL}});
        auto log = model->log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].bytes, clock_report(0x64, 0x00));
        EXPECT_EQ(bus.default_baud(), 100000.0);
        EXPECT_EQ(bus.Read(0x20, 0x41).first, 0);  // a register read needs no line
        model->clear_log();

        first_uses[i](bus);
        log = model->log();
        ASSERT_GE(log.size(), 5u);
        Bytes gpio2(64, 0), gpio3(64, 0);
        gpio2[0] = gpio3[0] = 0xA1;
        gpio2[1] = 0x06;
        gpio3[1] = 0x05;
        EXPECT_EQ(log[0].bytes, gpio2);
        EXPECT_EQ(log[1].bytes, gpio3);
        EXPECT_EQ(log[2].kind, HidReport::Kind::FeatureGet);
        EXPECT_EQ(log[2].bytes[0], 0xB0);
        // GPIO2 level 1, then GPIO2 an input: RSTb released.
        ASSERT_EQ(log[3].bytes.size(), 64u);
        EXPECT_EQ(log[3].bytes[0], 0xB0);
        EXPECT_EQ(log[3].bytes[1] & 0x04, 0x04);
        EXPECT_EQ(log[4].bytes[2] & 0x04, 0x00);
        EXPECT_EQ(bus.parse_gpio_state(2), 1);
        EXPECT_FALSE(model->rstb_low());

        // Set up once: a second use sends only its own reports.
        model->clear_log();
        bus.get_gpio_state();
        ASSERT_EQ(model->log().size(), 1u);
        EXPECT_EQ(model->log()[0].kind, HidReport::Kind::FeatureGet);
    }
}

TEST(Ft260Open, DefaultClockIs400kHz) {
    Rig rig;
    EXPECT_EQ(rig.bus->default_baud(), 400000.0);
    EXPECT_EQ(rig.model->clock_khz(), 400);
}

TEST(Ft260Write, OneReportWithStartStopRegisterThenValueLowByteFirst) {
    struct Case {
        int bytes;
        long long value;
        Bytes report;
    };
    const Case cases[] = {
        {1, 0xAB, {0xD0, 0x20, 0x06, 0x02, 0x2A, 0xAB}},
        {2, 0x1234, {0xD0, 0x20, 0x06, 0x03, 0x2A, 0x34, 0x12}},
        {4, 0x89ABCDEF, {0xD1, 0x20, 0x06, 0x05, 0x2A, 0xEF, 0xCD, 0xAB, 0x89}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Rig rig;
        int result = -1;
        if (c.bytes == 1) result = rig.bus->Write(0x20, 0x2A, static_cast<int>(c.value));
        if (c.bytes == 2) result = rig.bus->Write16(0x20, 0x2A, static_cast<int>(c.value));
        if (c.bytes == 4) result = rig.bus->Write32(0x20, 0x2A, c.value);
        EXPECT_EQ(result, 0);
        EXPECT_THAT(rig.outputs(), ElementsAre(c.report));
        EXPECT_EQ(rig.reg(0x20, 0x2A), c.report[5]);
        EXPECT_EQ(rig.feature_gets(0xC0), 1);
    }
}

TEST(Ft260Write, RefusesValuesThatDoNotFitBeforeSending) {
    Rig rig;
    EXPECT_THROW(
        try { rig.bus->Write(0x20, 0x10, 0x100); } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Invalid data: 256");
            throw;
        },
        ValueError);
    EXPECT_THROW(rig.bus->Write16(0x20, 0x10, -1), ValueError);
    EXPECT_THROW(rig.bus->Write(0x80, 0x10, 1), ValueError);
    EXPECT_THROW(rig.bus->Write(0x20, 0x100, 1), ValueError);
    EXPECT_TRUE(rig.outputs().empty());
}

TEST(Ft260Read, AddressesTheRegisterThenReadsWithRepeatedStartAndStop) {
    struct Case {
        int bytes;
        long long expected;
    };
    for (const Case& c : {Case{1, 0x00}, Case{2, 0x1200}, Case{4, 0x56341200}}) {
        SCOPED_TRACE(c.bytes);
        Rig rig;
        rig.reg(0x21, 0x30) = 0x00;
        rig.reg(0x21, 0x31) = 0x12;
        rig.reg(0x21, 0x32) = 0x34;
        rig.reg(0x21, 0x33) = 0x56;
        std::pair<int, long long> got;
        if (c.bytes == 1) got = rig.bus->Read(0x21, 0x30);
        if (c.bytes == 2) got = rig.bus->Read16(0x21, 0x30);
        if (c.bytes == 4) got = rig.bus->Read32(0x21, 0x30);
        EXPECT_EQ(got, (std::pair<int, long long>{0, c.expected}));
        EXPECT_THAT(rig.outputs(), ElementsAre(Bytes{0xD0, 0x21, 0x02, 0x01, 0x30},
                                               Bytes{0xC2, 0x21, 0x07, static_cast<std::uint8_t>(c.bytes), 0x00}));
        EXPECT_EQ(rig.feature_gets(0xC0), 2);
        EXPECT_EQ(rig.model->protocol_errors(), 0);
    }
}

struct EngineCase {
    const char* name;
    std::size_t data_bytes;  // after the register address
    int receive;
    std::vector<Piece> pieces;
};

class Ft260Engine : public ::testing::TestWithParam<EngineCase> {};

TEST_P(Ft260Engine, CutsTheSendListAndReadsTheAnswer) {
    const EngineCase& c = GetParam();
    Rig rig;
    rig.reg(0x20, 0x41) = 0x25;
    rig.reg(0x20, 0x42) = 0x26;
    rig.reg(0x20, 0x43) = 0x27;
    const Bytes data = iota_bytes(c.data_bytes);
    const Bytes got = rig.bus->execute_transaction(0x20, 0x41, data, c.receive);
    EXPECT_THAT(pieces(rig.outputs()), ElementsAreArray(c.pieces));
    EXPECT_EQ(rig.model->protocol_errors(), 0) << rig.model->last_protocol_error();
    // The send list arrives whole at the register; the answer is read from the register the write
    // named, which the register files have just been given the data for.
    for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(rig.reg(0x20, 0x41 + static_cast<int>(i)), data[i]) << i;
    Bytes expected = data.empty() ? Bytes{0x25, 0x26, 0x27} : data;
    expected.resize(static_cast<std::size_t>(c.receive));
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, Ft260Engine,
    ::testing::Values(
        EngineCase{"RegisterOnlyReceiveOne", 0, 1, {{0xD0, 0x06, 1}, {0xC2, 0x06, 1}}},
        EngineCase{"FourBytes", 3, 0, {{0xD0, 0x02, 3}, {0xD0, 0x04, 1}}},
        EngineCase{"ThreeBytesFitTheAddressPiece", 2, 0, {{0xD0, 0x06, 3}}},
        EngineCase{"SixtyThreeBytes", 62, 0, {{0xD0, 0x02, 3}, {0xDE, 0x04, 60}}},
        EngineCase{"SixtyFourBytes", 63, 0, {{0xD0, 0x02, 3}, {0xDE, 0x00, 60}, {0xD0, 0x04, 1}}},
        EngineCase{"ReceiveThree", 0, 3, {{0xD0, 0x06, 1}, {0xC2, 0x02, 1}, {0xC2, 0x04, 2}}},
        EngineCase{"SendThenReceiveTwo", 4, 2, {{0xD0, 0x02, 3}, {0xD0, 0x04, 2}, {0xC2, 0x02, 1}, {0xC2, 0x04, 1}}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Ft260Engine, CollectsAnswersLongerThanOneInputReport) {
    Rig rig;
    for (int r = 0; r < 200; ++r) rig.reg(0x20, r) = static_cast<std::uint8_t>(r ^ 0x5A);
    const Bytes got = rig.bus->execute_transaction(0x20, 0x00, {}, 130);
    ASSERT_EQ(got.size(), 130u);
    for (int r = 0; r < 130; ++r) EXPECT_EQ(got[static_cast<std::size_t>(r)], r ^ 0x5A) << r;
    EXPECT_THAT(pieces(rig.outputs()), ElementsAre(Piece{0xD0, 0x06, 1}, Piece{0xC2, 0x02, 1}, Piece{0xC2, 0x04, 129}));
}

TEST(Ft260Engine, RecordFormTakesTheFirstSendByteAsRegister) {
    Rig rig;
    rig.reg(0x20, 0x41) = 0x25;
    EXPECT_EQ(rig.bus->execute_transaction(Transaction(0x20, {0x41}, 1)), Bytes{0x25});
    EXPECT_EQ(rig.bus->execute_transaction(Transaction(0x20, {0x10, 0x77}, 0)), Bytes{});
    EXPECT_EQ(rig.reg(0x20, 0x10), 0x77);
    try {
        rig.bus->execute_transaction(Transaction(0x20, {}, 1));
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Transaction to 0x20 has no bytes to send: the first is the register address");
    }
}

// A device that answers status reads with idle and hands out scripted input reports.
class ScriptedDevice : public hid::Device {
public:
    explicit ScriptedDevice(std::vector<Bytes> inputs) : inputs_(std::move(inputs)) {}
    int write(const std::uint8_t*, std::size_t length) override { return static_cast<int>(length); }
    int read_timeout(std::uint8_t* data, std::size_t length, int ms) override {
        // Nothing is waiting before the read request: the drain before a read finds nothing.
        if (ms == 0 || next_ >= inputs_.size()) return 0;
        const Bytes& r = inputs_[next_++];
        std::copy_n(r.begin(), std::min(r.size(), length), data);
        return static_cast<int>(std::min(r.size(), length));
    }
    int send_feature_report(const std::uint8_t*, std::size_t length) override { return static_cast<int>(length); }
    int get_feature_report(std::uint8_t* data, std::size_t length) override {
        if (data[0] == 0xC0) {
            data[1] = 0x20;
            return 5;
        }
        std::fill_n(data + 1, length - 1, 0);
        return 5;
    }
    std::string error() override { return "scripted"; }

private:
    std::vector<Bytes> inputs_;
    std::size_t next_ = 0;
};

TEST(Ft260Engine, TakesOnlyTheMissingBytesFromAnOverlongReport) {
    // Three bytes wanted; the first report claims four.
    BusFT260EV1 bus(std::make_unique<ScriptedDevice>(std::vector<Bytes>{{0xD0, 4, 1, 2, 3, 4}, {0xD0, 2, 9, 9}}));
    EXPECT_EQ(bus.execute_transaction(0x20, 0x00, {}, 3), (Bytes{1, 2, 3}));
}

TEST(Ft260Engine, SkipsEmptyReadsAndJoinsShortReports) {
    BusFT260EV1 bus(std::make_unique<ScriptedDevice>(std::vector<Bytes>{{0xD0, 1, 7, 0, 0, 0}, {0xD0, 1, 8, 0, 0, 0}}));
    EXPECT_EQ(bus.execute_transaction(0x20, 0x00, {}, 2), (Bytes{7, 8}));
}

struct StreamCase {
    const char* name;
    std::size_t bytes;
    int packet;
    std::vector<Piece> pieces;
};

class Ft260Stream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Ft260Stream, EachPieceIsATransactionWithAOneByteRead) {
    const StreamCase& c = GetParam();
    Rig rig;
    rig.bus->WriteStream(0x20, 0x00, iota_bytes(c.bytes), c.packet);
    EXPECT_THAT(pieces(rig.outputs()), ElementsAreArray(c.pieces));
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, Ft260Stream,
    ::testing::Values(StreamCase{"ThirtyTwoBy16", 32, 16,
                                 {{0xD0, 0x02, 3}, {0xD3, 0x04, 14}, {0xC2, 0x06, 1},
                                  {0xD0, 0x02, 3}, {0xD3, 0x04, 14}, {0xC2, 0x06, 1}}},
                      StreamCase{"ThirtyTwoWhole", 32, 0, {{0xD0, 0x02, 3}, {0xD7, 0x04, 30}, {0xC2, 0x06, 1}}},
                      StreamCase{"ThirtyThreeBy16", 33, 16,
                                 {{0xD0, 0x02, 3}, {0xD3, 0x04, 14}, {0xC2, 0x06, 1},
                                  {0xD0, 0x02, 3}, {0xD3, 0x04, 14}, {0xC2, 0x06, 1},
                                  {0xD0, 0x06, 2}, {0xC2, 0x06, 1}}},
                      StreamCase{"EmptyListStillAddresses", 0, 8, {{0xD0, 0x06, 1}, {0xC2, 0x06, 1}}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Ft260Stream, DeliversEveryByteToTheRegisterInOrder) {
    // Behind the model the register files take a multi-byte write over consecutive registers, so
    // each piece lands at the stream's register onwards.
    Rig rig;
    rig.bus->WriteStream(0x20, 0x80, iota_bytes(8, 0x10), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.reg(0x20, 0x80 + i), 0x14 + i);
    EXPECT_THROW(rig.bus->WriteStream(0x20, 0x80, {1}, -1), ValueError);
}

TEST(Ft260Stream, BroadcastStreamReachesEveryChipWithoutAReadBack) {
    // On the board no chip answers a read at the broadcast address, so a read-back there could
    // only be refused until the driver gave up.
    auto board = std::make_shared<vboard::Board>(std::make_shared<vboard::ManualClock>());
    board->add_chip("PX8814", 0x20);
    board->add_chip("PX8814", 0x22);
    auto model = std::make_shared<Ft260Model>(board, "FT0001");
    BusFT260EV1 bus(std::make_unique<vboard::AttachmentDevice>(std::make_shared<vboard::UsbAttachment>(model)));
    bus.set_limits(fast_limits());
    model->clear_log();
    bus.WriteStream(0x7F, 0x01, {0x55}, 0);  // INTERRUPT_MASK of every quad
    EXPECT_THAT(pieces(ft260_outputs(*model)), ElementsAre(Piece{0xD0, 0x06, 2}));
    for (int address : {0x20, 0x21, 0x22, 0x23}) EXPECT_EQ(bus.Read(address, 0x01).second, 0x55) << address;

    model->clear_log();
    bus.WriteStream(0x20, 0x01, {0x66}, 0);  // a chip's own address still reads back
    EXPECT_THAT(pieces(ft260_outputs(*model)), ElementsAre(Piece{0xD0, 0x06, 2}, Piece{0xC2, 0x06, 1}));
}

TEST(Ft260Gpio, ChangesSendTheWholeCopyAndKeepInputLevelsAsRead) {
    Rig rig;
    rig.target->intb_active = false;
    rig.bus->get_gpio_state();
    const Bytes before(rig.bus->gpio_state().begin(), rig.bus->gpio_state().end());
    EXPECT_EQ(before[0], 0xB0);
    // The model answers 5 bytes; the copy is extended with zeros.
    EXPECT_TRUE(std::all_of(before.begin() + 5, before.end(), [](std::uint8_t b) { return b == 0; }));
    rig.model->clear_log();

    rig.bus->set_gpio(5, 0);
    rig.bus->configure_gpio(5, 1);
    rig.bus->set_gpio(12, 1);
    rig.bus->configure_gpios({{4, 1}, {12, 1}});
    rig.bus->set_gpios({{4, 1}, {5, 3}});  // only the lowest bit counts
    const auto sent = rig.features_set();
    ASSERT_EQ(sent.size(), 5u);
    for (const auto& r : sent) EXPECT_EQ(r.size(), 64u);
    EXPECT_EQ(sent[0][1], before[1] & ~0x20);
    EXPECT_EQ(sent[1][2], before[2] | 0x20);
    EXPECT_EQ(sent[2][3], before[3] | 0x10);
    EXPECT_EQ(sent[3][2], before[2] | 0x30);
    EXPECT_EQ(sent[3][4], 0x10);
    EXPECT_EQ(sent[4][1], before[1] | 0x30);
    EXPECT_EQ(rig.model->gpio_directions() & 0x1030, 0x1030);
    EXPECT_EQ(rig.model->gpio_levels() & 0x1030, 0x1030);
}

TEST(Ft260Gpio, ReadsRefreshTheCopyAndGiveGpio0To7) {
    Rig rig;
    rig.target->intb_active = true;
    const auto levels = rig.bus->get_gpios();
    ASSERT_EQ(levels.size(), 8u);
    EXPECT_EQ(levels.begin()->first, 0);
    EXPECT_EQ(levels.rbegin()->first, 7);
    EXPECT_EQ(levels.at(3), 0);  // INTb asserted
    EXPECT_EQ(levels.at(2), 1);  // RSTb released, pulled up
    EXPECT_EQ(rig.bus->parse_gpio_state(3), 0);
    rig.target->intb_active = false;
    EXPECT_EQ(rig.bus->parse_gpio_state(3), 0);  // the copy is not read again
    EXPECT_EQ(rig.bus->get_gpio(3), 1);
    EXPECT_EQ(rig.bus->get_gpio_count(), 8);
    EXPECT_THROW(rig.bus->get_gpio(16), ValueError);
    EXPECT_THROW(rig.bus->set_gpio(-1, 0), ValueError);
}

TEST(Ft260Gpio, ResetPullsRstbLowForTheTimeThenReleasesIt) {
    Rig rig;
    rig.bus->ResetSystem(0.02);
    const auto sent = rig.features_set();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0][2] & 0x04, 0x04);  // output
    EXPECT_EQ(sent[1][1] & 0x04, 0x00);  // low
    EXPECT_EQ(sent[2][1] & 0x04, 0x04);  // high
    EXPECT_EQ(sent[3][2] & 0x04, 0x00);  // input again
    EXPECT_EQ(rig.target->resets, 1);
    EXPECT_GE(rig.target->last_reset_sec, 0.02);
    EXPECT_FALSE(rig.model->rstb_low());
}

TEST(Ft260Gpio, ChipHeldInResetDoesNotAnswer) {
    Rig rig;
    rig.bus->configure_gpio(2, 1);
    rig.bus->set_gpio(2, 0);
    EXPECT_THROW(rig.bus->Read(0x20, 0x41), NAKError);
    rig.bus->set_gpio(2, 1);
    EXPECT_EQ(rig.bus->Read(0x20, 0x41).first, 0);
}

TEST(Ft260Interrupt, WaitReadsAtLeastOnceAndSeesHostDrivenIntb) {
    Rig rig;
    EXPECT_EQ(rig.bus->WaitForInterrupt(0), 0);
    EXPECT_EQ(rig.feature_gets(0xB0), 1);
    EXPECT_FALSE(rig.bus->get_interrupt_active());

    rig.bus->set_intb(0);
    rig.model->clear_log();
    EXPECT_EQ(rig.bus->WaitForInterrupt(1000), 1);
    EXPECT_EQ(rig.feature_gets(0xB0), 1);
    EXPECT_TRUE(rig.bus->get_interrupt_active());

    rig.bus->set_intb(1);
    EXPECT_EQ(rig.model->gpio_directions() & 0x08, 0);
    EXPECT_EQ(rig.bus->WaitForInterrupt(5), 0);
    rig.target->intb_active = true;
    EXPECT_EQ(rig.bus->WaitForInterrupt(5), 1);
    EXPECT_TRUE(rig.bus->get_interrupt_active());
}

TEST(Ft260Interrupt, SetIntbOrderDrivesLowWithoutAGlitchHigh) {
    Rig rig;
    rig.bus->set_intb(0);
    auto sent = rig.features_set();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][2] & 0x08, 0x08);  // output first
    EXPECT_EQ(sent[1][1] & 0x08, 0x00);  // then low
    rig.model->clear_log();
    rig.bus->set_intb(1);
    sent = rig.features_set();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][1] & 0x08, 0x08);  // high first
    EXPECT_EQ(sent[1][2] & 0x08, 0x00);  // then input
}

TEST(Ft260Bus, HasNoOssLine) {
    Rig rig;
    try {
        rig.bus->ToggleOss();
        ADD_FAILURE();
    } catch (const AttributeError& e) {
        EXPECT_STREQ(e.what(), "BusFT260EV1 has no OSS line: ToggleOss needs a CP2112 bridge");
    }
    EXPECT_EQ(rig.bus->name(), "BusFT260EV1");
}

TEST(Ft260ReadBlock, EachBlockIsOneWriteAndOneReadRequestWithItsDataInReportsOfSixty) {
    struct Case {
        int reg;
        int count;
        int block_read_max;
        std::vector<int> requests;  // the read requests' lengths
        int input_reports;
    };
    const Case cases[] = {
        {0x2C, 36, 180, {36}, 1},
        {0x00, 60, 180, {60}, 1},
        {0x00, 61, 180, {61}, 2},
        {0x10, 180, 180, {180}, 3},
        {0x00, 256, 180, {180, 76}, 5},   // split at the bridge's default
        {0x2C, 5, 1, {1, 1, 1, 1, 1}, 5},  // capped to register by register
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} from 0x{:02x}, at most {}", c.count, c.reg, c.block_read_max));
        Rig rig({{"block_read_max", static_cast<long long>(c.block_read_max)}});
        for (int r = 0; r < 256; ++r) rig.reg(0x21, r) = static_cast<std::uint8_t>(r ^ 0x5A);
        Bytes got(static_cast<std::size_t>(c.count), 0);
        rig.bus->ReadBlock(0x21, c.reg, got);
        Bytes expected(got.size());
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>((c.reg + static_cast<int>(i)) ^ 0x5A);
        EXPECT_EQ(got, expected);

        std::vector<Piece> want;
        for (const int n : c.requests) {
            want.push_back({0xD0, 0x02, 1});
            want.push_back({0xC2, 0x07, n});
        }
        EXPECT_THAT(pieces(rig.outputs()), ElementsAreArray(want));
        EXPECT_EQ(rig.outputs()[0][4], c.reg);
        EXPECT_EQ(rig.reports(HidReport::Kind::Input).size(), static_cast<std::size_t>(c.input_reports));
        EXPECT_EQ(rig.feature_gets(0xC0), 2 * static_cast<int>(c.requests.size()));
        EXPECT_EQ(rig.model->protocol_errors(), 0);
    }
}

TEST(Ft260ReadBlock, RefusalsShortDataAndBadArgumentsAreErrors) {
    Rig rig;
    rig.bus->set_limits(fast_limits());
    Bytes block(10, 0xEE);
    EXPECT_THROW(rig.bus->ReadBlock(0x30, 0x00, block), NAKError);
    EXPECT_THROW(rig.bus->ReadBlock(0x20, 0xF8, block), ValueError);  // past register 0xff
    EXPECT_EQ(rig.outputs().size(), 1u);  // only the refused address phase

    vboard::Ft260Faults short_data;
    short_data.read_data_limit = 4;
    rig.model->set_faults(short_data);
    try {
        rig.bus->ReadBlock(0x20, 0x00, block);
        ADD_FAILURE() << "no error for short data";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "FT260 FT0001: no I2C data from slave 0x20 within 0.05 s (4 of 10 bytes)");
    }
    EXPECT_THROW(Rig({{"block_read_max", 0LL}}), ValueError);
}

}  // namespace
}  // namespace vantrel::ft260_test
