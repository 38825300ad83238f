// Class-demotion helpers: single-signature demotion, label conversions, and the dual-signature
// demotion over every triple of its grids.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include <vantrel/defs.hpp>
#include <vantrel/errors.hpp>
#include <vantrel/utilities.hpp>

namespace vantrel {
namespace {

using Classes = DemotionResult;
// One spelling for an absent class that converts both to an optional number and to a ClassArg in
// the tables below.
constexpr std::nullopt_t none = std::nullopt;

::testing::AssertionResult fails_with(const std::function<void()>& call, const std::string& message) {
    // Only a ValueError with exactly this text succeeds. Another standard exception is turned into
    // a failure that shows its message, and anything not derived from std::exception leaves the
    // helper.
    try {
        call();
    } catch (const ValueError& e) {
        if (message == e.what()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "message was \"" << e.what() << "\", expected \"" << message << "\"";
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "other error: " << e.what();
    }
    return ::testing::AssertionFailure() << "no error, expected \"" << message << "\"";
}

TEST(PowerDemotion, SingleSignatureClassIsDemotedToSixFourOrThree) {
    struct Case {
        int available, requested;
        std::optional<int> assigned;
    };
    // With 7 available a request for 8 falls to 6, and with 5 available it falls to 4, because 5
    // is skipped. A request of 3 with 2 available has nothing left to fall to and gives no class,
    // while a request of 1 fits and is kept. Class 0 is treated as 3: with 4 available it gives 3,
    // with 2 none.
    const Case cases[] = {
        {5, 8, 4}, {7, 8, 6}, {3, 4, 3}, {2, 3, none}, {2, 1, 1}, {2, 0, none}, {4, 0, 3},
        {8, 8, 8}, {6, 7, 6}, {5, 5, 5}, {4, 5, 4}, {3, 3, 3}, {0, 1, none}, {1, 1, 1}, {6, 0, 3},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(get_power_demotion_assigned_class(tc.available, tc.requested), tc.assigned)
            << "available " << tc.available << ", requested " << tc.requested;
    }
    // Never demoted to 5, 7 or 8.
    for (int available = 0; available <= 8; ++available) {
        for (int requested = 0; requested <= 8; ++requested) {
            const auto assigned = get_power_demotion_assigned_class(available, requested);
            // Class 0 counts as a request for 3, so an assigned 3 is then no demotion.
            const int wanted = requested == 0 ? 3 : requested;
            // Refusals and requests granted as they stand are passed over. A granted 5, 7 or 8 is
            // allowed; only a lowered class is limited to 6, 4 or 3.
            if (assigned && *assigned != wanted) {
                EXPECT_THAT(*assigned, ::testing::AnyOf(6, 4, 3));
                EXPECT_LE(*assigned, available);
            }
        }
    }
}

TEST(ClassConversion, ToInt) {
    struct Case {
        ClassArg value;
        std::optional<int> number;
    };
    // A trailing d in either case and surrounding spaces are accepted. An absent class and a
    // default ClassValue both give no number instead of an error.
    const Case cases[] = {
        {"5d", 5}, {"5D", 5}, {4, 4}, {"3", 3}, {none, none}, {ClassValue(), none},
        {3_d, 3}, {PdClass(2), 2}, {"0", 0}, {" 2d ", 2}, {std::string("1d"), 1},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(convert_dual_signature_class_to_int(tc.value), tc.number) << "value \"" << tc.value.text() << "\"";
    }
}

TEST(ClassConversion, ToIntRefusesTextsWithoutANumber) {
    // A lone d has no digit, 5x ends in another letter and 5.5 is not a whole number. The message
    // must repeat the text exactly as it was passed.
    for (const char* text : {"x", "d", "D", "", "5x", "d-", "5.5"}) {
        EXPECT_TRUE(fails_with([&] { convert_dual_signature_class_to_int(text); },
                               std::string("Invalid class number: ") + text));
    }
}

TEST(ClassConversion, ToDualSignatureLabel) {
    struct Case {
        ClassArg value;
        std::optional<std::string> label;
    };
    // Labels come out with a lower-case d whatever the input's case, and bare numbers, as int or
    // as text, gain one.
    const Case cases[] = {
        {2, "2d"}, {"4D", "4d"}, {"4d", "4d"}, {1, "1d"}, {5, "5d"}, {"3", "3d"}, {3_d, "3d"},
        {"7d", "7d"},  // a label's number is not checked
        {none, none},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(convert_dual_signature_class_to_d_str(tc.value), tc.label) << "value \"" << tc.value.text() << "\"";
    }
}

TEST(ClassConversion, ToDualSignatureLabelRefusesNumbersOutsideOneToFive) {
    EXPECT_TRUE(fails_with([] { convert_dual_signature_class_to_d_str(0); }, "Invalid dual-sig class: 0"));
    EXPECT_TRUE(fails_with([] { convert_dual_signature_class_to_d_str(6); }, "Invalid dual-sig class: 6"));
    // A number given as text is held to the same range as an int, unlike the label 7d, which
    // passes in the test above.
    EXPECT_TRUE(fails_with([] { convert_dual_signature_class_to_d_str("8"); }, "Invalid dual-sig class: 8"));
    EXPECT_TRUE(fails_with([] { convert_dual_signature_class_to_d_str(PdClass(7)); }, "Invalid dual-sig class: 7"));
    // This text fails while its number is being read, before the range check, so the message is
    // that of the number conversion.
    EXPECT_TRUE(fails_with([] { convert_dual_signature_class_to_d_str("x"); }, "Invalid class number: x"));
}

// The grids of the power demotion of a dual-signature PD, one per available class, as the
// datasheet's tables give them: rows are the primary's requested class 5 down to 0, columns the
// secondary's 0 to 5 and absent; a cell is "primary/secondary" ("-" for no class), "." no entry.
const char* const kGrids[] = {
    // available 7
    "7 5 .   .   .   .   .   5/4 . ",
    // available 6
    "6 5 4/3 4/1 4/2 4/3 4/4 4/4 . ",
    "6 4 .   .   .   .   .   4/4 . ",
    "6 3 .   .   .   .   .   3/4 . ",
    "6 2 .   .   .   .   .   2/4 . ",
    "6 1 .   .   .   .   .   1/4 . ",
    "6 0 .   .   .   .   .   3/4 . ",
    // available 5
    "5 5 4/3 4/1 4/2 4/3 4/3 4/3 . ",
    "5 4 .   .   .   .   4/3 4/3 . ",
    "5 3 .   .   .   .   .   3/4 . ",
    "5 2 .   .   .   .   .   2/4 . ",
    "5 1 .   .   .   .   .   1/4 . ",
    "5 0 .   .   .   .   .   3/4 . ",
    // available 4
    "4 5 4/- 4/- 4/- 4/- 4/- 4/- 4/-",
    "4 4 4/- 4/- 4/- 4/- 4/- 4/- .  ",
    "4 3 .   .   .   .   3/3 3/3 .  ",
    "4 2 .   .   .   .   2/3 2/3 .  ",
    "4 1 .   .   .   .   1/3 1/3 .  ",
    "4 0 .   .   .   .   3/3 3/3 .  ",
    // available 3
    "3 5 3/- 3/- 3/- 3/- 3/- 3/- 3/-",
    "3 4 3/- 3/- 3/- 3/- 3/- 3/- 3/-",
    "3 3 3/- 3/- 3/- 3/- 3/- 3/- .  ",
    "3 2 2/- .   .   2/- 2/- 2/- .  ",
    "3 1 1/- .   .   1/- 1/- 1/- .  ",
    "3 0 3/- 3/- 3/- 3/- 3/- 3/- .  ",
};

// A digit becomes its value by subtracting '0', so '4' gives 4. The explicit optional is needed
// because nullopt and int have no common type for the conditional.
std::optional<int> cell_class(char c) { return c == '-' ? std::nullopt : std::optional<int>(c - '0'); }

// Parses the grids into a map from (available, primary, secondary) to the assigned pair. Cells
// marked "." are left out, so a missing key means the classes stay as requested.
std::map<DemotionKey, Classes> grid_entries() {
    std::map<DemotionKey, Classes> out;
    for (const char* row : kGrids) {
        // Extraction splits on white space, so the padding in the rows is only layout, but each
        // row needs its two leading numbers and seven cells.
        std::istringstream in(row);
        int available = 0, primary = 0;
        in >> available >> primary;
        for (int column = 0; column <= 6; ++column) {
            std::string cell;
            in >> cell;
            if (cell == ".") continue;
            // Columns 0 to 5 are the secondary's class itself; the seventh column stands for an
            // absent secondary.
            const std::optional<int> secondary = column == 6 ? std::nullopt : std::optional<int>(column);
            // Index 1 is the slash. In the row starting "6 5", column 1 holds 4/1, so the key (6,
            // 5, 1) maps to primary 4 and secondary 1.
            out[{available, primary, secondary}] = {cell_class(cell[0]), cell_class(cell[2])};
        }
    }
    return out;
}

TEST(DualSignatureDemotion, EveryTripleOfTheGridsAndAroundThem) {
    const auto entries = grid_entries();
    // The grids hold 1 entry for available class 7, 11 for 6, 12 for 5, 21 for 4 and 34 for 3. A
    // misread grid stops the test before it is used as the reference.
    ASSERT_EQ(entries.size(), 79U);
    // Comparing whole maps catches an extra entry in the definitions as well as a missing or
    // different one.
    EXPECT_EQ(base_defs().DUAL_SIGNATURE_DEMOTION_CASES, entries);

    std::vector<std::optional<int>> secondaries{none};
    for (int s = 0; s <= 5; ++s) secondaries.emplace_back(s);
    int looked_up = 0;
    // The range goes beyond the grids' 3 to 7, so the unchanged result is also checked for 0 to 2
    // and for 8.
    for (int available = 0; available <= 8; ++available) {
        for (int primary = 0; primary <= 5; ++primary) {
            for (const auto& secondary : secondaries) {
                const DemotionKey key{available, primary, secondary};
                const auto it = entries.find(key);
                // A triple without an entry must come back as requested: (8, 5, 5) gives 5 and 5.
                const Classes expected = it != entries.end() ? it->second : Classes{primary, secondary};
                const ClassArg sec = secondary ? ClassArg(*secondary) : ClassArg(none);
                EXPECT_EQ(get_dual_signature_power_demotion_assigned_classes(available, primary, sec), expected)
                    << "(" << available << ", " << primary << ", " << (secondary ? std::to_string(*secondary) : "-")
                    << ")";
                if (it != entries.end()) ++looked_up;
            }
        }
    }
    // Each triple is visited once, so this count shows that the loops reached every grid entry and
    // none lay outside their ranges.
    EXPECT_EQ(looked_up, 79);
}

TEST(DualSignatureDemotion, LabelsAndNumbersMix) {
    struct Case {
        int available;
        ClassArg primary, secondary;
        Classes assigned;
    };
    // Labels are turned into numbers before the lookup: "5D" with 4_d at available class 5 finds
    // the entry (5, 5, 4) and gives 4 and 3. The result holds plain numbers even where nothing is
    // demoted. An absent primary matches no entry and stays absent.
    const Case cases[] = {
        {7, 5, 5, {5, 4}},
        {6, "5d", 0, {4, 3}},
        {4, 5, none, {4, none}},
        {3, 2, 1, {2, 1}},          // no entry: unchanged
        {5, "5d", "4d", {4, 3}},
        {5, "5D", 4_d, {4, 3}},
        {4, 4, none, {4, none}},    // (4, 4, absent) has no entry
        {3, 4, none, {3, none}},
        {3, 5, none, {3, none}},
        {2, "5d", "5d", {5, 5}},    // no entries below class 3: converted, unchanged
        {8, 5, 5, {5, 5}},
        {4, none, 3, {none, 3}},
        {-1, "3d", "3d", {3, 3}},   // not a class: matches nothing
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(get_dual_signature_power_demotion_assigned_classes(tc.available, tc.primary, tc.secondary), tc.assigned)
            << "(" << tc.available << ", " << tc.primary.text() << ", " << tc.secondary.text() << ")";
    }
}

TEST(DualSignatureDemotion, ConversionErrorsPassThrough) {
    // A bad text in either position must surface with the converter's own message, so the primary
    // is tried here and the secondary below.
    EXPECT_TRUE(fails_with([] { get_dual_signature_power_demotion_assigned_classes(5, "x", 3); },
                           "Invalid class number: x"));
    EXPECT_TRUE(fails_with([] { get_dual_signature_power_demotion_assigned_classes(5, 3, "dd"); },
                           "Invalid class number: dd"));
}

}  // namespace
}  // namespace vantrel
