// The real application on GTK and WebKitGTK, under a virtual display: the
// sample front end, the page bridge, windows and the single instance.
#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <thread>

#include "app/services.h"
#include "config/app_config.h"
#include "gui_harness.h"
#include "platform/single_instance.h"
#include "util/read_file.h"

namespace {

using namespace std::chrono_literals;

// These tests run the real application inside the test process and drive its page from a callback,
// which the harness calls once set-up is done. Each step sends JavaScript through eval, which
// turns the main loop until the page answers, so the expected values are JSON text and strings
// carry their own quotation marks. When the callback returns, the harness asks the application to
// exit. Tests about a second start also give the run a socket, and start the other instance on a
// thread or as a process while this one keeps pumping. A test has to wait for the page, and
// register its listeners, before it triggers what they should see.
class AppGuiTest : public ::testing::Test {
protected:
    // Leaves the set-up steps at their default; a test that needs the standard ones builds its own
    // RunOptions and calls gui::run_app directly. `args` includes the program name first, and an
    // empty list becomes just "halvets-desktop" in the harness.
    int run_app(const std::function<void(shell::GtkShell&)>& steps, std::vector<std::string> args = {},
        std::optional<std::filesystem::path> socket = std::nullopt)
    {
        app::RunOptions run;
        run.args = std::move(args);
        run.single_instance_socket = std::move(socket);
        return gui::run_app(std::move(run), steps);
    }

    // Built before the test body runs, because the harness works out the application's folders
    // from the environment this sets. Its destructor deletes the folder, so whatever must outlive
    // the test is written elsewhere.
    gui::TempHome m_home;
};

using gui::eval;
using gui::wait_for_page;

// Once the page has loaded, its "deep-link://new-url" events collect in
// window.__links.
void record_deep_links(shell::GtkShell& shell)
{
    wait_for_page(shell);
    eval(shell, "window.__links = []; await __HALVETS__.event.listen('deep-link://new-url', e => "
                "window.__links.push(e.payload)); return true");
}

TEST_F(AppGuiTest, SamplePageLoadsItsModulesAndSeesThePageGlobal)
{
    int code = run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        EXPECT_EQ(eval(shell, "return window.__HALVETS__.window.label"), "\"" + gui::k_main + "\"");
        // Counts the names that are present as objects, so all nine must be there; a lower number
        // says how many are missing, not which.
        EXPECT_EQ(eval(shell,
                      "return ['clipboardManager','deepLink','dialog','log','notification','opener','store','updater',"
                      "'windowState'].filter(p => typeof window.__HALVETS__[p] === 'object').length"),
            "9");
        EXPECT_EQ(eval(shell, "return typeof window.__HALVETS__.core.invoke"), "\"function\"");
    });
    // The harness exits with 0 after the steps; a run stopped by its watchdog gives 99 and a shell
    // that could not be built gives -1.
    EXPECT_EQ(code, 0);
}

TEST_F(AppGuiTest, InlineScriptWithoutHashIsBlocked)
{
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        // The pause leaves time for a late run of the script, and the comparison with true gives a
        // plain false when the flag was never set.
        EXPECT_EQ(eval(shell,
                      "const s = document.createElement('script');"
                      "s.textContent = 'window.__inlineRan = true';"
                      "document.body.appendChild(s);"
                      "await new Promise(r => setTimeout(r, 200));"
                      "return window.__inlineRan === true"),
            "false");
    });
}

TEST_F(AppGuiTest, InvokeAnswersCommandsAndFailures)
{
    run_app(
        [&](shell::GtkShell& shell) {
            wait_for_page(shell);
            // The page took the launch link as it started; it is handed out once.
            EXPECT_EQ(eval(shell, "return halvetsSample.deepLinks"), "[\"halvets://open/w1\"]");
            EXPECT_EQ(eval(shell, "return await __HALVETS__.core.invoke('take_launch_deep_links')"), "[]");
            EXPECT_EQ(eval(shell, "try { await __HALVETS__.core.invoke('x'); return 'answered' } catch (e) { return e }"),
                "\"Command x not found\"");
            EXPECT_EQ(eval(shell, "try { await __HALVETS__.core.invoke('plugin:window|frobnicate'); } catch (e) { return e }"),
                "\"Command plugin:window|frobnicate not allowed by ACL\"");
        },
        {"halvets-desktop", "halvets://open/w1"});
}

// The large value's length can be worked out by hand: the special characters take 11 UTF-16 units,
// the emoji counting as two, and 11 + 4093 = 4104, times 256 is 1050624.
TEST_F(AppGuiTest, InvokeCarriesStructuredFailuresAndLargeTextUnchanged)
{
    // The standard set-up, for the vault whose refusals are structured.
    app::RunOptions run;
    run.setup_steps = app::standard_setup_steps;
    gui::run_app(std::move(run), [&](shell::GtkShell& shell) {
        wait_for_page(shell);
        // The vault is new in this test's own home, so its revision is 0 and an expected 99
        // conflicts. Reading the fields of the caught value shows that the refusal arrives as an
        // object, not as text.
        EXPECT_EQ(eval(shell,
                      "try { await __HALVETS__.core.invoke('get_or_create_device_refresh_secret',"
                      "  { input: { expectedRevision: 99 } }); return 'answered' }"
                      "catch (e) { return [typeof e, e.status, e.revision] }"),
            "[\"object\",\"conflict\",0]");
        // Quotation marks, backslashes, control characters and text beyond
        // ASCII at the ends of plain runs, in a value of about 1 MiB, there
        // and back.
        EXPECT_EQ(eval(shell,
                      "const value = ('a\"b\\\\c\\n\\u0001\\u00e9\\u20ac\\ud83d\\ude00' + 'x'.repeat(4093)).repeat(256);"
                      "const back = new Promise(r => __HALVETS__.event.listen('large', e => r(e.payload)));"
                      "await __HALVETS__.event.emit('large', value);"
                      "const payload = await back;"
                      "return payload === value ? value.length : payload.length"),
            "1050624");
    });
}

TEST_F(AppGuiTest, ForgedMessageWithoutTheKeyGetsNoAnswer)
{
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        // Posts straight to the web view's message handler, going round the page's invoke
        // function. A rejection would count as an answer too, so the expected result is that the
        // promise is still unsettled after 500 ms.
        EXPECT_EQ(eval(shell,
                      "const forged = window.webkit.messageHandlers.halvets.postMessage("
                      "  JSON.stringify({ key: 'guess', cmd: 'take_launch_deep_links', args: {} }));"
                      "const quiet = new Promise(r => setTimeout(() => r('no answer'), 500));"
                      "return await Promise.race([forged.then(() => 'answered', () => 'rejected'), quiet])"),
            "\"no answer\"");
    });
}

// Both sides are compared as JSON text, in which -0 is written as 0, so its sign is not checked.
// The nesting of 100 is readable here, while the next test's 200 goes past the reader's limit.
TEST_F(AppGuiTest, ValuesCrossTheChannelBothWaysUnchanged)
{
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        // Each value goes out as an argument and comes back as an answer; the
        // names of those that came back different.
        EXPECT_EQ(eval(shell,
                      "const cases = {"
                      "  separators: 'line\\u2028paragraph\\u2029end',"
                      "  pair: 'smile \\ud83d\\ude00',"
                      "  controls: '\\u0000\\u001f\\u007f',"
                      "  numbers: [2 ** 64, -(2 ** 63), Number.MAX_SAFE_INTEGER, 0.1, -1e-300, 1e300, -0],"
                      "  deep: JSON.parse('['.repeat(100) + '1' + ']'.repeat(100)),"
                      "  large: ('\\u00e9\\u20ac' + 'x'.repeat(4094)).repeat(256),"
                      "};"
                      "const store = await __HALVETS__.store.load('round-trip.json');"
                      "const changed = [];"
                      "for (const [name, value] of Object.entries(cases)) {"
                      "  await store.set(name, value);"
                      "  if (JSON.stringify(await store.get(name)) !== JSON.stringify(value)) changed.push(name);"
                      "}"
                      "return changed"),
            "[]");
    });
}

TEST_F(AppGuiTest, RequestThatCannotBeReadIsAnsweredWithWhyNotSilence)
{
    struct Case {
        const char* call;
        const char* answer; // the failure's text, up to the position
    };
    const Case cases[] = {
        {"__HALVETS__.core.invoke('take_launch_deep_links', { text: '\\ud800' })",
            "Command take_launch_deep_links failed: unexpected end of hex escape"},
        {"__HALVETS__.core.invoke('take_launch_deep_links', { text: 'a\\udc00b' })",
            "Command take_launch_deep_links failed: lone trailing surrogate in hex escape"},
        {"__HALVETS__.core.invoke('take_launch_deep_links', { deep: JSON.parse('['.repeat(200) + ']'.repeat(200)) })",
            "Command take_launch_deep_links failed: recursion limit exceeded"},
        // Nothing to name when the name itself can't be read.
        {"__HALVETS__.core.invoke('take_\\ud800')", "unexpected end of hex escape"},
    };
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        for (const auto& c : cases) {
            // The ten-second race turns silence into the text 'no answer', which fails the
            // comparison and names the call, instead of leaving eval to wait out its own limit.
            auto answer = eval(shell,
                std::string("const quiet = new Promise(r => setTimeout(() => r('no answer'), 10000));"
                            "return await Promise.race([")
                    + c.call + ".then(() => 'answered', e => e), quiet])");
            // Compares just the start, since the column depends on the length of the request. The
            // leading quotation mark is there because eval returns the failure as a JSON string.
            EXPECT_TRUE(answer.starts_with("\"" + std::string(c.answer) + " at line 1 column ")) << c.call << ": " << answer;
        }
        // The channel still works after them.
        EXPECT_EQ(eval(shell, "return await __HALVETS__.core.invoke('take_launch_deep_links')"), "[]");
    });
}

TEST_F(AppGuiTest, PageThatIsNotOursGetsNoBridgeAndNoAnswers)
{
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        // An ASSERT that fails in here returns from the callback alone; the harness still ends the
        // application afterwards.
        ASSERT_TRUE(shell.create_window([] {
            config::WindowConfig window;
            window.label = "workspace-2";
            window.url = "about:blank";
            return window;
        }()));
        // wait_for_page would not do here: it looks for the sample page's root element, which
        // about:blank does not have.
        EXPECT_TRUE(gui::pump_until([&] { return eval(shell, "return document.readyState", "workspace-2") == "\"complete\""; }, gui::k_patience));
        EXPECT_EQ(eval(shell, "return typeof window.__HALVETS__ + ' ' + typeof window.__halvetsDeliver", "workspace-2"),
            "\"undefined undefined\"");
        // The raw message handler can be reached from this page as well, so what is checked is
        // that the application stays silent to it.
        EXPECT_EQ(eval(shell,
                      "const sent = window.webkit.messageHandlers.halvets.postMessage("
                      "  JSON.stringify({ key: 'guess', cmd: 'read_auth_credentials', args: {} }));"
                      "const quiet = new Promise(r => setTimeout(() => r('no answer'), 300));"
                      "return await Promise.race([sent.then(() => 'answered', () => 'rejected'), quiet])",
                      "workspace-2"),
            "\"no answer\"");
    });
}

TEST_F(AppGuiTest, WindowCreatedHiddenByThePageBecomesVisible)
{
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        EXPECT_EQ(eval(shell,
                      "await __HALVETS__.window.create('workspace-1', { url: '/', title: 'W', visible: false });"
                      "return true"),
            "true");
        // Nothing in the test shows the window, which was asked for with visible: false. A label
        // without a known visibility does not compare equal to true, so the wait goes on.
        EXPECT_TRUE(gui::pump_until([&] { return gui::window_visible(shell, "workspace-1") == true; }, gui::k_patience));
        wait_for_page(shell, "workspace-1");
        EXPECT_EQ(eval(shell, "return window.__HALVETS__.window.label", "workspace-1"), "\"workspace-1\"");
    });
}

TEST_F(AppGuiTest, SecondStartDeliversItsDeepLinkToTheFirst)
{
    // TempHome has already created the runtime folder, and both starts must name the same path to
    // meet.
    auto socket = m_home.path() / "runtime" / "app.halvets.desktop.sock";
    run_app(
        [&](shell::GtkShell& shell) {
            record_deep_links(shell);
            std::optional<platform::SingleInstance::Role> role;
            // On its own thread, because this one has to keep the main loop turning for the link
            // to reach the page.
            std::thread second([&] {
                auto acquired = platform::SingleInstance::acquire(socket, {"halvets-desktop", "halvets://open/abc"}, "/",
                    nullptr);
                if (acquired)
                    role = acquired->role;
            });
            EXPECT_TRUE(gui::pump_until([&] { return eval(shell, "return window.__links.length") == "1"; }, gui::k_patience));
            // Joined after the pumping, since joining first would stop the main loop. `role` is
            // written by the thread and may be read from here on; it stays empty if acquire
            // failed.
            second.join();
            EXPECT_EQ(role, platform::SingleInstance::Role::Secondary);
            EXPECT_EQ(eval(shell, "return window.__links"), "[[\"halvets://open/abc\"]]");
        },
        {"halvets-desktop"}, socket);
}

// Runs `argv` to its end with `env` added to the program's environment
// (platform/environment, where TempHome put its folders; quiet:
// without its standard output); its
// exit status, or -1 when it could not start.
int run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool quiet = false)
{
    // These pointers borrow the strings in `argv`, which must stay unchanged until the program has
    // ended. GLib wants a null pointer at the end of the list.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    platform::EnvPairs added;
    // Each entry must have the form NAME=value. It is split at the first equals sign, so the value
    // may contain more of them.
    for (const auto& pair : env) {
        auto eq = pair.find('=');
        added.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    }
    auto entries = platform::environment::compose(platform::environment::snapshot(), {}, added);
    std::vector<char*> envp;
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    int status = -1;
    GError* error = nullptr;
    // Blocks the calling thread until the program ends, so a test whose application is running
    // calls this from another thread. The search flag finds names such as "cmake" and "gio"
    // through PATH.
    bool ran = g_spawn_sync(nullptr, args.data(), envp.data(),
        GSpawnFlags(G_SPAWN_SEARCH_PATH | (quiet ? G_SPAWN_STDOUT_TO_DEV_NULL : 0)), nullptr, nullptr, nullptr, nullptr,
        &status, &error);
    if (!ran) {
        ADD_FAILURE() << argv[0] << ": " << error->message;
        g_error_free(error);
        return -1;
    }
    // A failure returns the raw wait status, not the exit code: on Linux, exit code 3 comes back
    // as 768. Callers should compare with 0 alone.
    return g_spawn_check_wait_status(status, nullptr) ? 0 : status;
}

TEST_F(AppGuiTest, DesktopOpensLinkInRunningApp)
{
    // Installed as a user would, the desktop's own opener starts the installed
    // executable, which hands the link to this instance.
    auto prefix = m_home.path() / "prefix";
    ASSERT_EQ(run_to_end({"cmake", "--install", HALVETS_GUI_OUTPUT_DIR, "--prefix", prefix.string()}, {}, true), 0);
    // Points gio at the desktop files of the fresh installation; it is set for that one child
    // process, not for this one.
    std::string data_dirs = "XDG_DATA_DIRS=" + (prefix / "share").string();
    // The installed executable is not told this path, so it must be the one that it works out for
    // itself from the runtime folder.
    auto socket = m_home.path() / "runtime" / "app.halvets.desktop.sock";
    run_app(
        [&](shell::GtkShell& shell) {
            record_deep_links(shell);
            int opened = -1;
            std::thread opener([&] { opened = run_to_end({"gio", "open", "halvets://x/y"}, {data_dirs}); });
            EXPECT_TRUE(gui::pump_until([&] { return eval(shell, "return window.__links.length") == "1"; }, gui::k_patience));
            opener.join();
            EXPECT_EQ(opened, 0);
            EXPECT_EQ(eval(shell, "return window.__links"), "[[\"halvets://x/y\"]]");
        },
        {"halvets-desktop"}, socket);
}

// A later start of the real executable whose command line is too long to
// hand over: it drops its arguments and ends, and this instance, told
// so, logs the drop and brings its hidden main window forward.
TEST_F(AppGuiTest, OverlongSecondStartEndsAndActivates)
{
    auto socket = m_home.path() / "runtime" / "app.halvets.desktop.sock";
    auto log_file = m_home.path() / "data" / "app.halvets.desktop" / "logs" / "halvets-desktop.log";
    run_app(
        [&](shell::GtkShell& shell) {
            record_deep_links(shell);
            // Hidden, and checked to be hidden, before the second start, so that the window being
            // visible later is a change made during it.
            ASSERT_TRUE(shell.hide_window(gui::k_main));
            ASSERT_EQ(gui::window_visible(shell, gui::k_main), false);

            // The link is 22 + 102400 = 102422 bytes, which stays under Linux's limit of 128 KiB
            // for a single argument, so the process can still be started.
            std::string link = "halvets://open?halvet=" + std::string(100 * 1024, 'x');
            std::vector<char*> argv {const_cast<char*>(HALVETS_DESKTOP_EXECUTABLE), link.data(), nullptr};
            // The program's environment, where TempHome put its folders.
            auto entries = platform::environment::snapshot();
            std::vector<char*> envp;
            for (auto& entry : entries)
                envp.push_back(entry.data());
            envp.push_back(nullptr);
            GPid pid = 0;
            GError* error = nullptr;
            // Without the do-not-reap flag GLib would collect the child itself, and the waitpid
            // below could not get its status.
            ASSERT_TRUE(g_spawn_async(nullptr, argv.data(), envp.data(),
                GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, &pid, &error))
                << error->message;
            int status = 0;
            // Pumped: this instance keeps answering while it waits.
            bool ended = gui::pump_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, gui::k_patience);
            // Ends and collects the child before the assertion leaves the callback, so that it
            // does not outlive the test.
            if (!ended) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            ASSERT_TRUE(ended) << "the second start is still running";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

            EXPECT_TRUE(gui::pump_until([&] { return gui::window_visible(shell, gui::k_main) == true; }, gui::k_patience));
            // An unreadable log becomes empty text, so it fails the search below like a missing
            // message does. The search depends on the application's exact wording.
            auto log = util::read_file(log_file, util::k_store_file_limit).value_or("");
            EXPECT_NE(log.find("The command line of a later start was too long to hand over: its arguments were dropped"),
                std::string::npos)
                << log;
            EXPECT_EQ(eval(shell, "return window.__links"), "[]");
        },
        {"halvets-desktop"}, socket);
}

TEST_F(AppGuiTest, ScreenshotOfTheMainWindowIsNotBlank)
{
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        // Written to the build's output folder, not the temporary home, so the picture remains
        // after the test.
        auto path = std::filesystem::path(HALVETS_GUI_OUTPUT_DIR) / "main-window.png";
        // Empty until the callback has run; then it holds either the count or an error, which is
        // why the checks below unwrap it in two steps.
        std::optional<util::Result<std::size_t>> colours;
        shell::GtkShellDriver(shell).snapshot_png(gui::k_main, path.string(), [&](util::Result<std::size_t> r) { colours = std::move(r); });
        ASSERT_TRUE(gui::pump_until([&] { return colours.has_value(); }, gui::k_patience));
        ASSERT_TRUE(*colours) << colours->error().message();
        EXPECT_GT(**colours, 2u) << "the screenshot at " << path << " is blank";
        std::printf("screenshot of the main window: %s\n", path.c_str());
    });
}

} // namespace
