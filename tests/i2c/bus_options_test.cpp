#include <functional>

#include <gtest/gtest.h>

#include <vantrel/i2c.hpp>

namespace vantrel {
namespace {

struct RenderCase {
    OptionValue value;
    const char* text;
    const char* type;
};

class OptionRenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(OptionRenderTest, RendersEachKindInTheDebugLinesForm) {
    EXPECT_EQ(option_value_to_string(GetParam().value), GetParam().text);
    EXPECT_STREQ(option_type_name(GetParam().value), GetParam().type);
}

Cp2112Survey one_bridge() {
    Cp2112SurveyEntry entry;
    entry.dev_vid = 4292;
    entry.dev_pid = 36031;
    entry.dev_index = 0;
    entry.pse_devs = {32, 0xa2};
    return {{"0012AB", entry}};
}

INSTANTIATE_TEST_SUITE_P(
    Values, OptionRenderTest,
    ::testing::Values(RenderCase{true, "True", "bool"}, RenderCase{false, "False", "bool"},
                      RenderCase{42LL, "42", "int"}, RenderCase{-7LL, "-7", "int"},
                      RenderCase{100000.0, "100000.0", "float"}, RenderCase{0.1, "0.1", "float"},
                      RenderCase{-0.0, "-0.0", "float"}, RenderCase{2.5, "2.5", "float"},
                      RenderCase{1e15, "1000000000000000.0", "float"}, RenderCase{1e16, "1e+16", "float"},
                      RenderCase{1.2345678901234568e17, "1.2345678901234568e+17", "float"},
                      RenderCase{0.0001, "0.0001", "float"}, RenderCase{1.5e-5, "1.5e-05", "float"},
                      RenderCase{0.30000000000000004, "0.30000000000000004", "float"},
                      RenderCase{std::string("FT260"), "'FT260'", "str"},
                      RenderCase{std::string("it's"), "\"it's\"", "str"},
                      RenderCase{std::string("a'\"b\\"), "'a\\'\"b\\\\'", "str"},
                      RenderCase{std::string(""), "''", "str"},
                      RenderCase{one_bridge(),
                                 "{'0012AB': {'dev_vid': 4292, 'dev_pid': 36031, 'dev_index': 0, 'pse_devs': [32, 162]}}",
                                 "dict"}));

TEST(BusOptions, ToStringListsNamesInOrder) {
    EXPECT_EQ(BusOptions{}.to_string(), "{}");
    const BusOptions options{{"verbose", true}, {"dev_index", 2LL}, {"identifier", std::string("X1")}};
    EXPECT_EQ(options.to_string(), "{'dev_index': 2, 'identifier': 'X1', 'verbose': True}");
}

TEST(BusOptions, SetReplacesAndErases) {
    BusOptions options;
    options.set("dev_index", 1LL).set("dev_index", 3LL).set("debug", true);
    EXPECT_EQ(options.get_int("dev_index", 0), 3);
    options.erase("dev_index");
    EXPECT_FALSE(options.has("dev_index"));
    EXPECT_EQ(options.find("dev_index"), nullptr);
    EXPECT_FALSE(options.empty());
}

TEST(BusOptions, TypedReadsAcceptTheirKindsAndFallBack) {
    const BusOptions options{{"n", 5LL}, {"flag", true}, {"x", 2.5}, {"s", std::string("abc")}};
    EXPECT_EQ(options.get_int("n", 0), 5);
    EXPECT_EQ(options.get_int("flag", 0), 1);  // a bool is an integer
    EXPECT_EQ(options.get_real("x", 0), 2.5);
    EXPECT_EQ(options.get_real("n", 0), 5.0);
    EXPECT_TRUE(options.get_bool("flag", false));
    EXPECT_EQ(options.get_text("s", ""), "abc");

    EXPECT_EQ(options.get_int("missing", 9), 9);
    EXPECT_EQ(options.get_real("missing", 1.5), 1.5);
    EXPECT_TRUE(options.get_bool("missing", true));
    EXPECT_EQ(options.get_text("missing", "dflt"), "dflt");
}

TEST(BusOptions, WrongKindNamesOptionAndKinds) {
    const BusOptions options{{"n", 5LL}, {"x", 2.5}, {"s", std::string("abc")}, {"t", one_bridge()}};
    struct Case {
        std::function<void()> read;
        const char* message;
    };
    const Case cases[] = {
        {[&] { options.get_int("x", 0); }, "Option x must be int, got float"},
        {[&] { options.get_int("s", 0); }, "Option s must be int, got str"},
        {[&] { options.get_real("s", 0); }, "Option s must be float, got str"},
        {[&] { options.get_bool("n", false); }, "Option n must be bool, got int"},
        {[&] { options.get_text("n", ""); }, "Option n must be str, got int"},
        {[&] { options.get_text("t", ""); }, "Option t must be str, got dict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            c.read();
            ADD_FAILURE() << "expected TypeError";
        } catch (const TypeError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace vantrel
