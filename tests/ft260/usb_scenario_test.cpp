// The USB part of scenario files: the "usb" list, further "boards" and the "unplug_bridge" and
// "plug_bridge" events, and the virtual USB built from them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <vantrel/errors.hpp>
#include <vantrel/i2c_drivers/ft260.hpp>
#include <vboard/clock.hpp>
#include <vboard/usb_scenario.hpp>

#include "support/test_platform.hpp"

namespace vantrel::vboard {
namespace {

using ::testing::ElementsAre;

std::string with_usb(const std::string& usb, const std::string& extra = "") {
    return R"({"chips": [{"model": "PX8814", "address": 32}], "usb": )" + usb + extra + "}";
}

TEST(UsbScenario, ReadsBridgesBoardsAndPlugEvents) {
    const UsbScenario s = parse_usb_scenario(
        R"({"chips": [{"model": "PX8814", "address": 32}],
            "boards": {"lab": {"chips": [{"model": "PX8812", "address": 40}],
                               "events": [{"at": 1.0, "pull": {"port": 1}}]}},
            "usb": [{"bridge": "FT260", "serial": "FT0001"},
                    {"bridge": "FT260", "serial": "FT0002", "board": "lab", "latency_ms": 1.5}],
            "events": [{"at": 2.5, "unplug_bridge": "FT0001"}, {"at": 0.5, "unplug_bridge": "FT0002"},
                       {"at": 1.0, "pull": {"port": 2}}, {"at": 2.5, "plug_bridge": "FT0001"}]})",
        "demo.json");
    ASSERT_EQ(s.bridges.size(), 2u);
    EXPECT_EQ(s.bridges[0].bridge, "FT260");
    EXPECT_EQ(s.bridges[0].board, "");
    EXPECT_EQ(s.bridges[0].latency_sec, 0.0);
    EXPECT_EQ(s.bridges[1].serial, "FT0002");
    EXPECT_EQ(s.bridges[1].board, "lab");
    EXPECT_DOUBLE_EQ(s.bridges[1].latency_sec, 0.0015);
    ASSERT_EQ(s.plug_events.size(), 3u);  // in order of time, then of the file
    EXPECT_EQ(s.plug_events[0].serial, "FT0002");
    EXPECT_FALSE(s.plug_events[0].plug);
    EXPECT_EQ(s.plug_events[1].at, 2.5);
    EXPECT_FALSE(s.plug_events[1].plug);
    EXPECT_EQ(s.plug_events[2].serial, "FT0001");
    EXPECT_TRUE(s.plug_events[2].plug);
    ASSERT_EQ(s.boards.count("lab"), 1u);
    EXPECT_EQ(s.boards.at("lab").chips.at(0).address, 40);
    EXPECT_EQ(s.main.events.size(), 4u);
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
        {with_usb(R"([{"bridge": "FT260", "serial": "A"}])", R"(, "events": [{"at": 1, "plug_bridge": "B"}])"),
         "s.json: events[0].plug_bridge: no bridge \"B\" in \"usb\""},
        {with_usb(R"([{"bridge": "FT260", "serial": "A"}])", R"(, "events": [{"at": 1, "plug_bridge": ["A"]}])"),
         "s.json: events[0].plug_bridge: expected a serial number, found [\"A\"]"},
        {with_usb(R"([{"bridge": "FT260", "serial": "A"}])",
                  R"(, "boards": {"lab": {"chips": [{"model": "PX8814", "address": 32}],
                                          "events": [{"at": 1, "plug_bridge": "A"}]}})"),
         "s.json: boards.lab: events[0]: unknown action \"plug_bridge\""},
        {with_usb("[]", R"(, "boards": {"lab": {"chips": []}})"),
         "s.json: boards.lab: chips: the board needs at least one chip"},
        {with_usb("[]", R"(, "boards": [1])"), "s.json: boards: expected an object of boards by name, found array"},
        {with_usb("[]", R"(, "start_at": -1)"), "s.json: start_at: expected seconds from 0 to 3600, found -1"},
        {with_usb("[]", R"(, "start_at": "later")"), "s.json: start_at: expected seconds from 0 to 3600, found \"later\""},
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

// A bridge pulled on a cue: not before it, however long that is, and at once after it.
TEST(VirtualUsb, UnplugsABridgeOnItsCue) {
    const auto cues = std::filesystem::temp_directory_path() / ("usb_cues_" + std::to_string(test::process_id()));
    std::filesystem::create_directories(cues);
    test::set_env("VANTREL_VBOARD_CUES", cues.string());
    auto clock = std::make_shared<ManualClock>();
    VirtualUsb usb(parse_usb_scenario(with_usb(R"([{"bridge": "FT260", "serial": "A"}])",
                                               R"(, "events": [{"cue": "pull", "unplug_bridge": "A"}])"),
                                      "s.json"),
                   clock);
    clock->advance(60.0);
    EXPECT_EQ(usb.plugged().size(), 1u);
    std::ofstream(cues / "pull").close();
    clock->advance(0.02);
    EXPECT_EQ(usb.plugged().size(), 0u);
    test::unset_env("VANTREL_VBOARD_CUES");
    std::filesystem::remove_all(cues);
}

// A bridge plugged back in is a new device to the host: a handle from before the pull stays dead, a
// fresh open reaches the board, which ran on behind the bridge (the chip is powered by the board).
TEST(VirtualUsb, ABridgePluggedBackInIsANewDevice) {
    auto clock = std::make_shared<ManualClock>();
    VirtualUsb usb(parse_usb_scenario(
                       R"({"chips": [{"model": "PX8814", "address": 32, "auto_pin": true}],
                           "usb": [{"bridge": "FT260", "serial": "A"}],
                           "events": [{"at": 2, "unplug_bridge": "A"}, {"at": 3, "plug": {"port": 0, "class": 2}},
                                      {"at": 5, "plug_bridge": "A"}, {"at": 6, "plug_bridge": "A"}]})",
                       "s.json"),
                   clock);
    const BusOptions options{{"identifier", std::string("A")}};
    BusFT260EV1 before(std::make_unique<AttachmentDevice>(usb.find("A")), options);
    before.Write(0x20, 0x01, 0x5A);  // INTERRUPT_MASK
    const auto fails_disconnected = [](BusFT260EV1& bus) {
        try {
            bus.Read(0x20, 0x41);
            ADD_FAILURE() << "read through a dead handle";
        } catch (const ConnectionError& e) {
            EXPECT_STREQ(e.what(), "FT260 A: reading the I2C status failed (read, slave 0x20): Device disconnected");
        }
    };

    clock->set(4.9);
    EXPECT_TRUE(usb.plugged().empty());
    clock->set(5.0);
    ASSERT_EQ(usb.plugged().size(), 1u);
    fails_disconnected(before);

    BusFT260EV1 after(std::make_unique<AttachmentDevice>(usb.find("A")), options);
    EXPECT_EQ(after.Read(0x20, 0x01).second, 0x5A) << "the chip kept what was written before the pull";
    EXPECT_EQ(after.Read(0x20, 0x10).second & 0x11, 0x11) << "the PD plugged while the bridge was out is powered";

    clock->set(6.0);  // plugging a bridge that is in changes nothing
    EXPECT_EQ(usb.plugged().size(), 1u);
    EXPECT_EQ(after.Read(0x20, 0x41).second, 0x25);
    fails_disconnected(before);
}

// Pulled and plugged again, each time as a new device; a plug before any pull does nothing. The
// enumeration shows a bridge only while it is in.
TEST(VirtualUsb, BridgesComeAndGoAsOftenAsTheScenarioSays) {
    auto clock = std::make_shared<ManualClock>();
    VirtualUsb usb(parse_usb_scenario(
                       with_usb(R"([{"bridge": "FT260", "serial": "A"}, {"bridge": "CP2112", "serial": "C", "pid": 36031}])",
                                R"(, "events": [{"at": 0.5, "plug_bridge": "C"}, {"at": 1, "unplug_bridge": "A"},
                                                {"at": 2, "plug_bridge": "A"}, {"at": 2.5, "unplug_bridge": "C"},
                                                {"at": 3, "unplug_bridge": "A"}, {"at": 3.5, "plug_bridge": "C"},
                                                {"at": 4, "plug_bridge": "A"}])"),
                       "s.json"),
                   clock);
    struct Step {
        double at;
        std::vector<std::string> plugged;
    };
    const Step steps[] = {{0.0, {"A", "C"}}, {0.5, {"A", "C"}}, {1.0, {"C"}},  {2.0, {"A", "C"}},
                          {2.5, {"A"}},      {3.0, {}},         {3.5, {"C"}}, {4.0, {"A", "C"}}};
    std::map<std::string, std::set<std::shared_ptr<UsbAttachment>>> seen;  // by serial
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        clock->set(step.at);
        std::vector<std::string> serials;
        for (const auto& a : usb.plugged()) serials.push_back(a->model().serial_number());
        EXPECT_EQ(serials, step.plugged);
        for (const auto* serial : {"A", "C"}) {
            const auto now = usb.find(serial);
            for (const auto& earlier : seen[serial]) {
                if (earlier == now) continue;
                EXPECT_FALSE(earlier->plugged()) << serial << " from before a re-plug came back";
            }
            seen[serial].insert(now);
        }
        const auto a = usb.find("A");
        if (a->plugged()) {
            BusFT260EV1 bus(std::make_unique<AttachmentDevice>(a), {{"identifier", std::string("A")}});
            EXPECT_EQ(bus.Read(0x20, 0x41).second, 0x25);
        }
    }
    EXPECT_EQ(seen["A"].size(), 3u) << "each plug is a new device";
    EXPECT_EQ(seen["C"].size(), 2u) << "the plug before the pull changed nothing";
    EXPECT_EQ(usb.find("C")->model().product_id(), 36031) << "the re-plugged bridge is built as configured";
}

// "start_at": the boards and the USB events are met that many seconds into the scenario.
TEST(VirtualUsb, StartsPartWayWhenTheScenarioSaysSo) {
    VirtualUsb usb(parse_usb_scenario(
                       R"({"chips": [{"model": "PX8814", "address": 32, "auto_pin": true}],
                           "boards": {"lab": {"chips": [{"model": "PX8814", "address": 32}]}},
                           "usb": [{"bridge": "FT260", "serial": "A"}], "start_at": 2.5,
                           "events": [{"at": 0.5, "plug": {"port": 0, "class": 2}}, {"at": 2.0, "unplug_bridge": "A"}]})",
                       "s.json"),
                   std::make_shared<ManualClock>());
    EXPECT_DOUBLE_EQ(usb.time(), 2.5);
    EXPECT_TRUE(usb.plugged().empty());
    for (const auto* name : {"", "lab"}) {
        usb.board(name)->update();
        EXPECT_DOUBLE_EQ(usb.board(name)->time(), 2.5) << name;
    }
    std::uint8_t power_status = 0;
    ASSERT_TRUE(usb.board()->read(0x20, 0x10, &power_status, 1));
    EXPECT_EQ(power_status & 0x11, 0x11);  // the PD plugged at 0.5 s is powered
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
