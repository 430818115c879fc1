/*
 * Tests the application menu against a headless shell: what is built, how the page's state changes
 * it, and where a picked item ends up. The fixture gives one set of menu services to the shell, so
 * a test reaches the same objects through m_menu or through the managed state. Tests that need a
 * running shell put their steps into on_main, build the menu first, then pick items and read back
 * events, zoom or a copy of the menu. Time is a field moved by hand, so the thirty-second limit is
 * checked without waiting.
 */
#include "app_menu/app_menu.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "shell/headless/headless_shell.h"
#include "tests/fixtures/recording_opener.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace app_menu {
namespace {

using namespace std::chrono_literals;

class AppMenuTest : public ::testing::Test {
protected:
    AppMenuTest()
        : m_shell(shell::AppFolders{"/nonexistent/config", "/nonexistent/data", "/nonexistent/logs", "/nonexistent"})
    {
        m_menu.registry = std::make_shared<AppMenuRegistry>();
        m_menu.state = std::make_shared<AppMenuState>();
        m_menu.zoom_factors = std::make_shared<WorkspaceZoomFactors>();
        // The clock reads m_now through the fixture at each call, so a test ages a stored command
        // just by changing that field.
        m_menu.pending = std::make_shared<PendingMenuCommandSlot>([this] { return m_now; });
        m_menu.manage_in(m_shell);
        // The context gives activate_main_window its "main" entry.
        m_context = std::make_shared<config::AppContext>(config::build_app_context());
    }

    // Runs `body` on the shell's main thread inside run(), then ends it.
    void on_main(const std::function<void(shell::HeadlessShell&)>& body)
    {
        // An ASSERT that fails in `body` returns from `body` alone, so exit(0) still runs and the
        // loop ends. For the same reason, checks a test makes after on_main run even when the body
        // stopped early.
        auto result = m_shell.run(m_context, [&](shell::Shell& s) -> util::Result<void> {
            body(m_shell);
            s.exit(0);
            return {};
        });
        ASSERT_THAT(result, IsOk());
    }

    // Answers in the order of k_registered_ids, so comparing with a vector also checks that order.
    // Without a menu the list is empty. With one, each registered id must have an item, as find's
    // result is dereferenced unchecked.
    std::vector<std::string> enabled_ids()
    {
        std::vector<std::string> ids;
        auto menu = m_shell.menu();
        for (auto id : k_registered_ids) {
            if (menu && menu->find(std::string(id))->enabled)
                ids.emplace_back(id);
        }
        return ids;
    }

    // Label and accelerator of the per-halvet items, picked by id prefix from the menu at index 4,
    // the Go menu. The menu must have been built before this is called.
    std::vector<std::pair<std::string, std::string>> go_menu_halvet_items()
    {
        std::vector<std::pair<std::string, std::string>> items;
        // menu() answers a copy: keep it alive for the loop.
        auto menu = m_shell.menu();
        for (const auto& item : menu->menus[4].children) {
            if (item.id.starts_with("halvet-"))
                items.emplace_back(item.label, item.accelerator);
        }
        return items;
    }

    // Events delivered since the last call, as "label event payload".
    std::vector<std::string> take_events()
    {
        // emitted() holds the whole history, so m_seen marks where the last call stopped. After 3
        // events were read, a fourth is found at index 3 and returned alone. An event without a
        // label is written with "*".
        auto all = m_shell.emitted();
        std::vector<std::string> out;
        for (std::size_t i = m_seen; i < all.size(); ++i)
            out.push_back(all[i].label.value_or("*") + " " + all[i].event + " " + all[i].payload);
        m_seen = all.size();
        return out;
    }

    shell::HeadlessShell m_shell;
    AppMenuServices m_menu;
    std::shared_ptr<config::AppContext> m_context;
    std::chrono::steady_clock::time_point m_now{};
    // Count of emitted events that take_events has already returned.
    std::size_t m_seen = 0;
};

TEST_F(AppMenuTest, OnlyFourPageItemsStartEnabled)
{
    on_main([&](shell::HeadlessShell& s) { ASSERT_TRUE(build_app_menu(s, m_menu)); });
    EXPECT_EQ(enabled_ids(), (std::vector<std::string>{"show-agents", "new-halvet", "join-halvet", "mention-to-ai"}));
    auto menu = m_shell.menu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->menus.size(), 7u);
    // These 16 are the Go menu's fixed children, so the first per-halvet item later lands at index
    // 16.
    EXPECT_EQ(menu->menus[4].children.size(), 16u);
    // "zoom-in" is not a page-controlled item, so enabled_ids can't show it and it is looked up
    // directly.
    EXPECT_TRUE(menu->find("zoom-in")->enabled);
}

TEST_F(AppMenuTest, MenuStateEnablesOnlyRegisteredItems)
{
    on_main([&](shell::HeadlessShell& s) {
        ASSERT_TRUE(build_app_menu(s, m_menu));
        records::WorkspaceMenuStateInput state;
        // Two ids here are outside the registered set: "zoom-in" exists in the menu but must keep
        // its state, and "halvet-1" has no item yet. Neither may make the update fail or keep
        // "go-home" and "new-halvet" from being applied.
        state.enabled = {{"go-home", true}, {"zoom-in", false}, {"halvet-1", false}, {"new-halvet", false}};
        ASSERT_TRUE(update_workspace_menu_state(s, *m_menu.registry, *m_menu.state, state));
    });
    EXPECT_TRUE(m_shell.menu()->find("go-home")->enabled);
    EXPECT_FALSE(m_shell.menu()->find("new-halvet")->enabled);
    EXPECT_TRUE(m_shell.menu()->find("zoom-in")->enabled);
}

TEST_F(AppMenuTest, HalvetItemsFollowTheNamesUpToNine)
{
    on_main([&](shell::HeadlessShell& s) {
        ASSERT_TRUE(build_app_menu(s, m_menu));
        records::WorkspaceMenuStateInput state;
        state.halvets = {"Alpha", "Beta"};
        ASSERT_TRUE(update_workspace_menu_state(s, *m_menu.registry, *m_menu.state, state));
        EXPECT_EQ(go_menu_halvet_items(),
            (std::vector<std::pair<std::string, std::string>>{{"Alpha", "CmdOrCtrl+1"}, {"Beta", "CmdOrCtrl+2"}}));
        // Per-halvet items follow the 16 fixed children, and their ids count from 1.
        EXPECT_EQ(m_shell.menu()->menus[4].children[16].id, "halvet-1");

        // The same names again must leave two items; appending without comparing would give four.
        ASSERT_TRUE(update_workspace_menu_state(s, *m_menu.registry, *m_menu.state, state));
        EXPECT_EQ(go_menu_halvet_items().size(), 2u);

        // Same names and same count in another order still count as a change, because an item's
        // number and accelerator come from its position.
        state.halvets = {"Beta", "Alpha"};
        ASSERT_TRUE(update_workspace_menu_state(s, *m_menu.registry, *m_menu.state, state));
        EXPECT_EQ(go_menu_halvet_items().front().first, "Beta");

        state.halvets.clear();
        // Twelve names go in and nine items come out: the accelerators run from CmdOrCtrl+1 to
        // CmdOrCtrl+9, and h10 to h12 get no item.
        for (int i = 1; i <= 12; ++i)
            state.halvets.push_back("h" + std::to_string(i));
        ASSERT_TRUE(update_workspace_menu_state(s, *m_menu.registry, *m_menu.state, state));
        auto items = go_menu_halvet_items();
        ASSERT_EQ(items.size(), 9u);
        EXPECT_EQ(items.back(), (std::pair<std::string, std::string>{"h9", "CmdOrCtrl+9"}));

        // An empty list removes the earlier items instead of being taken for "no change".
        state.halvets.clear();
        ASSERT_TRUE(update_workspace_menu_state(s, *m_menu.registry, *m_menu.state, state));
        EXPECT_TRUE(go_menu_halvet_items().empty());
    });
}

TEST_F(AppMenuTest, MenuStateBeforeTheMenuExistsDoesNothing)
{
    // The page may report its state before the menu is built. That is a success without effect,
    // and it must not make a menu appear.
    records::WorkspaceMenuStateInput state;
    state.halvets = {"Alpha"};
    EXPECT_TRUE(update_workspace_menu_state(m_shell, *m_menu.registry, *m_menu.state, state));
    EXPECT_FALSE(m_shell.menu());
}

TEST_F(AppMenuTest, RoutingTable)
{
    // An id with the "halvet-" prefix is routed by parsing its number, not by looking for a menu
    // item: "halvet-12" is sent though no such item is shown. A leading plus is accepted and the
    // id passed on unchanged, while a missing number, letters, a minus or a value beyond 64 bits
    // send nothing. "zoom-in" sends nothing because the desktop side handles it.
    struct Case {
        std::string id;
        std::vector<std::string> events;
    } cases[] = {
        {"new-halvet", {"main menu-command \"new-halvet\""}},
        {"halvet-12", {"main menu-command \"halvet-12\""}},
        {"halvet-+3", {"main menu-command \"halvet-+3\""}},
        {"halvet-", {}},
        {"halvet-x", {}},
        {"halvet--1", {}},
        {"halvet-99999999999999999999", {}},
        {"settings", {"main menu-navigate \"/settings\""}},
        {"nav-back", {"main menu-navigate-back null"}},
        {"nav-forward", {"main menu-navigate-forward null"}},
        {"new-window", {"main menu-new-window null"}},
        {"open-search", {"main menu-open-search null"}},
        {"check-updates", {"main menu-check-updates null"}},
        {"zoom-in", {}},
        {"unknown-item", {}},
    };
    on_main([&](shell::HeadlessShell& s) {
        ASSERT_TRUE(build_app_menu(s, m_menu));
        for (const auto& c : cases) {
            // take_events drains after each pick, so an event can't be counted against the next
            // case.
            s.activate_menu_item(c.id);
            EXPECT_EQ(take_events(), c.events) << c.id;
        }
    });
}

TEST_F(AppMenuTest, FocusedShellWindowReceivesTheEvent)
{
    on_main([&](shell::HeadlessShell& s) {
        ASSERT_TRUE(build_app_menu(s, m_menu));
        config::WindowConfig workspace;
        // A "workspace-1" window counts as a shell window, so while focused it is the target in
        // place of "main".
        workspace.label = "workspace-1";
        ASSERT_TRUE(s.create_window(workspace));
        ASSERT_TRUE(s.focus_window("workspace-1"));
        s.activate_menu_item("check-updates");
        EXPECT_EQ(take_events(), std::vector<std::string>{"workspace-1 menu-check-updates null"});
    });
}

TEST_F(AppMenuTest, WithoutAShellWindowTheCommandWaitsForMain)
{
    on_main([&](shell::HeadlessShell& s) {
        ASSERT_TRUE(build_app_menu(s, m_menu));
        // With "main" gone, the hidden "sync-host" window is the one left, and it must not be
        // taken as a target. The command is therefore kept in the slot and no event is sent.
        ASSERT_TRUE(s.destroy_window("main"));
        config::WindowConfig sync_host;
        sync_host.label = "sync-host";
        sync_host.visible = false;
        ASSERT_TRUE(s.create_window(sync_host));

        s.activate_menu_item("new-halvet");
        EXPECT_TRUE(take_events().empty());
        auto main = s.window("main");
        ASSERT_TRUE(main) << "the main window is recreated";
        EXPECT_TRUE(main->visible);

        auto slot = s.state<PendingMenuCommandSlot>();
        // A claim with the wrong window or the wrong event must leave the command in place. The
        // matching claim takes it, so repeating that claim finds nothing.
        EXPECT_FALSE(slot->claim("settings", "menu-command"));
        EXPECT_FALSE(slot->claim("main", "menu-navigate"));
        EXPECT_EQ(slot->claim("main", "menu-command"), util::Json("new-halvet"));
        EXPECT_FALSE(slot->claim("main", "menu-command"));
    });
}

TEST_F(AppMenuTest, PendingCommandLivesThirtySeconds)
{
    // The limit is inclusive: a command aged exactly 30 s is still handed out, one a millisecond
    // older is dropped.
    struct Case {
        std::chrono::milliseconds age;
        bool claimed;
    } cases[] = {{29s, true}, {30s, true}, {30s + 1ms, false}, {31s, false}};
    for (const auto& c : cases) {
        PendingMenuCommandSlot slot([&] { return m_now; });
        m_now = {};
        slot.store("main", "menu-navigate", util::Json("/settings"));
        m_now += c.age;
        EXPECT_EQ(slot.claim("main", "menu-navigate").has_value(), c.claimed) << c.age.count() << " ms";
        EXPECT_FALSE(slot.claim("main", "menu-navigate")) << "a stale or claimed command is gone";
    }
}

TEST_F(AppMenuTest, NewerPendingCommandReplacesTheOlder)
{
    PendingMenuCommandSlot slot([&] { return m_now; });
    // The slot holds one command, so the second store overwrites the first instead of queueing
    // behind it.
    slot.store("main", "menu-command", util::Json("go-home"));
    slot.store("main", "menu-command", util::Json("go-work"));
    EXPECT_EQ(slot.claim("main", "menu-command"), util::Json("go-work"));
}

TEST_F(AppMenuTest, ZoomSteps)
{
    // Each list starts from 1.0. Five steps in reach 2.0 and a sixth stays there; four steps out
    // reach 0.67 and a fifth stays. An unknown word such as "sideways" resets to 1.0.
    struct Case {
        std::vector<std::string> directions;
        double expected;
    } cases[] = {
        {{"in"}, 1.1},
        {{"in", "in", "in", "in", "in"}, 2.0},
        {{"in", "in", "in", "in", "in", "in"}, 2.0},
        {{"out"}, 0.9},
        {{"out", "out", "out", "out"}, 0.67},
        {{"out", "out", "out", "out", "out"}, 0.67},
        {{"in", "in", "reset"}, 1.0},
        {{"in", "sideways"}, 1.0},
    };
    for (const auto& c : cases) {
        double factor = 1.0;
        for (const auto& d : c.directions)
            factor = next_zoom_factor(factor, d);
        EXPECT_DOUBLE_EQ(factor, c.expected) << c.directions.size() << " steps ending " << c.directions.back();
    }
}

TEST_F(AppMenuTest, ZoomAppliesToTheTargetAndKeepsOnlyAcceptedFactors)
{
    on_main([&](shell::HeadlessShell& s) {
        ASSERT_TRUE(build_app_menu(s, m_menu));
        s.activate_menu_item("zoom-in");
        s.activate_menu_item("zoom-in");
        // Two steps from the default: 1.0 to 1.1, then to 1.25.
        EXPECT_DOUBLE_EQ(*s.zoom("main"), 1.25);
        // The shell refuses the third step, so the stored factor must stay 1.25; otherwise the
        // next step would start from a zoom the window never had.
        s.fail_zoom(true);
        s.activate_menu_item("zoom-in");
        s.fail_zoom(false);
        auto zoom_factors = s.state<WorkspaceZoomFactors>();
        util::MutexLock lock(zoom_factors->mutex);
        EXPECT_DOUBLE_EQ(zoom_factors->factors["main"], 1.25);
    });
}

TEST_F(AppMenuTest, PasteAndMatchStyleSendsClipboardTextToTheFocusedWindow)
{
    on_main([&](shell::HeadlessShell& s) {
        ASSERT_TRUE(build_app_menu(s, m_menu));
        ASSERT_TRUE(s.focus_window("main"));
        s.set_clipboard_text("plain words");
        s.activate_menu_item("paste-match-style");
        EXPECT_EQ(take_events(), std::vector<std::string>{"main paste-match-style \"plain words\""});
        // With no text on the clipboard the item sends nothing, not even an empty string.
        s.set_clipboard_text(std::nullopt);
        s.activate_menu_item("paste-match-style");
        EXPECT_TRUE(take_events().empty());
    });
}

TEST_F(AppMenuTest, ShowAppMenuPopsUpInTheCallingWindow)
{
    on_main([&](shell::HeadlessShell& s) {
        ASSERT_TRUE(build_app_menu(s, m_menu));
        dispatch::Pools pools;
        dispatch::Dispatcher dispatcher(s, k_menu_commands, pools);
        s.set_invoke_handler([&](shell::InvokeRequest& r) { return dispatcher.handle(r); });
        auto answer = s.invoke("main", "show_app_menu");
        // This body already occupies the main thread, so pending work is run before get(); waiting
        // first could leave the command no thread to run on.
        s.run_pending();
        EXPECT_EQ(answer.get().json, "null");
    });
    EXPECT_EQ(m_shell.popups(), std::vector<std::string>{"main"});
}

TEST(AppMenuLogFileTest, OpensTheLogFileItselfUnderAFolderNotUtf8)
{
    namespace fs = std::filesystem;
    // The byte E9 followed by a dot is not valid UTF-8, so any conversion of the path to text on
    // the way to the opener would show up as a changed path.
    std::string made = (fs::temp_directory_path() / "caf\xe9.XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(made.data()));
    // mkdtemp replaces the X characters inside `made`, so the path is taken from it only
    // afterwards.
    const fs::path root = made;
    shell::HeadlessShell shell(shell::AppFolders{root / "config", root / "data", root / "logs", root});
    AppMenuServices menu;
    auto opener = std::make_shared<fixtures::RecordingOpener>();
    // The other services stay null: opening the log file needs only the opener and the shell's
    // folders, and no built menu.
    menu.opener = opener;

    handle_app_menu_event(shell, menu, "open-log-file");

    // native() compares the raw bytes, and the file itself is expected, not its folder.
    EXPECT_EQ(opener->opened, std::vector<std::string> {(root / "logs" / "webview.log").native()});
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

} // namespace
} // namespace app_menu
