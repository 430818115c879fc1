// The page's side of the desktop, acted out by the sample front end in the
// real web view: windows it opens, events between pages, the pending menu
// command, window sessions and stores across a restart, dialogs, refusals
// and the page's log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <thread>

#include "app/services.h"
#include "config/app_config.h"
#include "gui_harness.h"
#include "platform/single_instance.h"

namespace {

using namespace std::chrono_literals;

using gui::eval;
using gui::wait_for_page;

// The home folder belongs to the fixture, not to a single run. Calling run_app twice in one test
// therefore acts as a restart over the same files, while the next test starts with an empty home.
class PageGuiTest : public ::testing::Test {
protected:
    // Runs the application once over the fixture's home. The standard setup steps are left out
    // unless asked for; the menu command and log tests pass true.
    int run_app(const std::function<void(shell::GtkShell&)>& steps, bool standard_setup = false)
    {
        app::RunOptions run;
        if (standard_setup)
            run.setup_steps = app::standard_setup_steps;
        return gui::run_app(std::move(run), steps);
    }

    // A file that is missing or empty reads as an empty string, with no error. Checks that expect
    // some text then fail, but checks that a text is absent pass.
    std::string read(const std::filesystem::path& path) const
    {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path data() const { return m_home.path() / "data" / "app.halvets.desktop"; }

    gui::TempHome m_home;
};

// Waits until `body` returns true in `label`'s page.
bool page_until(shell::GtkShell& shell, const std::string& body, const std::string& label = gui::k_main)
{
    // The body is evaluated afresh on each poll, so it must be harmless to repeat, and it must
    // return a real boolean: the string 'true' would come back with quotes and never match.
    return gui::pump_until([&] { return eval(shell, body, label) == "true"; }, gui::k_patience);
}

TEST_F(PageGuiTest, WorkspaceWindowThePageCreatesHiddenIsShownAndFound)
{
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        // The page answers with the new window's label, which arrives as JSON and so keeps its
        // quotes.
        EXPECT_EQ(eval(shell, "return await halvetsSample.openWorkspaceWindow('/w1/notes', '  Notes  ')"),
            "\"workspace-1\"");
        EXPECT_TRUE(gui::pump_until([&] { return gui::window_visible(shell, "workspace-1") == true; }, gui::k_patience));
        wait_for_page(shell, "workspace-1");
        EXPECT_EQ(eval(shell, "return [location.pathname, await __HALVETS__.window.isVisible()]", "workspace-1"),
            "[\"/w1/notes\",true]");
        // The next free number, then the page's own failure from the error event.
        EXPECT_EQ(eval(shell, "return await halvetsSample.openWorkspaceWindow('/w1/b', '')"), "\"workspace-2\"");
        // The label asked for belongs to the window opened above. The script catches the failure
        // and returns its message, so the refusal can be compared like an ordinary result.
        EXPECT_EQ(eval(shell,
                      "try { await halvetsSample.openWorkspaceWindow('/w1/c', '', { restoreLabel: 'workspace-1',"
                      " restoring: true }) } catch (e) { return e.message }"),
            "\"a window with label `workspace-1` already exists\"");
    });
}

TEST_F(PageGuiTest, NavigationFromAWorkspaceWindowReachesMain)
{
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        ASSERT_EQ(eval(shell, "return await halvetsSample.openWorkspaceWindow('/w1/a', 'A')"), "\"workspace-1\"");
        wait_for_page(shell, "workspace-1");
        // Runs in workspace-1's page; the two checks after it read main's page, the default label.
        eval(shell, "await halvetsSample.openInMainWindow('/w1/from-workspace'); return true", "workspace-1");
        EXPECT_TRUE(page_until(shell, "return location.pathname === '/w1/from-workspace'"));
        // The whole list is compared, so a navigation delivered twice would fail as well.
        EXPECT_EQ(eval(shell, "return halvetsSample.navigations"), "[\"/w1/from-workspace\"]");
    });
}

TEST_F(PageGuiTest, MenuCommandWithoutAShellWindowIsClaimedByMain)
{
    run_app(
        [&](shell::GtkShell& shell) {
            wait_for_page(shell);
            // This window keeps the application open once main is closed, and its blank page has
            // no sample front end that could take the command.
            config::WindowConfig meeting;
            meeting.label = "meeting";
            meeting.url = "about:blank";
            ASSERT_TRUE(shell.create_window(meeting));
            ASSERT_TRUE(shell.close_window(gui::k_main));
            ASSERT_TRUE(gui::pump_until([&] { return !shell.has_window(gui::k_main); }, gui::k_patience));

            // The item is chosen from the meeting window's menu while main does not exist, so main
            // has to be created again before any page can receive the command.
            ASSERT_TRUE(shell::GtkShellDriver(shell).activate_menu_item("meeting", "new-halvet"));
            ASSERT_TRUE(gui::pump_until([&] { return shell.has_window(gui::k_main); }, gui::k_patience));
            wait_for_page(shell);
            // A loaded page may not have claimed the command yet, so this polls until the list
            // fills.
            EXPECT_TRUE(page_until(shell, "return halvetsSample.menu.length > 0"));
            // Objects come back from the page with their keys in no set order.
            EXPECT_EQ(eval(shell, "return halvetsSample.menu.map(m => [m.event, m.payload])"),
                "[[\"menu-command\",\"new-halvet\"]]");
            // Main's page has already claimed the command, so a second claim finds nothing and
            // answers null.
            EXPECT_EQ(eval(shell, "return await __HALVETS__.core.invoke('claim_pending_menu_command', "
                                  "{ event: 'menu-command' })"),
                "null")
                << "claimed once";
        },
        true);
}

TEST_F(PageGuiTest, WindowSessionsRecordedByPagesAreRestoredAfterARestart)
{
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        eval(shell, "await halvetsSample.signIn('w1'); return true");
        ASSERT_EQ(eval(shell, "return await halvetsSample.openWorkspaceWindow('/w1/notes?view=list', 'Notes')"),
            "\"workspace-1\"");
        wait_for_page(shell, "workspace-1");
        // Recording is not finished just because the window has loaded. Waiting for the entry
        // makes sure there is a session to restore before this run ends.
        EXPECT_TRUE(page_until(shell,
            "const list = await __HALVETS__.core.invoke('desktop_window_session_list');"
            "return list.some(e => e.label === 'workspace-1' && e.route === '/w1/notes?view=list')"));
        // A route that carries a secret is never recorded.
        eval(shell, "await halvetsSample.navigate('/w1/notes?access_token=x'); return true", "workspace-1");
    });

    // The second run uses the same home, and its steps open no window themselves: workspace-1 can
    // only be there because it was restored.
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        ASSERT_TRUE(shell.has_window("workspace-1"));
        wait_for_page(shell, "workspace-1");
        // Path and query are compared together. Had the later route with the token been recorded,
        // it would show up here in place of ?view=list.
        EXPECT_EQ(eval(shell, "return location.pathname + location.search", "workspace-1"), "\"/w1/notes?view=list\"");
        EXPECT_EQ(eval(shell, "return halvetsSample.restored"), "[\"workspace-1\"]");
    });
}

TEST_F(PageGuiTest, StoreValuesSurviveARestart)
{
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        // Only the first store is saved explicitly. The second is set and left alone, so finding
        // chat-1 in the next run shows that values are written without a save call. The accented
        // letter checks that non-ASCII text survives.
        EXPECT_EQ(eval(shell,
                      "const cache = await __HALVETS__.store.load('halvets-relay-cache.json');"
                      "await cache.set('snapshot', { at: 1, items: ['a'] }); await cache.save();"
                      "const chats = await __HALVETS__.store.load('halvets-chat-cache.json');"
                      "await chats.set('chat-1', { text: 'hé' });"
                      "return await chats.get('chat-1')"),
            "{\"text\":\"hé\"}");
    });
    // Masking with perms::all keeps just the nine read, write and execute bits, which must equal
    // 0600: no access for group or others.
    EXPECT_EQ(std::filesystem::status(data() / "halvets-relay-cache.json").permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        // The fallback turns a missing key into the word 'absent', which tells it apart from a
        // stored value in the compared array.
        EXPECT_EQ(eval(shell,
                      "const cache = await __HALVETS__.store.load('halvets-relay-cache.json');"
                      "const chats = await __HALVETS__.store.load('halvets-chat-cache.json');"
                      "const snapshot = await cache.get('snapshot');"
                      "return [snapshot.at, snapshot.items, await chats.get('chat-1'), await chats.get('none') ?? 'absent']"),
            "[1,[\"a\"],{\"text\":\"hé\"},\"absent\"]");
    });
}

// The page's web storage lives in folders named by the identifier: it
// survives a restart, and a development build's is its own.
TEST_F(PageGuiTest, WebStorageSurvivesARestartAndIsTheIdentifiersOwn)
{
    // The order of the runs matters. Development must find null after release has already written,
    // which shows the two are separate; the last two runs then read back each identifier's own
    // value.
    const std::string release(config::k_identifier), development = release + ".dev";
    const struct {
        std::string identifier;
        std::string write; // empty: nothing written
        std::string seen;  // what the page finds before writing
    } runs[] = {
        {release, "release", "null"},
        {development, "development", "null"},
        {release, "", "\"release\""},
        {development, "", "\"development\""},
    };
    for (const auto& r : runs) {
        // Replaces the folders in the shell's options with those of this row's identifier. The row
        // is captured by reference, which holds because the run ends within the same loop turn.
        auto own_folders = [&](shell::GtkShell::Options& options) {
            options.folders = shell::AppFolders::standard(r.identifier).value();
        };
        gui::run_app(app::RunOptions {}, [&](shell::GtkShell& shell) {
            wait_for_page(shell);
            EXPECT_EQ(eval(shell, "return localStorage.getItem('kept')"), r.seen) << r.identifier;
            // Leaves the steps of this run only; the loop goes on to the next row.
            if (r.write.empty())
                return;
            eval(shell, "localStorage.setItem('kept', '" + r.write + "'); return true");
        }, gui::AfterSteps::Exit, own_folders);
    }
    // Both the data and the cache folder must exist for each identifier under the temporary home,
    // so neither build shares a folder with the other.
    for (const auto& identifier : {release, development}) {
        EXPECT_TRUE(std::filesystem::is_directory(m_home.path() / "data" / identifier / "webkit")) << identifier;
        EXPECT_TRUE(std::filesystem::is_directory(m_home.path() / "cache" / identifier / "webkit")) << identifier;
    }
}

TEST_F(PageGuiTest, FolderPickerAnswersTheFolderChosenInTheDialog)
{
    auto chosen = m_home.path() / "code";
    std::filesystem::create_directories(chosen);
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        shell::GtkShellDriver driver(shell);
        // Opens the dialog, selects the folder, accepts or cancels, and returns what the page was
        // given. It uses EXPECT throughout because ASSERT cannot be used in a function that
        // returns a value.
        auto pick = [&](bool accept) {
            // The promise is deliberately not awaited: it settles only after the dialog is
            // answered, which the lines below do. Undefined marks "no answer yet", since a
            // cancelled dialog answers null, and resetting it keeps the second pick from seeing
            // the first one's result.
            eval(shell, "window.__picked = undefined;"
                        "__HALVETS__.dialog.open({ directory: true, title: 'Choose a folder' })"
                        "  .then(v => window.__picked = v, e => window.__picked = 'error: ' + e); return true");
            EXPECT_TRUE(gui::pump_until([&] { return driver.folder_dialog_current().has_value(); }, gui::k_patience));
            EXPECT_TRUE(driver.set_folder_dialog_current(chosen.string()));
            // The dialog takes up the new folder in its own time, and answering before that could
            // return another one.
            EXPECT_TRUE(gui::pump_until([&] { return driver.folder_dialog_current() == chosen.string(); }, gui::k_patience));
            EXPECT_TRUE(driver.answer_folder_dialog(accept));
            EXPECT_TRUE(page_until(shell, "return window.__picked !== undefined"));
            return eval(shell, "return window.__picked");
        };
        EXPECT_EQ(pick(true), "\"" + chosen.string() + "\"");
        EXPECT_EQ(pick(false), "null");
    });
}

TEST_F(PageGuiTest, RefusedAndMissingCommandsAnswerWithTheirTexts)
{
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        // These calls reject with a plain string rather than an Error, so the caught value is
        // returned as it is, without reading a message from it.
        EXPECT_EQ(eval(shell, "try { await __HALVETS__.clipboardManager.readText() } catch (e) { return e }"),
            "\"Command plugin:clipboard-manager|read_text not allowed by ACL\"");
        EXPECT_EQ(eval(shell, "try { await __HALVETS__.dialog.save() } catch (e) { return e }"),
            "\"Command plugin:dialog|save not allowed by ACL\"");
        // An unknown command gets a different text from a forbidden one: "not found" instead of
        // "not allowed by ACL".
        EXPECT_EQ(eval(shell, "try { await __HALVETS__.core.invoke('repair_cli_installation', { requestAdmin: true }) }"
                              " catch (e) { return e }"),
            "\"Command repair_cli_installation not found\"");
        EXPECT_EQ(eval(shell, "return [await __HALVETS__.app.getVersion(), await __HALVETS__.app.getIdentifier(),"
                              " await __HALVETS__.path.homeDir()]"),
            "[\"2.19.0\",\"app.halvets.desktop\",\"" + m_home.path().string() + "\"]");
    });
}

TEST_F(PageGuiTest, PageResizeAndLogRecordsReachThePageAndTheWebviewLog)
{
    run_app(
        [&](shell::GtkShell& shell) {
            wait_for_page(shell);
            // The listener is in place before the resize, so the event cannot be missed.
            eval(shell, "window.__sizes = []; await __HALVETS__.window.onResized(s => window.__sizes.push(s));"
                        "await __HALVETS__.window.setSize(900, 640); return true");
            // Any matching entry will do, because other sizes may be reported along the way.
            EXPECT_TRUE(page_until(shell, "return window.__sizes.some(s => s.width === 900 && s.height === 640)"));
            // A stale revision: refused, so the keyring the other tests share is left as it was.
            eval(shell, "await __HALVETS__.log.debug('page debug line'); await __HALVETS__.log.warn('page warning line');"
                        "await __HALVETS__.log.error('page error line');"
                        "try { await __HALVETS__.core.invoke('write_auth_credentials', { input: { accessToken:"
                        " 'secret-access-value', refreshToken: 'secret-refresh-value', expectedRevision: 99,"
                        " reason: 'login' } }) } catch (e) {} return true");
        },
        true);
    // Read after run_app has returned, so the application is no longer writing to it. Each line
    // must carry its level and the label of the window that logged it.
    auto log = read(data() / "logs" / "webview.log");
    EXPECT_NE(log.find("[DEBUG][webview:main] page debug line"), std::string::npos) << log;
    EXPECT_NE(log.find("[WARN][webview:main] page warning line"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR][webview:main] page error line"), std::string::npos) << log;
    // The tokens were passed to a command in the run above, so each file in the folder is
    // searched, not just the page's log. A failure names the file without printing its text.
    for (const auto& file : std::filesystem::directory_iterator(data() / "logs")) {
        auto text = read(file.path());
        EXPECT_EQ(text.find("secret-access-value"), std::string::npos) << file.path();
        EXPECT_EQ(text.find("secret-refresh-value"), std::string::npos) << file.path();
    }
}

TEST_F(PageGuiTest, FocusMovesAreToldToTheWindowsPage)
{
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        ASSERT_EQ(eval(shell, "return await halvetsSample.openWorkspaceWindow('/w1/a', 'A')"), "\"workspace-1\"");
        wait_for_page(shell, "workspace-1");
        // Main's page listens while workspace-1 is the newest window, so the two focus calls below
        // give it a gain and then a loss.
        eval(shell, "window.__focus = []; await __HALVETS__.window.onFocusChanged(f => window.__focus.push(f)); return true");
        ASSERT_TRUE(shell.focus_window(gui::k_main));
        // Looks at the last entry only, so repeated events do no harm. On an empty list at(-1) is
        // undefined, which equals neither true nor false, and the wait goes on.
        EXPECT_TRUE(page_until(shell, "return window.__focus.at(-1) === true && await __HALVETS__.window.isFocused()"));
        ASSERT_TRUE(shell.focus_window("workspace-1"));
        EXPECT_TRUE(page_until(shell, "return window.__focus.at(-1) === false"));
    });
}

TEST_F(PageGuiTest, OnlyMainHandlesDeepLinks)
{
    auto socket = m_home.path() / "runtime" / "app.halvets.desktop.sock";
    app::RunOptions run;
    // The first link comes on the command line, as when the desktop starts the application to open
    // it.
    run.args = {"halvets-desktop", "halvets://open?halvet=h1"};
    // The socket lies in the temporary home, so an instance running outside the test is never
    // contacted.
    run.single_instance_socket = socket;
    gui::run_app(std::move(run), [&](shell::GtkShell& shell) {
        wait_for_page(shell);
        EXPECT_EQ(eval(shell, "return halvetsSample.deepLinks"), "[\"halvets://open?halvet=h1\"]");
        ASSERT_EQ(eval(shell, "return await halvetsSample.openWorkspaceWindow('/w1/a', 'A')"), "\"workspace-1\"");
        wait_for_page(shell, "workspace-1");

        // The second start runs on its own thread while this one keeps pumping the first
        // instance's events, which lets the link be received.
        std::thread second([&] {
            (void)platform::SingleInstance::acquire(socket, {"halvets-desktop", "halvets://cli-auth?code=42"}, "/", nullptr);
        });
        // EXPECT rather than ASSERT: returning early would destroy a thread that was not joined,
        // and that ends the whole process.
        EXPECT_TRUE(page_until(shell, "return halvetsSample.deepLinks.length === 2"));
        second.join();
        EXPECT_EQ(eval(shell, "return halvetsSample.deepLinks[1]"), "\"halvets://cli-auth?code=42\"");
        // The workspace page runs the same front end but must have received neither link.
        EXPECT_EQ(eval(shell, "return halvetsSample.deepLinks", "workspace-1"), "[]");
    });
}

} // namespace
