/*
 * Runs check_folder_reply_shape over two tables of argument words and JSON replies: one whose
 * replies must pass, and one whose replies must be refused with an exact message. Each reply is
 * parsed from text first, so its numbers have the types the JSON parser gives them, which matters
 * for the approvedCount rows. The tables also fix which words have no rule, so adding a rule can
 * make an accepted row fail.
 */
#include "folders/reply_shapes.h"

#include <gtest/gtest.h>
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace folders {
namespace {

using util::Json;
using Args = std::vector<std::string>;

// Spelled out here instead of shared with the code under test, so that a change of wording there
// fails the refusal rows.
const std::string k_roots_text = "Halvets couldn't load your coding folders because its bundled terminal tool returned an "
                                 "unexpected response. Update Halvets or retry the terminal tool setup, then try again.";
const std::string k_inspect_text = "Halvets couldn't inspect this folder because its bundled terminal tool returned an "
                                   "unexpected response. Update Halvets or retry the terminal tool setup, then try again.";

// Labels a failing row: {"roots", "list"} becomes "roots list ", and the trailing space parts it
// from the reply printed after it.
std::string join(const Args& args)
{
    std::string out;
    for (const auto& a : args)
        out += a + " ";
    return out;
}

TEST(FolderReplyShapeTest, AcceptedReplies)
{
    struct Case {
        Args args;
        const char* reply;
    };
    // "roots" followed by "--json" or "relocate" passes without a "roots" member, since neither
    // word has a rule. The list reply with [1] passes because the elements are not inspected.
    const Case cases[] = {
        {{"roots"}, R"({"ok":true,"roots":[]})"},
        {{"roots", "list", "--json"}, R"({"ok":true,"roots":[1]})"},
        {{"roots", "--json"}, R"({"ok":true})"},
        {{"roots", "relocate"}, R"({"ok":true})"},
        {{"roots", "inspect", "--root", "/a", "--json"}, R"({"ok":true,"root":{}})"},
        {{"roots", "disable-codex"}, R"({"results":[{"rootDir":"/a","error":null},{"rootDir":"/b","error":"x"}]})"},
        {{"roots", "disable-codex"}, R"({"results":[]})"},
        {{"init"}, R"({"root":"/a","changes":[{"action":"create","path":"p","scope":"user"}],"warnings":[1],"profile":null,"workspace":"w"})"},
        {{"uninit", "--json"}, R"({"root":"/a","changes":[],"warnings":[],"profile":"p","workspace":null})"},
        {{"doctor"}, R"({"roots":[]})"},
        {{"hooks", "codex", "repair"}, R"({"root":"/a","files":["x"]})"},
        {{"hooks", "codex", "approve", "--json"}, R"({"root":"/a","approvedCount":0})"},
        {{"hooks", "codex", "list"}, R"({})"},
        {{"folder", "candidates"}, R"({})"},
    };
    for (const auto& c : cases) {
        // value() relies on each reply in the table being valid JSON; the check itself starts from
        // a parsed value.
        auto checked = check_folder_reply_shape(util::parse_json(c.reply).value(), c.args);
        EXPECT_THAT(checked, IsOk()) << join(c.args) << c.reply;
    }
}

TEST(FolderReplyShapeTest, RefusedReplies)
{
    struct Case {
        Args args;
        const char* reply;
        std::string text;
    };
    // The "init" and "uninit" rows keep the other members good, so that the intended rule is the
    // one that refuses: a bad scope or action gives the "invalid changes" text, while an absent
    // "profile" or an object as "changes" gives the "invalid shape" text.
    const Case cases[] = {
        {{"roots"}, R"({"ok":true})", k_roots_text},
        {{"roots", "list"}, R"({"roots":{}})", k_roots_text},
        {{"roots", "inspect", "--root", "/a", "--json"}, R"({"ok":true})", k_inspect_text},
        {{"roots", "disable-codex"}, R"({"results":[{"rootDir":"/a"}]})",
            "Bundled CLI tool preference response has an invalid shape."},
        {{"roots", "disable-codex"}, R"({"results":[{"rootDir":1,"error":null}]})",
            "Bundled CLI tool preference response has an invalid shape."},
        {{"uninit"}, R"({"root":"/a","changes":[],"warnings":[],"workspace":null})",
            "Bundled CLI repository response has an invalid shape."},
        {{"init"}, R"({"root":"/a","changes":{},"warnings":[],"profile":null,"workspace":null})",
            "Bundled CLI repository response has an invalid shape."},
        {{"uninit"}, R"({"root":"/a","changes":[{"action":"create","path":"p","scope":"system"}],"warnings":[],"profile":null,"workspace":null})",
            "Bundled CLI repository response contains invalid changes."},
        {{"init"}, R"({"root":"/a","changes":[{"action":"move","path":"p","scope":"user"}],"warnings":[],"profile":null,"workspace":null})",
            "Bundled CLI repository response contains invalid changes."},
        {{"doctor"}, R"({})", "Bundled CLI doctor response has an invalid shape."},
        {{"hooks", "codex", "repair"}, R"({"root":"/a","files":[1]})",
            "Bundled CLI hook repair response has an invalid shape."},
        {{"hooks", "codex", "approve"}, R"({"root":"/a","approvedCount":2.0})",
            "Bundled CLI hook approval response has an invalid shape."},
        {{"hooks", "codex", "approve"}, R"({"root":"/a","approvedCount":-1})",
            "Bundled CLI hook approval response has an invalid shape."},
        {{"hooks", "codex", "approve"}, R"({"root":"/a","approvedCount":"2"})",
            "Bundled CLI hook approval response has an invalid shape."},
        {{"roots"}, R"([])", "Bundled CLI returned JSON with an invalid shape."},
    };
    for (const auto& c : cases) {
        auto checked = check_folder_reply_shape(util::parse_json(c.reply).value(), c.args);
        // Stops the test when a reply is accepted, because error() below has a meaning only for a
        // refusal.
        ASSERT_FALSE(checked) << join(c.args) << c.reply;
        EXPECT_EQ(checked.error().message(), c.text) << join(c.args) << c.reply;
    }
}

} // namespace
} // namespace folders
