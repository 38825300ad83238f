// Set-up routines, reports, register dumps and the shutdown reset set, on register files.

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "routines_bench.hpp"

namespace vantrel::testing_routines {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;

// Points spdlog's default logger at a string for the test's lifetime.
class CapturedLog {
public:
    CapturedLog() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(text_);
        auto logger = std::make_shared<spdlog::logger>("routines-test", sink);
        // The records' own text, each ended by a line feed: the line end the platform's console
        // would get (CR LF on Windows) is not what these tests are about.
        logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, "\n"));
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    std::vector<std::string> lines() const { return lines_of(text_.str()); }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::ostringstream text_;
};

TEST(ReportId, LogsTheSixLinesAtInformationLevelAndReturnsTheMaskedValues) {
    FileChip c;
    c.reg(0, 0x1B) = 0x45;  // VENDOR_ID
    c.reg(0, 0x41) = 0x25;  // FIRMWARE_REVISION
    c.reg(0, 0x43) = 0x4E;  // CHIP_REVISION
    c.reg(0, 0x76) = 0x07;  // FIRMWARE_MICRO_VERSION
    CapturedLog log;
    std::string out;
    ChipId id;
    out = printed([&] { id = report_id(*c.chip); });

    EXPECT_EQ(id, (ChipId{0x40, 0x05, 0x20, 0x05, 0x07, 0x40, 0x0C, 0x02}));
    EXPECT_THAT(log.lines(), ElementsAre("info Manufacturer_ID: 0x40", "info IC ID: 0x5",
                                         "info Major.Minor.Micro Revision: 0x20.0x05.0x07", "info Device ID: 0x40",
                                         "info Silicon Revision: 0xc", "info Sense Resistor: 0x2"));
    EXPECT_EQ(out, "") << "the identification goes to the log, not to the console";
}

struct PowerOnResetCase {
    const char* what;
    const char* model;
    int power_4p;
    std::optional<int> allocation;
    std::optional<int> remap;
    std::vector<Transfer> transfers;
};

class ExitPowerOnReset : public ::testing::TestWithParam<PowerOnResetCase> {};

TEST_P(ExitPowerOnReset, ClearsSupplyEventsThenWritesWhatIsGiven) {
    const auto& tc = GetParam();
    FileChip c(tc.model);
    c.reg(0, 0x0B) = 0x30;
    exit_power_on_reset(*c.chip, tc.power_4p, tc.allocation, tc.remap);
    EXPECT_TRANSFERS(c, tc.transfers);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitPowerOnReset,
    ::testing::Values(
        PowerOnResetCase{"four_pair_code_7_default_remap", "PX8814", 1, 7, 0xE4,
                         {R(0x20, 0x0B, 0x30), R(0x21, 0x0B, 0), W(0x20, 0x29, 0xFF), W(0x21, 0x29, 0xFF),
                          W(0x20, 0x26, 0xE4), W(0x21, 0x26, 0xE4)}},
        PowerOnResetCase{"two_pair_code_3_other_remap", "PX8814", 0, 3, 0x1B,
                         {R(0x20, 0x0B, 0x30), R(0x21, 0x0B, 0), W(0x20, 0x29, 0x33), W(0x21, 0x29, 0x33),
                          W(0x20, 0x26, 0x1B), W(0x21, 0x26, 0x1B)}},
        PowerOnResetCase{"nothing_given_only_clears", "PX8814", 1, std::nullopt, std::nullopt,
                         {R(0x20, 0x0B, 0x30), R(0x21, 0x0B, 0)}},
        PowerOnResetCase{"remap_only", "PX8813", 0, std::nullopt, 0xE4,
                         {R(0x20, 0x0B, 0x30), R(0x21, 0x0B, 0), W(0x20, 0x26, 0xE4), W(0x21, 0x26, 0xE4)}},
        PowerOnResetCase{"single_quad_chip", "PX8812", 0, 4, 0xE4,
                         {R(0x20, 0x0B, 0x30), W(0x20, 0x29, 0x44), W(0x20, 0x26, 0xE4)}}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(ExitPowerOnResetRefusal, BadValuesReachNoRegister) {
    struct Case {
        const char* model;
        int power_4p;
        std::optional<int> allocation;
        std::optional<int> remap;
        std::string message;
    };
    const Case cases[] = {
        {"PX8814", 2, 7, 0xE4, "Invalid power_4p mode: 2 (expecting one of [0, 1])"},
        {"PX8813", 1, 4, 0xE4, "Invalid power_4p mode: 1 (Must be 0 = 2P for PX8813)"},
        {"PX8814", 0, std::nullopt, 0x1E4, "Invalid register data: 484"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.message);
        FileChip c(tc.model);
        EXPECT_TRUE(fails_with([&] { exit_power_on_reset(*c.chip, tc.power_4p, tc.allocation, tc.remap); }, tc.message));
        EXPECT_TRANSFERS(c, );
    }
}

TEST(Configure, TwoPairAutoSetsTheModeAndBothEnablesOfOnePort) {
    FileChip c;
    c.reg(1, 0x12) = 0x00;
    c.reg(1, 0x14) = 0x00;
    configure_port_2p_auto(*c.chip, 6);
    EXPECT_EQ(c.reg(1, 0x12), 0x30) << "AUTO (3) in quad port 2's mode bits";
    EXPECT_EQ(c.reg(1, 0x14), 0x44) << "detection and classification enable of quad port 2";
    EXPECT_EQ(c.reg(0, 0x12), 0x00);
}

TEST(Configure, FourPairAutoSetsBothPortsAndPrintsTheClassificationLine) {
    FileChip c;
    c.reg(0, 0x12) = 0x01;
    const auto out = printed([&] { configure_port_pair_4p_auto(*c.chip, 1); });
    EXPECT_EQ(c.reg(0, 0x12), 0xF1) << "AUTO for quad ports 2 and 3, port 0 untouched";
    EXPECT_EQ(c.reg(0, 0x14), 0xCC);
    EXPECT_EQ(out, "Enable classification to port pair 1\n");
}

TEST(Reports, DetectionAndClassStatusLinesUseTheEncodingTexts) {
    FileChip c;
    c.reg(0, 0x0D) = 0x64;  // port 1: class 6, detection 4
    std::pair<int, int> codes;
    auto out = printed([&] { codes = report_detection_class_status(*c.chip, 1); });
    EXPECT_EQ(codes, std::make_pair(4, 6));
    EXPECT_EQ(out, "Port 1: Detect status = 0x4 (VALID)\nPort 1: Class status = 0x6 (CLASS_0)\n");

    c.reg(1, 0x0F) = 0xD9;  // port 7: class 13, detection 9 (a code without a text)
    out = printed([&] { codes = report_detection_class_status(*c.chip, 7); });
    EXPECT_EQ(codes, std::make_pair(9, 13));
    EXPECT_EQ(out, "Port 7: Detect status = 0x9 (0x9)\nPort 7: Class status = 0xd (CLASS_5_4P_DS)\n");
}

TEST(Reports, RequestedAndAssignedUseTheModelsOwnEncoding) {
    struct Case {
        const char* model;
        std::string line;
    };
    const Case cases[] = {
        {"PX8814", "Port 5 requested 0xd (CLASS_5_4P_DS) - assigned 0x8 (CLASS_5_4P_SS)\n"},
        {"PX8813", "Port 5 requested 0xd (CLASS_5_LEGACY) - assigned 0x8 (CLASS_5_NORMAL)\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.model);
        FileChip c(tc.model);
        c.reg(1, 0x4D) = 0x8D;
        std::pair<int, int> codes;
        const auto out = printed([&] { codes = report_class_requested_and_assigned(*c.chip, 5); });
        EXPECT_EQ(codes, std::make_pair(0xD, 0x8));
        EXPECT_EQ(out, tc.line);
    }
}

TEST(Reports, StatusRegistersOfAQuadInOrder) {
    FileChip c;
    for (int r = 0x0C; r <= 0x11; ++r) c.reg(1, r) = static_cast<std::uint8_t>(r);
    RegisterValues values;
    const auto out = printed([&] { values = report_status_registers(*c.chip, 1); });
    EXPECT_THAT(values, ElementsAre(Pair(0x0C, 0x0C), Pair(0x0D, 0x0D), Pair(0x0E, 0x0E), Pair(0x0F, 0x0F),
                                    Pair(0x10, 0x10), Pair(0x11, 0x11)));
    EXPECT_THAT(lines_of(out),
                ElementsAre("I2C 0x21 REG PORT1_PROBE_STATUS             0x0c = 0x0c",
                            "I2C 0x21 REG PORT2_PROBE_STATUS             0x0d = 0x0d",
                            "I2C 0x21 REG PORT3_PROBE_STATUS             0x0e = 0x0e",
                            "I2C 0x21 REG PORT4_PROBE_STATUS             0x0f = 0x0f",
                            "I2C 0x21 REG POWER_STATUS                   0x10 = 0x10",
                            "I2C 0x21 REG PIN_STATUS                     0x11 = 0x11"));
    EXPECT_TRUE(fails_with([&] { report_status_registers(*c.chip, 2); }, "Invalid quad: 2"));
}

TEST(Reports, EventRegistersOfBothQuadsRegisterByRegister) {
    const int ro[] = {0x02, 0x04, 0x06, 0x08, 0x0A, 0x24};
    for (bool cor : {false, true}) {
        SCOPED_TRACE(cor ? "clear on read" : "read only");
        FileChip c;
        std::vector<Transfer> expected;
        for (int r : ro) {
            const int addr = r + (cor ? 1 : 0);
            c.reg(0, addr) = static_cast<std::uint8_t>(addr);
            c.reg(1, addr) = static_cast<std::uint8_t>(0x80 | addr);
            expected.push_back(R(0x20, addr, addr));
            expected.push_back(R(0x21, addr, 0x80 | addr));
        }
        BothQuadsRegisterValues values;
        const auto out = printed([&] {
            values = cor ? report_event_registers_clear_on_read_both_quads(*c.chip)
                         : report_event_registers_both_quads(*c.chip);
        });
        EXPECT_TRANSFERS(c, expected);
        EXPECT_EQ(c.chip->get_quad(), 0);
        ASSERT_EQ(values.quad0.size(), 6U);
        for (int r : ro) {
            const int addr = r + (cor ? 1 : 0);
            EXPECT_EQ(values.quad0.at(addr), addr);
            EXPECT_EQ(values.quad1.at(addr), 0x80 | addr);
        }
        EXPECT_EQ(lines_of(out).size(), 12U);
        EXPECT_EQ(lines_of(out)[1], cor ? "I2C 0x21 REG POWER_EVENT_COR                0x03 = 0x83"
                                        : "I2C 0x21 REG POWER_EVENT_RO                 0x02 = 0x82");
    }
}

TEST(Reports, EventRegistersOfASingleQuadChipLeaveQuadOneEmpty) {
    FileChip c("PX8812");
    BothQuadsRegisterValues values;
    printed([&] { values = report_event_registers_clear_on_read_both_quads(*c.chip); });
    EXPECT_EQ(c.log().size(), 6U);
    EXPECT_THAT(values.quad1, ElementsAre(Pair(0x03, std::nullopt), Pair(0x05, std::nullopt), Pair(0x07, std::nullopt),
                                          Pair(0x09, std::nullopt), Pair(0x0B, std::nullopt), Pair(0x25, std::nullopt)));
}

TEST(Measurements, PairPowerIsTheSumOfItsPortsWithTheirLinesInOrder) {
    FileChip c;
    // Port 4 (quad 1, quad port 0): 50 V and 0.5 A; port 5: 50 V and 0.3 A.
    const int volts_50 = 13653;  // 50 V / (15 V / 4096)
    for (int q : {0, 1}) {
        const int base = 0x30 + 4 * q;
        const int amps = q == 0 ? 8192 : 4915;  // 0.5 A, 0.3 A at 1/16384 A per count
        c.reg(1, base) = amps & 0xFF;
        c.reg(1, base + 1) = static_cast<std::uint8_t>(amps >> 8);
        c.reg(1, base + 2) = volts_50 & 0xFF;
        c.reg(1, base + 3) = static_cast<std::uint8_t>(volts_50 >> 8);
    }
    double watts = 0.0;
    const auto out = printed([&] { watts = get_port_pair_power_consumption(*c.chip, 2, true); });
    EXPECT_NEAR(watts, 40.0, 0.01);
    EXPECT_THAT(lines_of(out), ElementsAre("Port 4 voltage = 50.0 V", "Port 4 current = 0.500 A", "Port 4 power = 25.0 W",
                                           "Port 5 voltage = 50.0 V", "Port 5 current = 0.300 A", "Port 5 power = 15.0 W",
                                           "Port pair 2 power = 40.0 W"));

    EXPECT_EQ(printed([&] { watts = get_port_pair_power_consumption(*c.chip, 2); }), "");
    EXPECT_NEAR(watts, 40.0, 0.01);
    const auto vi = get_port_voltage_and_current(*c.chip, 5);
    EXPECT_NEAR(vi.volts, 50.0, 0.01);
    EXPECT_NEAR(vi.amperes, 0.3, 0.0001);
    EXPECT_NEAR(get_port_power_consumption(*c.chip, 4), 25.0, 0.01);
    EXPECT_TRUE(fails_with([&] { get_port_pair_power_consumption(*c.chip, 4); }, "Invalid port pair: 4"));
}

TEST(RegisterDumps, AllRegsReadsZeroToNinetyEightOfTheQuad) {
    FileChip c;
    c.reg(1, 0x00) = 0x80;
    c.reg(1, 0x62) = 0x11;
    c.reg(1, 0x63) = 0x22;  // MAX_REG_ADDR itself is not read
    std::string out = printed([&] { report_all_regs(*c.chip, true, 1); });
    auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), 99U);
    EXPECT_EQ(lines.front(), "I2C 0x21 REG INTERRUPT                      0x00 = 0x80");
    EXPECT_EQ(lines.back(), "I2C 0x21 REG FLASH_ADDRESS_LSB              0x62 = 0x11");
    EXPECT_EQ(c.log().size(), 99U);

    c.bus->clear_log();
    out = printed([&] { report_all_regs(*c.chip, false, 1); });
    EXPECT_THAT(lines_of(out), ElementsAre("I2C 0x21 REG INTERRUPT                      0x00 = 0x80",
                                           "I2C 0x21 REG FLASH_ADDRESS_LSB              0x62 = 0x11"));
    EXPECT_EQ(c.log().size(), 99U) << "zeros are read, only not printed";

    FileChip zeros;
    EXPECT_EQ(printed([&] { report_all_regs(*zeros.chip, false); }), "");
}

TEST(RegisterDumps, DumpReadsRegister21AfterNineteenAnd118AfterSixtyFiveInEveryQuad) {
    for (const char* model : {"PX8814", "PX8812"}) {
        SCOPED_TRACE(model);
        FileChip c(model);
        const int quads = std::string(model) == "PX8812" ? 1 : 2;
        for (int q = 0; q < quads; ++q) {
            c.reg(q, 21) = 0x05;
            c.reg(q, 65) = 0x25;
            c.reg(q, 118) = 0x07;
        }
        const auto out = printed([&] { dump_all_regs(*c.chip); });

        std::vector<std::string> expected;
        for (int q = 0; q < quads; ++q) {
            const auto addr = fmt::format("I2C 0x{:02x} REG ", 0x20 + q);
            expected.push_back(addr + "POWER_PRIORITY_PCUT_DISABLE    0x15 = 0x05");  // after 19
            expected.push_back(addr + "POWER_PRIORITY_PCUT_DISABLE    0x15 = 0x05");  // in its place
            expected.push_back(addr + "FIRMWARE_REVISION              0x41 = 0x25");
            expected.push_back(addr + "FIRMWARE_MICRO_VERSION         0x76 = 0x07");
        }
        EXPECT_THAT(lines_of(out), ElementsAreArray(expected));
        ASSERT_EQ(c.log().size(), static_cast<std::size_t>(101 * quads));
        EXPECT_EQ(c.log()[20], R(0x20, 21, 0x05));
        EXPECT_EQ(c.log()[67], R(0x20, 118, 0x07));
    }
}

TEST(ShutdownResetRegs, PortSixOfTheSecondQuadsSecondPair) {
    FileChip c;
    const auto set = get_shutdown_mode_reset_regs(*c.chip, 6);
    std::vector<std::pair<std::string, int>> named;
    for (const auto& [reg, mask] : set) named.emplace_back(reg->ident, mask);
    EXPECT_THAT(named, ElementsAre(Pair("PROBE_EVENT_RO", 0x44), Pair("DISCONNECT_PCUT_FAULT_RO", 0x44),
                                   Pair("ILIM_START_FAULT_RO", 0x44), Pair("SUPPLY_EVENT_RO", 0x08),
                                   Pair("PORT3_PROBE_STATUS", 0xFF), Pair("POWER_STATUS", 0x44),
                                   Pair("DETECT_CLASS_ENABLE", 0x44), Pair("AUTOCLASS_CONNECTION_CHECK", 0xCC),
                                   Pair("PORT3_POLICE_2P", 0xFF), Pair("POWER_ON_FAULT_RO", 0x30),
                                   Pair("PORT34_POLICE_4P", 0xFF), Pair("ILIM_PCUT_DISCONNECT_4P", 0xFF),
                                   Pair("PORT3_VOLTAGE_MSB", 0xFF), Pair("PORT3_VOLTAGE_LSB", 0xFF),
                                   Pair("PORT3_CURRENT_MSB", 0xFF), Pair("PORT3_CURRENT_LSB", 0xFF),
                                   Pair("PORT3_DETECT_RESISTANCE", 0xFF), Pair("PORT3_ASSIGNED_CLASS_RESULTS", 0xFF),
                                   Pair("PORT3_AUTOCLASS_POWER", 0xFF)));
    EXPECT_TRANSFERS(c, );
}

TEST(ShutdownResetRegs, MasksFollowTheQuadPortAndPair) {
    FileChip c;
    struct Case {
        int port;
        int port_bits, supply, cc, power_on_fault;
        const char* police_4p;
    };
    const Case cases[] = {
        {0, 0x11, 0x04, 0x33, 0x03, "PORT12_POLICE_4P"},
        {1, 0x22, 0x04, 0x33, 0x0C, "PORT12_POLICE_4P"},
        {3, 0x88, 0x08, 0xCC, 0xC0, "PORT34_POLICE_4P"},
        {5, 0x22, 0x04, 0x33, 0x0C, "PORT12_POLICE_4P"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.port);
        const auto set = get_shutdown_mode_reset_regs(*c.chip, tc.port);
        ASSERT_EQ(set.size(), 19U);
        EXPECT_EQ(set[0].second, tc.port_bits);
        EXPECT_EQ(set[3].second, tc.supply);
        EXPECT_EQ(set[7].second, tc.cc);
        EXPECT_EQ(set[9].second, tc.power_on_fault);
        EXPECT_EQ(set[10].first->ident, tc.police_4p);
        EXPECT_EQ(set[4].first->ADDR, 0x0C + tc.port % 4);
    }
    EXPECT_TRUE(fails_with([&] { get_shutdown_mode_reset_regs(*c.chip, 8); }, "Invalid port: 8"));
    FileChip small("PX8812");
    EXPECT_TRUE(fails_with([&] { get_shutdown_mode_reset_regs(*small.chip, 4); }, "Invalid port: 4"));
}

}  // namespace
}  // namespace vantrel::testing_routines
