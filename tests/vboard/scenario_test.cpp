// Scenario files: what they set up and schedule, the shipped demo, and clear errors for bad files.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <vboard/scenario.hpp>

#include "board_fixture.hpp"
#include "support/test_platform.hpp"

namespace vboard_test {
namespace {

using vantrel::ValueError;

// Built from the source directory compiled in as VANTREL_SOURCE_DIR, so the tests find the demo
// whatever directory they are started from. The README test climbs from this path too, so moving
// the demo affects both.
std::string demo_path() {
    return (std::filesystem::path(VANTREL_SOURCE_DIR) / "vboard" / "scenarios" / "demo.json").string();
}

// The first chip gives just a model and an address, so its fields show the defaults. The second
// sets its keys to values that differ from those defaults, for example vendor_id 70 against the
// default 0x45 (69), so a key that was read but dropped would show.
TEST(ScenarioTest, ChipsAndEventsAreReadWithTheirDefaults) {
    const auto s = parse_scenario(R"({
        "chips": [
            {"model": "PX8814", "address": 32},
            {"model": "PX8813", "address": 34, "vendor_id": 70, "firmware_revision": 25,
             "firmware_micro_version": 3, "chip_revision": 255, "auto_pin": true, "vpwr": 50.5, "temperature": 28,
             "in_bootloader": true}
        ],
        "events": [
            {"at": 2, "pull": {"port": 2}},
            {"at": 1.5, "plug": {"chip": 34, "port": 6, "class": "5d", "power": 20.0, "autoclass": 12.5}}
        ]
    })",
                                  "t.json");
    // ASSERT rather than EXPECT, because the lines below index into the list and must not run on a
    // shorter one.
    ASSERT_EQ(s.chips.size(), 2u);
    EXPECT_EQ(s.chips[0].model, Model::PX8814);
    EXPECT_EQ(s.chips[0].vendor_id, 0x45);
    // chip_revision is optional and has no default number: a missing key stays empty, which keeps
    // it distinct from every value a file can give, 255 included.
    EXPECT_FALSE(s.chips[0].chip_revision.has_value());
    EXPECT_EQ(s.chips[1].model, Model::PX8813);
    EXPECT_EQ(s.chips[1].address, 34);
    EXPECT_EQ(s.chips[1].vendor_id, 70);
    EXPECT_EQ(s.chips[1].firmware_revision, 25);
    EXPECT_EQ(s.chips[1].firmware_micro_version, 3);
    EXPECT_EQ(s.chips[1].chip_revision, 255);
    EXPECT_TRUE(s.chips[1].auto_pin);
    EXPECT_FALSE(s.chips[0].in_bootloader);
    EXPECT_TRUE(s.chips[1].in_bootloader);
    EXPECT_DOUBLE_EQ(s.chips[1].vpwr, 50.5);
    EXPECT_DOUBLE_EQ(s.chips[1].temperature, 28.0);
    ASSERT_EQ(s.events.size(), 2u);
    // Parsing keeps the order of the file and does not sort by time: the pull at 2 s stays ahead
    // of the plug at 1.5 s.
    EXPECT_EQ(s.events[0].action, "pull");
    EXPECT_DOUBLE_EQ(s.events[1].at, 1.5);

    // An event holds its action's arguments as JSON, and pd_from_json turns them into a Pd. The
    // same object also carries "chip" and "port", which say where the PD goes and must not be
    // refused here as unknown keys.
    const Pd pd = pd_from_json(s.events[1].args, "plug");
    EXPECT_TRUE(pd.dual_signature());
    EXPECT_EQ(pd.label(), "5d");
    EXPECT_DOUBLE_EQ(pd.power(), 20.0);
    EXPECT_EQ(pd.autoclass_power(), 12.5);
    // With no "power" key the draw follows from the class: 25.5 W / 2 = 12.75 W.
    EXPECT_DOUBLE_EQ(pd_from_json({{"class", 4}}, "plug").power(), 12.75);  // half of what class 4 allows
}

// The first plug names no chip and lands on 32, the first one listed. Two events share 1.0 s and
// two share 4.0 s, so the board must run everything that is due at a time, not one action per
// step.
TEST(ScenarioTest, BoardRunsTheTimelineAtItsTimes) {
    const auto s = parse_scenario(R"({
        "chips": [{"model": "PX8814", "address": 32}, {"model": "PX8812", "address": 36}],
        "events": [
            {"at": 1.0, "plug": {"port": 2, "class": 4, "power": 20.0}},
            {"at": 1.0, "plug": {"chip": 36, "port": 1, "class": 2, "signature": "high"}},
            {"at": 3.0, "pull": {"chip": 32, "port": 2}},
            {"at": 4.0, "temperature": {"chip": 36, "celsius": 80.5}},
            {"at": 4.0, "supply": {"volts": 48.0}}
        ]
    })",
                                  "t.json");
    auto clock = std::make_shared<ManualClock>();
    auto board = make_board(s, clock);
    ASSERT_EQ(board->chips().size(), 2u);
    // Each of the five events waits as one pending action; making the board runs none of them.
    EXPECT_EQ(board->pending_actions(), 5u);
    // advance takes a step, not a point in time. The steps 0.999, 0.001, 2.0 and 1.0 bring the
    // board to 0.999, 1.0, 3.0 and 4.0 s, so the first pair of checks brackets the plug closely:
    // nothing just before its time, done once the time is reached.
    board->advance(0.999);
    EXPECT_EQ(board->chip(32).pd(2), nullptr);
    board->advance(0.001);
    // A null pd means an empty port. The ASSERT stops the test here, since the next line
    // dereferences the pointer.
    ASSERT_NE(board->chip(32).pd(2), nullptr);
    EXPECT_EQ(board->chip(32).pd(2)->pd_class(), 4);
    EXPECT_DOUBLE_EQ(board->chip(36).pd(1)->signature().ohms, Signature::high().ohms);
    board->advance(2.0);
    // At 3.0 s the pull has emptied the port again, so pd is back to null.
    EXPECT_EQ(board->chip(32).pd(2), nullptr);
    board->advance(1.0);
    EXPECT_DOUBLE_EQ(board->chip(36).temperature(), 80.5);
    EXPECT_DOUBLE_EQ(board->chip(32).vpwr(), 48.0);
    EXPECT_EQ(board->pending_actions(), 0u);
}

// The same text is parsed twice: refused on its own, accepted once the caller declares the extra
// names. A misspelt key therefore still fails in a program that declares no extensions.
TEST(ScenarioTest, ExtensionsAddKeysAndActionsThatTheBoardLeavesAlone) {
    const std::string text = R"({
        "chips": [{"model": "PX8814", "address": 32}],
        "usb": [{"bridge": "FT260", "serial": "FT0001"}],
        "events": [{"at": 2.5, "unplug_bridge": "FT0001"}]
    })";
    EXPECT_THROW_MSG(parse_scenario(text, "t.json"), ValueError, "t.json: unknown key \"usb\"");
    // The two lists are the extra top-level keys and the extra event actions. The value of such an
    // action is kept as it stands, here a bare string where the board's own actions take an
    // object.
    const auto s = parse_scenario(text, "t.json", {{"usb"}, {"unplug_bridge"}});
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].action, "unplug_bridge");
    EXPECT_EQ(s.events[0].args, "FT0001");
    // The parsed document travels with the scenario, so whoever declared "usb" can read that
    // section from it.
    EXPECT_EQ(s.document["usb"][0]["serial"], "FT0001");
    auto board = make_board(s, std::make_shared<ManualClock>());
    // The board schedules nothing for an action that is not its own, so the event at 2.5 s must be
    // run by the code that declared it.
    EXPECT_EQ(board->pending_actions(), 0u);
}

struct BadScenario {
    const char* text;
    const char* message;
};

// A bare key and value without the outer braces, so that cases can splice it into an object, or
// put it there twice to make a duplicate key. The chip is a PX8814 at 32, which is why many
// messages below speak of ports 0 to 7.
constexpr const char* kChip = R"("chips": [{"model": "PX8814", "address": 32}])";

// Takes what stands between the list's brackets: one event, or several separated by commas, as the
// cases that expect a fault in events[1] do.
std::string with_events(const std::string& events) { return std::string("{") + kChip + R"(, "events": [)" + events + "]}"; }

// A cued event waits for its cue however long that takes, then runs its "at" seconds after it.
TEST(ScenarioTest, CuedEventsWaitForTheirCue) {
    // The process id in the name keeps test processes that run at the same time from seeing each
    // other's cues.
    const auto cues = std::filesystem::temp_directory_path() / ("vboard_cues_" + std::to_string(vantrel::test::process_id()));
    std::filesystem::create_directories(cues);
    // The environment belongs to the whole process, so the variable is unset at the end or later
    // tests would inherit it. The checks in between are all EXPECT, which lets a failed one still
    // reach that cleanup.
    vantrel::test::set_env("VANTREL_VBOARD_CUES", cues.string());
    // The "hot" event has no "at" and so runs as soon as its cue is seen; an event without a cue
    // must give one. The two "later" events stand in the file in the reverse of the order they run
    // in.
    const auto s = parse_scenario(R"({
        "chips": [{"model": "PX8814", "address": 32}],
        "events": [
            {"cue": "hot", "temperature": {"celsius": 120.0}},
            {"cue": "later", "at": 2.0, "plug": {"port": 1, "class": 3}},
            {"cue": "later", "at": 0.5, "chip_fault": {"fault": "no_ack", "for": 1.0}}
        ]
    })",
                                  "t.json");
    auto clock = std::make_shared<ManualClock>();
    auto board = make_board(s, clock);
    // Far beyond every "at" in the file, which shows that those seconds are not counted from the
    // board's start.
    board->advance(100.0);
    EXPECT_LT(board->chip(32).temperature(), 100.0);
    EXPECT_EQ(board->chip(32).pd(1), nullptr);

    // An empty file named after the cue, in the cue directory, gives the signal. The board finds
    // it during advance, so nothing changes until the next step.
    std::ofstream(cues / "hot").close();
    board->advance(0.02);
    EXPECT_DOUBLE_EQ(board->chip(32).temperature(), 120.0);
    // Each cue is waited for on its own: "hot" does not release the events of "later".
    EXPECT_EQ(board->chip(32).pd(1), nullptr);

    std::ofstream(cues / "later").close();
    board->advance(0.02);  // the cue is seen here: its events count from now
    // Counted from the cue, the steps reach 0.6, 1.6 and 2.1 s. The fault starts at 0.5 and lasts
    // 1.0, so it is on at 0.6 and gone at 1.6; the plug comes at 2.0, so the port is still empty
    // at 1.6 and taken at 2.1. The margin of 0.1 s keeps the checks away from the exact moments.
    board->advance(0.6);
    EXPECT_TRUE(board->chip(32).faults().no_ack);
    board->advance(1.0);
    EXPECT_FALSE(board->chip(32).faults().no_ack);
    EXPECT_EQ(board->chip(32).pd(1), nullptr);
    board->advance(0.5);
    EXPECT_NE(board->chip(32).pd(1), nullptr);
    EXPECT_EQ(board->pending_actions(), 0u);
    vantrel::test::unset_env("VANTREL_VBOARD_CUES");
    std::filesystem::remove_all(cues);
}

// These faults are all found by parse_scenario, before a board exists, even those that need the
// chip list, such as a port the chip lacks or an address in use. A wrong value is named by its own
// path, as in events[0].plug.port, while a missing or unknown key is reported against the object
// that holds it.
TEST(ScenarioTest, BadFilesGiveAClearErrorNamingTheFileAndTheFault) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[]", "t.json: expected an object, found array"},
        {with_events(R"({"cue": "a/b", "pull": {"port": 1}})"),
         "t.json: events[0].cue: expected a name of letters, digits, '_' and '-', found \"a/b\""},
        {with_events(R"({"cue": "go", "at": -1, "pull": {"port": 1}})"), "t.json: events[0].at: -1 is before the board's start"},
        {"{}", "t.json: \"chips\" is missing"},
        {R"({"chips": {}})", "t.json: chips: expected a list, found object"},
        {R"({"chips": []})", "t.json: chips: the board needs at least one chip"},
        {R"({"chips": [{"model": "PX9000", "address": 32}]})",
         "t.json: chips[0].model: Invalid chip model: \"PX9000\" (expecting PX8814, PX8813 or PX8812)"},
        {R"({"chips": [{"model": 8814, "address": 32}]})", "t.json: chips[0].model: expected a text, found 8814"},
        {R"({"chips": [{"model": "PX8814"}]})", "t.json: chips[0]: \"address\" is missing"},
        {R"({"chips": [{"model": "PX8814", "address": "32"}]})",
         "t.json: chips[0].address: expected a whole number, found \"32\""},
        {R"({"chips": [{"model": "PX8814", "address": 33}]})",
         "t.json: chips[0].address: Invalid chip address: 0x21 (an even address from 0x20 to 0x3e)"},
        {R"({"chips": [{"model": "PX8814", "address": 32}, {"model": "PX8812", "address": 32}]})",
         "t.json: chips[1].address: Invalid chip address: 0x20 (another chip answers there)"},
        {R"({"chips": [{"model": "PX8814", "adress": 32}]})", "t.json: chips[0]: unknown key \"adress\""},
        {R"({"chips": [{"model": "PX8814", "address": 32, "vendor_id": 300}]})",
         "t.json: chips[0].vendor_id: 300 is out of range (0 to 255)"},
        {R"({"chips": [{"model": "PX8814", "address": 32, "auto_pin": 1}]})",
         "t.json: chips[0].auto_pin: expected true or false, found 1"},
        {std::string("{") + kChip + R"(, "events": {}})", "t.json: events: expected a list, found object"},
        {std::string("{") + kChip + R"(, "board": 1})", "t.json: unknown key \"board\""},
        {with_events(R"({"plug": {"port": 1, "class": 4}})"), "t.json: events[0]: \"at\" is missing"},
        {with_events(R"({"at": "soon", "pull": {"port": 1}})"),
         "t.json: events[0].at: expected a number, found \"soon\""},
        {with_events(R"({"at": -1, "pull": {"port": 1}})"), "t.json: events[0].at: -1 is before the board's start"},
        {with_events(R"({"at": 1})"), "t.json: events[0]: no action (plug, pull, temperature, supply or chip_fault)"},
        {with_events(R"({"at": 1, "unplug": {"port": 1}})"), "t.json: events[0]: unknown action \"unplug\""},
        {with_events(R"({"at": 1, "plug": {"port": 1, "class": 4}, "pull": {"port": 1}})"),
         "t.json: events[0]: one action per event, found \"plug\" and \"pull\""},
        {with_events(R"({"at": 1, "plug": [1, 4]})"), "t.json: events[0].plug: expected an object, found array"},
        {with_events(R"({"at": 1, "plug": {"port": 9, "class": 4}})"),
         "t.json: events[0].plug.port: 9 is not a port of the PX8814 at 32 (0 to 7)"},
        {with_events(R"({"at": 1, "plug": {"port": 1.5, "class": 4}})"),
         "t.json: events[0].plug.port: expected a whole number, found 1.5"},
        {with_events(R"({"at": 1, "plug": {"port": 1}})"), "t.json: events[0].plug: \"class\" is missing"},
        {with_events(R"({"at": 1, "plug": {"port": 1, "class": 9}})"),
         "t.json: events[0].plug: Invalid PD class: \"9\" (0 to 8, or 0d to 5d)"},
        {with_events(R"({"at": 1, "plug": {"port": 1, "class": "6d"}})"),
         "t.json: events[0].plug: Invalid PD class: \"6d\" (0 to 8, or 0d to 5d)"},
        {with_events(R"({"at": 1, "plug": {"port": 1, "class": 4.5}})"),
         "t.json: events[0].plug.class: expected a class such as 4 or \"5d\", found 4.5"},
        {with_events(R"({"at": 1, "plug": {"port": 1, "class": 4, "power": -5}})"),
         "t.json: events[0].plug: Invalid PD power: -5 (watts must be 0 or more)"},
        {with_events(R"({"at": 1, "plug": {"port": 1, "class": 4, "signature": "weird"}})"),
         "t.json: events[0].plug: Invalid signature: \"weird\" (expecting valid, low, high, open or short)"},
        {with_events(R"({"at": 1, "plug": {"port": 1, "class": 4, "colour": "red"}})"),
         "t.json: events[0].plug: unknown key \"colour\""},
        {with_events(R"({"at": 1, "plug": {"chip": 40, "port": 1, "class": 4}})"),
         "t.json: events[0].plug.chip: no chip at 40 (0x28)"},
        {with_events(R"({"at": 1, "pull": {"chip": 32}})"), "t.json: events[0].pull: \"port\" is missing"},
        {with_events(R"({"at": 1, "temperature": {"celsius": "hot"}})"),
         "t.json: events[0].temperature.celsius: expected a number, found \"hot\""},
        {with_events(R"({"at": 1, "supply": {"volts": -3}})"), "t.json: events[0].supply.volts: -3 V is below 0"},
        {with_events(R"({"at": 0, "pull": {"port": 0}}, {"at": 2, "pull": {"port": 8}})"),
         "t.json: events[1].pull.port: 8 is not a port of the PX8814 at 32 (0 to 7)"},
        // A key given twice would otherwise keep its last value without a word.
        {R"({"chips": [{"model": "PX8814", "address": 32, "model": "PX8812"}]})",
         "t.json: chips[0]: the key \"model\" appears twice"},
        {std::string("{") + kChip + ", " + kChip + "}", "t.json: the key \"chips\" appears twice"},
        {with_events(R"({"at": 1, "plug": {"port": 1, "class": 4, "port": 2}})"),
         "t.json: events[0].plug: the key \"port\" appears twice"},
        {with_events(R"({"at": 0, "pull": {"port": 0}}, {"at": 1, "at": 2, "pull": {"port": 1}})"),
         "t.json: events[1]: the key \"at\" appears twice"},
        {std::string("{") + kChip + R"(, "description": [1, [{"a": 1}, {"a": 1, "a": 2}]]})",
         "t.json: description[1][1]: the key \"a\" appears twice"},
        // Nothing is colder than absolute zero.
        {R"({"chips": [{"model": "PX8814", "address": 32, "temperature": -300}]})",
         "t.json: chips[0].temperature: -300 C is below absolute zero (-273.15 C)"},
        {with_events(R"({"at": 1, "temperature": {"celsius": -273.16}})"),
         "t.json: events[0].temperature.celsius: -273.16 C is below absolute zero (-273.15 C)"},
        // Names and values from the file reach the terminal only with their control characters escaped.
        {R"({"chips": [{"model": "PX8814", "address": 32, "\u001b]0;title\u0007": 1}]})",
         "t.json: chips[0]: unknown key \"\\x1b]0;title\\x07\""},
        {R"({"chips": [{"model": "\u009b2J", "address": 32}]})",
         "t.json: chips[0].model: Invalid chip model: \"\\u009b2J\" (expecting PX8814, PX8813 or PX8812)"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_THROW_MSG(parse_scenario(text, "t.json"), ValueError, message);
    }
}

// The second text is a 4 followed by 400 zeros, while a double ends near 1.8e308. It is
// well-formed as JSON text, so the failure comes from converting the number and must still surface
// as a ValueError like any other.
TEST(ScenarioTest, TextThatIsNotJsonIsNamedAsSuch) {
    // A cut-off document, and a number too large for any JSON number type (found by the fuzzer).
    for (const std::string& text : {std::string("{\"chips\": ["), std::string("{\"at\": 4") + std::string(400, '0') + "}"}) {
        try {
            parse_scenario(text, "broken.json");
            // Reached only when parse_scenario returns normally; it records the failure and the
            // loop goes on to the next text.
            ADD_FAILURE() << "no exception for " << text;
        } catch (const ValueError& e) {
            // rfind with position 0 can match at the very start alone, so this is a prefix test.
            // The detail after the prefix is left open.
            EXPECT_EQ(std::string(e.what()).rfind("broken.json: not valid JSON: ", 0), 0u) << e.what();
        }
    }
}

// Valid JSON nested a hundred thousand deep once overflowed the stack of any program that loaded it;
// brackets inside strings (escaped quotes too) are text and do not count.
TEST(ScenarioTest, NestingBeyondTheBoundIsRefusedNamingTheFile) {
    const std::string deep = std::string(160000, '[') + std::string(160000, ']');
    const std::string too_deep_at_line_3 = std::string("{\n") + kChip + ",\n\"description\": " +
                                           std::string(kMaxScenarioDepth, '[') + std::string(kMaxScenarioDepth, ']') + "}";
    const std::pair<std::string, std::string> refused[] = {
        {deep, "deep.json: lists and objects nested deeper than 64 levels (line 1)"},
        {std::string("{") + kChip + R"(, "description": )" + deep + "}",
         "deep.json: lists and objects nested deeper than 64 levels (line 1)"},
        {too_deep_at_line_3, "deep.json: lists and objects nested deeper than 64 levels (line 3)"},
    };
    for (const auto& [text, message] : refused) EXPECT_THROW_MSG(parse_scenario(text, "deep.json"), ValueError, message);

    const std::string brackets_in_text = R"(\"[[[)" + std::string(200, '[') + R"({\\)";
    // One list fewer than the bound, plus the enclosing object, makes exactly 64 levels: the
    // deepest document that is still accepted.
    const std::string deepest_allowed =
        std::string(kMaxScenarioDepth - 1, '[') + R"(")" + brackets_in_text + R"(")" + std::string(kMaxScenarioDepth - 1, ']');
    const auto s = parse_scenario(std::string("{") + kChip + R"(, "description": )" + deepest_allowed + "}", "t.json");
    EXPECT_EQ(s.chips.size(), 1U);
}

// The limit is inclusive: -273.15 passes here, while -273.16 is refused among the bad files above.
TEST(ScenarioTest, AbsoluteZeroItselfIsATemperature) {
    const auto s = parse_scenario(with_events(R"({"at": 1, "temperature": {"celsius": -273.15}})"), "t.json");
    EXPECT_EQ(s.events.at(0).args["celsius"].get<double>(), -273.15);
}

TEST(ScenarioTest, MissingFileIsNamed) {
    // The system's own reason is appended, so a missing file can be told from one that may not be
    // opened.
    EXPECT_THROW_MSG(load_scenario("/nonexistent/demo.json"), ValueError,
                     "/nonexistent/demo.json: cannot open the scenario file: No such file or directory");
}

// A device, a directory or a FIFO is refused before anything is read (/dev/zero would never end, a
// FIFO would wait for a writer), and so is a file beyond the bound.
TEST(ScenarioTest, OnlyARegularFileWithinTheBoundIsRead) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("vboard_scenario_files_" + std::to_string(vantrel::test::process_id()));
    fs::create_directories(dir);
    const std::string big = (dir / "big.json").string();
    {
        // The unnamed stream closes at the end of the statement, so the file exists and is
        // complete before it is resized.
        std::ofstream(big) << "{}";
    }
    // One byte over is the smallest size to be refused: 64 * 1024 * 1024 = 67108864 bytes are
    // still within the bound.
    fs::resize_file(big, kMaxScenarioFileBytes + 1);  // sparse: no disk space is used
    std::vector<std::pair<std::string, std::string>> cases = {
        {dir.string(), dir.string() + ": the scenario is not a regular file"},
        {big, big + ": the scenario file is larger than 67108864 bytes (64 MiB)"},
    };
    // These paths come from a helper at run time, so they are appended to the fixed cases; each
    // expects the same message as the directory does.
    for (const auto& special : vantrel::test::special_files(dir))
        cases.emplace_back(special, special + ": the scenario is not a regular file");
    for (const auto& [path, message] : cases) {
        // Adds the path to any failure reported in this round, since every case fails at the same
        // source line.
        SCOPED_TRACE(path);
        EXPECT_THROW_MSG(load_scenario(path), ValueError, message);
    }
    fs::remove_all(dir);
}

TEST(ScenarioTest, FileIsReadFromDisk) {
    const auto path = std::filesystem::temp_directory_path() / ("vboard_scenario_test_" + std::to_string(vantrel::test::process_id()) + ".json");
    {
        // The inner scope closes the stream, which flushes the text to disk before load_scenario
        // opens the file.
        std::ofstream out(path);
        out << R"({"chips": [{"model": "PX8812", "address": 62}], "events": [{"at": 1, "pull": {"port": 9}}]})";
    }
    // The scenario is wrong on purpose, and one message then proves two things: the content was
    // read, since it names the PX8812 at 62 and its port 9, and the path on disk is used as the
    // file's name in errors.
    EXPECT_THROW_MSG(load_scenario(path.string()), ValueError,
                     path.string() + ": events[0].pull.port: 9 is not a port of the PX8812 at 62 (0 to 3)");
    std::filesystem::remove(path);
}

TEST(ScenarioTest, ExampleOfTheReadmeIsAValidScenario) {
    // From demo.json up to scenarios, then up to vboard, where the README lies.
    const auto readme = std::filesystem::path(demo_path()).parent_path().parent_path() / "README.md";
    std::ifstream in(readme);
    ASSERT_TRUE(in) << readme;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto begin = text.find("```json\n");
    ASSERT_NE(begin, std::string::npos);
    const auto end = text.find("```", begin + 8);
    // The opening fence with its line break is 8 characters long, so the example starts at begin +
    // 8 and runs for end - begin - 8. The first json block of the README is the one taken, and the
    // counts below must follow when that example changes.
    const auto s = parse_scenario(text.substr(begin + 8, end - begin - 8), "README.md");
    EXPECT_EQ(s.chips.size(), 2u);
    EXPECT_EQ(s.events.size(), 6u);
}

// Adds nothing to BoardTest; it gives these tests a suite name of their own while keeping the
// fixture's board and its register helpers.
class DemoTest : public BoardTest {};

TEST_F(DemoTest, ShippedDemoRunsAMinuteOfPdsComingAndGoing) {
    const auto s = load_scenario(demo_path());
    ASSERT_EQ(s.chips.size(), 1u);
    EXPECT_EQ(s.chips[0].model, Model::PX8814);
    EXPECT_EQ(s.chips[0].address, 0x20);
    // back() is the last event in the file, not necessarily the latest, so this relies on the demo
    // listing its events in order of time.
    EXPECT_GE(s.events.back().at, 55.0);

    // Schedules the events on the fixture's existing board instead of making a new one, so that
    // the register helpers see their effect.
    apply_scenario(*board, s);
    // As the 4-pair monitor sets the chip up: 90 W per pair, every port in AUTO.
    for (int q : {Q0, Q1}) wr(q, POWER_ALLOCATION, 0xFF);
    // Comes after the power allocation, because ports in AUTO go on to power PDs with no further
    // command from the test.
    all_ports(MODE_AUTO);
    advance(13.0);
    // Both halves of the byte hold one bit per port of the group of four, lowest port first: 0x7
    // is 0111, ports 0 to 2. In the second group 0xB is 1011, ports 4, 5 and 7.
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x77);  // classes 3, 2 and 4 on ports 0 to 2
    EXPECT_EQ(rd(Q1, POWER_STATUS), 0xBB);  // class 8 on ports 4 and 5, class 1 on port 7
    advance(13.0);
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0xEE);  // port 0 pulled, class 0 on port 3
    EXPECT_EQ(rd(Q1, POWER_STATUS), 0xFF);  // a dual-signature 5d on ports 6 and 7
    // Two bits per pair of ports: 0x9 is 10 01, so ports 4 and 5 read 01 (single) and ports 6 and
    // 7 read 10 (dual).
    EXPECT_EQ(rd(Q1, AUTOCLASS_CONNECTION_CHECK) & 0x0F, 0x09);  // single, then dual signature
    advance(8.0);
    EXPECT_EQ(rd(Q0, PORT1_PROBE_STATUS) & 0x0F, DET_LOW);
    advance(31.0);
    // The steps of 13, 13, 8 and 31 s add up to 65, past the last event. What stays powered is
    // port 2 (0x4 is 0100) and port 7 (0x8 is 1000, the fourth port of the second group).
    EXPECT_EQ(rd(Q0, POWER_STATUS), 0x44);
    EXPECT_EQ(rd(Q1, POWER_STATUS), 0x88);
    EXPECT_EQ(board->pending_actions(), 0u);
}

}  // namespace
}  // namespace vboard_test
