/*
 * Pins the exact JSON of the folder records, comparing whole strings so that a changed key, key
 * order or null fails a test. Batches and suggestions go through to_json_text, the link error
 * through to_json_value.
 */
#include "records/folders.h"

#include <gtest/gtest.h>

namespace records {
namespace {

TEST(FolderRecordTest, RepairBatchWritesErrorAsLastPair)
{
    // Covers both states of the optional error: none must appear as null, not as a left-out key,
    // and an empty file list as [].
    FolderRepairBatch batch{false,
        {{"/a", true, {".codex/hooks.json"}, std::nullopt}, {"/b", false, {}, "permission denied"}}};
    EXPECT_EQ(to_json_text(batch),
        R"({"ok":false,"results":[)"
        R"({"rootDir":"/a","repaired":true,"files":[".codex/hooks.json"],"error":null},)"
        R"({"rootDir":"/b","repaired":false,"files":[],"error":"permission denied"}]})");
}

TEST(FolderRecordTest, ApprovalBatchWritesCountAndError)
{
    FolderApprovalBatch batch{true, {{"/a", true, 3, std::nullopt}}};
    EXPECT_EQ(to_json_text(batch),
        R"({"ok":true,"results":[{"rootDir":"/a","approved":true,"approvedCount":3,"error":null}]})");
    EXPECT_EQ(to_json_text(FolderApprovalBatch{true, {}}), R"({"ok":true,"results":[]})");
}

TEST(FolderRecordTest, LinkErrorIsAValueWithTwoMembers)
{
    // A JSON value orders keys by bytes, not by declaration; "code" sorts before "message", so
    // both orders agree here.
    Json value = to_json_value(FolderLinkError{"not_a_folder", "The path is not a folder."});
    EXPECT_EQ(util::to_compact_json(value), R"({"code":"not_a_folder","message":"The path is not a folder."})");
}

TEST(FolderRecordTest, SetupFolderSuggestions)
{
    // `input` is a label, printed on failure to tell which row of the loop broke.
    struct Case {
        const char* input;
        SetupFolderSuggestions suggestions;
        const char* text;
    } cases[] = {
        {"empty", {}, R"({"notes":[],"newFolder":null})"},
        {"notes without candidate", {{{"/n", 12}}, std::nullopt},
            R"({"notes":[{"path":"/n","markdownFiles":12}],"newFolder":null})"},
        {"candidate", {{}, SetupFolderCandidate{"/h/Halvets", false}},
            R"({"notes":[],"newFolder":{"path":"/h/Halvets","exists":false}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_json_text(c.suggestions), c.text) << c.input;
}

} // namespace
} // namespace records
