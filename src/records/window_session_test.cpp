/*
 * Checks how the window session and shell records read from JSON and write back, down to the exact
 * error wording. Refused inputs go through read_error, which parses the text, reads it as the
 * given record and returns the message to compare. Accepted inputs are read directly and their
 * fields inspected.
 */
#include "records/window_session.h"
#include "records/shell.h"

#include <gtest/gtest.h>
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace records {
namespace {

// Takes the value with no error branch, so inputs must be well-formed JSON; the refusals tested
// here come from reading the record.
Json parse(std::string_view text) { return util::parse_json(text).value(); }

template<typename T>
std::string read_error(std::string_view text)
{
    // A successful read gives a marker that matches no expected message, so an input wrongly
    // accepted fails the comparison.
    auto result = read_from_value<T>(parse(text));
    return result ? std::string("<read>") : result.error().message();
}

TEST(WindowSessionRecordTest, EntryWithoutTitleRoundTrips)
{
    // The unknown key "zoom" is ignored, and the absent title reads as empty.
    auto entry = read_from_value<DesktopWindowSessionEntry>(
        parse(R"({"label":"main","role":"workspace","route":"/","workspace":"w1","zoom":3})"));
    ASSERT_THAT(entry, IsOk());
    EXPECT_FALSE(entry->title);
    // An empty title is written as null, not left out, and fields keep their declared order.
    EXPECT_EQ(to_json_text(*entry), R"({"label":"main","role":"workspace","route":"/","workspace":"w1","title":null})");
    // Going through a JSON value sorts the keys instead, which puts title before workspace.
    EXPECT_EQ(util::to_compact_json(to_json_value(*entry)),
        R"({"label":"main","role":"workspace","route":"/","title":null,"workspace":"w1"})");
}

TEST(WindowSessionRecordTest, ArrayForm)
{
    auto entry = read_from_value<DesktopWindowSessionEntry>(parse(R"(["main","settings","/settings","w1",null])"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->role, DesktopWindowSessionRole::Settings);

    // The array form needs all five elements, so a missing title must be given as null, though an
    // object may omit it. With several fields absent, the first declared is reported: only "role"
    // given yields `label`.
    struct Case {
        const char* input;
        const char* message;
    } cases[] = {
        {R"(["main","settings","/settings","w1"])", "invalid length 4, expected struct DesktopWindowSessionEntry with 5 elements"},
        {R"(["main","settings","/settings","w1",null,1])", "invalid length 6, expected fewer elements in array"},
        {"[]", "invalid length 0, expected struct DesktopWindowSessionEntry with 5 elements"},
        {R"("main")", "invalid type: string \"main\", expected struct DesktopWindowSessionEntry"},
        {R"({"label":"a","role":"workspace","route":"/"})", "missing field `workspace`"},
        {R"({"role":"workspace"})", "missing field `label`"},
        {R"({"label":1})", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_error<DesktopWindowSessionEntry>(c.input), c.message) << c.input;
}

TEST(WindowSessionRecordTest, RoleForms)
{
    // A role may also be a map with its name as the single key and null as the value.
    auto settings = read_from_value<DesktopWindowSessionRole>(parse(R"({"settings":null})"));
    ASSERT_TRUE(settings);
    EXPECT_EQ(*settings, DesktopWindowSessionRole::Settings);
    EXPECT_EQ(to_json_text(DesktopWindowSessionRole::AccountPortal), "\"account-portal\"");

    // Names match case-sensitively, and zero keys or two keys are refused with the same message.
    struct Case {
        const char* input;
        const char* message;
    } cases[] = {
        {R"({"settings":1})", "invalid type: integer `1`, expected unit"},
        {"{}", "invalid value: map, expected map with a single key"},
        {R"({"settings":null,"workspace":null})", "invalid value: map, expected map with a single key"},
        {R"("Settings")", "unknown variant `Settings`, expected one of `workspace`, `settings`, `account-portal`"},
        {"7", "invalid type: integer `7`, expected string or map"},
        {"true", "invalid type: boolean `true`, expected string or map"},
        {"1.5", "invalid type: floating point `1.5`, expected string or map"},
        {"null", "invalid type: null, expected string or map"},
        {"[]", "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_error<DesktopWindowSessionRole>(c.input), c.message) << c.input;
}

TEST(ShellRecordTest, NotificationRequest)
{
    EXPECT_EQ(read_error<DesktopNotificationRequest>("{}"), "missing field `identifier`");
    EXPECT_EQ(read_error<DesktopNotificationRequest>(R"({"identifier":"a"})"), "missing field `title`");
    // An explicit null body and an absent icon both read as empty.
    auto request = read_from_value<DesktopNotificationRequest>(parse(R"({"identifier":"a","title":"b","body":null})"));
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->body);
    EXPECT_FALSE(request->icon);
    // Optional fields still count in the array form: three elements are refused where four are
    // declared.
    EXPECT_EQ(read_error<DesktopNotificationRequest>(R"(["a","b",null])"),
        "invalid length 3, expected struct DesktopNotificationRequest with 4 elements");
}

TEST(ShellRecordTest, MenuState)
{
    EXPECT_EQ(read_error<WorkspaceMenuStateInput>(R"({"enabled":{"a":"yes"},"halvets":[]})"),
        "invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(read_error<WorkspaceMenuStateInput>(R"({"enabled":{},"halvets":{}})"),
        "invalid type: map, expected a sequence");
    // An empty array is not accepted as an empty map, nor the reverse above.
    EXPECT_EQ(read_error<WorkspaceMenuStateInput>(R"({"enabled":[],"halvets":[]})"),
        "invalid type: sequence, expected a map");
    auto state = read_from_value<WorkspaceMenuStateInput>(parse(R"({"enabled":{"b":false,"a":true},"halvets":["x","y"]})"));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->enabled.size(), 2u);
    EXPECT_TRUE(state->enabled.at("a"));
    EXPECT_EQ(state->halvets, (std::vector<std::string>{"x", "y"}));
}

TEST(ShellRecordTest, Answers)
{
    // The sample time exceeds 32 bits and must be written without loss.
    EXPECT_EQ(to_json_text(SystemIdleState{true, 1500, 1700000000000}),
        R"({"supported":true,"idleMs":1500,"sampledAtMs":1700000000000})");
    EXPECT_EQ(to_json_text(PendingMenuCommand{Json("x")}), R"({"payload":"x"})");
    // The payload is embedded as JSON, not as quoted text, and its keys come out sorted: b, a
    // becomes a, b.
    EXPECT_EQ(to_json_text(PendingMenuCommand{parse(R"({"b":1,"a":[true,null]})")}), R"({"payload":{"a":[true,null],"b":1}})");
}

} // namespace
} // namespace records
