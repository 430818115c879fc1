/*
 * Pins down the exact behaviour of the JSON parser and writer: number kinds, duplicate keys, error
 * messages, layouts, string escapes, the nesting limit and the text of doubles. Many tests run a
 * table of cases through parse_json, append_json_string or JsonWriter and compare whole strings,
 * so a change of one column or one space shows up. The string tests write and then read back, so
 * the two sides check each other. No state is shared between tests.
 */
#include "util/json_text.h"

#include <gtest/gtest.h>
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace util {
namespace {

TEST(JsonTextTest, ParsesValuesWithTheirNumberKinds)
{
    // The first number is 2^64 - 1, which fits only an unsigned 64-bit integer. The 24-digit one
    // fits no 64-bit integer at all.
    auto value = parse_json(R"( {"u": 18446744073709551615, "i": -5, "f": 1.5e2, "big": 123456789012345678901234,
        "s": "a\u00e9\ud83d\ude00\n", "b": [true, false, null], "o": {}} )");
    ASSERT_THAT(value, IsOk());
    EXPECT_TRUE((*value)["u"].is_number_unsigned());
    EXPECT_TRUE((*value)["i"].is_number_integer());
    EXPECT_TRUE((*value)["f"].is_number_float());
    // An integer too large for 64 bits becomes a double instead of failing, which is why it is
    // written back rounded, as 1.2345678901234569e+23.
    EXPECT_TRUE((*value)["big"].is_number_float());
    EXPECT_EQ((*value)["s"], "a\xC3\xA9\xF0\x9F\x98\x80\n");
    // Keys come out in sorted order, not in the order of the input, and 1.5e2 keeps its float kind
    // by being written as 150.0.
    EXPECT_EQ(to_compact_json(*value),
        R"({"b":[true,false,null],"big":1.2345678901234569e+23,"f":150.0,"i":-5,"o":{},"s":"aé😀\n","u":18446744073709551615})");
}

TEST(JsonTextTest, LaterDuplicateReplacesUnlessRejected)
{
    EXPECT_EQ(parse_json(R"({"a":1,"a":2})").value()["a"], 2);
    // The first value is null, so a duplicate must be found by the key's presence and not by its
    // value. Column 11 is the opening quote of the second key.
    auto rejected = parse_json(R"({"a":null,"a":2})", DuplicateKeys::Reject);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().message(), "duplicate key at line 1 column 11");
}

TEST(JsonTextTest, SyntaxErrorsNameThePlaceNotTheText)
{
    struct Case {
        const char* input;
        const char* message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,2,]", "trailing comma at line 1 column 6"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[\n  tru]", "expected ident at line 2 column 6"},
        {"secret-token", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1e999", "number out of range at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1E+", "EOF while parsing a value at line 1 column 3"},
        {"1e-x", "invalid number at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 8"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    };
    for (const auto& c : cases) {
        auto result = parse_json(c.input);
        ASSERT_FALSE(result) << c.input;
        EXPECT_EQ(result.error().message(), c.message) << c.input;
    }
}

TEST(JsonTextTest, WriterLayouts)
{
    // Object keys are sorted at each level. Empty objects and arrays stay on one line even when
    // indented, a bare value gets no newline, and indent 0 puts no space after a colon or comma.
    // Numbers are written in the writer's own form and not as they were read: -0 becomes 0, 1E+2
    // becomes 100.0 and 2e-1 becomes 0.2.
    struct Case {
        const char* input;
        std::size_t indent;
        const char* text;
    } cases[] = {
        {R"({"b":[1,{},[]],"a":{"c":null}})", 0, R"({"a":{"c":null},"b":[1,{},[]]})"},
        {R"({"b":[1,{},[]],"a":{"c":null}})", 2,
            "{\n  \"a\": {\n    \"c\": null\n  },\n  \"b\": [\n    1,\n    {},\n    []\n  ]\n}"},
        {R"([[-1,"x\n"]])", 4, "[\n    [\n        -1,\n        \"x\\n\"\n    ]\n]"},
        {"{}", 2, "{}"},
        {"[-0,-12,0.5,1E+2,2e-1]", 0, "[0,-12,0.5,100.0,0.2]"},
        {"1.5", 2, "1.5"},
    };
    for (const auto& c : cases) {
        std::string out;
        JsonWriter(out, {.indent = c.indent}).value(parse_json(c.input).value());
        EXPECT_EQ(out, c.text) << c.input << " " << c.indent;
    }
}

// Plain runs are scanned a word at a time: each special byte is tried at
// every place in and around a word, with its expected escape.
TEST(JsonTextTest, StringsRoundTripWhereverTheSpecialByteFalls)
{
    // The cases sit on both sides of each limit: 0x1f is the last control byte that needs an
    // escape and the space after it the first that needs none. 0x7f and valid multi-byte UTF-8
    // pass through unchanged.
    struct Case {
        std::string raw;
        std::string escaped;
    } cases[] = {
        {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},
        {"\x7f", "\x7f"}, {" ", " "}, {"\xC3\xA9", "\xC3\xA9"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        // With eight-byte words, offsets 0 to 17 cover each position of two whole words and the
        // start of a third. The b's after it keep plain bytes behind the special one.
        for (std::size_t at = 0; at <= 17; ++at) {
            std::string raw = std::string(at, 'a') + c.raw + std::string(20 - at, 'b');
            std::string expected = "\"" + std::string(at, 'a') + c.escaped + std::string(20 - at, 'b') + "\"";
            // Starting with a bracket shows that append_json_string adds to its output and does
            // not clear it.
            std::string written = "[";
            append_json_string(written, raw);
            EXPECT_EQ(written, "[" + expected) << c.escaped << " at " << at;
            auto read = parse_json(expected);
            ASSERT_THAT(read, IsOk()) << c.escaped << " at " << at;
            EXPECT_EQ(*read, raw) << c.escaped << " at " << at;
        }
    }
    std::string large(1 << 20, 'x');
    // The one byte to escape lies three from the end of a 1 MiB string, so a long plain run must
    // be copied whole and the short tail still be scanned.
    large[(1 << 20) - 3] = '"';
    std::string written;
    append_json_string(written, large);
    EXPECT_EQ(parse_json(written).value(), large);
}

// The text must stay valid JSON: what is not UTF-8 becomes U+FFFD, one for
// each maximal ill-formed subpart, wherever it falls in a word.
TEST(JsonTextTest, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters)
{
    const std::string r = "\xEF\xBF\xBD";
    // E9 opens a three-byte sequence that the next byte breaks off, so it gives one replacement,
    // as do the three bytes F0 9F 98 cut short before the a. C0 can never start a sequence and ED
    // may not be followed by A0 (a surrogate), so there each byte is replaced by itself. A
    // replacement character already in the text is valid and stays. The literal before "a" is
    // split because the a would be read as one more hex digit.
    struct Case {
        std::string raw;
        std::string written;
    } cases[] = {
        {"caf\xE9", "caf" + r},
        {"\xE9\xC3\xA9", r + "\xC3\xA9"},
        {"\xFF\"", r + "\\\""},
        {"\xF0\x9F\x98" "a", r + "a"},
        {"\xC0\xAF", r + r},
        {"\xED\xA0\x80", r + r + r},
        {"\xE3\x80", r},
        {r, r},
    };
    for (const auto& c : cases) {
        for (std::size_t at = 0; at <= 17; ++at) {
            std::string raw = std::string(at, 'a') + c.raw + std::string(20 - at, 'b');
            std::string expected = "\"" + std::string(at, 'a') + c.written + std::string(20 - at, 'b') + "\"";
            std::string written;
            append_json_string(written, raw);
            EXPECT_EQ(written, expected) << c.written << " at " << at;
            auto read = parse_json(written);
            // The parser refuses invalid UTF-8, so reading the text back proves that the output is
            // well formed. The value is not compared with raw, since the bad bytes are gone.
            ASSERT_THAT(read, IsOk()) << c.written << " at " << at;
        }
    }
}

TEST(JsonTextTest, StringErrorsAreFoundPastLongPlainRuns)
{
    // The opening quote counts as column 1: after 13 plain bytes the bad byte is at 1 + 13 + 1 =
    // 15, after 21 at 23, and the unclosed string ends at 1 + 30 = 31. Skipping plain bytes in
    // bulk must not lose any of that count.
    struct Case {
        std::string input;
        const char* message;
    } cases[] = {
        {"\"" + std::string(13, 'a') + "\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
        {"\"" + std::string(21, 'a') + "\xff\"", "invalid unicode code point at line 1 column 23"},
        {"\"" + std::string(30, 'a'), "EOF while parsing a string at line 1 column 31"},
    };
    for (const auto& c : cases) {
        auto result = parse_json(c.input);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().message(), c.message);
    }
}

TEST(JsonTextTest, NestingLimitFromBothSides)
{
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(nested(k_json_max_depth)));
    // One level too many fails on the bracket that opens it: with a limit of 128 that is the 129th
    // character, before any closing bracket is read.
    auto deep = parse_json(nested(k_json_max_depth + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 129");
    EXPECT_FALSE(parse_json(std::string(100000, '{')));
}

TEST(JsonTextTest, FormatsDoublesShortestWithAPoint)
{
    // A whole number keeps its ".0" so that it reads back as a float and not as an integer. 0.1
    // shows that only the digits needed to get the same double back are written.
    EXPECT_EQ(format_double(1.0), "1.0");
    EXPECT_EQ(format_double(1.5), "1.5");
    EXPECT_EQ(format_double(0.1), "0.1");
    EXPECT_EQ(format_double(-2.0), "-2.0");
}

} // namespace
} // namespace util
