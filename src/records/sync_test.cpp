/*
 * Checks how lane changes are read from JSON and how a lane's snapshot is written. Most inputs are
 * parsed into a Json value first and then read in object or array form. The duplicate-key test
 * reads the text directly, because a parsed value keeps neither the repeated key nor a position.
 */
#include "records/sync.h"

#include <gtest/gtest.h>
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace records {
namespace {

Json parse(std::string_view text) { return util::parse_json(text).value(); }

// Gives the refusal message, or the marker "<read>" when the change reads, so that a case accepted
// by mistake fails its comparison instead of asking a successful result for an error.
std::string change_error(std::string_view text)
{
    auto result = read_from_value<SyncLaneChange>(parse(text));
    return result ? std::string("<read>") : result.error().message();
}

TEST(SyncRecordTest, ChangeDefaults)
{
    struct Case {
        const char* input;
        bool replace;
    } cases[] = {
        {"{}", false},
        {"[]", false},
        {"[true]", true},
        {"[false,[]]", false},
        {"[true,[],[],[]]", true},
        {R"({"replace":true,"other":1})", true},
    };
    for (const auto& c : cases) {
        auto change = read_from_value<SyncLaneChange>(parse(c.input));
        ASSERT_THAT(change, IsOk()) << c.input;
        EXPECT_EQ(change->replace, c.replace) << c.input;
        EXPECT_TRUE(change->put.empty()) << c.input;
        EXPECT_TRUE(change->delete_keys.empty()) << c.input;
        EXPECT_TRUE(change->meta.empty()) << c.input;
    }
}

TEST(SyncRecordTest, ChangeReadsEveryList)
{
    // Records come in object form and as [key, value]. The value of "a" is JSON inside a string:
    // it loses its string escapes and stays text.
    auto change = read_from_value<SyncLaneChange>(parse(
        R"({"put":[{"key":"a","value":"{\"x\":1}"},["b","2"]],"delete":["c"],)"
        R"("meta":[{"key":"cursor","value":"7"},{"key":"gone"},{"key":"null","value":null},["arr",null]]})"));
    ASSERT_THAT(change, IsOk());
    EXPECT_EQ(change->put, (std::vector<SyncRecord>{{"a", R"({"x":1})"}, {"b", "2"}}));
    EXPECT_EQ(change->delete_keys, (std::vector<std::string>{"c"}));
    // A left-out value and a null one both arrive as nullopt, which stands for removing the key.
    EXPECT_EQ(change->meta, (std::vector<SyncMetaEntry>{
                                {"cursor", "7"}, {"gone", std::nullopt}, {"null", std::nullopt}, {"arr", std::nullopt}}));
}

TEST(SyncRecordTest, ChangeRefusals)
{
    // All four fields of a change have defaults, so a short array is fine but a fifth element is
    // refused. A `meta` pair has no such defaults: ["a"] is too short, even though the object form
    // may leave `value` out.
    struct Case {
        const char* input;
        const char* message;
    } cases[] = {
        {"[false,[],[],[],1]", "invalid length 5, expected fewer elements in array"},
        {R"({"replace":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"delete":{}})", "invalid type: map, expected a sequence"},
        {R"({"meta":[{"value":"v"}]})", "missing field `key`"},
        {R"({"put":[{"key":"a"}]})", "missing field `value`"},
        {R"({"put":[{"key":"a","value":5}]})", "invalid type: integer `5`, expected a string"},
        {R"({"put":[7]})", "invalid type: integer `7`, expected struct SyncRecord"},
        {R"({"put":[["a"]]})", "invalid length 1, expected struct SyncRecord with 2 elements"},
        {R"({"meta":[["a"]]})", "invalid length 1, expected struct SyncMetaEntry with 2 elements"},
        {R"({"put":[{"key":"a","value":"1"},{"key":"b"}]})", "missing field `value`"},
        {"true", "invalid type: boolean `true`, expected struct SyncLaneChange"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(change_error(c.input), c.message) << c.input;
}

TEST(SyncRecordTest, ChangeFromTextCarriesPosition)
{
    auto change = read_from_text<SyncLaneChange>(R"({"replace":true,"replace":false})");
    ASSERT_FALSE(change);
    // rfind() from position 0 tests the start of the message only, which leaves the column open.
    EXPECT_EQ(change.error().message().rfind("duplicate field `replace` at line 1 column", 0), 0u)
        << change.error().message();
}

TEST(SyncRecordTest, SnapshotWritesMetaThenRecords)
{
    SyncLaneSnapshot snapshot{{{"cursor", "7"}}, {{"a", R"({"x":"y"})"}, {"b", ""}}};
    EXPECT_EQ(to_json_text(snapshot),
        R"({"meta":[{"key":"cursor","value":"7"}],"records":[{"key":"a","value":"{\"x\":\"y\"}"},{"key":"b","value":""}]})");
    EXPECT_EQ(to_json_text(SyncLaneSnapshot{}), R"({"meta":[],"records":[]})");
}

} // namespace
} // namespace records
