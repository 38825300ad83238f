// The transaction interface on the FT260: lists of transactions, and the bridge's re-entrant lock
// held across a list and across a caller's claim.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rig.hpp"

namespace vantrel::ft260_test {
namespace {

using ::testing::ElementsAre;

TEST(SpiI2cList, RunsTransactionsInOrderAndSaysHowMany) {
    Rig rig;
    rig.reg(0x20, 0x41) = 0x25;
    rig.reg(0x21, 0x41) = 0x26;
    ::testing::internal::CaptureStdout();
    const auto results = rig.bus->execute_multiple_transactions(
        {Transaction(0x20, {0x41}, 1), Transaction(0x21, {0x41}, 2), Transaction(0x20, {0x10, 0x99}, 0)});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "#of transactions: 3\n");
    EXPECT_THAT(results, ElementsAre(Bytes{0x25}, Bytes{0x26, 0x00}, Bytes{}));
    EXPECT_EQ(rig.reg(0x20, 0x10), 0x99);
}

TEST(SpiI2cList, EmptyListIsRefusedWithoutPrinting) {
    Rig rig;
    ::testing::internal::CaptureStdout();
    try {
        rig.bus->execute_multiple_transactions({});
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "no transactions in the multiple transaction list");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(SpiI2cList, NoOtherThreadGetsTheBridgeBetweenTransactions) {
    // At every report of the list, another thread tries to claim the bridge: it must not get it.
    ProbedBus* bus = nullptr;
    bool in_list = false;
    int probes = 0, held = 0;
    Rig rig({}, [&] {
        if (!in_list) return;
        ++probes;
        if (!bus->lock_free_for_others()) ++held;
    });
    bus = rig.bus.get();
    in_list = true;
    ::testing::internal::CaptureStdout();
    rig.bus->execute_multiple_transactions({Transaction(0x20, {0x41}, 1), Transaction(0x20, {0x42}, 1)});
    ::testing::internal::GetCapturedStdout();
    in_list = false;
    EXPECT_EQ(probes, 4);
    EXPECT_EQ(held, probes);
    EXPECT_TRUE(rig.bus->lock_free_for_others());
}

TEST(SpiI2cList, AnotherThreadsExchangeComesAfterTheWholeList) {
    ProbedBus* bus = nullptr;
    std::thread other;
    std::atomic<bool> started{false};
    Rig rig({}, [&] {
        if (bus != nullptr && !started.exchange(true)) {
            // First report of the list: start a competing exchange on another thread. It can only
            // run once the list has released the lock.
            other = std::thread([&] { bus->Write(0x21, 0x10, 1); });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    bus = rig.bus.get();
    ::testing::internal::CaptureStdout();
    rig.bus->execute_multiple_transactions({Transaction(0x20, {0x41}, 1), Transaction(0x20, {0x42}, 1)});
    ::testing::internal::GetCapturedStdout();
    other.join();
    std::vector<int> order;  // slave address of each output report, in the order they went out
    for (const auto& r : rig.outputs()) order.push_back(r[1]);
    EXPECT_THAT(order, ElementsAre(0x20, 0x20, 0x20, 0x20, 0x21));
}

TEST(SpiI2cList, AnErrorEndsTheListAndReleasesTheLock) {
    Rig rig;
    rig.bus->set_limits(fast_limits());
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(rig.bus->execute_multiple_transactions(
                     {Transaction(0x20, {0x41}, 1), Transaction(0x33, {0x41}, 1), Transaction(0x20, {0x10, 1}, 0)}),
                 NAKError);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rig.reg(0x20, 0x10), 0x00);  // the third never ran
    EXPECT_TRUE(rig.bus->lock_free_for_others());
}

TEST(SpiI2cClaim, NestedClaimsAreReleasedInPairsAndDoNotBlockTheOwner) {
    Rig rig;
    rig.reg(0x20, 0x41) = 0x25;
    rig.bus->claim_device();
    rig.bus->claim_device();
    EXPECT_EQ(rig.bus->Read(0x20, 0x41).second, 0x25);  // re-entrant: the owner is not blocked
    EXPECT_EQ(rig.bus->execute_transaction(Transaction(0x20, {0x41}, 1)), Bytes{0x25});
    rig.bus->release_device();
    EXPECT_FALSE(rig.bus->lock_free_for_others());
    rig.bus->release_device();
    EXPECT_TRUE(rig.bus->lock_free_for_others());
}

TEST(SpiI2cClaim, MonitorGpioDoesNothing) {
    Rig rig;
    bool told = false;
    rig.bus->monitor_gpio(3, [&](int, int) { told = true; });
    rig.target->intb_active = true;
    rig.bus->get_gpios();
    EXPECT_FALSE(told);
    EXPECT_TRUE(rig.features_set().empty());
}

}  // namespace
}  // namespace vantrel::ft260_test
