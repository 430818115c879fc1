/*
 * Checks what happens to sessions, announcements and the exit code when windows close, by running
 * the desktop services over a headless shell. Events come either from the shell's own windows
 * through the installed handler or from direct calls to on_window_event(). Work handed to the main
 * loop needs run_pending(), and work handed to the sessions' turns needs settle(), before its
 * result can be checked. A probe plugin raises the exiting flag when an exit is requested.
 */
#include "desktop/window_events.h"

#include <gtest/gtest.h>

#include <future>

#include "desktop/desktop.h"
#include "desktop/sync_host.h"
#include "desktop/testing/support.h"
#include "shell/app_state.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using records::DesktopWindowSessionRole;
using shell::HeadlessShell;

// The helpers open windows without going through the session store, so a test that needs a saved
// entry has to call both open() and remember().
class WindowEventsTest : public ::testing::Test {
protected:
    WindowEventsTest()
    {
        m_services.manage_in(m_shell);
        m_shell.add_window_event_handler(window_event_handler(m_services));
        // What had been sent when the exit request reached the plugins.
        m_shell.add_plugin({"probe", nullptr, [this](shell::Shell&, shell::RunEvent event) {
                                // Raising the flag here makes windows destroyed after an exit
                                // request count as part of the exit. The number of events is kept
                                // at the same moment, so a test can tell what was sent before it.
                                if (event == shell::RunEvent::ExitRequested) {
                                    m_flag->raise();
                                    m_emitted_at_exit = m_shell.emitted().size();
                                }
                            }});
    }

    ~WindowEventsTest() override
    {
        // The badge shares this link, so it is cut off before the members, the shell among them,
        // are destroyed.
        m_services.link->detach();
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    void open(std::initializer_list<const char*> labels)
    {
        for (const char* label : labels)
            ASSERT_TRUE(m_shell.create_window(testing::window(label))) << label;
    }

    void remember(const std::string& label)
    {
        DesktopWindowSessionEntry entry{label, DesktopWindowSessionRole::Workspace, "/w1", "w1", std::nullopt};
        ASSERT_TRUE(m_services.sessions->upsert(entry, [](std::string_view) { return true; }));
    }

    // Waits until the sessions' turns given so far have run.
    void settle()
    {
        // This turn is given last, so once it runs the earlier ones are over; that relies on turns
        // running in the order given. The promise may be captured by reference because the
        // function does not return before it is set.
        std::promise<void> done;
        m_services.sessions->turns().post([&done] { done.set_value(); });
        done.get_future().wait();
    }

    bool remembered(const std::string& label)
    {
        // Forgetting happens in a turn, so a list read without waiting could still show the entry.
        settle();
        auto entries = m_services.sessions->list().value();
        for (const auto& entry : entries) {
            if (entry.label == label)
                return true;
        }
        return false;
    }

    // The "sync-host://window-closed" payloads sent to the sync host.
    std::vector<std::string> closed_announcements() const
    {
        std::vector<std::string> out;
        for (const auto& e : m_shell.emitted()) {
            if (e.event == k_window_closed_event) {
                // An announcement belongs to the sync host alone; one sent to every window would
                // have no label and fail here.
                EXPECT_EQ(e.label, std::optional<std::string>("sync-host"));
                // The payload is JSON text, so a label comes back with its quotes.
                out.push_back(e.payload);
            }
        }
        return out;
    }

    // The order of the members matters: the logger and the shell need the folder, and the services
    // need the shell and the flag.
    fs::path m_root = testing::make_temp_dir();
    testing::LogCapture m_log{m_root / "logs"};
    HeadlessShell m_shell{shell::folders_under(m_root)};
    std::shared_ptr<shell::AppExitingFlag> m_flag = std::make_shared<shell::AppExitingFlag>();
    DesktopServices m_services = testing::services(m_shell, m_root / "data", m_flag);
    std::optional<std::size_t> m_emitted_at_exit;
};

TEST_F(WindowEventsTest, DestroyedWindowForgetsItsSessionUnlessTheAppIsExitingWithoutACloseRequest)
{
    // The flag is raised once, before the first case that needs it.
    const struct {
        const char* label;
        bool close_requested;
        bool exiting;
        bool kept;
    } cases[] = {
        {"workspace-1", true, false, false},
        {"workspace-2", false, false, false},
        {"workspace-3", true, true, false},
        {"workspace-4", false, true, true},
    };
    // "main" stays open throughout, so destroying the workspaces does not meet the last-window
    // rule and ask for an exit.
    open({"main", "sync-host"});
    for (const auto& c : cases) {
        open({c.label});
        remember(c.label);
        if (c.close_requested)
            on_window_event(m_shell, m_services, {c.label, shell::WindowEvent::Kind::CloseRequested});
    }
    // A second loop, because a close request made while exiting is ignored: the one for
    // "workspace-3" has to be in place before the flag goes up.
    for (const auto& c : cases) {
        if (c.exiting)
            m_flag->raise();
        ASSERT_TRUE(m_shell.destroy_window(c.label));
        EXPECT_EQ(remembered(c.label), c.kept) << c.label;
    }
    // Destruction took back both remembered requests, the one for "workspace-3" even though the
    // application was exiting.
    EXPECT_TRUE(m_services.close_requested->labels().empty());
}

TEST_F(WindowEventsTest, QuittingKeepsTheOpenWindowsButNotOneClosedJustBefore)
{
    open({"main", "workspace-1", "workspace-2", "sync-host"});
    remember("main");
    remember("workspace-1");
    remember("workspace-2");

    // The request is sent by hand, so the window is still open when the exit begins, as when a
    // user closes it and quits at once.
    on_window_event(m_shell, m_services, {"workspace-2", shell::WindowEvent::Kind::CloseRequested});
    m_shell.exit(0);
    m_shell.run_pending();
    // All four go while the flag is up; only "workspace-2" has a remembered request, so only its
    // entry is dropped.
    for (const char* label : {"workspace-2", "main", "workspace-1", "sync-host"})
        ASSERT_TRUE(m_shell.destroy_window(label));
    m_shell.run_pending();
    settle();

    std::vector<std::string> kept;
    auto entries = m_services.sessions->list().value();
    for (const auto& entry : entries)
        kept.push_back(entry.label);
    EXPECT_EQ(kept, (std::vector<std::string>{"main", "workspace-1"}));
    EXPECT_TRUE(closed_announcements().empty()) << "nothing is sent while exiting";
    EXPECT_FALSE(m_shell.has_window("sync-host")) << "nor is the sync host built again";
}

TEST_F(WindowEventsTest, CloseRequestsAreRememberedOnceAndNotWhileExiting)
{
    on_window_event(m_shell, m_services, {"workspace-1", shell::WindowEvent::Kind::CloseRequested});
    // The second request finds the label in the list and adds nothing.
    on_window_event(m_shell, m_services, {"workspace-1", shell::WindowEvent::Kind::CloseRequested});
    EXPECT_EQ(m_services.close_requested->labels(), std::vector<std::string>{"workspace-1"});

    m_flag->raise();
    on_window_event(m_shell, m_services, {"workspace-2", shell::WindowEvent::Kind::CloseRequested});
    EXPECT_EQ(m_services.close_requested->labels(), std::vector<std::string>{"workspace-1"});
}

TEST_F(WindowEventsTest, FailedForgettingIsLoggedAndTheSyncHostStepStillRuns)
{
    // A folder where the store file should be: the store cannot be read.
    fs::create_directories(m_root / "data" / std::string(k_window_session_file));
    open({"main", "settings", "sync-host"});

    // No entry was saved for "settings", yet forgetting it still has to read the store, and that
    // is what fails.
    ASSERT_TRUE(m_shell.close_window("settings"));
    // The warning is written in the sessions' turn, so the log is complete only after this.
    settle();

    EXPECT_TRUE(m_log.contains("[WARN][halvets_desktop_lib::window_session] Failed to forget closed desktop window 'settings': "))
        << m_log.lines();
    EXPECT_EQ(closed_announcements(), std::vector<std::string>{"\"settings\""});
}

TEST_F(WindowEventsTest, SyncHostHearsOfAClosedWindowAndTheAppKeepsRunning)
{
    open({"main", "settings", "sync-host"});

    ASSERT_TRUE(m_shell.close_window("settings"));
    m_shell.run_pending();

    EXPECT_EQ(closed_announcements(), std::vector<std::string>{"\"settings\""});
    // "main" is neither the closed window nor the sync host, so the last-window rule does not
    // hold.
    EXPECT_FALSE(m_shell.exit_code());
}

TEST_F(WindowEventsTest, LastOrdinaryWindowIsAnnouncedThenTheAppExitsWithZero)
{
    open({"main", "sync-host"});

    ASSERT_TRUE(m_shell.close_window("main"));
    m_shell.run_pending();

    EXPECT_EQ(closed_announcements(), std::vector<std::string>{"\"main\""});
    EXPECT_EQ(m_shell.exit_code(), 0);
    // With the two steps in the other order the count taken at the exit request would be 0.
    EXPECT_EQ(m_emitted_at_exit, 1u) << "the announcement went out before the exit request";
}

// Labels are compared whole and with their case, so neither a different capital nor a longer name
// makes a window the sync host.
TEST_F(WindowEventsTest, LabelsLikeTheSyncHostsAreOrdinaryWindows)
{
    open({"main", "Sync-Host", "sync-host-2", "sync-host"});

    // Closing these two leaves "sync-host-2", which counts as an ordinary window and holds back
    // the exit until it is closed as well.
    ASSERT_TRUE(m_shell.close_window("main"));
    ASSERT_TRUE(m_shell.close_window("Sync-Host"));
    m_shell.run_pending();
    EXPECT_FALSE(m_shell.exit_code()) << "\"sync-host-2\" is still open";

    ASSERT_TRUE(m_shell.close_window("sync-host-2"));
    m_shell.run_pending();

    EXPECT_EQ(closed_announcements(), (std::vector<std::string>{"\"main\"", "\"Sync-Host\"", "\"sync-host-2\""}));
    EXPECT_EQ(m_shell.exit_code(), 0);
}

TEST_F(WindowEventsTest, SyncHostDestroyedWhileOthersRemainIsBuiltAgain)
{
    open({"main"});
    create_sync_host_window(m_shell);

    ASSERT_TRUE(m_shell.destroy_window("sync-host"));
    // The warning comes during the destruction itself, while the new window waits for the main
    // loop.
    EXPECT_TRUE(m_log.contains("[WARN][halvets_desktop_lib::sync_host] Desktop sync host closed unexpectedly; recreating it"));
    m_shell.run_pending();

    auto rebuilt = m_shell.window("sync-host");
    ASSERT_TRUE(rebuilt);
    EXPECT_FALSE(rebuilt->visible);
    // The sync host's own end is not announced; only other windows are.
    EXPECT_TRUE(closed_announcements().empty());
    EXPECT_FALSE(m_shell.exit_code());
}

// With no other window left the handler returns before it logs or posts anything, and the request
// to exit belongs to the branch for ordinary windows.
TEST_F(WindowEventsTest, SyncHostDestroyedLastIsNeitherBuiltAgainNorEndsTheApp)
{
    open({"sync-host"});

    ASSERT_TRUE(m_shell.destroy_window("sync-host"));
    m_shell.run_pending();

    EXPECT_FALSE(m_shell.has_window("sync-host"));
    EXPECT_FALSE(m_shell.exit_code());
}

TEST_F(WindowEventsTest, NothingHappensWhileExiting)
{
    open({"main", "settings", "sync-host"});
    // The flag is raised directly, without an exit request, so an exit code could only come from
    // the rules under test.
    m_flag->raise();

    // The sync host goes first, while two others remain; without the flag this would have it built
    // again, and destroying "main" last would end the application.
    ASSERT_TRUE(m_shell.destroy_window("sync-host"));
    ASSERT_TRUE(m_shell.destroy_window("settings"));
    ASSERT_TRUE(m_shell.destroy_window("main"));
    m_shell.run_pending();

    EXPECT_TRUE(m_shell.emitted().empty());
    EXPECT_FALSE(m_shell.exit_code());
    EXPECT_FALSE(m_shell.has_window("sync-host"));
}

TEST_F(WindowEventsTest, RebuildHandedOverBeforeAnExitDoesNothing)
{
    open({"main", "sync-host"});
    ASSERT_TRUE(m_shell.destroy_window("sync-host"));
    // The flag goes up after the rebuild was posted but before it runs, so only the second check,
    // inside the posted task, can stop it.
    m_flag->raise();
    m_shell.run_pending();
    EXPECT_FALSE(m_shell.has_window("sync-host"));
}

// The last-window rule asks that no other ordinary window is left, not that a sync host exists, so
// a failed creation does not keep the application running.
TEST_F(WindowEventsTest, AppEndsWithZeroEvenWhenTheSyncHostCouldNotBeBuilt)
{
    open({"main"});
    m_shell.fail_window_creation("sync-host", "no room");
    // The failure is only logged, with the shell's message at the end of the line, and the call
    // returns as usual.
    create_sync_host_window(m_shell);
    EXPECT_TRUE(m_log.contains("[WARN][halvets_desktop_lib::sync_host] Failed to create the desktop sync host: no room"));

    ASSERT_TRUE(m_shell.close_window("main"));
    m_shell.run_pending();

    EXPECT_EQ(m_shell.exit_code(), 0);
}

TEST_F(WindowEventsTest, SyncHostWindowIsHiddenSmallUnfocusedAndOffTheTaskbar)
{
    open({"main"});
    create_sync_host_window(m_shell);
    // The second call finds the window and returns before creating anything; a second attempt that
    // failed would show up in the log.
    create_sync_host_window(m_shell);

    auto window = m_shell.window("sync-host");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->config.title, "Halvets Sync");
    EXPECT_EQ(window->config.url, "index.html");
    EXPECT_EQ(window->config.width, 320);
    EXPECT_EQ(window->config.height, 240);
    EXPECT_FALSE(window->visible);
    EXPECT_FALSE(window->focused);
    EXPECT_FALSE(window->config.focus);
    EXPECT_TRUE(window->config.skip_taskbar);
    EXPECT_TRUE(window->config.load_after_other_pages);
    EXPECT_EQ(m_log.lines(), "") << "a second call changes and logs nothing";
}

TEST_F(WindowEventsTest, SyncHostPageLoadsAreLogged)
{
    open({"main", "sync-host"});
    const std::string url = "halvets-app://localhost/index.html";
    m_shell.inject_page_load("sync-host", shell::WindowEvent::Kind::PageLoadStarted, url);
    // The same kind of event and the same address, but from an ordinary window: the handler
    // compares the label and passes it over.
    m_shell.inject_page_load("main", shell::WindowEvent::Kind::PageLoadStarted, url);
    m_shell.inject_page_load("sync-host", shell::WindowEvent::Kind::PageLoadFinished, url);
    m_shell.run_pending();

    auto lines = m_log.lines();
    auto started = lines.find("[INFO][halvets_desktop_lib::sync_host] Desktop sync host page Started: " + url + "\n");
    auto finished = lines.find("[INFO][halvets_desktop_lib::sync_host] Desktop sync host page Finished: " + url + "\n");
    ASSERT_NE(started, std::string::npos) << lines;
    ASSERT_NE(finished, std::string::npos) << lines;
    // The positions in the log show the order, so the two loads must be written as they came.
    EXPECT_LT(started, finished);
    EXPECT_EQ(lines.find("page Started", finished), std::string::npos) << "only the sync host's loads";
}

} // namespace
} // namespace desktop
