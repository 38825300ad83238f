// The USB part of scenario files: the "usb" list, further "boards" and the "unplug_bridge" event,
// and the virtual USB built from them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/ft260.hpp>
#include <vboard/clock.hpp>
#include <vboard/usb_scenario.hpp>

namespace vantrel::vboard {
namespace {

using ::testing::ElementsAre;

std::string with_usb(const std::string& usb, const std::string& extra = "") {
    return R"({"chips": [{"model": "PX8814", "address": 32}], "usb": )" + usb + extra + "}";
}

TEST(UsbScenario, ReadsBridgesBoardsAndUnplugEvents) {
    const UsbScenario s = parse_usb_scenario(
        R"({"chips": [{"model": "PX8814", "address": 32}],
            "boards": {"lab": {"chips": [{"model": "PX8812", "address": 40}],
                               "events": [{"at": 1.0, "pull": {"port": 1}}]}},
            "usb": [{"bridge": "FT260", "serial": "FT0001"},
                    {"bridge": "FT260", "serial": "FT0002", "board": "lab", "latency_ms": 1.5}],
            "events": [{"at": 2.5, "unplug_bridge": "FT0001"}, {"at": 0.5, "unplug_bridge": "FT0002"},
                       {"at": 1.0, "pull": {"port": 2}}]})",
        "demo.json");
    ASSERT_EQ(s.bridges.size(), 2u);
    EXPECT_EQ(s.bridges[0].bridge, "FT260");
    EXPECT_EQ(s.bridges[0].board, "");
    EXPECT_EQ(s.bridges[0].latency_sec, 0.0);
    EXPECT_EQ(s.bridges[1].serial, "FT0002");
    EXPECT_EQ(s.bridges[1].board, "lab");
    EXPECT_DOUBLE_EQ(s.bridges[1].latency_sec, 0.0015);
    ASSERT_EQ(s.unplugs.size(), 2u);  // in order of time
    EXPECT_EQ(s.unplugs[0].serial, "FT0002");
    EXPECT_EQ(s.unplugs[1].at, 2.5);
    ASSERT_EQ(s.boards.count("lab"), 1u);
    EXPECT_EQ(s.boards.at("lab").chips.at(0).address, 40);
    EXPECT_EQ(s.main.events.size(), 3u);
}

TEST(UsbScenario, FaultsNameTheFileThePlaceAndTheProblem) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {with_usb(R"({"bridge": "FT260"})"), "s.json: usb: expected a list, found object"},
        {with_usb(R"([{"serial": "FT0001"}])"), "s.json: usb[0]: \"bridge\" is missing"},
        {with_usb(R"([{"bridge": "FT232", "serial": "A"}])"),
         "s.json: usb[0].bridge: \"FT232\" is not a bridge the board models (" + [] {
             std::string kinds;
             for (const auto& [name, f] : bridge_kinds()) kinds += (kinds.empty() ? "" : ", ") + name;
             return kinds;
         }() + ")"},
        {with_usb(R"([{"bridge": "FT260"}])"), "s.json: usb[0]: \"serial\" is missing"},
        {with_usb(R"([{"bridge": "FT260", "serial": "FT 1"}])"),
         "s.json: usb[0].serial: \"FT 1\" is not a serial number (printable ASCII, no spaces)"},
        {with_usb(R"([{"bridge": "FT260", "serial": "A"}, {"bridge": "FT260", "serial": "A"}])"),
         "s.json: usb[1].serial: \"A\" is used by usb[0] too"},
        {with_usb(R"([{"bridge": "FT260", "serial": "A", "pid": 60048}])"),
         "s.json: usb[0].pid: the FT260 has a fixed product ID"},
        {with_usb(R"([{"bridge": "FT260", "serial": "A", "board": "lab"}])"),
         "s.json: usb[0].board: no board \"lab\" under \"boards\""},
        {with_usb(R"([{"bridge": "FT260", "serial": "A", "latency_ms": -1}])"),
         "s.json: usb[0].latency_ms: expected milliseconds 0 to 1000, found -1"},
        {with_usb(R"([{"bridge": "FT260", "serial": "A", "speed": 1}])"), "s.json: usb[0]: unknown key \"speed\""},
        {with_usb(R"([{"bridge": "FT260", "serial": "A"}])", R"(, "events": [{"at": 1, "unplug_bridge": "B"}])"),
         "s.json: events[0].unplug_bridge: no bridge \"B\" in \"usb\""},
        {with_usb(R"([{"bridge": "FT260", "serial": "A"}])", R"(, "events": [{"at": 1, "unplug_bridge": 7}])"),
         "s.json: events[0].unplug_bridge: expected a serial number, found 7"},
        {with_usb("[]", R"(, "boards": {"lab": {"chips": []}})"),
         "s.json: boards.lab: chips: the board needs at least one chip"},
        {with_usb("[]", R"(, "boards": [1])"), "s.json: boards: expected an object of boards by name, found array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_usb_scenario(c.text, "s.json");
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(UsbScenario, MissingFileIsAClearError) {
    try {
        load_usb_scenario("/nonexistent/board.json");
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "/nonexistent/board.json: cannot open the scenario file: No such file or directory");
    }
}

TEST(VirtualUsb, UnplugsABridgeWhenItsTimeComes) {
    auto clock = std::make_shared<ManualClock>();
    VirtualUsb usb(parse_usb_scenario(with_usb(R"([{"bridge": "FT260", "serial": "A"}, {"bridge": "FT260", "serial": "B"}])",
                                               R"(, "events": [{"at": 2.5, "unplug_bridge": "A"}])"),
                                      "s.json"),
                   clock);
    auto a = usb.find("A");
    ASSERT_NE(a, nullptr);
    BusFT260EV1 bus(std::make_unique<AttachmentDevice>(a), {{"identifier", std::string("A")}});
    EXPECT_EQ(bus.Read(0x20, 0x41).first, 0);
    EXPECT_EQ(usb.plugged().size(), 2u);

    clock->advance(2.4);
    EXPECT_EQ(usb.plugged().size(), 2u);
    clock->advance(0.1);
    const auto left = usb.plugged();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->model().serial_number(), "B");
    EXPECT_FALSE(a->plugged());
    try {
        bus.Read(0x20, 0x41);
        ADD_FAILURE();
    } catch (const ConnectionError& e) {
        EXPECT_STREQ(e.what(), "FT260 A: reading the I2C status failed (read, slave 0x20): Device disconnected");
    }
}

TEST(VirtualUsb, EachBridgeReachesItsOwnBoard) {
    VirtualUsb usb(parse_usb_scenario(
                       R"({"chips": [{"model": "PX8814", "address": 32, "firmware_revision": 17}],
                           "boards": {"lab": {"chips": [{"model": "PX8814", "address": 32, "firmware_revision": 18}]}},
                           "usb": [{"bridge": "FT260", "serial": "A", "board": "lab"}, {"bridge": "FT260", "serial": "B"}]})",
                       "s.json"),
                   std::make_shared<ManualClock>());
    BusFT260EV1 a(std::make_unique<AttachmentDevice>(usb.find("A")));
    BusFT260EV1 b(std::make_unique<AttachmentDevice>(usb.find("B")));
    EXPECT_EQ(a.Read(0x20, 0x41).second, 18);
    EXPECT_EQ(b.Read(0x20, 0x41).second, 17);
    EXPECT_EQ(usb.find("C"), nullptr);
    EXPECT_NE(usb.board("lab"), usb.board());
}

}  // namespace
}  // namespace vantrel::vboard
