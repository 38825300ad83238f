// Every injected fault on both bridge paths: the operation ends with its documented error kind, at
// the driver's bound (the test passes short bounds as options), with a message that names the
// bridge and the slave where the driver composes it; the FT260's exchange lock is free afterwards;
// and once the fault is gone, the same bus works again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "rig_faults.hpp"

namespace vantrel::faults_test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

constexpr int kChip = 0x20;
constexpr int kFirmwareRevision = 0x41;
constexpr int kPortMode = 0x12;
constexpr int kFlashData = 0x61;

enum class Op { Read, Read16, Write, Stream };

const char* op_name(Op op) {
    switch (op) {
        case Op::Read: return "Read";
        case Op::Read16: return "Read16";
        case Op::Write: return "Write";
        case Op::Stream: return "WriteStream";
    }
    return "?";
}

void run(Bus& bus, Op op) {
    switch (op) {
        case Op::Read: bus.Read(kChip, kFirmwareRevision); break;
        case Op::Read16: bus.Read16(kChip, kFirmwareRevision); break;
        case Op::Write: bus.Write(kChip, kPortMode, 0x55); break;
        case Op::Stream: bus.WriteStream(kChip, kFlashData, std::vector<std::uint8_t>(20, 0xA5), 8); break;
    }
}

struct FaultCase {
    const char* name;
    BridgeKind bridge;
    std::function<void(FaultRig&)> inject;
    std::function<void(FaultRig&)> clear;
    Op op;
    std::string kind;                     // "" when the bridge reports nothing for this fault
    std::vector<std::string> text_parts;  // the message holds each of these
};

void set_chip(FaultRig& r, vboard::ChipFaults f) { r.chip().set_faults(f); }
void set_bridge(FaultRig& r, vboard::BridgeFaults f) { r.model().set_bridge_faults(f); }

std::vector<FaultCase> cases() {
    const auto no_ack = [](FaultRig& r) { set_chip(r, {.no_ack = true}); };
    const auto in_reset = [](FaultRig& r) { set_chip(r, {.held_in_reset = true}); };
    const auto chip_ok = [](FaultRig& r) { set_chip(r, {}); };
    const auto busy = [](FaultRig& r) { set_bridge(r, {.status_busy = true}); };
    const auto no_status = [](FaultRig& r) { set_bridge(r, {.status_empty = true}); };
    const auto no_input = [](FaultRig& r) { set_bridge(r, {.input_lost = true}); };
    const auto bridge_ok = [](FaultRig& r) { set_bridge(r, {}); };
    using B = BridgeKind;
    return {
        // A chip that does not acknowledge: the fixed NAK texts; the CP2112 does not examine writes.
        {"no_ack", B::FT260, no_ack, chip_ok, Op::Read, "NAKError", {"NAK on read"}},
        {"no_ack", B::FT260, no_ack, chip_ok, Op::Write, "NAKError", {"NAK timeout on write"}},
        {"no_ack", B::FT260, no_ack, chip_ok, Op::Stream, "NAKError",
         {"NAK timeout on sending: slave 0x20 refused for 0.1 s on FT260 FT0001"}},
        {"no_ack", B::CP2112, no_ack, chip_ok, Op::Read, "NAKError", {"Slave address was NACKed: 7b 0x20"}},
        {"no_ack", B::CP2112, no_ack, chip_ok, Op::Read16, "NAKError", {"Slave address was NACKed: 7b 0x20"}},
        {"no_ack", B::CP2112, no_ack, chip_ok, Op::Write, "", {}},
        {"no_ack", B::CP2112, no_ack, chip_ok, Op::Stream, "", {}},
        // Held in reset, the chip answers nothing either.
        {"reset", B::FT260, in_reset, chip_ok, Op::Read16, "NAKError", {"NAK on read"}},
        {"reset", B::FT260, in_reset, chip_ok, Op::Write, "NAKError", {"NAK timeout on write"}},
        {"reset", B::CP2112, in_reset, chip_ok, Op::Read, "NAKError", {"Slave address was NACKed: 7b 0x20"}},
        // The transfer status stays busy.
        {"busy", B::FT260, busy, bridge_ok, Op::Read, "TimeoutError",
         {"FT260 FT0001: I2C controller still busy within 0.05 s (read, slave 0x20)"}},
        {"busy", B::FT260, busy, bridge_ok, Op::Write, "TimeoutError",
         {"FT260 FT0001: I2C controller still busy within 0.05 s (write, slave 0x20)"}},
        {"busy", B::FT260, busy, bridge_ok, Op::Stream, "TimeoutError",
         {"FT260 FT0001: I2C controller still busy within 0.05 s (sending, slave 0x20)"}},
        {"busy", B::CP2112, busy, bridge_ok, Op::Read, "TimeoutError",
         {"CP2112 CP0001: ", "after 100 status requests", "slave 0x20", "transfer cancelled"}},
        {"busy", B::CP2112, busy, bridge_ok, Op::Write, "TimeoutError",
         {"CP2112 CP0001: transfer still busy after 100 status requests (write, slave 0x20); transfer cancelled"}},
        {"busy", B::CP2112, busy, bridge_ok, Op::Stream, "TimeoutError",
         {"CP2112 CP0001: transfer still busy after 100 status requests (stream, slave 0x20); transfer cancelled"}},
        // The status report keeps coming back empty.
        {"no_status", B::FT260, no_status, bridge_ok, Op::Read, "TimeoutError",
         {"FT260 FT0001: no I2C status report within 0.05 s (read, slave 0x20)"}},
        {"no_status", B::FT260, no_status, bridge_ok, Op::Write, "TimeoutError",
         {"FT260 FT0001: no I2C status report within 0.05 s (write, slave 0x20)"}},
        {"no_status", B::CP2112, no_status, bridge_ok, Op::Read, "HidSmbusError",
         {"CP2112 CP0001: HID_SMBUS_READ_TIMED_OUT (read, slave 0x20)"}},
        {"no_status", B::CP2112, no_status, bridge_ok, Op::Write, "HidSmbusError",
         {"CP2112 CP0001: HID_SMBUS_READ_TIMED_OUT (write, slave 0x20)"}},
        // The input report with the read data never comes.
        {"no_input", B::FT260, no_input, bridge_ok, Op::Read, "TimeoutError",
         {"FT260 FT0001: no I2C data from slave 0x20 within 0.05 s (0 of 1 bytes)"}},
        {"no_input", B::FT260, no_input, bridge_ok, Op::Stream, "TimeoutError",
         {"FT260 FT0001: no I2C data from slave 0x20 within 0.05 s (0 of 1 bytes)"}},
        {"no_input", B::CP2112, no_input, bridge_ok, Op::Read16, "ConnectionError",
         {"CP2112 CP0001: read was incomplete, 0 of 2 bytes (slave 0x20)"}},
        {"no_input", B::CP2112, no_input, bridge_ok, Op::Write, "", {}},
    };
}

class BridgeFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BridgeFault, EndsWithItsErrorAndTheBusWorksOnceTheFaultIsGone) {
    const FaultCase& c = GetParam();
    FaultRig rig(c.bridge);
    rig.bus().Write(kChip, kPortMode, 0x11);  // a healthy exchange first: the fault comes mid-session
    c.inject(rig);
    const Outcome got = outcome_of([&] { run(rig.bus(), c.op); });
    EXPECT_EQ(got.kind, c.kind) << got.text;
    for (const auto& part : c.text_parts) EXPECT_THAT(got.text, HasSubstr(part));
    EXPECT_TRUE(rig.lock_free());

    c.clear(rig);
    EXPECT_EQ(rig.bus().Read(kChip, kFirmwareRevision).second, 0x25);
    rig.bus().Write(kChip, kPortMode, 0xAA);
    EXPECT_EQ(rig.bus().Read(kChip, kPortMode).second, 0xAA);
}

INSTANTIATE_TEST_SUITE_P(EveryFault, BridgeFault, ::testing::ValuesIn(cases()), [](const auto& test_case) {
    return std::string(kind_name(test_case.param.bridge)) + "_" + test_case.param.name + "_" + op_name(test_case.param.op);
});

class EachBridge : public ::testing::TestWithParam<BridgeKind> {};

// A chip answering garbage is acknowledged: the bus hands the noise on as register values, in range.
TEST_P(EachBridge, GarbageIsReadAsValuesInRange) {
    FaultRig rig(GetParam());
    rig.chip().set_faults({.garbage = true});
    std::vector<int> values;
    for (int i = 0; i < 8; ++i) {
        const int v = rig.bus().Read16(kChip, kFirmwareRevision).second;
        EXPECT_GE(v, 0);
        EXPECT_LE(v, 0xFFFF);
        values.push_back(v);
    }
    EXPECT_NE(values, std::vector<int>(8, values.front())) << "noise, not the register";
    rig.chip().set_faults({});
    EXPECT_EQ(rig.bus().Read(kChip, kFirmwareRevision).second, 0x25);
}

// Released from reset, the chip has restarted: what was written before is gone.
TEST_P(EachBridge, AChipReleasedFromResetHasRestarted) {
    FaultRig rig(GetParam());
    rig.bus().Write(kChip, kPortMode, 0xAA);
    rig.chip().set_faults({.held_in_reset = true});
    EXPECT_EQ(outcome_of([&] { rig.bus().Read(kChip, kPortMode); }).kind, "NAKError");
    rig.chip().set_faults({});
    EXPECT_NE(rig.bus().Read(kChip, kPortMode).second, 0xAA);
}

// The bridge is pulled out after every possible number of calls into a register read and a write:
// wherever the exchange stands, it ends with the bridge's error naming the bridge and the slave,
// and the FT260's lock is free.
TEST_P(EachBridge, PulledOutAnywhereInAnExchange) {
    for (const Op op : {Op::Read16, Op::Write, Op::Stream}) {
        int failed = 0;
        for (int calls = 0; calls < 12; ++calls) {
            SCOPED_TRACE(::testing::Message() << op_name(op) << " pulled after " << calls << " calls");
            FaultRig rig(GetParam());
            rig.attachment().unplug_after(calls);
            const Outcome got = outcome_of([&] { run(rig.bus(), op); });
            if (got.kind.empty()) continue;  // the exchange was over before the pull
            ++failed;
            if (GetParam() == BridgeKind::FT260) {
                EXPECT_EQ(got.kind, "ConnectionError") << got.text;
                EXPECT_THAT(got.text, AllOf(HasSubstr("FT260 FT0001: "), HasSubstr("Device disconnected")));
            } else {
                // Pulled while a read response is collected, the status calls fail until their bound.
                EXPECT_THAT(got.kind, ::testing::AnyOf("HidSmbusError", "TimeoutError")) << got.text;
                EXPECT_THAT(got.text, AllOf(HasSubstr("CP2112 CP0001: "), HasSubstr("HID_SMBUS_")));
            }
            EXPECT_THAT(got.text, HasSubstr("slave 0x20"));
            EXPECT_TRUE(rig.lock_free());
            // A pulled bridge stays pulled: the next exchange fails too.
            EXPECT_NE(outcome_of([&] { run(rig.bus(), Op::Read); }).kind, "");
        }
        EXPECT_GE(failed, 2) << op_name(op);
    }
}

INSTANTIATE_TEST_SUITE_P(Both, EachBridge, ::testing::Values(BridgeKind::FT260, BridgeKind::CP2112),
                         [](const auto& test_case) { return std::string(kind_name(test_case.param)); });

}  // namespace
}  // namespace vantrel::faults_test
