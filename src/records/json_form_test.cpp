/*
 * Checks the JSON reader and writer templates against one enum and two small records, one of
 * required numbers and one mixing required, defaulted and optional fields. Reads take two paths: a
 * value parsed first and handed to read_from_value, or raw text handed to read_from_text, whose
 * messages end in a line and column. Messages are compared word for word, so a changed wording or
 * column fails here.
 */
#include "records/json_form.h"

#include <gtest/gtest.h>
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace records {
namespace {

enum class Color { Red, Green };

struct Numbers {
    std::uint64_t u = 0;
    std::int64_t i = 0;
    std::uint8_t small = 0;
    std::uint32_t medium = 0;
};

struct Defaults {
    std::uint32_t version = 0;
    bool flag = false;
    std::vector<std::string> items;
    std::optional<std::string> note;
};

} // namespace

template<>
struct EnumTraits<Color> {
    // Names are matched to enumerators by position: Red is 0 and stands for "red", Green is 1 and
    // stands for "green". Reordering one list without the other would swap them.
    static constexpr std::array<std::string_view, 2> names = {"red", "green"};
};

template<>
struct RecordTraits<Numbers> {
    using R = Numbers;
    static constexpr std::string_view name = "Numbers";
    static constexpr auto fields = std::make_tuple(
        required("u", &R::u), required("i", &R::i), required("small", &R::small), required("medium", &R::medium));
};

template<>
struct RecordTraits<Defaults> {
    using R = Defaults;
    static constexpr std::string_view name = "Defaults";
    // The tuple order is also the element order of the array form, so [7] sets version. With
    // WhenNone::LeaveOut an empty note is dropped from the output rather than written as null.
    static constexpr auto fields = std::make_tuple(required("version", &R::version), defaulted("flag", &R::flag),
        defaulted("items", &R::items), optional_defaulted("note", &R::note, WhenNone::LeaveOut));
};

namespace {

// The text must be valid JSON, since value() is taken from the parse unchecked; what comes back is
// the record reader's own message. A successful read returns a marker that matches no expected
// message.
std::string value_error(std::string_view text)
{
    auto result = read_from_value<Numbers>(util::parse_json(text).value());
    return result ? "<read>" : result.error().message();
}

std::string text_error(std::string_view text)
{
    auto result = read_from_text<Defaults>(text);
    return result ? "<read>" : result.error().message();
}

TEST(JsonFormTest, NumberKindsAndRanges)
{
    auto good = read_from_value<Numbers>(util::parse_json(
        R"({"u":18446744073709551615,"i":-9223372036854775808,"small":255,"medium":4294967295})").value());
    ASSERT_THAT(good, IsOk());
    EXPECT_EQ(good->u, UINT64_MAX);
    EXPECT_EQ(good->i, INT64_MIN);

    // An integer outside the field's range is an invalid value, while a float is an invalid type
    // even when whole, as 1.0 and 2e3 show. 18446744073709551616 is one above the u64 limit and is
    // parsed as a float, so it gives a type error; 9223372036854775808 is above the i64 limit but
    // fits u64, so it gives a range error.
    struct Case {
        const char* input;
        const char* message;
    } cases[] = {
        {R"({"u":-1,"i":0,"small":0,"medium":0})", "invalid value: integer `-1`, expected u64"},
        {R"({"u":1.5,"i":0,"small":0,"medium":0})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"u":1.0,"i":0,"small":0,"medium":0})", "invalid type: floating point `1.0`, expected u64"},
        {R"({"u":"1","i":0,"small":0,"medium":0})", "invalid type: string \"1\", expected u64"},
        {R"({"u":18446744073709551616,"i":0,"small":0,"medium":0})",
            "invalid type: floating point `18446744073709551616.0`, expected u64"},
        {R"({"u":0,"i":9223372036854775808,"small":0,"medium":0})",
            "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"u":0,"i":2e3,"small":0,"medium":0})", "invalid type: floating point `2000.0`, expected i64"},
        {R"({"u":0,"i":0,"small":256,"medium":0})", "invalid value: integer `256`, expected u8"},
        {R"({"u":0,"i":0,"small":-1,"medium":0})", "invalid value: integer `-1`, expected u8"},
        {R"({"u":0,"i":0,"small":0,"medium":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"u":0,"i":0,"small":0,"medium":null})", "invalid type: null, expected u32"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(value_error(c.input), c.message) << c.input;
}

TEST(JsonFormTest, DefaultsAndLeftOutFields)
{
    auto minimal = read_from_value<Defaults>(util::parse_json("[7]").value());
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->version, 7u);
    EXPECT_FALSE(minimal->flag);
    EXPECT_EQ(to_json_text(*minimal), R"({"version":7,"flag":false,"items":[]})");
    // The JSON value lists its keys in byte order, so flag comes before version here, while the
    // direct text above keeps the field order.
    EXPECT_EQ(util::to_compact_json(to_json_value(*minimal)), R"({"flag":false,"items":[],"version":7})");

    Defaults full{3, true, {"a", "b"}, "n"};
    EXPECT_EQ(to_json_text(full), R"({"version":3,"flag":true,"items":["a","b"],"note":"n"})");
    EXPECT_EQ(to_pretty_text(full), "{\n  \"version\": 3,\n  \"flag\": true,\n  \"items\": [\n    \"a\",\n    \"b\"\n  ],\n  \"note\": \"n\"\n}");
    EXPECT_EQ(to_pretty_text(*minimal), "{\n  \"version\": 7,\n  \"flag\": false,\n  \"items\": []\n}");

    EXPECT_EQ(read_from_value<Defaults>(util::parse_json("[]").value()).error().message(),
        "invalid length 0, expected struct Defaults with 4 elements");
}

TEST(JsonFormTest, TextModeAddsPositionsAndStrictness)
{
    // Columns count from 1 and point at the offending token: in {"version":1,} the comma is column
    // 13 and the brace 14. Empty input reports column 0. A fifth array element counts as trailing
    // characters here, not as a length error.
    struct Case {
        const char* input;
        const char* message;
    } cases[] = {
        {R"({"flag":true})", "missing field `version` at line 1 column 13"},
        {"{\"version\":1,\n\"version\":2}", "duplicate field `version` at line 2 column 1"},
        {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
        {R"({"version":1} x)", "trailing characters at line 1 column 15"},
        {R"([1,false,[],null,5])", "trailing characters at line 1 column 18"},
        {R"([1,false,[],null,])", "trailing comma at line 1 column 18"},
        {R"({"version":1,})", "trailing comma at line 1 column 14"},
        {R"("x")", "invalid type: string \"x\", expected struct Defaults at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"version":1,"items":[1]})", "invalid type: integer `1`, expected a string at line 1 column 23"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_error(c.input), c.message) << c.input;

    // Unknown keys are skipped with their whole nested value, and whitespace around the object is
    // accepted.
    auto ok = read_from_text<Defaults>(" {\"unknown\":{\"deep\":[1,2,{}]},\"version\":4} \n");
    ASSERT_THAT(ok, IsOk());
    EXPECT_EQ(ok->version, 4u);
}

TEST(JsonFormTest, EnumFromTextIsStricterThanFromValue)
{
    // The object form takes one name with null as its value. A second key fails right after the
    // comma, at column 13, and a value other than null is refused at its own position, column 8.
    struct Case {
        const char* input;
        const char* message;
    } cases[] = {
        {"null", "expected value at line 1 column 1"},
        {"{}", "expected value at line 1 column 2"},
        {R"({"red":null,"green":null})", "expected value at line 1 column 13"},
        {R"({"red":1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
        {R"("blue")", "unknown variant `blue`, expected `red` or `green` at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto result = read_from_text<Color>(c.input);
        ASSERT_FALSE(result) << c.input;
        EXPECT_EQ(result.error().message(), c.message) << c.input;
    }
    auto green = read_from_text<Color>(R"( { "green" : null } )");
    ASSERT_TRUE(green);
    EXPECT_EQ(*green, Color::Green);
}

TEST(JsonFormTest, StringsAreEscapedOnWriteAndQuotedInMessages)
{
    EXPECT_EQ(to_json_text(std::string("a\"b\\c\n\x01/é")), "\"a\\\"b\\\\c\\n\\u0001/é\"");
    auto result = read_from_value<Numbers>(util::parse_json(R"({"u":"a\"\n"})").value());
    EXPECT_EQ(result.error().message(), "invalid type: string \"a\\\"\\n\", expected u64");
}

TEST(JsonFormTest, NegativeZeroIsZeroForUnsignedFields)
{
    auto from_text = read_from_text<Defaults>(R"({"version":-0})");
    ASSERT_THAT(from_text, IsOk());
    EXPECT_EQ(from_text->version, 0u);
    EXPECT_EQ(text_error(R"({"version":-1})"), "invalid value: integer `-1`, expected u32 at line 1 column 12");
}

TEST(JsonFormTest, ControlCharactersOfBothRangesAreEscapedInMessages)
{
    auto result = read_from_value<Numbers>(util::parse_json(R"({"u":"a\u0001\u0085b"})").value());
    EXPECT_EQ(result.error().message(), "invalid type: string \"a\\u{1}\\u{85}b\", expected u64");
}

TEST(JsonFormTest, HugeListIsReadWithoutTrustingItsSize)
{
    std::string text = "{\"version\":1,\"items\":[";
    // The comma goes before each element but the first, as the reader refuses a trailing one.
    for (int i = 0; i < 100000; ++i)
        text += (i ? ",\"x\"" : "\"x\"");
    text += "]}";
    auto result = read_from_text<Defaults>(text);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->items.size(), 100000u);
}

} // namespace
} // namespace records
