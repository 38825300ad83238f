// The vocabulary: every code each model's map names has a word, the words are snake_case and
// unique, the port state follows its rules, and the README's table names every word.

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <vantrel/defs.hpp>
#include <vantrel/utilities.hpp>
#include <vantrel/vocabulary.hpp>

namespace vantrel {
namespace {

// The enum is an explicit template argument because from_name cannot deduce it from a string. The
// E{} handed to terms only selects that enum's table.
template <typename E>
void expect_well_formed_names() {
    // regex_match must match the whole string, so a leading digit or a capital anywhere fails.
    // Being static, the pattern is compiled once for each enum.
    static const std::regex snake("[a-z][a-z0-9_]*");
    std::set<std::string_view> seen;
    for (const auto& t : terms(E{})) {
        EXPECT_TRUE(std::regex_match(std::string(t.name), snake)) << t.name;
        // insert reports false in second when the name is already in the set. The set holds views,
        // so the table's texts must outlive this loop.
        EXPECT_TRUE(seen.insert(t.name).second) << "twice: " << t.name;
        EXPECT_FALSE(t.meaning.empty()) << t.name;
        // Together with the next check this is the round trip. Two entries for one value would
        // fail here, since name_of can return only one of their names.
        EXPECT_EQ(name_of(t.value), t.name);
        EXPECT_EQ(from_name<E>(t.name), t.value);
    }
    EXPECT_FALSE(from_name<E>("VALID").has_value());  // the map's texts are not names
}

TEST(Vocabulary, NamesAreSnakeCaseUniqueAndRoundTrip) {
    expect_well_formed_names<PortMode>();
    expect_well_formed_names<Detection>();
    expect_well_formed_names<ClassResult>();
    expect_well_formed_names<PowerOnFault>();
    expect_well_formed_names<PortState>();
    expect_well_formed_names<EventKind>();
}

// The parameter is a getter rather than a set, so a test fetches the definitions when it runs and
// not while the suite is being registered.
class EveryMap : public ::testing::TestWithParam<const DefinitionsSet& (*)()> {};

// A code the map names gets a word of its own; only the map's reserved codes share `reserved`.
TEST_P(EveryMap, EveryNamedCodeHasAWord) {
    const auto& defs = GetParam()();
    const auto& probe = defs.REG.PORT1_PROBE_STATUS;
    for (const auto& v : field_encoding(probe, "PROBED_CLASS")->values) {
        // RESERVED_CLASS_0 carries the prefix but must still get a word of its own. The comparison
        // works both ways: a reserved code with its own word fails, and so does a named code
        // without one.
        const bool reserved = v.id.starts_with("RESERVED_") && v.id != "RESERVED_CLASS_0";
        EXPECT_EQ(class_result_of(defs, v.value) == ClassResult::reserved, reserved) << v.id;
    }
    for (const auto& v : field_encoding(probe, "DETECTION_STATUS")->values) {
        EXPECT_NE(detection_of(v.value), Detection::reserved) << v.id;
        // Detection's enumerators are numbered as the register codes, so renumbering or reordering
        // them breaks this check.
        EXPECT_EQ(static_cast<int>(detection_of(v.value)), v.value) << v.id;
    }
    // An id other than the three spelled out here is expected to read as off.
    for (const auto& v : defs.REG.PORT_MODE.ENCODING().values)
        EXPECT_EQ(name_of(port_mode_of(v.value)), v.id == "AUTO" ? "auto" : v.id == "SEMI_AUTO" ? "semi_auto"
                                                   : v.id == "MANUAL"                         ? "manual"
                                                                                              : "off");
    for (const auto& f : defs.REG.SUPPLY_EVENT_COR.fields) EXPECT_TRUE(supply_event_of(f.name).has_value()) << f.name;
    for (const auto& v : defs.REG.POWER_ON_FAULT_COR.ENCODING().values)
        EXPECT_EQ(static_cast<int>(power_on_fault_of(v.value)), v.value) << v.id;
}

INSTANTIATE_TEST_SUITE_P(Models, EveryMap, ::testing::Values(&base_defs, &px8814_defs, &px8813_defs, &px8812_defs));

// The same code names different classes on the 4-pair and the 2-pair maps.
TEST(Vocabulary, ClassCodesFollowTheModelsMap) {
    EXPECT_EQ(class_result_of(px8814_defs(), 8), ClassResult::class_5_4p_ss);
    EXPECT_EQ(class_result_of(px8813_defs(), 8), ClassResult::class_5_normal);
    EXPECT_EQ(class_result_of(px8813_defs(), 13), ClassResult::class_5_legacy);
    // On this map code 9 lies between the used codes 8 and 13 and must come out as reserved, not
    // as a neighbour.
    EXPECT_EQ(class_result_of(px8813_defs(), 9), ClassResult::reserved);
    EXPECT_EQ(class_result_of(px8814_defs(), 12), ClassResult::class_4plus_type_1_limited);
}

struct StateCase {
    PortMode mode;
    Detection detection;
    ClassResult cls;
    bool enable, good, faulted;
    PortState expected;
};

TEST(Vocabulary, PortState) {
    using enum PortState;
    // The rows fix the precedence. Enable and good together win even over a fault. A fault,
    // whether from the flag, the detection or the class, wins over the off mode. Off hides a valid
    // detection and class. Enable without good is not yet powered.
    const StateCase cases[] = {
        {PortMode::auto_, Detection::valid, ClassResult::class_3, true, true, false, powered},
        {PortMode::auto_, Detection::valid, ClassResult::class_3, true, true, true, powered},  // powered wins
        {PortMode::auto_, Detection::valid, ClassResult::class_3, true, false, false, classified},  // starting
        {PortMode::auto_, Detection::valid, ClassResult::class_3, false, false, true, fault},
        {PortMode::auto_, Detection::short_circuit, ClassResult::unknown, false, false, false, fault},
        {PortMode::off, Detection::mosfet_fault, ClassResult::unknown, false, false, false, fault},
        {PortMode::auto_, Detection::valid, ClassResult::over_current, false, false, false, fault},
        {PortMode::auto_, Detection::valid, ClassResult::mismatch, false, false, false, fault},
        {PortMode::off, Detection::valid, ClassResult::class_3, false, false, false, off},
        {PortMode::semi_auto, Detection::open_circuit, ClassResult::unknown, false, false, false, empty},
        {PortMode::semi_auto, Detection::valid, ClassResult::unknown, false, false, false, detecting},
        {PortMode::manual, Detection::valid, ClassResult::class_0, false, false, false, classified},
    };
    for (const auto& c : cases)
        EXPECT_EQ(port_state_of(c.mode, c.detection, c.cls, c.enable, c.good, c.faulted), c.expected)
            << name_of(c.mode) << " " << name_of(c.detection) << " " << name_of(c.cls) << " " << c.enable << c.good
            << c.faulted;
}

// The README documents the vocabulary once: each word appears in its table as "| `word` |".
TEST(Vocabulary, TheReadmeTableNamesEveryWord) {
    std::ifstream in(VANTREL_SOURCE_DIR "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const auto start = readme.find("### The vocabulary");
    // This must stop the test, because substr throws when start is npos. A README that cannot be
    // opened gives an empty text and ends here too.
    ASSERT_NE(start, std::string::npos);
    // The search begins one past the heading so that it finds the next one. With no later heading
    // the length is oversized and substr cuts it at the end of the text.
    const std::string section = readme.substr(start, readme.find("\n### ", start + 1) - start);
    // The backticks keep a short word from being found inside a longer one, such as fault inside
    // mosfet_fault.
    auto check = [&section](auto e) {
        for (const auto& t : terms(e))
            EXPECT_NE(section.find(fmt::format("`{}`", t.name)), std::string::npos) << t.name;
    };
    check(PortMode{});
    check(Detection{});
    check(ClassResult{});
    check(PowerOnFault{});
    check(PortState{});
    check(EventKind{});
}

}  // namespace
}  // namespace vantrel
