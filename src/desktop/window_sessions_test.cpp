/*
 * Checks the entry rules by tables and the stored list through real files in a temporary folder.
 * The fixture writes the store file as text, runs an operation on a WindowSessions made by
 * sessions(), then reads the file back, so both the returned list and the saved content are
 * compared. Tests that expect no save compare the raw text or look for the file itself. A store
 * has to be written before the first operation that reads it.
 */
#include "desktop/window_sessions.h"

#include <gtest/gtest.h>

#include "desktop/testing/support.h"
#include "util/atomic_file.h"
#include "util/read_file.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace desktop {
namespace {

namespace fs = std::filesystem;
using records::DesktopWindowSessionRole;
using Role = DesktopWindowSessionRole;

DesktopWindowSessionEntry entry(std::string label, Role role = Role::Workspace, std::string route = "/w1",
    std::string workspace = "w1", std::optional<std::string> title = std::nullopt)
{
    return {std::move(label), role, std::move(route), std::move(workspace), std::move(title)};
}

std::vector<std::string> labels(const std::vector<DesktopWindowSessionEntry>& entries)
{
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.label);
    return out;
}

std::string workspace_label(int i)
{
    // Two digits make byte order agree with number order: workspace-09 sorts before workspace-10,
    // while an unpadded workspace-9 would sort after it.
    char text[32];
    std::snprintf(text, sizeof text, "workspace-%02d", i);
    return text;
}

class WindowSessionsTest : public ::testing::Test {
protected:
    ~WindowSessionsTest() override
    {
        // The error_code overload reports a failed removal through `ec`, so nothing is thrown out
        // of the destructor.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    fs::path file() const { return m_root / "data" / std::string(k_window_session_file); }

    // A fresh store set, so the file is read again as at a new start.
    WindowSessions sessions() const
    {
        // Returned as a temporary and built in the caller's variable, so WindowSessions need not
        // be movable.
        return WindowSessions(std::make_shared<util::KvStores>(m_root / "data", util::KvStore::Options{std::chrono::hours(1)}));
    }

    // A failed ASSERT returns from this helper only; the calling test carries on.
    void store_text(const std::string& text) const { ASSERT_TRUE(util::write_file_atomic(file(), text)); }

    void store(const std::vector<DesktopWindowSessionEntry>& entries) const
    {
        // The `other` key lets a test see that saving the list keeps the rest of the file's
        // content.
        store_text(util::to_compact_json(util::Json{{"windows", records::to_json_value(entries)}, {"other", 7}}));
    }

    std::string stored_text() const { return util::read_file(file(), util::k_store_file_limit).value(); }

    util::Json stored_windows() const { return util::parse_json(stored_text()).value().at("windows"); }

    static bool always_open(std::string_view) { return true; }

    fs::path m_root = testing::make_temp_dir();
};

TEST(WindowSessionValidityTest, Rules)
{
    // The slash and 4095 more bytes are exactly the limit of 4096; the refused case below adds one
    // byte.
    const std::string route_4096 = "/" + std::string(4095, 'r');
    const struct {
        const char* name;
        DesktopWindowSessionEntry entry;
    } valid[] = {
        {"main workspace", entry("main")},
        {"numbered workspace", entry("workspace-1")},
        {"settings", entry("settings", Role::Settings)},
        {"account portal", entry("account-portal", Role::AccountPortal)},
        {"root route", entry("main", Role::Workspace, "/")},
        {"route of 4096 bytes", entry("main", Role::Workspace, route_4096)},
        {"workspace of 255 bytes", entry("main", Role::Workspace, "/", std::string(255, 'w'))},
        {"title of 512 bytes", entry("main", Role::Workspace, "/", "w1", std::string(512, 't'))},
        {"empty title", entry("main", Role::Workspace, "/", "w1", "")},
    };
    for (const auto& c : valid)
        EXPECT_TRUE(is_valid_window_session_entry(c.entry)) << c.name;

    // Each row breaks one rule and keeps the others, so a failure points at one check. Strings
    // with a NUL are given their length, since std::string("w\0") would stop after the w.
    const struct {
        const char* name;
        DesktopWindowSessionEntry entry;
    } invalid[] = {
        {"bare workspace prefix", entry("workspace-")},
        {"main as settings", entry("main", Role::Settings)},
        {"settings as workspace", entry("settings")},
        {"other label as account portal", entry("settings", Role::AccountPortal)},
        {"meeting as workspace", entry("meeting")},
        {"empty workspace", entry("main", Role::Workspace, "/", "")},
        {"workspace of 256 bytes", entry("main", Role::Workspace, "/", std::string(256, 'w'))},
        {"workspace with ?", entry("main", Role::Workspace, "/", "w?1")},
        {"workspace with #", entry("main", Role::Workspace, "/", "w#1")},
        {"workspace with /", entry("main", Role::Workspace, "/", "w/1")},
        {"workspace with NUL", entry("main", Role::Workspace, "/", std::string("w\0", 2))},
        {"empty route", entry("main", Role::Workspace, "")},
        {"relative route", entry("main", Role::Workspace, "w1")},
        {"route with two slashes", entry("main", Role::Workspace, "//evil.example")},
        {"route of 4097 bytes", entry("main", Role::Workspace, route_4096 + "r")},
        {"route with NUL", entry("main", Role::Workspace, std::string("/a\0", 3))},
        {"title of 513 bytes", entry("main", Role::Workspace, "/", "w1", std::string(513, 't'))},
        {"title with NUL", entry("main", Role::Workspace, "/", "w1", std::string("t\0", 2))},
    };
    for (const auto& c : invalid)
        EXPECT_FALSE(is_valid_window_session_entry(c.entry)) << c.name;
}

TEST_F(WindowSessionsTest, ListingFortyValidEntriesKeepsAndSavesTheFirstThirtyFive)
{
    std::vector<DesktopWindowSessionEntry> forty;
    // Labels run from workspace-39 down to workspace-00, against label order. The first 35 are
    // therefore 39 to 05; a sort before the cut would keep 00 to 34 instead.
    for (int i = 0; i < 40; ++i)
        forty.push_back(entry(workspace_label(39 - i)));
    store(forty);

    auto listed = sessions().list();

    ASSERT_THAT(listed, IsOk());
    std::vector<DesktopWindowSessionEntry> first(forty.begin(), forty.begin() + 35);
    EXPECT_EQ(*listed, first) << "stored order, not label order";
    EXPECT_EQ(stored_windows(), records::to_json_value(first));
    EXPECT_EQ(util::parse_json(stored_text()).value().at("other"), 7) << "other keys stay";
}

TEST_F(WindowSessionsTest, InvalidStoredEntryIsDroppedAndTheCleanListSaved)
{
    // The label main does not fit the Settings role, so one of the two entries has to go.
    store({entry("main", Role::Settings), entry("workspace-1")});

    auto listed = sessions().list();

    ASSERT_TRUE(listed);
    EXPECT_EQ(labels(*listed), std::vector<std::string>{"workspace-1"});
    EXPECT_EQ(stored_windows(), records::to_json_value(*listed));
}

TEST_F(WindowSessionsTest, UnreadableWindowsValueListsEmptyAndLeavesTheFile)
{
    // The value has the wrong type, the key is absent, or an element lacks its role, route and
    // workspace.
    for (const char* text : {R"({"windows":"x"})", R"({"other":1})", R"({"windows":[{"label":"main"}]})"}) {
        store_text(text);
        auto listed = sessions().list();
        ASSERT_TRUE(listed) << text;
        EXPECT_TRUE(listed->empty()) << text;
        EXPECT_EQ(stored_text(), text);
    }
}

TEST_F(WindowSessionsTest, ClearingWritesAnEmptyListOverAnUnreadableValue)
{
    store_text(R"({"windows":"x"})");
    ASSERT_TRUE(sessions().clear());
    // clear() never loads, so the unreadable value that list() would leave alone is replaced here.
    EXPECT_EQ(stored_windows(), util::Json::array());
}

TEST_F(WindowSessionsTest, UpsertChecksValidityBeforeTheWindow)
{
    auto s = sessions();
    auto never_open = [](std::string_view) { return false; };

    // This entry fails both checks, so the message tells which one ran first.
    auto invalid = s.upsert(entry("workspace-"), never_open);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "Invalid desktop window session entry.");

    auto closed = s.upsert(entry("workspace-1"), never_open);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Cannot remember a desktop window that is not open.");
    // No file was written beforehand, so its absence shows that neither refusal saved anything.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(WindowSessionsTest, UpsertReplacesByLabelAndKeepsLabelOrder)
{
    // Stored out of label order on purpose: upsert() has to sort the entries it did not touch as
    // well.
    store({entry("workspace-2"), entry("main"), entry("settings", Role::Settings)});
    auto s = sessions();

    ASSERT_TRUE(s.upsert(entry("workspace-2", Role::Workspace, "/w1/x", "w1", "X"), always_open));

    auto listed = s.list().value();
    EXPECT_EQ(labels(listed), (std::vector<std::string>{"main", "settings", "workspace-2"}));
    EXPECT_EQ(listed[2].route, "/w1/x");
    EXPECT_EQ(listed[2].title, std::optional<std::string>("X"));
}

TEST_F(WindowSessionsTest, UpsertPastThirtyFiveDropsWhatSortsLast)
{
    std::vector<DesktopWindowSessionEntry> full;
    for (int i = 0; i < 35; ++i)
        full.push_back(entry(workspace_label(i)));
    store(full);
    auto s = sessions();

    // workspace-zz sorts after workspace-34, because z is greater than 3, so it is the 36th entry
    // and is cut at once.
    EXPECT_TRUE(s.upsert(entry("workspace-zz"), always_open)) << "the command still succeeds";
    EXPECT_EQ(s.list().value(), full);

    // main sorts before every workspace label and pushes workspace-34 out, which leaves
    // workspace-33 last.
    ASSERT_TRUE(s.upsert(entry("main"), always_open));
    auto listed = s.list().value();
    ASSERT_EQ(listed.size(), 35u);
    EXPECT_EQ(listed.front().label, "main");
    EXPECT_EQ(listed.back().label, workspace_label(33));
}

TEST_F(WindowSessionsTest, ForgettingAnUnknownLabelDoesNotSave)
{
    // The uneven spacing helps the text comparison reveal a rewrite even if the list itself stayed
    // equal. The entry is valid, so load() has no cause to save either.
    const std::string text = R"({"windows": [ {"label":"main","role":"workspace","route":"/","workspace":"w1"} ]})";
    store_text(text);
    auto s = sessions();

    ASSERT_TRUE(s.forget("workspace-9"));
    EXPECT_EQ(stored_text(), text);

    ASSERT_TRUE(s.forget("main"));
    EXPECT_EQ(stored_windows(), util::Json::array());
}

} // namespace
} // namespace desktop
