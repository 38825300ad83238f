// The device object on SimBus: addressing, register primitives, validation, printing, topology.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <vantrel/errors.hpp>
#include <vantrel/pse.hpp>
#include <vantrel/trace.hpp>
#include <vboard/sim_bus.hpp>

namespace vantrel {
namespace {

using vboard::SimBus;
using vboard::Transfer;
using Op = Transfer::Op;
using ::testing::HasSubstr;

// A PSE bound to any definitions set, so the core can be checked against every model's topology.
class ChipUnderTest : public PSE {
public:
    ChipUnderTest(const DefinitionsSet& defs, int address, std::unique_ptr<Bus> bus, const BusOptions& options = {})
        : PSE(defs, address, std::move(bus), options) {}
};

// Marks each bus write in the captured output, so a test can see whether a debug line came first.
class MarkingBus : public SimBus {
public:
    // The marker is printed before the call is forwarded, so its place in the captured text shows
    // on which side of the transfer a trace line was written.
    int Write(int slave_address, int register_address, int data) override {
        std::printf("<bus write>\n");
        return SimBus::Write(slave_address, register_address, data);
    }
};

// BusT lets a test swap in a bus subclass such as MarkingBus and still reach its register files
// and log through the same members.
template <typename BusT = SimBus>
struct Bench {
    // The raw pointer has to be taken before the move, because the chip owns the bus from then on.
    // Register files are added for 0x20 and 0x21 whatever address the chip is given, so both quads
    // answer even when a test starts on the odd one. Building the chip makes no transfer, which is
    // why tests can count log entries from zero.
    explicit Bench(const DefinitionsSet& defs = base_defs(), int address = 0x20, const BusOptions& options = {}) {
        auto owned = std::make_unique<BusT>();
        bus = owned.get();
        bus->files().add(0x20);
        bus->files().add(0x21);
        chip = std::make_unique<ChipUnderTest>(defs, address, std::move(owned), options);
    }
    // Returns a reference straight into the simulated register file, so a test can preload or
    // inspect a register without adding an entry to the transfer log.
    std::uint8_t& reg(int address, int r) { return bus->files().at(address)[static_cast<std::size_t>(r)]; }
    // Not owned: it points into the bus held by chip and must not be used once the chip has closed
    // or been destroyed.
    BusT* bus;
    std::unique_ptr<ChipUnderTest> chip;
};

TEST(PseAddressing, OddAddressStartsAtQuadOneAndMovesBetweenQuads) {
    // The low address bit selects the quad: 0x21 is quad 1 and 0x20 is quad 0. The address_* calls
    // move the chip and return the new address, while the get_* calls only compute.
    Bench<> b(base_defs(), 0x21);
    EXPECT_EQ(b.chip->get_quad(), 1);
    EXPECT_EQ(b.chip->address_slave_quad0(), 0x20);
    EXPECT_EQ(b.chip->get_quad(), 0);
    EXPECT_EQ(b.chip->get_slave_address_quad1(), 0x21);
    EXPECT_EQ(b.chip->get_quad(), 0) << "a getter must not move the address";
    EXPECT_EQ(b.chip->address_slave_quad1(), 0x21);
    EXPECT_EQ(b.chip->address_quad(0), 0x20);
}

TEST(PseAddressing, AddressQuadRejectsQuadsTheModelLacks) {
    Bench<> b(px8812_defs());
    // The inner catch checks the message text and rethrows, so that EXPECT_THROW can still check
    // the type.
    EXPECT_THROW(
        {
            try {
                b.chip->address_quad(1);
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(), "Invalid quad: 1");
                throw;
            }
        },
        ValueError);
    // The quad is validated before the address changes, so a rejected call leaves the chip where
    // it was.
    EXPECT_EQ(b.chip->get_quad(), 0);
}

TEST(PseAddressing, PortAndPairSettersMoveToTheirQuad) {
    Bench<> b;
    // The setter moves the chip and returns the port's index inside its quad: port 6 is in quad 6
    // / 4 = 1, at position 6 % 4 = 2.
    EXPECT_EQ(b.chip->_port_slave_address_setter(6), 2);
    EXPECT_EQ(b.chip->slave_address(), 0x21);
    EXPECT_EQ(b.chip->_pair_slave_address_setter(1), 1);
    EXPECT_EQ(b.chip->slave_address(), 0x20);
    // Pairs work the same way with two per quad: pair 2 is in quad 2 / 2 = 1, at position 2 % 2 =
    // 0.
    EXPECT_EQ(b.chip->_pair_slave_address_setter(2), 0);
    EXPECT_EQ(b.chip->slave_address(), 0x21);
    EXPECT_THROW(b.chip->_pair_slave_address_setter(4), ValueError);
    EXPECT_THROW(b.chip->_pair_slave_address_setter(-1), ValueError);
}

// The expected byte is start with the field of size bits at offset replaced by the low size bits
// of value. For example, value 3 with size 2 at offset 6 gives 3 << 6 = 0xC0, and clearing that
// same field in 0xFF leaves 0x3F.
struct RmwCase {
    int start, value, size, offset, expected;
};

class ReadModWrite : public ::testing::TestWithParam<RmwCase> {};

// The chip starts on quad 1 so that the return to quad 0 is visible. The write must still reach
// 0x21, so the move may not redirect the second half of the transfer. Callers working on quad 1
// have to address it again after each read_mod_write.
TEST_P(ReadModWrite, ChangesOnlyTheFieldAndReturnsToQuadZero) {
    const auto c = GetParam();
    Bench<> b(base_defs(), 0x21);
    b.reg(0x21, 0x12) = static_cast<std::uint8_t>(c.start);
    b.chip->read_mod_write(0x12, c.value, c.size, c.offset);
    EXPECT_EQ(b.reg(0x21, 0x12), c.expected);
    EXPECT_EQ(b.chip->get_quad(), 0);
    // ASSERT rather than EXPECT, because the lines below index into the log and would run past its
    // end if a transfer were absent.
    ASSERT_EQ(b.bus->log().size(), 2u);
    EXPECT_EQ(b.bus->log()[0].op, Op::Read);
    EXPECT_EQ(b.bus->log()[1].op, Op::Write);
    EXPECT_EQ(b.bus->log()[1].address, 0x21);
}

INSTANTIATE_TEST_SUITE_P(Fields, ReadModWrite,
                         ::testing::Values(RmwCase{0x00, 3, 2, 6, 0xC0}, RmwCase{0xFF, 0, 2, 6, 0x3F},
                                           RmwCase{0x5A, 5, 0, 0, 0x5A},   // size 0 rewrites unchanged
                                           RmwCase{0x00, 0xFF, 1, 3, 0x08},  // bits above size ignored
                                           RmwCase{0xF0, 0x5, 4, 0, 0xF5}));

// The what text becomes the test's name, call runs one primitive with a bad argument, and message
// is the exact text the ValueError must carry.
struct ErrorCase {
    const char* what;
    std::function<void(PSE&)> call;
    const char* message;
};

class RejectedBeforeAnyTransfer : public ::testing::TestWithParam<ErrorCase> {};

// Checking the log after the catch shows that the arguments were refused before the bus was used,
// so a bad call cannot leave a half-finished read and write behind.
TEST_P(RejectedBeforeAnyTransfer, WithItsMessage) {
    Bench<> b;
    try {
        GetParam().call(*b.chip);
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
    EXPECT_TRUE(b.bus->log().empty());
}

// Size and offset must fit in eight bits together, so size 5 at offset 4 fails with 9. Data is
// checked as a whole byte even when the field is one bit wide. Address 118 is refused by
// read_mod_write_mask but accepted by read_some_bits, which objects at 256. The port map message
// lists the ports in ascending order, not in the order they were passed.
INSTANTIATE_TEST_SUITE_P(
    Primitives, RejectedBeforeAnyTransfer,
    ::testing::Values(
        ErrorCase{"rmw size past the register", [](PSE& p) { p.read_mod_write(0x12, 1, 5, 4); },
                  "Data size is too large for given offset."},
        ErrorCase{"rmw negative size", [](PSE& p) { p.read_mod_write(0x12, 1, -1, 2); },
                  "Offset and size cannot be negative integers."},
        ErrorCase{"rmw data", [](PSE& p) { p.read_mod_write(0x12, 256, 1, 2); }, "Invalid register data: 256"},
        ErrorCase{"rmw-mask above the map", [](PSE& p) { p.read_mod_write_mask(118, 1, 1); },
                  "Invalid register address: 118"},
        ErrorCase{"rmw-mask mask", [](PSE& p) { p.read_mod_write_mask(0x12, 1, 256); }, "Invalid bit mask: 256"},
        ErrorCase{"some bits address", [](PSE& p) { p.read_some_bits(256, 1, 0); }, "Invalid register address given."},
        ErrorCase{"some bits offset", [](PSE& p) { p.read_some_bits(0x12, 1, 8); }, "Offset is out of range."},
        ErrorCase{"some bits negative offset", [](PSE& p) { p.read_some_bits(0x12, 1, -1); },
                  "Offset may not be negative."},
        ErrorCase{"some bits zero", [](PSE& p) { p.read_some_bits(0x12, 0, 0); },
                  "Bits to read must be between 1 & Register Size."},
        ErrorCase{"some bits nine", [](PSE& p) { p.read_some_bits(0x12, 9, 0); },
                  "Bits to read is larger than the register size."},
        ErrorCase{"port map repeat", [](PSE& p) { p.set_port_map(7, 6, 5, 4, 3, 2, 1, 1); },
                  "Port map must be unique values."},
        ErrorCase{"port map range", [](PSE& p) { p.set_port_map(8, 6, 5, 4, 3, 2, 1, 0); },
                  "Invalid ports in port map: [0, 1, 2, 3, 4, 5, 6, 8]"}),
    [](const auto& test_info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so
        // "rmw-mask mask" becomes "rmw_mask_mask". Names must stay distinct after this
        // replacement. The cast matters because isalnum is undefined for negative char values.
        std::string n = test_info.param.what;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(PseValidators, AcceptTheirRangeAndNameTheValue) {
    Bench<> b;
    const PSE& p = *b.chip;
    EXPECT_NO_THROW(p._validate_reg_data_arg(255));
    EXPECT_THROW(p._validate_reg_data_arg(256), ValueError);
    // With the base definitions the last address this validator takes is 99, a tighter limit than
    // the one read_some_bits applies.
    EXPECT_NO_THROW(p._validate_reg_address_arg(99));
    EXPECT_THROW(p._validate_reg_address_arg(100), ValueError);
    EXPECT_NO_THROW(p._validate_enable_arg(true));
    try {
        // The argument is an integer, not a bool, so 2 arrives unchanged and can be rejected and
        // named in the message; true passes as 1.
        p._validate_enable_arg(2);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Invalid enable: 2");
    }
    try {
        p._validate_clear_on_read_arg(-1);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Invalid clear on read: -1");
    }
}

// The limits come from the definitions set: px8814 takes ports 0 to 7, while px8812 stops at port
// 3 and pair 1. port_to_quad applies the same port check before it computes anything.
TEST(PseValidators, FollowTheModelsTopology) {
    Bench<> b8814(px8814_defs());
    Bench<> b8812(px8812_defs());
    EXPECT_NO_THROW(b8814.chip->_validate_port_arg(7));
    EXPECT_THROW(b8814.chip->_validate_port_arg(8), ValueError);
    EXPECT_THROW(b8812.chip->_validate_port_arg(4), ValueError);
    EXPECT_THROW(b8812.chip->_validate_port_pair_arg(2), ValueError);
    try {
        b8812.chip->port_to_quad(4);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Invalid port: 4");
    }
}

// Bits under the mask come from the data and the rest from the register: 0xF0 keeps its high
// nibble and takes 0xA in the low one, giving 0xFA. Unlike read_mod_write, this call leaves the
// chip on its current quad.
TEST(PseRegisterAccess, ReadMaskKeepsQuadAndMergesBits) {
    Bench<> b(base_defs(), 0x21);
    b.reg(0x21, 0x14) = 0xF0;
    b.chip->read_mod_write_mask(0x14, 0x0A, 0x0F);
    EXPECT_EQ(b.reg(0x21, 0x14), 0xFA);
    EXPECT_EQ(b.chip->get_quad(), 1);
}

TEST(PseRegisterAccess, ReadSomeBitsReachesAboveTheMapAndTruncatesAtBitSeven) {
    Bench<> b;
    // The value is shifted right by the offset and then masked. At offset 6 only bits 7 and 6
    // remain, so asking for four bits yields 0b10 instead of an error.
    b.reg(0x20, 118) = 0b1011'0000;
    EXPECT_EQ(b.chip->read_some_bits(118, 4, 4), 0b1011);
    EXPECT_EQ(b.chip->read_some_bits(118, 4, 6), 0b10) << "a field past bit 7 yields fewer bits";
}

TEST(PseRegisterAccess, Read16IsLowByteFirst) {
    Bench<> b;
    b.reg(0x20, 0x2E) = 0x34;
    b.reg(0x20, 0x2F) = 0x12;
    EXPECT_EQ(b.chip->read16(0x2E), 0x1234);
    // Both bytes must arrive in one Read16 transfer rather than in two separate reads.
    ASSERT_EQ(b.bus->log().size(), 1u);
    EXPECT_EQ(b.bus->log()[0].op, Op::Read16);
}

TEST(PseRegisterAccess, WriteBothQuadsHonoursTheModel) {
    Bench<> b8814(px8814_defs());
    b8814.chip->write_both_quads(0x13, 0x05);
    EXPECT_EQ(b8814.reg(0x20, 0x13), 0x05);
    EXPECT_EQ(b8814.reg(0x21, 0x13), 0x05);
    // The chip is left on quad 1 after a write to both quads, so a later call goes to 0x21 unless
    // the address is set again. A single-quad model gets one write and stays on quad 0.
    EXPECT_EQ(b8814.chip->get_quad(), 1);

    Bench<> b8812(px8812_defs());
    b8812.chip->write_both_quads(0x13, 0x05);
    EXPECT_EQ(b8812.bus->log().size(), 1u);
    EXPECT_EQ(b8812.chip->get_quad(), 0);
}

TEST(PseRegisterAccess, GlobalWriteGoesToTheBroadcastAddressAndKeepsTheQuad) {
    Bench<> b(base_defs(), 0x21);
    // The broadcast address needs a register file of its own on the simulated bus to receive the
    // write.
    b.bus->files().add(0x7F);
    b.chip->global_write(0x1A, 0x10);
    ASSERT_EQ(b.bus->log().size(), 1u);
    EXPECT_EQ(b.bus->log()[0].address, 0x7F);
    EXPECT_EQ(b.chip->get_quad(), 1);
}

// Starting at 0x21 shows that the printed address is the current one. An address without a name is
// still read and printed as UNKNOWN, and zero values are printed unless the third argument turns
// them off.
TEST(PsePrinting, ReadPrintsTheRegisterLineWithItsName) {
    Bench<> b(px8814_defs(), 0x21);
    b.reg(0x21, 0x16) = 0x80;
    b.reg(0x21, 0x40) = 0x03;
    ::testing::internal::CaptureStdout();
    b.chip->read(0x16, true);
    b.chip->read(0x40, true);
    b.chip->read(0x1D, true);           // no register there
    b.chip->read(0x22, true, false);    // zero and print_null off: silent
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "I2C 0x21 REG TLIM                           0x16 = 0x80\n"
              "I2C 0x21 REG MAX_ILIM_MANUAL_POLICE         0x40 = 0x03\n"
              "I2C 0x21 REG UNKNOWN                        0x1d = 0x00\n");
}

// Names come from the definitions set, so 0x40, which px8814 names, is UNKNOWN under the base set.
TEST(PsePrinting, BaseSetShowsUnknownAtTheModelOnlyRegister) {
    Bench<> b(base_defs());
    ::testing::internal::CaptureStdout();
    b.chip->read(0x40, true);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("REG UNKNOWN "));
}

TEST(PsePrinting, DebugLinesFollowWritesExceptTheBroadcastWhichLeads) {
    Bench<MarkingBus> b(base_defs(), 0x20, BusOptions{{"debug_level", 1LL}});
    b.bus->files().add(0x7F);
    b.reg(0x20, 0x30) = 0xCD;
    b.reg(0x20, 0x31) = 0xAB;
    ::testing::internal::CaptureStdout();
    // The order of these calls matches the expected text below. The write to 0x12 shows 0x20
    // because the broadcast did not move the chip, and read16 is traced as one joined value: 0xAB
    // from 0x31 above 0xCD from 0x30.
    b.chip->global_write(0x1A, 0x10);
    b.chip->write(0x12, 0xE4);
    b.chip->read16(0x30);
    b.chip->read(0x12);  // single reads are not traced
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "0x7f\tWRITE\t0x1a\t0x10\n<bus write>\n"
              "<bus write>\n0x20\tWRITE\t0x12\t0xe4\n"
              "0x20\tREAD\t0x30\t0xabcd\n");
}

// A program that keeps standard output for its results sends the trace elsewhere; the register
// lines a caller asks for (do_print) stay on standard output.
TEST(PsePrinting, TheTraceGoesToTheStreamSetForIt) {
    Bench<> b(base_defs(), 0x20, BusOptions{{"debug_level", 1LL}});
    b.bus->files().add(0x7F);
    std::FILE* trace = std::tmpfile();
    // Must stop the test here on failure, because a null stream means standard output to
    // set_trace_stream and the test would go on without a redirect.
    ASSERT_NE(trace, nullptr);
    set_trace_stream(trace);
    ::testing::internal::CaptureStdout();
    b.chip->write(0x12, 0xE4);
    b.chip->global_write(0x1A, 0x10);
    b.chip->read(0x12, true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The stream is set for the whole program, not per chip, so it has to be reset before fclose;
    // otherwise later traces would go to a closed file.
    set_trace_stream(nullptr);
    // C requires a reposition or flush between writing and reading the same stream, and rewind
    // also goes back to the first traced byte.
    std::rewind(trace);
    std::string traced(256, '\0');
    // fread fills the oversized buffer first, and its count then trims the string to the bytes
    // actually read, so no padding zeros reach the comparison.
    traced.resize(std::fread(traced.data(), 1, traced.size(), trace));
    std::fclose(trace);
    EXPECT_EQ(traced, "0x20\tWRITE\t0x12\t0xe4\n0x7f\tWRITE\t0x1a\t0x10\n");
    EXPECT_EQ(out, "I2C 0x20 REG PORT_MODE                      0x12 = 0xe4\n");
    // Back on standard output once reset.
    ::testing::internal::CaptureStdout();
    b.chip->write(0x12, 0xE5);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "0x20\tWRITE\t0x12\t0xe5\n");
}

TEST(PsePrinting, DebugOptionTakesPrecedenceOverDebugLevel) {
    // An explicit debug of false wins over level 3 and gives 0, and debug of true gives level 1.
    Bench<> b(base_defs(), 0x20, BusOptions{{"debug", false}, {"debug_level", 3LL}});
    EXPECT_EQ(b.chip->debug_level, 0);
    Bench<> c(base_defs(), 0x20, BusOptions{{"debug", true}, {"dev_index", 2LL}});
    EXPECT_EQ(c.chip->debug_level, 1);
    EXPECT_EQ(c.chip->dev_index, 2);
}

TEST(PseReports, BothQuadsOnASingleQuadModelReadsQuadZeroOnly) {
    Bench<> b(px8812_defs());
    b.reg(0x20, 0x12) = 0xAA;
    ::testing::internal::CaptureStdout();
    // The result is a pair whose second half is empty when the model has no quad 1. The single
    // newline in the output confirms that no line was printed for it.
    const auto [q0, q1] = b.chip->report_reg_both_quads(b.chip->DEFS.REG.PORT_MODE);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(q0, 0xAA);
    EXPECT_FALSE(q1.has_value());
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(PseReports, BothQuadsReturnsToQuadZero) {
    Bench<> b(px8814_defs());
    b.reg(0x21, 0x12) = 0x55;
    ::testing::internal::CaptureStdout();
    const auto [q0, q1] = b.chip->report_reg_both_quads(b.chip->DEFS.REG.PORT_MODE);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(q1, 0x55);
    EXPECT_EQ(b.chip->get_quad(), 0);
}

TEST(PseBitFields, GettersAndSetters) {
    EXPECT_EQ(PSE::_set_bit(0x00, 3, 7), 0x08) << "any positive data sets the bit";
    EXPECT_EQ(PSE::_set_bit(0xFF, 3, 0), 0xF7);
    // A crumb is a two-bit field counted from the low end: 0xE4 is 11 10 01 00, so index 2 holds
    // 2, and setting index 0 to 3 gives 11 10 01 11, or 0xE7. Nibbles are counted the same way,
    // four bits at a time.
    EXPECT_EQ(PSE::_get_crumb(0xE4, 2), 2);
    EXPECT_EQ(PSE::_set_crumb(0xE4, 0, 3), 0xE7);
    EXPECT_EQ(PSE::_set_crumb(0xFF, 3, 0), 0x3F);
    EXPECT_EQ(PSE::_get_nibble(0xA5, 1), 0xA);
    EXPECT_EQ(PSE::_set_nibble(0xA5, 0, 0xC), 0xAC);
}

TEST(PseTopology, MapsPortsPairsAndQuads) {
    Bench<> b(px8814_defs());
    const PSE& p = *b.chip;
    for (int port = 0; port < 8; ++port) {
        EXPECT_EQ(p.port_to_port_pair(port), port / 2);
        EXPECT_EQ(p.port_to_quad(port), port / 4);
        EXPECT_EQ(p.port_to_quad_port(port), port % 4);
        EXPECT_EQ(p.port_is_primary(port), port % 2 == 0);
    }
    EXPECT_EQ(p.port_pair_to_quad(3), 1);
    EXPECT_EQ(p.port_pair_to_quad_port_pair(3), 1);
    EXPECT_EQ(p.port_pair_to_even_odd_ports(2), std::make_pair(4, 5));
    EXPECT_EQ(p.port_pair_to_primary_secondary_ports(3), std::make_pair(6, 7));
    // The topology helpers are pure arithmetic: they work on a const chip, make no transfer and do
    // not move the address.
    EXPECT_TRUE(b.bus->log().empty());
    EXPECT_EQ(p.get_quad(), 0);
}

TEST(PseTopology, TwoPairModelsTakeTheQuadPairModuloTwo) {
    Bench<> b(px8813_defs());
    EXPECT_EQ(b.chip->port_pair_to_quad_port_pair(3), 1);
    EXPECT_EQ(b.chip->port_pair_to_quad(2), 1);
}

TEST(PsePortMap, IdentityWritesTheResetValueToBothQuads) {
    Bench<> b;
    // Arguments run from port 7 down to port 0. Each quad's register packs four two-bit positions
    // with the lowest port in the low bits, so 3, 2, 1, 0 becomes 11 10 01 00 = 0xE4. Ports 7 to 4
    // are reduced to 3 to 0 within their quad and give the same byte.
    b.chip->set_port_map(7, 6, 5, 4, 3, 2, 1, 0);
    EXPECT_EQ(b.reg(0x20, 0x26), 0xE4);
    EXPECT_EQ(b.reg(0x21, 0x26), 0xE4);
    EXPECT_EQ(b.chip->get_quad(), 1);
    EXPECT_EQ(b.chip->get_port_map(), (std::array<int, 8>{7, 6, 5, 4, 3, 2, 1, 0}));
    // Writing the map ends on quad 1 and reading it back ends on quad 0, so neither call preserves
    // the caller's address.
    EXPECT_EQ(b.chip->get_quad(), 0);
}

TEST(PsePortMap, SwapOfTheFirstTwoPortsTouchesQuadZeroOnly) {
    Bench<> b;
    b.chip->set_port_map(7, 6, 5, 4, 3, 2, 0, 1);
    // Only the two low fields change places: 3, 2, 0, 1 packs to 11 10 00 01 = 0xE1.
    EXPECT_EQ(b.reg(0x20, 0x26), 0xE1);
    EXPECT_EQ(b.reg(0x21, 0x26), 0xE4);
    EXPECT_EQ(b.chip->get_port_map(), (std::array<int, 8>{7, 6, 5, 4, 3, 2, 0, 1}));
}

TEST(PsePortMap, SingleQuadModelCanNeverTakeEightPorts) {
    Bench<> b(px8812_defs());
    // The call needs eight distinct ports, but this model has only 0 to 3, so even the identity
    // map is out of range and is refused before any write.
    EXPECT_THROW(b.chip->set_port_map(7, 6, 5, 4, 3, 2, 1, 0), ValueError);
    EXPECT_TRUE(b.bus->log().empty());
}

class CountingBus : public SimBus {
public:
    // Static because the bus is destroyed with its chip and the count has to be read afterwards.
    // It carries over between tests, so a test must reset it first.
    static inline int closes = 0;
    void Close() override {
        ++closes;
        SimBus::Close();
    }
};

TEST(PseLifecycle, CloseAndDestructionCloseTheBusOnce) {
    CountingBus::closes = 0;
    {
        ChipUnderTest chip(base_defs(), 0x20, std::make_unique<CountingBus>());
        // Closing releases the bus, so device() becomes null and a later read throws
        // ConnectionError instead of using a dead pointer. A second close finds nothing to do.
        chip.close();
        EXPECT_EQ(chip.device(), nullptr);
        EXPECT_EQ(CountingBus::closes, 1);
        try {
            chip.read(0x00);
            FAIL() << "a closed chip must not reach the bus";
        } catch (const ConnectionError& e) {
            EXPECT_THAT(e.what(), HasSubstr("No I2C bus"));
        }
        chip.close();
    }
    EXPECT_EQ(CountingBus::closes, 1) << "neither a second close nor destruction closes again";
    {
        // No explicit close here: leaving the scope must do it, taking the count from 1 to 2.
        ChipUnderTest chip(base_defs(), 0x20, std::make_unique<CountingBus>());
    }
    EXPECT_EQ(CountingBus::closes, 2) << "destruction closes a bus the object was given";
}

TEST(PseLifecycle, BusErrorsPassThroughAndKeepTheAddress) {
    // Construction succeeds at an address where nothing answers, because the missing chip is
    // noticed only at the first transfer.
    Bench<> b(base_defs(), 0x24);  // no chip answers there
    EXPECT_THROW(b.chip->read(0x00), NAKError);
    EXPECT_THROW(b.chip->read_mod_write(0x12, 1, 1, 0), NAKError);
    EXPECT_EQ(b.chip->slave_address(), 0x24) << "the failed read happens before the move to quad 0";
}

}  // namespace
}  // namespace vantrel
