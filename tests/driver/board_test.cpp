// The driver against the virtual board's chip model: events, push buttons, faults and readings as
// the chip produces them, on a manual clock.

#include <vboard/board.hpp>

#include "driver_bench.hpp"

namespace vantrel::testing_driver {
namespace {

using vboard::ManualClock;
using vboard::Pd;

// Joins a driver and a simulated chip at address 0x20. Tests act through chip, the driver, and set
// up or inspect the other side through model_chip(). Nothing happens with time until
// board->advance is called.
struct LiveBoard {
    explicit LiveBoard(const char* model = "PX8814") {
        clock = std::make_shared<ManualClock>();
        board = std::make_shared<vboard::Board>(clock);
        board->add_chip(model, 0x20);
        auto owned = std::make_unique<SimBus>(board);
        // The plain pointer is taken before ownership moves into the driver, as owned is null
        // afterwards.
        bus = owned.get();
        // A std::string makes the comparisons below compare text instead of pointers. A name
        // outside these three would leave chip null.
        const std::string m = model;
        if (m == "PX8814") chip = std::make_unique<PX8814>(0x20, std::move(owned));
        if (m == "PX8813") chip = std::make_unique<PX8813>(0x20, std::move(owned));
        if (m == "PX8812") chip = std::make_unique<PX8812>(0x20, std::move(owned));
    }
    vboard::Chip& model_chip() { return board->chip(0x20); }

    // Semi-automatic operation of one port with detection and classification enabled.
    void semi_auto(int port) {
        chip->set_port_detection_connection_check_classification_enable(port);
        chip->set_port_mode_semi_auto(port);
    }

    // Members are destroyed in reverse order, so the driver and the bus it owns go before the
    // board and the clock.
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<vboard::Board> board;
    // Not owned: it points to the bus inside chip and is valid only while chip lives.
    SimBus* bus = nullptr;
    std::unique_ptr<PSE> chip;
};

TEST(OnTheBoard, ClassDoneIsLatchedUntilAClearOnReadRead) {
    LiveBoard b;
    b.chip->set_power_config(0, 0, 3, 0, 3);
    b.model_chip().plug(2, Pd::single(2, 5.0));
    b.semi_auto(2);
    // Detection and classification take simulated time, so the events checked below exist only
    // after this step.
    b.board->advance(1.0);

    // The checks down to the first call with true must not clear anything, because the later ones
    // depend on the event still being latched. Moving the clearing read up would change what they
    // see.
    EXPECT_EQ(b.chip->get_class_done_interrupt(0), 1);
    EXPECT_EQ(b.chip->get_detect_cc_done_interrupt(0), 1);
    EXPECT_EQ(b.chip->get_probed_detection_status(2), b.chip->DEFS.REG.PORT1_PROBE_STATUS.ENCODING("DETECT").value("VALID"));
    EXPECT_EQ(b.chip->get_probed_class_status(2), 2);
    EXPECT_EQ(b.chip->get_port_class_done(2), 1);
    EXPECT_EQ(b.chip->get_port_class_done(2), 1) << "the _RO view clears nothing";
    EXPECT_EQ(b.chip->get_port_class_done(2, true), 1);
    EXPECT_EQ(b.chip->get_port_class_done(2), 0) << "the _COR read cleared the event";
    EXPECT_EQ(b.chip->get_port_detect_connection_check_done(2), 0) << "... and the rest of the register";
    EXPECT_EQ(b.chip->get_class_done_interrupt(0), 0);
}

TEST(OnTheBoard, PushButtonOnPowersAClassifiedPort) {
    LiveBoard b;
    b.chip->set_power_config(0, 0, 3, 0, 3);
    b.model_chip().plug(2, Pd::single(2, 5.0));
    b.semi_auto(2);
    b.board->advance(1.0);
    // In semi-automatic mode a classified port stays unpowered until the push button is used.
    EXPECT_FALSE(b.chip->get_port_power_enable_and_good(2));

    b.chip->push_button_port_on(2);
    b.board->advance(0.5);
    EXPECT_TRUE(b.chip->get_port_power_enable_and_good(2));
    // The summary is read before the change bits, because the next call reads the clear-on-read
    // view and removes both of them.
    EXPECT_EQ(b.chip->get_power_enable_event_interrupt(0), 1);
    EXPECT_EQ(b.chip->get_port_power_enable_good_change(2, true), std::make_pair(1, 1));
    EXPECT_EQ(b.chip->get_port_power_enable_change(2), 0);
    EXPECT_EQ(b.chip->get_port_power_on_fault(2), 0);
    EXPECT_GT(b.chip->get_port_voltage(2), 40.0);

    b.chip->push_button_port_off(2);
    b.board->advance(0.1);
    EXPECT_EQ(b.chip->get_port_power_enable(2), 0);
}

TEST(OnTheBoard, PairPushButtonPowersBothPortsOfAFourPairDevice) {
    LiveBoard b;
    b.chip->set_power_config(1, 1, 7, 1, 7);
    // Port 4 belongs to pair 2, which is ports 4 and 5, so the pair operations below must reach
    // the second quad.
    b.model_chip().plug(4, Pd::single(6, 40.0));
    b.chip->set_port_pair_detection_connection_check_classification_enable(2, 1, false);
    b.chip->set_port_pair_mode(2, 2);
    b.board->advance(1.5);
    EXPECT_TRUE(b.chip->get_port_pair_class_done(2));

    b.chip->push_button_port_pair_on(2);
    b.board->advance(0.5);
    EXPECT_TRUE(b.chip->get_port_pair_power_enable_and_good(2));
    EXPECT_EQ(b.chip->get_power_allocation(4), 90.0);
    // Pair 2 lies in quad 1, and the driver is left addressing that quad.
    EXPECT_EQ(b.chip->get_quad(), 1);
}

TEST(OnTheBoard, PowerOnFaultCodes) {
    LiveBoard b;
    b.chip->set_power_config(0, 0, 1, 0, 3);  // pair 0: 4 W per port
    // A class 4 device on a port allotted 4 W is detected and classified but cannot be powered,
    // which gives the first fault code. The empty port 2 gives the second.
    b.model_chip().plug(0, Pd::single(4, 20.0));
    b.semi_auto(0);
    b.semi_auto(2);  // nothing plugged in
    b.board->advance(1.0);

    b.chip->push_button_port_on(0);
    b.chip->push_button_port_on(2);
    b.board->advance(0.1);
    const auto& fault = b.chip->DEFS.REG.POWER_ON_FAULT_RO.ENCODING();
    // Port 0 is read through the view that keeps the codes. The clearing read for port 2 comes
    // next and would otherwise wipe this code first.
    EXPECT_EQ(b.chip->get_port_power_on_fault(0), fault.value("INSUFFICIENT_POWER_ALLOCATION"));
    EXPECT_EQ(b.chip->get_port_power_on_fault(2, true), fault.value("INVALID_DETECT"));
    EXPECT_EQ(b.chip->get_port_power_on_fault(0), 0) << "the _COR read cleared every port's code";
    EXPECT_EQ(b.chip->get_port_power_enable(0), 0);
}

TEST(OnTheBoard, AllPortsButtonsOnASingleQuadChipTouchOnlyItsQuad) {
    LiveBoard b("PX8812");
    b.chip->set_all_ports_mode(1);  // MANUAL: powers on command
    b.chip->push_button_all_ports_on();
    // Before DC disconnect cuts the ports that have no PD.
    b.board->advance(0.1);
    // The low four bits hold one bit for each port of the quad; the upper four are masked out.
    EXPECT_EQ(b.chip->get_power_status() & 0x0F, 0x0F);
    b.chip->push_button_all_ports_off();
    b.board->advance(0.1);
    EXPECT_EQ(b.chip->get_power_status() & 0x0F, 0x00);
}

TEST(OnTheBoard, AllPortsButtonsReachBothQuadsOfAnEightPortChip) {
    LiveBoard b;
    b.chip->set_all_ports_mode(1);
    b.chip->push_button_all_ports_on();
    b.board->advance(0.1);
    // Each quad has its own status register, so both are read to show that the button reached
    // them.
    EXPECT_EQ(b.chip->get_power_status(0) & 0x0F, 0x0F);
    EXPECT_EQ(b.chip->get_power_status(1) & 0x0F, 0x0F);
}

TEST(OnTheBoard, WatchdogSwitchIsTheMapsEnableBit) {
    LiveBoard b;
    b.chip->set_global_watchdog_i2c(1);
    // peek looks at the chip's register without going through the driver. The two values, 0x17 and
    // 0x16, differ only in bit 0, so the rest of the register must stay as it was.
    EXPECT_EQ(b.model_chip().peek(0, 0x42), 0x17);
    b.chip->set_global_watchdog_i2c(0);
    EXPECT_EQ(b.model_chip().peek(0, 0x42), 0x16);
}

TEST(OnTheBoard, IdentificationAndSupplyReadings) {
    LiveBoard b;
    const auto id = b.chip->global_get_id();
    // The driver returns both parts in their own bit positions, so joining them with OR must
    // rebuild the whole revision byte.
    EXPECT_EQ(id.firmware_major_revision | id.firmware_minor_revision, b.model_chip().config().firmware_revision);
    EXPECT_EQ(id.device_id >> 4, 6) << "a PX8814";
    EXPECT_NEAR(b.chip->get_global_temperature(), b.model_chip().config().temperature, 0.66);
    EXPECT_NEAR(b.chip->get_vpwr_voltage(), b.model_chip().config().vpwr, 0.01);
    // The mask picks bits 4 and 5, the VPWR and VDD under-voltage events. This read also clears
    // them, which is why the next line finds bit 4 at 0.
    EXPECT_EQ(b.chip->get_supply_event(0, true) & 0x30, 0x30) << "power-up leaves the under-voltage events";
    EXPECT_EQ(b.chip->get_vpwr_uvlo_event(0, true), 0);
}

}  // namespace
}  // namespace vantrel::testing_driver
