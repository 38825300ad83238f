// BusCP2112 over our CP2112 libraries and the bridge model: options and their messages, opening,
// register writes and reads with every transfer outcome, stream writes, the bounded waits, bit rate
// and the three chip lines.

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/cp2112.hpp>

#include "rig.hpp"

namespace vantrel {
namespace {

using testing::LineTarget;
using testing::RigTest;
using testing::sent;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class DriverTest : public RigTest {
protected:
    void SetUp() override {
        RigTest::SetUp();
        target = std::make_shared<LineTarget>();
        target->add(0x20);
        target->add(0x21);
        model = rig().add_cp2112(target, "CP0001");
    }

    std::unique_ptr<BusCP2112> open(const BusOptions& options = {}) {
        CaptureStdout();
        std::unique_ptr<BusCP2112> bus;
        try {
            bus = std::make_unique<BusCP2112>(options);
        } catch (...) {
            printed = GetCapturedStdout();
            throw;
        }
        printed = GetCapturedStdout();
        return bus;
    }

    std::shared_ptr<LineTarget> target;
    std::shared_ptr<vboard::Cp2112Model> model;
    std::string printed;
};

TEST_F(DriverTest, ConstructionOpensAndSendsTheDefaultConfiguration) {
    auto bus = open();
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(bus->IsOpened());
    // 400 kHz: the chips' bus rate, which also keeps a block's transfer within a USB frame or so.
    EXPECT_EQ(bus->GetSmbusConfig(), std::make_tuple(400000LL, 0x40, false, 500, 500, true, 100));
    EXPECT_EQ(bus->GetGpioConfig(), std::make_tuple(0x03, 0x03, 0x06, 0));
    // OSS, RSTb and INTb are all released.
    EXPECT_EQ(model->pin_levels() & 0x1C, 0x1C);
    EXPECT_EQ(bus->name(), "BusCP2112");
}

// A command that only reads the chip spends no report on the lines: the GPIO set-up waits for the
// first GPIO call, whichever it is, and is sent once, with the options given at construction.
TEST_F(DriverTest, TheLinesAreSetUpOnTheirFirstUseOnly) {
    const std::vector<std::pair<std::string, std::function<void(BusCP2112&)>>> first_uses = {
        {"ReadLatch", [](BusCP2112& bus) { bus.ReadLatch(); }},
        {"get_interrupt_active", [](BusCP2112& bus) { bus.get_interrupt_active(); }},
        {"WriteLatch", [](BusCP2112& bus) { bus.WriteLatch(0xFF, 0x00); }},
        {"GetGpioConfig", [](BusCP2112& bus) { bus.GetGpioConfig(); }},
        {"ToggleOss", [](BusCP2112& bus) { bus.ToggleOss(); }},
        {"ResetSystem", [](BusCP2112& bus) { bus.ResetSystem(0); }},
    };
    const auto gpio_sets = [&] {
        int n = 0;
        for (const auto& t : model->log()) n += t.kind == vboard::Cp2112Traffic::Kind::FeatureSet && t.bytes[0] == 0x02;
        return n;
    };
    for (const auto& [name, use] : first_uses) {
        SCOPED_TRACE(name);
        model->clear_log();
        auto bus = open({{"io_clkDiv", 5LL}});
        EXPECT_EQ(bus->Read(0x20, 0x11).first, 2);
        bus->SetBitRate(100000);
        EXPECT_EQ(gpio_sets(), 0);
        use(*bus);
        EXPECT_GE(gpio_sets(), 1);
        EXPECT_EQ(model->gpio_function(), 0x06);
        EXPECT_EQ(model->gpio_clock_divider(), 5);
        const int after_first = gpio_sets();
        bus->ReadLatch();
        EXPECT_EQ(gpio_sets(), after_first);
        // RSTb is released again whatever the use did with it.
        EXPECT_EQ(model->pin_levels() & 0x08, 0x08);
    }
}

struct OptionCase {
    std::string name;
    OptionValue value;
    std::string message;  // printed by the set-up
    OptionValue kept;     // the option's value afterwards
};

class OptionMessageTest : public DriverTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionMessageTest, OutOfRangeValuesArePrintedAndLeftAtTheirDefault) {
    const OptionCase& c = GetParam();
    auto bus = open(BusOptions{{c.name, c.value}});
    EXPECT_EQ(printed, c.message);
    ASSERT_NE(bus->options().find(c.name), nullptr);
    EXPECT_EQ(option_value_to_string(*bus->options().find(c.name)), option_value_to_string(c.kept));
}

INSTANTIATE_TEST_SUITE_P(
    Table, OptionMessageTest,
    ::testing::Values(
        OptionCase{"smb_address", 1LL, "1 must be between (0x02 - 0xFE). Leaving as default\n", 0x40LL},
        OptionCase{"smb_address", 0xFFLL, "255 must be between (0x02 - 0xFE). Leaving as default\n", 0x40LL},
        OptionCase{"smb_writeTimeout", 1000LL, "", 1000LL},
        OptionCase{"smb_writeTimeout", 1001LL, "1001 must be less than 1000. Leaving as default.\n", 500LL},
        OptionCase{"smb_transferRetries", -1LL,
                   "smb_transferRetries must be a non-negative integer. Leaving as default.\n", 100LL},
        OptionCase{"io_mode", 256LL, "io_mode must be between (0 - 255). Leaving as default.\n", 3LL},
        OptionCase{"dev_index", -1LL, "dev_index must be a non-negative integer. Leaving as default.\n", 0LL},
        OptionCase{"smb_sclLowTimeout", 1LL, "smb_sclLowTimeout must be a boolean value. Leaving as default.\n", true},
        OptionCase{"smb_bitRate", std::string("400000"), "", 400000LL},
        OptionCase{"smb_bitRate", 123456.9, "", 123456LL},
        OptionCase{"identifier", std::string("FT0002"), "", std::string("FT0002")}));

TEST_F(DriverTest, TakenOptionsReachTheBridge) {
    auto bus = open({{"smb_bitRate", 400000LL}, {"smb_transferRetries", 7LL}, {"io_clkDiv", 3LL}});
    EXPECT_EQ(model->clock_hz(), 400000u);
    EXPECT_EQ(model->transfer_retries(), 7);
    bus->ReadLatch();  // the GPIO options go with the first use of a line
    EXPECT_EQ(model->gpio_clock_divider(), 3);
}

TEST_F(DriverTest, ABitRateThatIsNoNumberFailsTheConstruction) {
    EXPECT_THROW_MSG(BusCP2112({{"smb_bitRate", std::string("fast")}}), ValueError,
                     "invalid literal for int() with base 10: 'fast'");
    EXPECT_FALSE(IsOpened(0));
}

TEST_F(DriverTest, OpensByIndexOrBySerialNumberThroughTheSurveyTable) {
    auto other = std::make_shared<LineTarget>();
    other->add(0x20).at(0x41) = 0x42;
    rig().add_cp2112(other, "CP0002");
    target->at(0x20).at(0x41) = 0x25;

    EXPECT_EQ(open({{"dev_index", 1LL}})->Read(0x20, 0x41).second, 0x42);

    Cp2112Survey table{{"CP0002", {HID_SMBUS::VID, HID_SMBUS::PID, 1, {}}},
                       {"CP0001", {HID_SMBUS::VID, HID_SMBUS::PID, 0, {}}}};
    EXPECT_EQ(open({{"dev_serial", std::string("CP0002")}, {"cp2112_by_sn_dict", table}})->Read(0x20, 0x41).second, 0x42);
    EXPECT_EQ(open({{"dev_serial", std::string("CP0001")}, {"cp2112_by_sn_dict", table}})->Read(0x20, 0x41).second, 0x25);
    EXPECT_THROW_MSG(open({{"dev_serial", std::string("CP0009")}, {"cp2112_by_sn_dict", table}}), LookupError,
                     "No CP2112 with serial number CP0009 in the survey");
    // Without a table the serial number is not used.
    EXPECT_EQ(open({{"dev_serial", std::string("CP0002")}})->Read(0x20, 0x41).second, 0x25);
}

TEST_F(DriverTest, AMissingOrBusyBridgeIsAHidSmbusError) {
    EXPECT_THROW_MSG(open({{"dev_pid", static_cast<long long>(BusCP2112::POE_PID)}}), HidSmbusError,
                     "HID_SMBUS_DEVICE_NOT_FOUND");
    auto bus = open();
    EXPECT_THROW_MSG(open(), HidSmbusError, "HID_SMBUS_DEVICE_ACCESS_ERROR");
}

// The reports that crossed the USB since the log was cleared: (report ID, length) per report, an
// input report's length left at 0 (the bridge always sends 64 bytes).
std::vector<std::pair<int, std::size_t>> reports(const vboard::Cp2112Model& model) {
    std::vector<std::pair<int, std::size_t>> out;
    for (const auto& t : model.log()) {
        const bool input = t.kind == vboard::Cp2112Traffic::Kind::Input;
        out.emplace_back(t.bytes.at(0), input ? 0 : t.bytes.size());
    }
    return out;
}

TEST_F(DriverTest, AReadIsFiveReportsEachOnlyAsLongAsTheBridgeNeedsAfterAWriteAStatusExchangeMore) {
    using R = std::vector<std::pair<int, std::size_t>>;
    // Address-read request (one register address), status exchange, Force Send, read response.
    const R read = {{0x11, 6}, {0x15, 2}, {0x16, 0}, {0x12, 3}, {0x13, 0}};
    target->at(0x20)[0x41] = 0x25;
    auto bus = open();
    model->clear_log();
    // Opening cancelled whatever an earlier user left running: no status request first.
    EXPECT_EQ(bus->Read(0x20, 0x41).second, 0x25);
    EXPECT_EQ(reports(*model), read);
    // After a read that completed and delivered its data the bridge is idle: none again.
    model->clear_log();
    std::array<std::uint8_t, 20> block{};
    bus->ReadBlock(0x20, 0x30, block);
    EXPECT_EQ(reports(*model), read);
    // A write's end is not awaited, so the transfer after it asks first; the write itself doesn't.
    model->clear_log();
    bus->Write(0x20, 0x12, 0x55);
    bus->Read(0x20, 0x12);
    R want = {{0x14, 5}, {0x15, 2}, {0x16, 0}};
    want.insert(want.end(), read.begin(), read.end());
    EXPECT_EQ(reports(*model), want);
    // A failed transfer leaves the bridge's state unknown: the next one asks first too.
    EXPECT_THROW(bus->Read(0x30, 0x12), NAKError);
    model->clear_log();
    bus->Read(0x20, 0x12);
    EXPECT_EQ(reports(*model).front(), std::make_pair(0x15, std::size_t{2}));
}

// The bridge answers busy while a transfer is still on the wire when the status request comes, a
// USB frame after the request and every two frames after that: a slow clock costs reports.
TEST_F(DriverTest, ABlockLongOnTheWireAtTheBridgesClockCostsBusyAnswers) {
    struct Case {
        long long bit_rate;
        std::size_t registers;
        std::size_t status_answers;
    };
    for (const Case& c : {Case{400000, 1, 1}, Case{400000, 39, 1}, Case{100000, 1, 1}, Case{100000, 39, 3},
                          Case{100000, 61, 4}, Case{400000, 120, 2}}) {
        SCOPED_TRACE(::testing::Message() << c.bit_rate << " Hz, " << c.registers << " registers");
        auto bus = open({{"smb_bitRate", c.bit_rate}});
        model->clear_log();
        std::vector<std::uint8_t> block(c.registers);
        bus->ReadBlock(0x20, 0x00, block);
        std::size_t answers = 0;
        for (const auto& t : model->log())
            if (t.kind == vboard::Cp2112Traffic::Kind::Input && t.bytes.at(0) == 0x16) ++answers;
        EXPECT_EQ(answers, c.status_answers);
        bus.reset();
    }
}

TEST_F(DriverTest, WriteSendsRegisterAndDataAfterWaitingForTheBridge) {
    auto bus = open();
    bus->Write(0x20, 0x13, 0x01);
    model->clear_log();
    EXPECT_EQ(bus->Write(0x20, 0x12, 0x55), 0);
    EXPECT_EQ(target->at(0x20).at(0x12), 0x55);
    const auto log = model->log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.front().bytes.at(0), 0x15);  // a status request before the write: the last one may still run
    EXPECT_THAT(sent(*model, 0x14, 5), ElementsAre(ElementsAre(0x14, 0x40, 2, 0x12, 0x55)));
    // Nothing answers at 0x30, and the write still gives 0.
    EXPECT_EQ(bus->Write(0x30, 0x12, 0x55), 0);
    EXPECT_EQ(bus->Write(0x7F, 0x01, 0x02), 0);
    EXPECT_THAT(sent(*model, 0x14, 3).back(), ElementsAre(0x14, 0xFE, 2));
}

TEST_F(DriverTest, WriteCountNeverReachesPastRegisterAndOneDataByte) {
    auto bus = open();
    bus->Write(0x20, 0x12, 0x55, 0);
    bus->Write(0x20, 0x12, 0x55, 5);
    EXPECT_THAT(sent(*model, 0x14, 5), ElementsAre(ElementsAre(0x14, 0x40, 1, 0x12, 0x00),
                                                   ElementsAre(0x14, 0x40, 2, 0x12, 0x55)));
}

struct WriteCase {
    int slave, reg, data, count;
    std::string message;
};

class WriteArgumentTest : public DriverTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteArgumentTest, BadArgumentsFailBeforeAnythingIsSent) {
    auto bus = open();
    model->clear_log();
    const WriteCase& c = GetParam();
    EXPECT_THROW_MSG(bus->Write(c.slave, c.reg, c.data, c.count), ValueError, c.message);
    EXPECT_TRUE(model->log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteArgumentTest,
    ::testing::Values(WriteCase{0, 0x12, 0x55, 1, "8b slave address must be in range of (0x02 - 0xFE)."},
                      WriteCase{0x80, 0x12, 0x55, 1, "8b slave address must be in range of (0x02 - 0xFE)."},
                      WriteCase{-1, 0x12, 0x55, 1, "8b slave address must be in range of (0x02 - 0xFE)."},
                      WriteCase{0x20, 256, 0x55, 1, "Register must be valid 1 byte values."},
                      WriteCase{0x20, 0x12, 0x55, 512, "Maximum write length is 512 bytes."},
                      WriteCase{0x20, 0x12, 256, 1,
                                "Register and data must be a single integer or a string of valid integers."},
                      WriteCase{0x20, 0x12, -1, 1,
                                "Register and data must be a single integer or a string of valid integers."}));

TEST_F(DriverTest, ReadsGiveTheTransferStatusAndALittleEndianValue) {
    target->at(0x20).at(0x10) = 0x00;
    target->at(0x20).at(0x11) = 0x12;
    target->at(0x20).at(0x12) = 0x34;
    target->at(0x20).at(0x13) = 0x86;
    auto bus = open();
    EXPECT_EQ(bus->Read16(0x20, 0x10), std::make_pair(2, 0x1200));
    EXPECT_EQ(bus->Read(0x20, 0x11), std::make_pair(2, 0x12));
    EXPECT_EQ(bus->Read32(0x20, 0x10), std::make_pair(2, 0x86341200LL));
    EXPECT_THAT(sent(*model, 0x11, 6), ElementsAre(ElementsAre(0x11, 0x40, 0, 2, 1, 0x10),
                                                   ElementsAre(0x11, 0x40, 0, 1, 1, 0x11),
                                                   ElementsAre(0x11, 0x40, 0, 4, 1, 0x10)));
    EXPECT_THAT(sent(*model, 0x12, 3), ::testing::Each(ElementsAre(0x12, 0, 61)));
}

TEST_F(DriverTest, QuickReadReadsWhereTheLastWriteLeftThePointer) {
    auto bus = open();
    bus->Write(0x20, 0x05, 0x99);
    EXPECT_EQ(bus->QuickRead(0x20), std::make_pair(2, 0x99));
    EXPECT_THAT(sent(*model, 0x10, 4), ElementsAre(ElementsAre(0x10, 0x40, 0, 1)));
}

TEST_F(DriverTest, ABlockIsOneAddressReadWithItsDataForcedOutInWholeResponses) {
    struct Case {
        int reg;
        int count;
        long long block_read_max;
        std::vector<int> requests;  // the address-read requests' lengths
        std::vector<int> forced;    // the forced lengths
        int responses;              // read responses with data
    };
    const Case cases[] = {
        {0x2C, 36, 512, {36}, {36}, 1},
        {0x00, 61, 512, {61}, {61}, 1},
        {0x00, 62, 512, {62}, {62}, 2},
        {0x00, 244, 512, {244}, {244}, 4},
        {0x00, 256, 512, {256}, {244, 12}, 5},  // the library hands out 255 bytes a call at most
        {0x2C, 36, 16, {16, 16, 4}, {16, 16, 4}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " from " << c.reg << ", at most " << c.block_read_max);
        model->clear_log();
        for (int r = 0; r < 256; ++r) target->at(0x21).at(static_cast<std::size_t>(r)) = static_cast<std::uint8_t>(r ^ 0x5A);
        auto bus = open({{"block_read_max", c.block_read_max}});
        model->clear_log();
        std::vector<std::uint8_t> got(static_cast<std::size_t>(c.count));
        bus->ReadBlock(0x21, c.reg, got);
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], static_cast<std::uint8_t>((c.reg + static_cast<int>(i)) ^ 0x5A)) << i;
        }
        std::vector<int> requests;
        for (const auto& r : sent(*model, 0x11, 6)) {
            requests.push_back((r[2] << 8) | r[3]);
            EXPECT_EQ(r[1], 0x42);
            EXPECT_EQ(r[4], 1);
        }
        EXPECT_EQ(requests, c.requests);
        EXPECT_EQ(sent(*model, 0x11, 6).front()[5], c.reg);
        std::vector<int> forced;
        for (const auto& r : sent(*model, 0x12, 3)) forced.push_back((r[1] << 8) | r[2]);
        EXPECT_EQ(forced, c.forced);
        int responses = 0;
        for (const auto& t : model->log()) {
            responses += t.kind == vboard::Cp2112Traffic::Kind::Input && t.bytes[0] == 0x13 && t.bytes[2] != 0;
        }
        EXPECT_EQ(responses, c.responses);
        EXPECT_EQ(model->protocol_errors(), 0);
    }
}

TEST_F(DriverTest, BlockRefusalsShortDataAndBadArgumentsAreErrors) {
    auto bus = open({{"response_timeout_ms", 50LL}});
    std::vector<std::uint8_t> block(36, 0xEE);
    EXPECT_THROW_MSG(bus->ReadBlock(0x30, 0x2C, block), NAKError, "Slave address was NACKed: 7b 0x30");
    EXPECT_THROW(bus->ReadBlock(0x20, 0xF0, block), ValueError);  // past register 0xff
    vboard::Cp2112Faults short_data;
    short_data.read_data_limit = 10;
    model->set_faults(short_data);
    EXPECT_THROW_MSG(bus->ReadBlock(0x20, 0x2C, block), ConnectionError,
                     "CP2112 CP0001: read was incomplete, 10 of 36 bytes (slave 0x20)");
    bus.reset();
    auto capped = open({{"block_read_max", 513LL}});
    EXPECT_EQ(printed, "block_read_max must be between (1 - 512). Leaving as default.\n");
    EXPECT_EQ(capped->options().get_int("block_read_max", 0), 512);
}

TEST_F(DriverTest, ReadArgumentsAndUseAfterClose) {
    auto bus = open();
    EXPECT_THROW_MSG(bus->Read(0x20, 256), ValueError, "Register address must be 1 valid byte.");
    EXPECT_THROW_MSG(bus->Read(0x20, -1), ValueError, "Register address must be 1 valid byte.");
    EXPECT_THROW_MSG(bus->Read16(0, 1), ValueError, "8b slave address must be in range of (0x02 - 0xFE).");
    EXPECT_THROW_MSG(bus->QuickRead(0x80), ValueError, "8b slave address must be in range of (0x02 - 0xFE).");
    bus->Close();
    EXPECT_THROW_MSG(bus->Read(0x20, 1), AttributeError, "Device must be opened before calling this function.");
    EXPECT_THROW_MSG(bus->Write(0x20, 1, 2), AttributeError, "Device must be opened before calling this function.");
    EXPECT_NO_THROW(bus->close());  // closing twice is harmless
}

TEST_F(DriverTest, ASlaveThatDoesNotAnswerIsNaked) {
    auto bus = open();
    EXPECT_THROW_MSG(bus->Read(0x30, 0x41), NAKError, "Slave address was NACKed: 7b 0x30");
    // The bridge is usable again at once.
    EXPECT_EQ(bus->Read(0x20, 0x41).first, 2);
}

struct OutcomeCase {
    int status0;
    int status1;
    std::function<bool(const Error&)> is_kind;
    std::string message;
};

template <typename T>
std::function<bool(const Error&)> kind() {
    return [](const Error& e) { return dynamic_cast<const T*>(&e) != nullptr; };
}

class ReadOutcomeTest : public DriverTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ReadOutcomeTest, EachFailureStatusHasItsError) {
    auto bus = open();
    vboard::Cp2112Faults faults;
    faults.final_status = GetParam().status0;
    faults.final_detail = GetParam().status1;
    model->set_faults(faults);
    try {
        bus->Read(0x20, 0x41);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(GetParam().is_kind(e)) << e.what();
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadOutcomeTest,
    ::testing::Values(OutcomeCase{3, 0, kind<NAKError>(), "Slave address was NACKed: 7b 0x20"},
                      OutcomeCase{3, 1, kind<TimeoutError>(), "SMBus not free or SCL low timeout occurred."},
                      OutcomeCase{3, 2, kind<ConnectionError>(), "Bus arbitration was lost."},
                      OutcomeCase{3, 3, kind<ConnectionError>(), "Read was incomplete."},
                      OutcomeCase{3, 4, kind<ConnectionError>(), "Write was incomplete."},
                      OutcomeCase{0, 0, kind<RuntimeError>(), "No transfers active."},
                      OutcomeCase{4, 9, kind<TimeoutError>(),
                                  "CP2112 CP0001: read still not complete after 10000 status requests (slave 0x20); "
                                  "transfer cancelled"}));

TEST_F(DriverTest, SuccessAfterRetryGivesStatusThreeAndTheData) {
    target->at(0x20).at(0x41) = 0x25;
    auto bus = open();
    vboard::Cp2112Faults faults;
    faults.final_status = 3;
    faults.final_detail = 5;
    model->set_faults(faults);
    EXPECT_EQ(bus->Read(0x20, 0x41), std::make_pair(3, 0x25));
}

TEST_F(DriverTest, FewerBytesThanAskedAreAnIncompleteRead) {
    auto bus = open();
    vboard::Cp2112Faults faults;
    faults.read_data_limit = 1;
    model->set_faults(faults);
    EXPECT_EQ(bus->Read(0x20, 0x41).first, 2);
    EXPECT_THROW_MSG(bus->Read16(0x20, 0x41), ConnectionError,
                     "CP2112 CP0001: read was incomplete, 1 of 2 bytes (slave 0x20)");
}

TEST_F(DriverTest, ATransferThatStaysBusyIsCancelledAtTheBound) {
    auto bus = open();
    vboard::Cp2112Faults faults;
    faults.busy_status_reads = -1;
    model->set_faults(faults);
    model->clear_log();
    EXPECT_EQ(bus->Write(0x20, 0x12, 0x01), 0);  // returns once the bridge has it
    EXPECT_THROW_MSG(bus->Write(0x20, 0x12, 0x02), TimeoutError,
                     "CP2112 CP0001: transfer still busy after 10000 status requests (write, slave 0x20); "
                     "transfer cancelled");
    EXPECT_EQ(model->outputs(0x17).size(), 1u);
    EXPECT_EQ(model->outputs(0x14).size(), 1u);  // the second write was never sent

    model->set_faults({});
    bus->Write(0x20, 0x12, 0x03);
    EXPECT_EQ(bus->Read(0x20, 0x12), std::make_pair(2, 0x03));
}

TEST_F(DriverTest, StatusCallsThatKeepFailingAreBounded) {
    auto bus = open();
    bus->SetTimeouts(1);
    vboard::Cp2112Faults faults;
    faults.status_answers = 0;  // a freshly opened bridge is not asked before the request; nothing is answered after it
    model->set_faults(faults);
    EXPECT_THROW_MSG(bus->Read(0x20, 0x41), TimeoutError,
                     "CP2112 CP0001: no transfer status in 3 attempts (HID_SMBUS_READ_TIMED_OUT) (read, slave 0x20)");
    // While waiting for the bridge to be free, a failing status call is the library's error.
    EXPECT_THROW_MSG(bus->Write(0x20, 0x12, 0x01), HidSmbusError,
                     "CP2112 CP0001: HID_SMBUS_READ_TIMED_OUT (write, slave 0x20)");
}

struct StreamCase {
    std::size_t bytes;
    int packet_size;
    std::vector<int> counts;  // the count field of each write request
};

class StreamTest : public DriverTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, PiecesEachStartWithTheRegisterAndKeepTheDataInOrder) {
    auto bus = open();
    std::vector<std::uint8_t> data(GetParam().bytes);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    bus->WriteStream(0x20, 0x60, data, GetParam().packet_size);

    const auto writes = model->outputs(0x14);
    std::vector<int> counts;
    std::vector<std::uint8_t> carried;
    for (const auto& w : writes) {
        counts.push_back(w.at(2));
        EXPECT_EQ(w.at(1), 0x40);
        EXPECT_EQ(w.at(3), 0x60);
        carried.insert(carried.end(), w.begin() + 4, w.begin() + 3 + w.at(2));
    }
    EXPECT_THAT(counts, ElementsAreArray(GetParam().counts));
    EXPECT_EQ(carried, data);
}

INSTANTIATE_TEST_SUITE_P(Table, StreamTest,
                         ::testing::Values(StreamCase{120, 0, {61, 61}}, StreamCase{32, 16, {17, 17}},
                                           StreamCase{0, 0, {1}}, StreamCase{61, 0, {61, 2}},
                                           StreamCase{5, 2, {3, 3, 2}}));

TEST_F(DriverTest, StreamPacketLargerThanTheBridgeTakesIsRefused) {
    auto bus = open();
    EXPECT_THROW_MSG(bus->WriteStream(0x20, 0x60, {1, 2, 3}, 61), ValueError,
                     "Packet size 61 greater than maximum 60 for CP2112");
    EXPECT_TRUE(model->outputs(0x14).empty());
}

TEST_F(DriverTest, BitRateChangesResendTheWholeConfiguration) {
    auto bus = open();
    bus->configure_gpio_output(5);
    EXPECT_EQ(model->gpio_direction(), 0x23);
    CaptureStdout();
    bus->update_baud(0);
    bus->SetBitRate(-5);
    EXPECT_EQ(GetCapturedStdout(),
              "Bit Rate must be a positive non-zero integer\n\nBit Rate must be a positive non-zero integer\n\n");
    EXPECT_EQ(model->clock_hz(), 400000u);
    EXPECT_EQ(model->gpio_direction(), 0x23);

    bus->update_baud(100000.0);
    EXPECT_EQ(model->clock_hz(), 100000u);
    EXPECT_EQ(bus->options().get_int("smb_bitRate", 0), 100000);
    EXPECT_EQ(model->gpio_direction(), 0x03);  // the configured directions are back
}

TEST_F(DriverTest, ABitRateTheSetUpRefusesChangesNothing) {
    auto bus = open({{"smb_bitRate", 400000LL}});
    CaptureStdout();
    bus->update_baud(5e9);  // more than the configuration's 32-bit field holds
    EXPECT_EQ(GetCapturedStdout(), "Bit Rate must be a positive non-zero integer\n\n");
    EXPECT_EQ(model->clock_hz(), 400000u);
    EXPECT_EQ(bus->options().get_int("smb_bitRate", 0), 400000);
    // A later change still goes through: the refused rate is not carried along.
    bus->update_baud(100000.0);
    EXPECT_EQ(model->clock_hz(), 100000u);
    EXPECT_EQ(bus->options().get_int("smb_bitRate", 0), 100000);
}

TEST_F(DriverTest, InterruptLineIsGpio4ActiveLow) {
    auto bus = open();
    EXPECT_FALSE(bus->get_interrupt_active());
    target->interrupt = true;
    EXPECT_EQ(bus->ReadLatch(), 0xEF);
    EXPECT_TRUE(bus->get_interrupt_active());

    target->interrupt = false;
    model->clear_log();
    EXPECT_FALSE(bus->WaitForInterrupt(0));
    int latch_reads = 0;
    for (const auto& t : model->log()) latch_reads += t.kind == vboard::Cp2112Traffic::Kind::FeatureGet && t.bytes[0] == 0x03;
    EXPECT_EQ(latch_reads, 1);
    target->interrupt = true;
    EXPECT_TRUE(bus->WaitForInterrupt(0.5));
}

TEST_F(DriverTest, ToggleOssTwiceLeavesTheLevelAsItWasOnAPushPullOutput) {
    auto bus = open();
    const int before = model->pin_levels() & 0x04;
    bus->ToggleOss();
    EXPECT_EQ(model->pin_levels() & 0x04, before ^ 0x04);
    bus->ToggleOss();
    EXPECT_EQ(model->pin_levels() & 0x04, before);
    EXPECT_EQ(target->oss_toggles, 2);
    EXPECT_EQ(model->gpio_direction() & 0x04, 0x04);
    EXPECT_EQ(model->gpio_mode() & 0x04, 0x04);
}

TEST_F(DriverTest, ToggleResetPrintsItsStepsAndPulsesRstb) {
    auto bus = open();
    CaptureStdout();
    bus->toggle_reset(true);
    EXPECT_EQ(GetCapturedStdout(),
              "GPIO=3  GPIO_MASK=8  OUTPUT_MASK=8  MODE_MASK=8\n"
              "DIR=0x3  MODE=0x3  SPECIAL=0x6  CLK_DIV=0\n"
              "DIR_IS_OUTPUT = False\n"
              "MODE_IS_PUSH_PULL = False\n"
              "UPDATING DIR = 0xb\n"
              "UPDATING MODE = 0xb\n"
              "CURRENT LATCH = 0xff\n"
              "UPDATED LATCH = 0xf7\n");
    EXPECT_TRUE(model->rstb_low());
    EXPECT_EQ(target->resets, 0);

    CaptureStdout();
    bus->toggle_reset(true);
    EXPECT_EQ(GetCapturedStdout(),
              "GPIO=3  GPIO_MASK=8  OUTPUT_MASK=8  MODE_MASK=8\n"
              "DIR=0xb  MODE=0xb  SPECIAL=0x6  CLK_DIV=0\n"
              "DIR_IS_OUTPUT = True\n"
              "MODE_IS_PUSH_PULL = True\n"
              "MODE+DIR CORRECT, NO GPIO UPDATE NEEDED\n"
              "CURRENT LATCH = 0xf7\n"
              "UPDATED LATCH = 0xff\n");
    EXPECT_FALSE(model->rstb_low());
    EXPECT_EQ(target->resets, 1);

    EXPECT_THROW_MSG(bus->ToggleLatch(8), ValueError, "Invalid GPIO: 8");
    EXPECT_THROW_MSG(bus->ToggleLatch(-1), ValueError, "Invalid GPIO: -1");
}

TEST_F(DriverTest, ResetSystemPulsesRstbAndReleasesIt) {
    auto bus = open();
    bus->ResetSystem(0.001);
    EXPECT_EQ(target->resets, 1);
    EXPECT_EQ(model->gpio_direction(), 0x03);  // RSTb an input again
    EXPECT_EQ(model->latch() & 0x08, 0x08);    // with its latch bit high
    EXPECT_FALSE(model->rstb_low());
    EXPECT_THROW_MSG(bus->ResetSystem(-1), ValueError, "Invalid reset time: -1");
}

TEST_F(DriverTest, GpioReportOfTheDefaults) {
    auto bus = open();
    CaptureStdout();
    bus->report_gpio_state();
    EXPECT_EQ(GetCapturedStdout(),
              "GPIO direction = 0b00000011  (INTb = INPUT)  (RSTb = INPUT)  (OSS = INPUT)\n"
              "GPIO mode = 0b00000011  (INTb = OPEN_DRAIN)  (RSTb = OPEN_DRAIN)  (OSS = OPEN_DRAIN)\n"
              "GPIO special = 0b00000110  (GPIO0_TXT = True)  (GPIO1_RXT = True)  (GPIO7_CLK = False)\n"
              "GPIO clkdiv = 0b00000000 = 48 MHz\n"
              "GPIO latch = 0b11111111  (INTb = 1)  (RSTb = 1)  (OSS = 1)\n");
}

TEST_F(DriverTest, GpioReportAfterOssToggleWithInterruptAndClockOutput) {
    auto bus = open({{"io_clkDiv", 1LL}, {"io_function", 7LL}});
    bus->ToggleOss();
    target->interrupt = true;
    CaptureStdout();
    bus->report_gpio_state();
    EXPECT_EQ(GetCapturedStdout(),
              "GPIO direction = 0b00000111  (INTb = INPUT)  (RSTb = INPUT)  (OSS = OUTPUT)\n"
              "GPIO mode = 0b00000111  (INTb = OPEN_DRAIN)  (RSTb = OPEN_DRAIN)  (OSS = PUSH_PULL)\n"
              "GPIO special = 0b00000111  (GPIO0_TXT = True)  (GPIO1_RXT = True)  (GPIO7_CLK = True)\n"
              "GPIO clkdiv = 0b00000001 = 24.0 MHz\n"
              "GPIO latch = 0b11101011  (INTb = 0)  (RSTb = 1)  (OSS = 0)\n");
    bus->SetGpioConfig(3, 3, 6, 7);
    CaptureStdout();
    bus->report_gpio_state();
    EXPECT_THAT(GetCapturedStdout(), ::testing::HasSubstr("GPIO clkdiv = 0b00000111 = 3.4285714285714284 MHz\n"));
}

TEST_F(DriverTest, SlavePresentPrintsWhatItReadOrNothing) {
    target->at(0x20).at(0x01) = 0x45;
    auto bus = open();
    CaptureStdout();
    EXPECT_TRUE(bus->SlavePresent(0x20));
    EXPECT_FALSE(bus->SlavePresent(0x30));
    EXPECT_EQ(GetCapturedStdout(),
              "Attempted to read Manufacturer ID from 0x20, Got (2, 69)\n\n"
              "There is a slave present at 0x20.\n\n");
}

TEST_F(DriverTest, OperationsWithoutImplementationSaySo) {
    auto bus = open();
    const std::vector<std::pair<std::string, std::function<void()>>> calls{
        {"Write16", [&] { bus->Write16(0x20, 1, 2); }},
        {"Write32", [&] { bus->Write32(0x20, 1, 2); }},
        {"QuickRead16", [&] { bus->QuickRead16(0x20); }},
        {"ReadAlertResponseAddress", [&] { bus->ReadAlertResponseAddress(); }},
        {"ReadAlertResponseAddress16", [&] { bus->ReadAlertResponseAddress16(); }},
        {"GlobalWrite", [&] { bus->GlobalWrite(1, 2); }},
        {"RegisterInterruptHandler", [&] { bus->RegisterInterruptHandler(); }},
        {"UnregisterInterruptHandler", [&] { bus->UnregisterInterruptHandler(); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_THROW_MSG(call(), RuntimeError, name + " is not implemented for the CP2112");
    }
    EXPECT_EQ(target->transfers, 0);
}

}  // namespace
}  // namespace vantrel
