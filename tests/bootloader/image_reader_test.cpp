// The firmware image reader: its two markers, the data block read as a C compiler reads an
// initialiser (every value between its braces, on the braces' lines too), the integer syntax and the
// errors that name the offending line.

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <vantrel/bootloader.hpp>
#include <vantrel/errors.hpp>

namespace vantrel {

// Lets a failing case show what was read.
void PrintTo(const FirmwareImage& i, std::ostream* os) {
    auto opt = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("-"); };
    *os << "{vendor " << opt(i.vendor_id) << ", fw " << opt(i.firmware_id) << ", hw " << opt(i.hardware_id)
        << ", micro " << opt(i.firmware_micro_version) << ", bytes [";
    for (const auto b : i.bytes) *os << int{b} << ' ';
    *os << "]}";
}

namespace {

FirmwareImage image(std::optional<int> vendor, std::optional<int> firmware, std::optional<int> hardware,
                    std::optional<int> micro, std::vector<std::uint8_t> bytes) {
    return FirmwareImage{vendor, firmware, hardware, micro, std::move(bytes)};
}

struct ReaderCase {
    const char* name;
    std::string text;
    FirmwareImage expected;
};

const std::string INFO = "const uint8_t firmware_info[] = {0x45, 0x1A, 0x60, 0x03};\n";
const std::string OPEN = "const uint8_t firmware_image[] = {\n";

const ReaderCase READER_CASES[] = {
    {"TypicalFile",
     "/* image */\n" + INFO + "\n" + OPEN + "    0x02, 0x10, 0x7A,\n    0x00, 0xFF\n};\n",
     image(0x45, 0x1A, 0x60, 0x03, {0x02, 0x10, 0x7A, 0x00, 0xFF})},
    {"NoIdentificationLineMeansVendor45Only", OPEN + "1, 2,\n3\n};\n", image(0x45, {}, {}, {}, {1, 2, 3})},
    {"OtherVendorIdCountsAsAbsent", "int firmware_info[] = {0x46, 1, 2, 3};\n" + OPEN + "7\n};\n",
     image({}, 1, 2, 3, {7})},
    {"DecimalIdentificationReadsLikeHex", "x firmware_info = {69, 37, 96, 7};\n" + OPEN + "1\n}\n",
     image(0x45, 0x25, 0x60, 0x07, {1})},
    {"BlanksAroundIdentificationItemsAndExtraItems", "firmware_info {  0x45 ,\t9 , 0x61 , 0 , junk, more }\n" + OPEN + "1\n}",
     image(0x45, 9, 0x61, 0, {1})},
    {"OnlyTheFirstIdentificationLineCounts", INFO + "firmware_info {0x46, 1, 1, 1}\n" + OPEN + "5\n}\n",
     image(0x45, 0x1A, 0x60, 0x03, {5})},
    {"TrailingCommaOrNotGivesTheSameBytes", OPEN + "1, 2, 3,\n4, 5, 6\n7,8,9,\n}\n",
     image(0x45, {}, {}, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9})},
    // Values that share a line with a brace are image bytes like any other.
    {"ValuesOnTheClosingLine", INFO + OPEN + "1, 2,\n3, 0x1A, 0x03};\n", image(0x45, 0x1A, 0x60, 0x03, {1, 2, 3, 0x1A, 0x03})},
    {"ValuesOnTheClosingLineWithATrailingComma", OPEN + "1,\n2, 3, };\n", image(0x45, {}, {}, {}, {1, 2, 3})},
    {"ValuesAfterTheOpeningBrace", "uint8_t firmware_image[] = { 9, 9,\n1\n}\n", image(0x45, {}, {}, {}, {9, 9, 1})},
    {"OneLineArray", INFO + "const uint8_t firmware_image[3] = {0x02, 0x1A, 0x03};\n",
     image(0x45, 0x1A, 0x60, 0x03, {0x02, 0x1A, 0x03})},
    {"OneLineArrayWithTrailingComma", "firmware_image[] = { 1,2 , 3, };", image(0x45, {}, {}, {}, {1, 2, 3})},
    {"OneLineEmptyArray", INFO + "const uint8_t firmware_image[] = {};\n", image(0x45, 0x1A, 0x60, 0x03, {})},
    {"BraceOnTheLineAfterTheName", "const uint8_t firmware_image[] =\n\n{\n  1, 2,\n  3\n};\n",
     image(0x45, {}, {}, {}, {1, 2, 3})},
    {"BraceOnTheLineAfterTheNameWithValues", "const uint8_t firmware_image[] =\r\n{ 1, 2,\r\n3 };\r\n",
     image(0x45, {}, {}, {}, {1, 2, 3})},
    {"IndentedClosingBraceAlone", OPEN + "1,\n2\n    };\n", image(0x45, {}, {}, {}, {1, 2})},
    {"TextAfterTheClosingBraceIsNotData", OPEN + "1, 2 }; 3, 4 // 5\n6\n};\n", image(0x45, {}, {}, {}, {1, 2})},
    {"EmptyLinesAreSkipped", OPEN + "1,\n\n2,\r\n\r\n3\r\r4\n}\n", image(0x45, {}, {}, {}, {1, 2, 3, 4})},
    {"IdentificationAfterTheDataBlockIsNotRead", OPEN + "1\n};\n" + INFO, image(0x45, {}, {}, {}, {1})},
    {"PrefixesAndBasesAndBlanksAndTabs", OPEN + " 0x0a, 0X0B,\t0o17 , 0O7, 0b101, 0B1, 0, 00, 255 ,\n}\n",
     image(0x45, {}, {}, {}, {10, 11, 15, 7, 5, 1, 0, 0, 255})},
    {"NoDataBlockGivesNoBytes", INFO, image(0x45, 0x1A, 0x60, 0x03, {})},
    {"EmptyDataBlock", INFO + OPEN + "};\n", image(0x45, 0x1A, 0x60, 0x03, {})},
};

class ImageReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ImageReader, ReadsTheImage) {
    EXPECT_EQ(parse_firmware_image(GetParam().text, "t.c"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageReader, ::testing::ValuesIn(READER_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

enum class Kind { Value, Lookup };

struct BadImageCase {
    const char* name;
    std::string text;
    Kind kind;
    const char* message;
};

const BadImageCase BAD_IMAGE_CASES[] = {
    {"Comment", OPEN + "1, 2,\n3, // last\n}\n", Kind::Value, "Invalid integer in t.c line 3: '//last'"},
    {"Cast", OPEN + "(uint8_t)1\n}\n", Kind::Value, "Invalid integer in t.c line 2: '(uint8_t)1'"},
    {"LineOfBlanksOnly", OPEN + "1,\n   \n}\n", Kind::Value, "Invalid integer in t.c line 3: ''"},
    {"DoubleComma", OPEN + "1,,2\n}\n", Kind::Value, "Invalid integer in t.c line 2: ''"},
    {"CLeadingZeroOctal", OPEN + "010\n}\n", Kind::Value, "Invalid integer in t.c line 2: '010'"},
    {"PrefixWithoutDigits", OPEN + "0x\n}\n", Kind::Value, "Invalid integer in t.c line 2: '0x'"},
    {"ByteAbove255", OPEN + "1, 2,\n255, 256\n}\n", Kind::Value, "Invalid image byte in t.c line 3: 256 is outside 0-255"},
    {"ByteAbove255OnTheClosingLine", OPEN + "1, 2,\n255, 256 };\n", Kind::Value,
     "Invalid image byte in t.c line 3: 256 is outside 0-255"},
    {"ByteAbove255InAOneLineArray", "\nfirmware_image[] = {1, 256};\n", Kind::Value,
     "Invalid image byte in t.c line 2: 256 is outside 0-255"},
    {"CommentBeforeTheClosingBrace", OPEN + "1, 2 /* end */ };\n", Kind::Value,
     "Invalid integer in t.c line 2: '2/*end*/'"},
    {"NestedBraces", OPEN + "{1, 2},\n{3}\n};\n", Kind::Value, "Invalid integer in t.c line 2: '{1'"},
    {"CommaAloneInBraces", "firmware_image[] = { , };\n", Kind::Value, "Invalid integer in t.c line 1: ''"},
    // A name that only contains the marker, or a declaration without an initialiser: reading on to a
    // later "{" would take another array (here the identification) for the image.
    {"MarkerWithoutABrace", "#define firmware_image_size 4\n" + INFO + OPEN + "1, 2, 3, 4\n};\n", Kind::Value,
     "Invalid image file t.c: the firmware_image of line 1 opens no data block: no '{' follows it"},
    {"MarkerOfADeclaration", "extern const uint8_t firmware_image[];\n" + OPEN + "1\n};\n", Kind::Value,
     "Invalid image file t.c: the firmware_image of line 1 opens no data block: no '{' follows it"},
    {"MarkerAtTheEndOfTheFile", INFO + "const uint8_t firmware_image[] =\n\n", Kind::Value,
     "Invalid image file t.c: the firmware_image of line 2 opens no data block: no '{' follows it"},
    {"OneLineArrayCutShort", "firmware_image[] = {1, 2,\n3", Kind::Value,
     "Invalid image file t.c: the data block opened at line 1 has no closing '}'"},
    {"NegativeByte", OPEN + "-1\n}\n", Kind::Value, "Invalid image byte in t.c line 2: -1 is outside 0-255"},
    {"MissingIdentificationItem", "firmware_info {0x45, 1, 2}\n" + OPEN + "1\n}\n", Kind::Lookup,
     "Missing identification item in t.c line 1: 4 values needed, 3 given"},
    {"IdentificationItemNotAnInteger", "firmware_info {0x45, FW_ID, 2, 3}\n", Kind::Value,
     "Invalid integer in t.c line 1: 'FW_ID'"},
    {"IdentificationValueAbove255", "\nfirmware_info {0x45, 1, 0x160, 3}\n", Kind::Value,
     "Invalid hardware ID in t.c line 2: 352 is outside 0-255"},
    {"IdentificationLineWithoutBraces", "#define firmware_info 1\n", Kind::Value,
     "Invalid identification line in t.c line 1: no {...} list"},
    {"DataBlockCutShort", "x\n" + OPEN + "1, 2,\n3, 4,\n", Kind::Value,
     "Invalid image file t.c: the data block opened at line 2 has no closing '}'"},
};

class BadImage : public ::testing::TestWithParam<BadImageCase> {};

TEST_P(BadImage, RaisesAnErrorNamingTheLine) {
    const auto& c = GetParam();
    try {
        parse_firmware_image(c.text, "t.c");
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_EQ(c.kind, Kind::Value);
        EXPECT_STREQ(e.what(), c.message);
    } catch (const LookupError& e) {
        EXPECT_EQ(c.kind, Kind::Lookup);
        EXPECT_STREQ(e.what(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadImage, ::testing::ValuesIn(BAD_IMAGE_CASES),
                         [](const auto& p) { return std::string(p.param.name); });

struct IntegerCase {
    const char* text;
    std::optional<long long> value;
};

TEST(ImageInteger, AcceptsTheFileSyntaxOnly) {
    const IntegerCase cases[] = {
        {"0", 0},         {"000", 0},        {" 42\t", 42},    {"0x7A", 122},      {"0X7a", 122},
        {"0o17", 15},     {"0O17", 15},      {"0b101", 5},     {"0B11", 3},        {"-3", -3},
        {"+3", 3},        {"017", {}},       {"0x", {}},       {"", {}},           {"  ", {}},
        {"1_0", {}},      {"12a", {}},       {"0b2", {}},      {"0o8", {}},        {"0x1G", {}},
        {"- 1", {}},      {"1 2", {}},       {"99999999999999999999999", LLONG_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_image_integer(c.text), c.value) << "'" << c.text << "'";
}

TEST(ImageFile, ReadsTheSampleImage) {
    const auto sample = get_image_bytes(BOOTLOADER_TEST_DATA "/sample_image.c");
    EXPECT_EQ(sample.vendor_id, 0x45);
    EXPECT_EQ(sample.firmware_id, 0x1A);
    EXPECT_EQ(sample.hardware_id, 0x60);
    EXPECT_EQ(sample.firmware_micro_version, 0x03);
    ASSERT_EQ(sample.bytes.size(), 96u);
    EXPECT_EQ(sample.bytes.front(), 0x02);
    EXPECT_EQ(sample.bytes.back(), 0x03);
}

TEST(ImageFile, MissingFileIsARuntimeErrorNamingIt) {
    try {
        get_image_bytes("/nonexistent/fw.c");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Unable to open image file /nonexistent/fw.c: No such file or directory");
    }
}

}  // namespace
}  // namespace vantrel
