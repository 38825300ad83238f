// Identification, temperature, VPWR, port measurements, class results and autoclass.

#include "driver_bench.hpp"

namespace vantrel::testing_driver {
namespace {

// Picks a starting chip address in the other quad, so a port method that forgets to switch quads
// reads the wrong registers. For quad 0 the chip starts at 0x21 and for quad 1 at 0x20. PX8812 has
// one quad, so it stays at 0x20.
int start_address_away_from(Model m, int quad) { return (quad == 0 && m != Model::PX8812) ? 0x21 : 0x20; }

class Measurements : public ::testing::TestWithParam<Model> {};

// Fields keep their bit positions: 0x2D splits into 0x28 and 0x05, 0x19 into 0x10 and 0x09.
// Register 0x76 is read last although its value is the fifth field of ChipId, and the chip stays
// in quad 1 throughout.
TEST(MeasurementsId, MasksWithoutShiftingInRegisterOrderAtTheCurrentQuad) {
    Board<> b(Model::PX8814, 0x21);
    b.reg(1, 0x1B) = 0x2D;
    b.reg(1, 0x41) = 0x19;
    b.reg(1, 0x43) = 0x61;
    b.reg(1, 0x76) = 0x0A;
    EXPECT_EQ(b.chip->global_get_id(), (ChipId{0x28, 0x05, 0x10, 0x09, 0x0A, 0x60, 0x00, 0x01}));
    EXPECT_TRANSFERS(b, R(0x21, 0x1B, 0x2D), R(0x21, 0x41, 0x19), R(0x21, 0x43, 0x61), R(0x21, 0x76, 0x0A));
    EXPECT_EQ(b.quad(), 1);
    // 0x4E has bits 1, 2, 3 and 6 set; the revision keeps bits 2 and 3 in place as 0x0C, where a
    // shifted field would give 3.
    b.reg(1, 0x43) = 0x4E;
    EXPECT_EQ(b.chip->global_get_id().silicon_revision, 0x0C);
}

TEST(MeasurementsId, FirmwareRevisionsPrintTheirRegisterLineWhenAsked) {
    Board<> b;
    b.reg(0, 0x41) = 0x19;
    b.reg(0, 0x76) = 0x07;
    EXPECT_EQ(printed([&] { EXPECT_EQ(b.chip->get_firmware_revision(true), 0x19); }),
              "I2C 0x20 REG FIRMWARE_REVISION              0x41 = 0x19\n");
    // Without the flag the getter must stay silent.
    EXPECT_EQ(printed([&] { EXPECT_EQ(b.chip->get_firmware_micro_revision(), 0x07); }), "");
    EXPECT_EQ(printed([&] { b.chip->get_firmware_micro_revision(true); }),
              "I2C 0x20 REG FIRMWARE_MICRO_VERSION         0x76 = 0x07\n");
}

struct TemperatureCase {
    int raw;
    double celsius;
};

TEST(MeasurementsSupply, TemperatureConversion) {
    // The rows fit -20 + 0.652 * raw: 100 gives 45.2 and 255 gives 146.26. Zero pins the offset,
    // and 255 shows the byte is taken as unsigned.
    const TemperatureCase cases[] = {{0, -20.0}, {100, 45.2}, {255, 146.26}};
    for (const auto& c : cases) {
        Board<> b;
        b.reg(0, 0x2C) = static_cast<std::uint8_t>(c.raw);
        EXPECT_EQ(b.chip->global_temperature_get_raw(), c.raw);
        EXPECT_NEAR(b.chip->get_global_temperature(), c.celsius, 1e-9) << "raw " << c.raw;
        // Two reads are expected because the converted getter fetches the register again instead
        // of reusing the earlier raw value.
        EXPECT_TRANSFERS(b, R(0x20, 0x2C, c.raw), R(0x20, 0x2C, c.raw));
    }
}

TEST(MeasurementsSupply, VpwrIsOneSixteenBitReadLowByteFirst) {
    Board<> b(Model::PX8814, 0x21);
    b.reg(1, 0x2E) = 0x00;
    b.reg(1, 0x2F) = 0x40;
    // The scale is 60/16384 per count, so 0x4000, with its high byte in 0x2F, is exactly 60.
    EXPECT_DOUBLE_EQ(b.chip->get_vpwr_voltage(), 60.0);
    b.reg(1, 0x2E) = 0x40;
    b.reg(1, 0x2F) = 0x00;
    EXPECT_DOUBLE_EQ(b.chip->get_vpwr_voltage(), 0x40 * 60.0 / 16384) << "byte order is observable";
    b.reg(1, 0x2E) = 0xFF;
    b.reg(1, 0x2F) = 0xFF;
    // All 16 bits count: 65535 * 60 / 16384, with no upper bits masked off.
    EXPECT_DOUBLE_EQ(b.chip->get_vpwr_voltage(), 239.996337890625);
    EXPECT_EQ(b.log().front(), R16(0x21, 0x2E, 0x00, 0x40));
    EXPECT_EQ(b.quad(), 1);
}

TEST(MeasurementsSupply, ConvertersAreLinear) {
    Board<> b;
    // Voltage and current share the divisor 16384 and differ in full scale, 60 against 1, so
    // 0x2000 as a current is 0.5.
    EXPECT_DOUBLE_EQ(b.chip->_convert_voltage_readings(0x4000), 60.0);
    EXPECT_DOUBLE_EQ(b.chip->_convert_current_readings(0x4000), 1.0);
    EXPECT_DOUBLE_EQ(b.chip->_convert_current_readings(0x2000), 0.5);
    EXPECT_DOUBLE_EQ(b.chip->_convert_current_readings(0), 0.0);
}

// Each port maps to quad port / 4 and channel port % 4. Port 6 is channel 2 at 0x21: current from
// 0x38, voltage from 0x3A, resistance 0x46, capacitance 0x4A, class 0x4E and autoclass power 0x53.
TEST_P(Measurements, PortReadingsComeFromThePortsRegistersInItsQuad) {
    const Model m = GetParam();
    for (int port : defs_of(m).PORTS) {
        SCOPED_TRACE(::testing::Message() << "port " << port);
        const int quad = port / 4, q = port % 4, addr = 0x20 + quad;
        Board<> b(m, start_address_away_from(m, quad));
        auto& file = b.bus->files().at(addr);
        file[static_cast<std::size_t>(0x30 + 4 * q)] = 0x00;  // current 0x2000
        file[static_cast<std::size_t>(0x31 + 4 * q)] = 0x20;
        file[static_cast<std::size_t>(0x32 + 4 * q)] = 0x00;  // voltage 0x4000
        file[static_cast<std::size_t>(0x33 + 4 * q)] = 0x40;
        file[static_cast<std::size_t>(0x44 + q)] = 128;
        file[static_cast<std::size_t>(0x48 + q)] = 2;
        // One byte holds both classes: the high nibble, 6, is the assigned one and the low nibble,
        // 4, the requested one.
        file[static_cast<std::size_t>(0x4C + q)] = 0x64;
        // Bit 7 is not part of the power: 0xB2 leaves 0x32, which is 50 raw, and the calculated
        // value is half of that.
        file[static_cast<std::size_t>(0x51 + q)] = 0xB2;
        EXPECT_DOUBLE_EQ(b.chip->get_port_current(port), 0.5);
        EXPECT_DOUBLE_EQ(b.chip->get_port_voltage(port), 60.0);
        EXPECT_DOUBLE_EQ(b.chip->port_get_resistance(port), 25000.0);
        EXPECT_DOUBLE_EQ(b.chip->port_get_capacitance(port), 1.0e-7);
        EXPECT_EQ(b.chip->get_port_class_assigned(port), 6);
        EXPECT_EQ(b.chip->get_port_class_requested(port), 4);
        EXPECT_EQ(b.chip->get_raw_port_autoclass_power(port), 50);
        EXPECT_DOUBLE_EQ(b.chip->get_port_calculated_autoclass_power(port), 25.0);
        // Current and voltage each take one 16-bit transfer, so their two bytes belong together.
        // 0x4C + q and 0x51 + q appear twice because each getter does its own read.
        EXPECT_TRANSFERS(b, R16(addr, 0x30 + 4 * q, 0x00, 0x20), R16(addr, 0x32 + 4 * q, 0x00, 0x40),
                         R(addr, 0x44 + q, 128), R(addr, 0x48 + q, 2), R(addr, 0x4C + q, 0x64), R(addr, 0x4C + q, 0x64),
                         R(addr, 0x51 + q, 0xB2), R(addr, 0x51 + q, 0xB2));
        EXPECT_EQ(b.quad(), quad);
    }
}

TEST(MeasurementsAutoclass, PowerDropsTheDoneFlagAndPrintsTheSystemPort) {
    Board<> b;
    // Port 6 is channel 2 of quad 1, hence register 0x53 there; the printed line must still say 6,
    // not 2.
    b.reg(1, 0x53) = 0xFF;
    EXPECT_EQ(printed([&] { EXPECT_EQ(b.chip->get_raw_port_autoclass_power(6, true), 127); }),
              "Port 6 autoclass power = 0x7f\n");
    // An odd raw value shows that the halving keeps the fraction: 127 becomes 63.5, not 63.
    EXPECT_DOUBLE_EQ(b.chip->get_port_calculated_autoclass_power(6), 63.5);
}

// The manual measurement bits are the high nibble of 0x50. Port 6 sets bit 6 at 0x21, so 0x05 is
// written back as 0x45. The setter must read first, or the low nibble would be lost, and it leaves
// the chip in the port's quad.
TEST_P(Measurements, ManualMeasurementSetsThePortsBitAndKeepsTheRest) {
    const Model m = GetParam();
    for (int port : defs_of(m).PORTS) {
        SCOPED_TRACE(::testing::Message() << "port " << port);
        const int quad = port / 4, addr = 0x20 + quad, bit = 1 << (4 + port % 4);
        Board<> b(m, start_address_away_from(m, quad));
        b.reg(quad, 0x50) = 0x05;
        b.chip->set_port_autoclass_manual_measurement(port);
        EXPECT_TRANSFERS(b, R(addr, 0x50, 0x05), W(addr, 0x50, 0x05 | bit));
        EXPECT_EQ(b.quad(), quad);
        EXPECT_EQ(b.chip->get_port_autoclass_manual_measurement(port), 1);
        // Every bit except the port's own is set, so a getter that looks at a neighbouring bit
        // returns 1 and fails.
        b.reg(quad, 0x50) = static_cast<std::uint8_t>(0xFF & ~bit);
        EXPECT_EQ(b.chip->get_port_autoclass_manual_measurement(port), 0);
    }
    for (int pair : defs_of(m).PORT_PAIRS) {
        SCOPED_TRACE(::testing::Message() << "pair " << pair);
        // A pair covers two adjacent bits: pair 3 is in quad 1 with bits 0xC0, so 0x0F becomes
        // 0xCF in a single write.
        const int quad = pair / 2, addr = 0x20 + quad, bits = 3 << (4 + 2 * (pair % 2));
        Board<> b(m, start_address_away_from(m, quad));
        b.reg(quad, 0x50) = 0x0F;
        b.chip->set_port_pair_autoclass_manual_measurement(pair);
        EXPECT_TRANSFERS(b, R(addr, 0x50, 0x0F), W(addr, 0x50, 0x0F | bits));
        EXPECT_EQ(b.quad(), quad);
    }
}

// Auto adjust uses the low nibble of the same register 0x50. Unlike the manual measurement setter,
// this setter returns to quad 0 whatever the port, while the getter stays in the port's quad.
// Callers that then read chip-wide values depend on that difference.
TEST_P(Measurements, AutoAdjustWritesThePortsBitAndEndsAtQuadZero) {
    const Model m = GetParam();
    for (int port : defs_of(m).PORTS) {
        SCOPED_TRACE(::testing::Message() << "port " << port);
        const int quad = port / 4, addr = 0x20 + quad, bit = 1 << (port % 4);
        Board<> b(m, start_address_away_from(m, quad));
        b.reg(quad, 0x50) = 0xF0;
        b.chip->set_port_autoclass_auto_adjust(port, true);
        EXPECT_EQ(b.quad(), 0);
        EXPECT_EQ(b.chip->get_port_autoclass_auto_adjust(port), 1);
        EXPECT_EQ(b.quad(), quad);
        // Enable is accepted as a bool or as 0 and 1. For port 5 the register goes from 0xF0 to
        // 0xF2 and back, with the high nibble untouched.
        b.chip->set_port_autoclass_auto_adjust(port, 0);
        EXPECT_TRANSFERS(b, R(addr, 0x50, 0xF0), W(addr, 0x50, 0xF0 | bit), R(addr, 0x50, 0xF0 | bit),
                         R(addr, 0x50, 0xF0 | bit), W(addr, 0x50, 0xF0));
    }
}

TEST(MeasurementsQuad, CurrentQuadReadsFollowTheLastPortOperation) {
    Board<> b;
    // Port 5 moves the chip from quad 0 to quad 1. The log is then cleared, so only the chip-wide
    // reads are compared, and they must go to 0x21.
    b.chip->get_port_current(5);
    b.bus->clear_log();
    b.chip->global_temperature_get_raw();
    b.chip->get_vpwr_voltage();
    b.chip->get_firmware_revision();
    EXPECT_TRANSFERS(b, R(0x21, 0x2C, 0), R16(0x21, 0x2E, 0, 0), R(0x21, 0x41, 0));
}

class MeasurementRefusals : public ::testing::TestWithParam<std::tuple<Model, Refusal>> {};

// Arguments are checked before anything observable happens: no transfer, no printed line and no
// change of quad.
TEST_P(MeasurementRefusals, BeforeAnyTransferWithTheirMessage) {
    const auto& [model, refusal] = GetParam();
    Board<> b(model);
    ::testing::internal::CaptureStdout();
    // The outcome is kept and asserted only after the capture ends, because a failure report
    // printed to stdout would otherwise be swallowed.
    const auto result = fails_with([&] { refusal.call(*b.chip); }, refusal.message);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(result);
    EXPECT_TRANSFERS(b);
    EXPECT_EQ(b.quad(), 0);
}

// The bad values lie outside the range of every model, so the table can run on all of them. Where
// both arguments are bad, as in (8, 2), the port is reported. The autoclass power row asks for
// printing to show that a refused call prints nothing.
const Refusal kMeasurementRefusals[] = {
    {"voltage", [](PSE& p) { p.get_port_voltage(8); }, "Invalid port: 8"},
    {"current", [](PSE& p) { p.get_port_current(-1); }, "Invalid port: -1"},
    {"resistance", [](PSE& p) { p.port_get_resistance(8); }, "Invalid port: 8"},
    {"capacitance", [](PSE& p) { p.port_get_capacitance(8); }, "Invalid port: 8"},
    {"requested", [](PSE& p) { p.get_port_class_requested(8); }, "Invalid port: 8"},
    {"assigned", [](PSE& p) { p.get_port_class_assigned(8); }, "Invalid port: 8"},
    {"manual measurement", [](PSE& p) { p.set_port_autoclass_manual_measurement(8); }, "Invalid port: 8"},
    {"pair manual measurement", [](PSE& p) { p.set_port_pair_autoclass_manual_measurement(4); }, "Invalid port pair: 4"},
    {"manual measurement bit", [](PSE& p) { p.get_port_autoclass_manual_measurement(8); }, "Invalid port: 8"},
    {"auto adjust port first", [](PSE& p) { p.set_port_autoclass_auto_adjust(8, 2); }, "Invalid port: 8"},
    {"auto adjust enable", [](PSE& p) { p.set_port_autoclass_auto_adjust(1, 2); }, "Invalid enable: 2"},
    {"auto adjust bit", [](PSE& p) { p.get_port_autoclass_auto_adjust(8); }, "Invalid port: 8"},
    {"autoclass power", [](PSE& p) { p.get_raw_port_autoclass_power(8, true); }, "Invalid port: 8"},
    {"calculated autoclass power", [](PSE& p) { p.get_port_calculated_autoclass_power(8); }, "Invalid port: 8"},
};

// Port 4 and pair 2 exist on the two-quad models, so these rows are kept apart and run on PX8812
// alone.
const Refusal kMeasurementRefusalsSingleQuad[] = {
    {"voltage port 4", [](PSE& p) { p.get_port_voltage(4); }, "Invalid port: 4"},
    {"pair manual measurement 2", [](PSE& p) { p.set_port_pair_autoclass_manual_measurement(2); },
     "Invalid port pair: 2"},
};

INSTANTIATE_TEST_SUITE_P(EveryModel, MeasurementRefusals,
                         ::testing::Combine(::testing::ValuesIn(kAllModels), ::testing::ValuesIn(kMeasurementRefusals)));
// Reuses the same test body with a second table; the prefix must differ from the one above because
// both belong to one suite.
INSTANTIATE_TEST_SUITE_P(SingleQuad, MeasurementRefusals,
                         ::testing::Combine(::testing::Values(Model::PX8812),
                                            ::testing::ValuesIn(kMeasurementRefusalsSingleQuad)));

INSTANTIATE_TEST_SUITE_P(Models, Measurements, ::testing::ValuesIn(kAllModels), model_param_name);

}  // namespace
}  // namespace vantrel::testing_driver
