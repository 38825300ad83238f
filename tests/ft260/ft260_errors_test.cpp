// Refusals, retries and errors of the FT260 driver, the bounds on its waits, and the trace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "rig.hpp"

namespace vantrel::ft260_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs `op` and returns the text of the error of kind E it raises ("" and a failure otherwise).
template <typename E>
std::string error_of(const std::function<void()>& op) {
    try {
        op();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong error kind: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no error";
    return {};
}

TEST(Ft260Retries, WriteIsAcceptedAtTheFifthAttempt) {
    Rig rig;
    rig.target->refuse_next = 4;
    EXPECT_EQ(rig.bus->Write(0x20, 0x10, 0x5A), 0);
    EXPECT_EQ(rig.outputs().size(), 5u);
    EXPECT_EQ(rig.reg(0x20, 0x10), 0x5A);
}

TEST(Ft260Retries, WriteRefusedFiveTimesRaisesAfterFiveReports) {
    Rig rig;
    rig.target->refuse_next = 5;
    EXPECT_EQ(error_of<NAKError>([&] { rig.bus->Write(0x20, 0x10, 0x5A); }), "NAK timeout on write");
    EXPECT_EQ(rig.outputs().size(), 5u);
    EXPECT_EQ(rig.reg(0x20, 0x10), 0x00);
}

TEST(Ft260Retries, ReadOfAnAbsentSlaveNaksAtTheAddressPhase) {
    Rig rig;
    EXPECT_EQ(error_of<NAKError>([&] { rig.bus->Read(0x30, 0x41); }), "NAK on read");
    // No read request after the refused address phase.
    EXPECT_EQ(rig.outputs().size(), 1u);
    // The refusal left the bus held after a START; the controller reset releases it.
    EXPECT_EQ(rig.model->i2c_resets(), 1);
    EXPECT_EQ(rig.model->status(), Ft260Model::kIdle);
}

TEST(Ft260Retries, ReadRefusedAfterTheAddressPhaseIsANak) {
    // The slave takes the register address but refuses the read itself: no data comes, and the
    // finished transfer's status shows the refusal, so the driver need not wait for its bound.
    Rig rig;
    rig.target->refuse_reads = true;
    EXPECT_EQ(error_of<NAKError>([&] { rig.bus->Read16(0x20, 0x41); }), "NAK on read");
}

TEST(Ft260Engine, ResendsTheAddressPieceWhileTheSlaveRefuses) {
    Rig rig({{"verbose", 1LL}});
    rig.target->refuse_next = 2;
    ::testing::internal::CaptureStdout();
    rig.bus->execute_transaction(0x20, 0x10, {0x01}, 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(pieces(rig.outputs()), ElementsAre(Piece{0xD0, 0x06, 2}, Piece{0xD0, 0x06, 2}, Piece{0xD0, 0x06, 2}));
    EXPECT_THAT(out, HasSubstr("[NACK x 2][ACK]Commmand:  [0x10]\n"));
    EXPECT_EQ(rig.reg(0x20, 0x10), 0x01);
}

TEST(Ft260Engine, RepeatsTheOneByteReadWhileTheSlaveRefusesIt) {
    Rig rig;
    rig.reg(0x20, 0x41) = 0x25;
    rig.target->refuse_reads_next = 2;
    EXPECT_EQ(rig.bus->execute_transaction(0x20, 0x41, {}, 1), Bytes{0x25});
    EXPECT_THAT(pieces(rig.outputs()),
                ElementsAre(Piece{0xD0, 0x06, 1}, Piece{0xC2, 0x06, 1}, Piece{0xC2, 0x06, 1}, Piece{0xC2, 0x06, 1}));
}

TEST(Ft260Engine, PositiveTimeOutEndsRefusalsWithTheFixedTexts) {
    struct Case {
        const char* name;
        bool absent;  // the slave refuses the address piece; else only its reads
        const char* text;
    };
    for (const Case& c : {Case{"sending", true, "NAK timeout on sending"},
                          Case{"response", false, "NAK timeout on response"}}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.target->refuse_reads = !c.absent;
        const int slave = c.absent ? 0x30 : 0x20;
        EXPECT_EQ(error_of<NAKError>([&] { rig.bus->execute_transaction(slave, 0x41, {}, 1, 0.03); }), c.text);
    }
}

TEST(Ft260Bounds, OpenEndedWaitsEndWithAnErrorNamingBridgeAndSlave) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        std::function<void(BusFT260EV1&)> act;
        std::string text;
        bool timeout;  // TimeoutError, else NAKError
    };
    vboard::Ft260Faults empty_status;
    empty_status.empty_status_reads = 1 << 30;
    vboard::Ft260Faults busy;
    busy.busy_status_reads = 1 << 30;
    vboard::Ft260Faults no_data;
    no_data.drop_input_reports = true;
    const Case cases[] = {
        {"status never comes", [&](Rig& r) { r.model->set_faults(empty_status); },
         [](BusFT260EV1& b) { b.Write(0x20, 0x10, 1); },
         "FT260 FT0001: no I2C status report within 0.05 s (write, slave 0x20)", true},
        {"controller stays busy", [&](Rig& r) { r.model->set_faults(busy); },
         [](BusFT260EV1& b) { b.Read(0x20, 0x10); },
         "FT260 FT0001: I2C controller still busy within 0.05 s (read, slave 0x20)", true},
        {"data never comes", [&](Rig& r) { r.model->set_faults(no_data); },
         [](BusFT260EV1& b) { b.execute_transaction(0x20, 0x10, {}, 3); },
         "FT260 FT0001: no I2C data from slave 0x20 within 0.05 s (0 of 3 bytes)", true},
        {"slave refuses the stream", [](Rig&) {}, [](BusFT260EV1& b) { b.WriteStream(0x31, 0x10, {1, 2, 3}); },
         "NAK timeout on sending: slave 0x31 refused for 0.05 s on FT260 FT0001", false},
        {"slave refuses the read-back", [](Rig& r) { r.target->refuse_reads = true; },
         [](BusFT260EV1& b) { b.WriteStream(0x20, 0x10, {1, 2, 3}); },
         "NAK timeout on response: slave 0x20 refused for 0.05 s on FT260 FT0001", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.bus->set_limits(fast_limits());
        c.arrange(rig);
        if (c.timeout) {
            EXPECT_EQ(error_of<TimeoutError>([&] { c.act(*rig.bus); }), c.text);
        } else {
            EXPECT_EQ(error_of<NAKError>([&] { c.act(*rig.bus); }), c.text);
        }
    }
}

TEST(Ft260Busy, StatusReadsWaitOutABusyControllerInsteadOfResending) {
    Rig rig;
    vboard::Ft260Faults busy;
    busy.busy_status_reads = 3;
    rig.model->set_faults(busy);
    rig.reg(0x20, 0x41) = 0x25;
    EXPECT_EQ(rig.bus->Write(0x20, 0x10, 7), 0);
    EXPECT_EQ(rig.bus->Read(0x20, 0x41).second, 0x25);
    EXPECT_EQ(rig.bus->execute_transaction(0x20, 0x41, {}, 1), Bytes{0x25});
    // Every request went out once: nothing was resent while the controller was busy.
    EXPECT_THAT(pieces(rig.outputs()),
                ElementsAre(Piece{0xD0, 0x06, 2}, Piece{0xD0, 0x02, 1}, Piece{0xC2, 0x07, 1}, Piece{0xD0, 0x06, 1},
                            Piece{0xC2, 0x06, 1}));
}

TEST(Ft260Busy, EmptyStatusAnswersAreReadAgain) {
    Rig rig;
    vboard::Ft260Faults faults;
    faults.empty_status_reads = 3;
    rig.model->set_faults(faults);
    EXPECT_EQ(rig.bus->Write(0x20, 0x10, 7), 0);
    EXPECT_EQ(rig.outputs().size(), 1u);
}

TEST(Ft260PowerSaving, TheFirstStatusAfterIdleIsReadAgainSoARefusalIsSeen) {
    // The bridge saved power while idle and its first status after the write shows idle, not the
    // refused address. A driver that trusts it reports an absent chip as written.
    struct Case {
        const char* name;
        double wake_after_idle_sec;
        bool refusal_seen;
    };
    for (const Case& c : {Case{"status read again", 0.01, true}, Case{"first status trusted", 60.0, false}}) {
        SCOPED_TRACE(c.name);
        Rig rig({{"wake_after_idle_sec", c.wake_after_idle_sec}});
        rig.model->set_power_saving_after(0.02);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        if (c.refusal_seen) {
            EXPECT_EQ(error_of<NAKError>([&] { rig.bus->Write(0x30, 0x10, 1); }), "NAK timeout on write");
        } else {
            EXPECT_EQ(rig.bus->Write(0x30, 0x10, 1), 0);
        }
    }
}

TEST(Ft260PowerSaving, AfterIdleAPresentChipIsWrittenOnceWithOneMoreStatusRead) {
    Rig rig({{"wake_after_idle_sec", 0.01}});
    rig.model->set_power_saving_after(0.02);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(rig.bus->Write(0x20, 0x10, 0x5A), 0);
    EXPECT_EQ(rig.outputs().size(), 1u);
    EXPECT_EQ(rig.feature_gets(0xC0), 2);
    EXPECT_EQ(rig.reg(0x20, 0x10), 0x5A);
}

TEST(Ft260Recovery, AFailedOrTimedOutTransferResetsTheI2cControllerSoLaterExchangesWork) {
    // The bridge's controller stays busy after the failure until it is reset; without the reset
    // every later exchange would time out until the bridge is plugged in again.
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        std::function<void(BusFT260EV1&)> fail;
        std::function<void(Rig&)> heal;
    };
    vboard::Ft260Faults hang;
    hang.hang_after_failure = true;
    vboard::Ft260Faults busy;
    busy.busy_status_reads = 1 << 30;
    const auto nothing = [](Rig&) {};
    const Case cases[] = {
        {"write refused", [&](Rig& r) { r.model->set_faults(hang); },
         [](BusFT260EV1& b) { EXPECT_THROW(b.Write(0x30, 0x10, 1), NAKError); }, nothing},
        {"read refused", [&](Rig& r) { r.model->set_faults(hang); },
         [](BusFT260EV1& b) { EXPECT_THROW(b.Read(0x30, 0x10), NAKError); }, nothing},
        {"stream refused", [&](Rig& r) { r.model->set_faults(hang); },
         [](BusFT260EV1& b) { EXPECT_THROW(b.WriteStream(0x31, 0x10, {1, 2, 3}), NAKError); }, nothing},
        {"data refused", [&](Rig& r) {
             r.model->set_faults(hang);
             r.target->refuse_data = true;
         },
         [](BusFT260EV1& b) { EXPECT_THROW(b.execute_transaction(0x20, 0x10, {1, 2, 3, 4}, 1), ValueError); },
         [](Rig& r) { r.target->refuse_data = false; }},
        {"controller stays busy", [&](Rig& r) { r.model->set_faults(busy); },
         [](BusFT260EV1& b) { EXPECT_THROW(b.Read(0x20, 0x10), TimeoutError); },
         [](Rig& r) { r.model->set_faults({}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.bus->set_limits(fast_limits());
        c.arrange(rig);
        c.fail(*rig.bus);
        EXPECT_GE(rig.model->i2c_resets(), 1);
        c.heal(rig);
        EXPECT_EQ(rig.bus->Write(0x20, 0x10, 7), 0);
        EXPECT_EQ(rig.bus->Read(0x20, 0x10).second, 7);
    }
}

TEST(Ft260Errors, DataRefusedInALaterPieceIsASendFailure) {
    Rig rig;
    rig.target->refuse_data = true;
    EXPECT_EQ(error_of<ValueError>([&] { rig.bus->execute_transaction(0x20, 0x10, {1, 2, 3, 4}, 1); }),
              "send failure happened: status 0x2a (slave 0x20)");
    // No read-back after the failure.
    EXPECT_THAT(pieces(rig.outputs()), ElementsAre(Piece{0xD0, 0x02, 3}, Piece{0xD0, 0x04, 2}));
}

TEST(Ft260Errors, UnpluggedBridgeFailsTheNextExchangeWithAConnectionError) {
    Rig rig;
    rig.usb->unplug();
    EXPECT_EQ(error_of<ConnectionError>([&] { rig.bus->Read(0x20, 0x41); }),
              "FT260 FT0001: reading the I2C status failed (read, slave 0x20): Device disconnected");
    EXPECT_EQ(error_of<ConnectionError>([&] { rig.bus->get_gpios(); }),
              "FT260 FT0001: reading the GPIO report failed: Device disconnected");
}

TEST(Ft260Errors, ClosedBridgeRefusesUse) {
    Rig rig;
    rig.bus->Close();
    rig.bus->Close();
    EXPECT_FALSE(rig.bus->is_open());
    EXPECT_EQ(error_of<ConnectionError>([&] { rig.bus->Write(0x20, 0x10, 1); }), "FT260 FT0001: the bridge is closed");
}

TEST(Ft260Errors, StaleDataFromAFailedReadIsNotTakenForTheNextAnswer) {
    // The first read gives up before its data arrives; the data then comes late. The next read
    // must return its own register, not the late byte.
    Rig rig;
    rig.bus->set_limits(fast_limits());
    rig.reg(0x20, 0x41) = 0x11;
    rig.reg(0x20, 0x42) = 0x22;
    vboard::Ft260Faults no_data;
    no_data.drop_input_reports = true;
    rig.model->set_faults(no_data);
    EXPECT_THROW(rig.bus->Read(0x20, 0x41), TimeoutError);
    rig.model->set_faults({});
    // Put a late report in the queue by a read the driver does not collect.
    {
        const Bytes late{0xC2, 0x20, 0x06, 0x01, 0x00};
        rig.usb->write(late.data(), late.size());
    }
    EXPECT_EQ(rig.bus->Read(0x20, 0x42).second, 0x22);
}

TEST(Ft260Trace, VerboseWriteAndReadLines) {
    Rig rig({{"verbose", 1LL}});
    ::testing::internal::CaptureStdout();
    rig.bus->Write16(0x20, 0x2A, 0x1234);
    rig.bus->Read(0x20, 0x2A);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "execute Write\nobtained lock\n1 writing [52, 18]\nexecute Read\nobtained lock\n");
}

TEST(Ft260Trace, VerboseClockAndTransactionLines) {
    Rig rig({{"verbose", 1LL}});
    rig.reg(0x20, 0x41) = 0x25;
    ::testing::internal::CaptureStdout();
    rig.bus->update_baud(100000);
    rig.bus->execute_transaction(0x20, 0x41, {}, 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, StartsWith("set baud request:  [0xa1, 0x22, 0x64, 0x0, 0x0,"));
    EXPECT_THAT(out, HasSubstr("\nexecute transaction\nobtained lock\n[0x41 ]\n[ACK]Commmand:  [0x41]\n"));
    EXPECT_THAT(out, HasSubstr("*top of response loop\n1\n[0xd0 0x01 0x25 0x00 0x00 0x00 ]\n"
                               "this response: [208, 1, 37, 0, 0, 0]\nreport id(0xd0)/length(1)/Actual(1)\n[37]\n"));
}

TEST(Ft260Trace, QuietWithoutVerbose) {
    Rig rig;
    ::testing::internal::CaptureStdout();
    rig.bus->Write(0x20, 0x10, 1);
    rig.bus->execute_transaction(0x20, 0x10, {1, 2, 3, 4, 5}, 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(Ft260Trace, HexArrayPrintsSixteenBytesALine) {
    Bytes bytes(17);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 15);
    ::testing::internal::CaptureStdout();
    print_hex_array(bytes);
    print_hex_array({});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[0x00 0x0f 0x1e 0x2d 0x3c 0x4b 0x5a 0x69 0x78 0x87 0x96 0xa5 0xb4 0xc3 0xd2 0xe1 ]\n[0xf0 ]\n");
}

}  // namespace
}  // namespace vantrel::ft260_test
