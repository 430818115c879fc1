/*
 * Drives the shell's page commands end to end against a headless shell and compares the JSON text
 * that comes back. For each test the fixture starts the shell on its own thread, and the test
 * thread sends commands through call(), which takes the page's route with its permission check, or
 * through call_granted(), which runs a table entry directly. Tests then look at what the commands
 * left behind in the shell, the fake opener and notifier, the stores and the disk. Many tables of
 * cases are sequences in which one row depends on the rows before it, so their order matters.
 */
#include "commands/shell_commands.h"

#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "platform/environment.h"
#include "platform/notifier.h"
#include "config/window_labels.h"
#include "shell/app_state.h"
#include "shell/headless/headless_shell.h"
#include "tests/fixtures/recording_opener.h"
#include "util/atomic_file.h"
#include "util/read_file.h"

namespace commands {
namespace {

using util::Json;

// The caller's label in call() and call_granted() unless a test passes another, so a command sent
// without a "label" argument acts on this window.
const std::string k_main(config::k_main_window_label);

// The headless application running on its own main thread, with the
// configured windows created and the built-in commands installed.
class ShellCommandsTest : public ::testing::Test {
protected:
    // The folder name joins the process id and the running test's name, so two test processes at
    // the same time, or two tests of one process, do not share files. Everything the commands look
    // up is registered before the loop thread starts, and the constructor returns only once the
    // shell has called its setup callback.
    ShellCommandsTest()
        : m_removed_last{std::filesystem::temp_directory_path()
              / ("halvets-shell-commands-" + std::to_string(::getpid()) + "-"
                  + ::testing::UnitTest::GetInstance()->current_test_info()->name())}
        , m_root(m_removed_last.path)
        , m_shell(shell::folders_under(m_root))
    {
        m_opener = std::make_shared<fixtures::RecordingOpener>();
        m_shell.manage<platform::Opener>(m_opener);
        m_stores = std::make_shared<util::KvStores>(m_root / "data");
        m_shell.manage(m_stores);
        m_shell.manage(std::make_shared<StoreResources>());
        m_notifier = std::make_shared<FakeNotifier>();
        m_shell.manage<platform::Notifier>(m_notifier);
        // The handler captures the fixture and uses m_dispatcher, so it must not run after the
        // fixture's members are gone. The destructor ensures this by joining the loop thread
        // first.
        m_shell.set_plugin_handler(
            [this](shell::InvokeRequest& request) { return handle_shell_command(m_shell, request, m_dispatcher); });
        std::promise<void> ready;
        // The future has to be taken before the promise is moved into the thread's lambda, since
        // the moved-from promise no longer has a shared state to hand out.
        auto started = ready.get_future();
        auto context = std::make_shared<const config::AppContext>(config::build_app_context());
        // The lambda is mutable because set_value() changes the promise it owns. run() holds this
        // thread until the shell exits, and the promise lives in the lambda for that whole time,
        // so the setup callback can refer to it.
        m_loop = std::thread([this, context, ready = std::move(ready)]() mutable {
            (void)m_shell.run(context, [&ready](shell::Shell&) -> util::Result<void> {
                ready.set_value();
                return {};
            });
        });
        // Without this wait a test could send its first command before the setup callback has run.
        started.wait();
    }

    // The order matters: exit() lets run() return, join() waits for that, and only then is the
    // fixture's reference to the stores dropped. Destroying m_loop while it is still joinable
    // would end the whole test process through std::terminate.
    ~ShellCommandsTest() override
    {
        m_shell.exit(0);
        m_loop.join();
        m_stores.reset();
    }

    // Stands in for the notification service. show() accepts a notification and drops it, and
    // available() reports a flag that the test sets.
    struct FakeNotifier : platform::Notifier {
        util::Result<void> show(const std::string&, const std::optional<std::string>&,
            const std::optional<std::string>&) override
        {
            return {};
        }
        bool available() override { return answers; }
        // Atomic because the test thread changes it while the shell's loop is running on another
        // thread. It starts as false, so the permission commands first answer "denied".
        std::atomic<bool> answers {false};
    };

    // Blocks until the answer has arrived, so one call is finished before the next is sent and a
    // table of steps runs strictly in order. It must be called from the test thread: on the main
    // thread it would wait for work which that same thread has to do.
    shell::Answer call(const std::string& command, Json args = Json::object(), const std::string& label = k_main)
    {
        return m_shell.invoke(label, command, std::move(args)).get();
    }

    // Runs a command of the table as if the permission set granted it.
    shell::Answer call_granted(const std::string& command, Json args = Json::object())
    {
        // The answer can arrive while the main thread is still in the task,
        // so the task owns what it reads.
        auto answered = std::make_shared<std::promise<shell::Answer>>();
        // Taken before posting, so the test thread waits on its own future and touches the promise
        // no further. The promise is shared by the task and the responder, whichever of them
        // finishes last.
        auto future = answered->get_future();
        m_shell.post_to_main([this, command, args = std::move(args), answered]() mutable {
            shell::InvokeRequest request;
            request.command = command;
            request.body = std::move(args);
            request.window_label = k_main;
            request.webview_label = k_main;
            request.responder = shell::Responder([answered](shell::Answer a) { answered->set_value(std::move(a)); });
            // Looks the command up by exact name and hands it straight to the dispatcher, which
            // skips the page's permission check. The name must be in k_shell_commands, because an
            // answer is produced only by running a matching entry.
            for (const auto& entry : k_shell_commands) {
                if (entry.name == command) {
                    m_dispatcher.run(entry, request);
                    break;
                }
            }
        });
        return future.get();
    }

    // Removes the test's folder after the shell and its stores are gone, so
    // no delayed store save writes into a folder being removed.
    struct RemovedLast {
        std::filesystem::path path;
        // Runs even when a test stops early at a failed ASSERT, since the fixture is destroyed
        // either way.
        ~RemovedLast() { std::filesystem::remove_all(path); }
    };
    // Must stay the first member. Members are destroyed in reverse order of declaration, so this
    // one goes after m_shell and m_stores, and m_root is initialized from its path, which needs it
    // to be built earlier.
    RemovedLast m_removed_last;
    std::filesystem::path m_root;
    shell::HeadlessShell m_shell;
    std::shared_ptr<util::KvStores> m_stores;
    std::shared_ptr<FakeNotifier> m_notifier;
    dispatch::Pools m_pools;
    // Declared after m_shell and m_pools because it is constructed from both. It is therefore also
    // destroyed before them.
    dispatch::Dispatcher m_dispatcher{m_shell, {}, m_pools};
    std::shared_ptr<fixtures::RecordingOpener> m_opener;
    std::thread m_loop;
};

// One command with the answer it should give. In tables of successes the answer is the exact JSON
// text. In tables of failures it is the bare message, which the loop turns into a JSON string
// before comparing.
struct Case {
    const char* command;
    Json args;
    const char* answer; // the answer's JSON text
};

// Sends granted and refused commands down the page's route. The wording of a failure tells which
// stage refused: bad arguments name the missing key, a missing window is "window not found", and a
// command outside the permission set is "not allowed by ACL".
TEST_F(ShellCommandsTest, CommandsAnswerThroughThePermissionSet)
{
    // Several rows rely on defaults: emit_to without a payload sends null, set_title without a
    // label acts on the caller, and get_current answers null because this test registers no deep
    // link state.
    const Case successes[] = {
        {"plugin:event|emit", {{"event", "e"}, {"payload", {{"a", 1}}}}, "null"},
        {"plugin:event|emit_to", {{"target", k_main}, {"event", "e"}}, "null"},
        {"plugin:window|get_all_windows", Json::object(), "[\"main\"]"},
        {"plugin:window|set_title", {{"value", "T"}}, "null"},
        {"plugin:window|set_focus", {{"label", k_main}}, "null"},
        {"plugin:window|outer_position", Json::object(), "{\"x\":0,\"y\":0}"},
        {"plugin:deep-link|get_current", Json::object(), "null"},
        {"plugin:log|log", {{"level", 4}, {"message", "from the page"}}, "null"},
        {"plugin:opener|open_url", {{"url", "https://example.com/a"}}, "null"},
    };
    for (const auto& c : successes) {
        auto answer = call(c.command, c.args);
        EXPECT_TRUE(answer.ok) << c.command << ": " << answer.json;
        EXPECT_EQ(answer.json, c.answer) << c.command;
    }
    EXPECT_EQ(m_opener->opened, std::vector<std::string>{"https://example.com/a"});
    // Only the two event rows may add to this list. The plain emit carries no label, while emit_to
    // carries its target's. The size is an ASSERT because the lines below index into the list.
    auto emitted = m_shell.emitted();
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].label, std::nullopt);
    EXPECT_EQ(emitted[0].payload, "{\"a\":1}");
    EXPECT_EQ(emitted[1].label, std::optional<std::string>(k_main));
    EXPECT_EQ(emitted[1].payload, "null");

    // These rows must leave no trace. The two opener rows cover separate refusals, one for the
    // URL's scheme and one for naming a program in "with", and the count after the loop shows that
    // neither reached the opener.
    const Case failures[] = {
        {"plugin:event|emit", Json::object(),
            "invalid args `event` for command `plugin:event|emit`: command plugin:event|emit missing required key event"},
        {"plugin:event|emit_to", {{"event", "e"}},
            "invalid args `target` for command `plugin:event|emit_to`: command plugin:event|emit_to missing required key "
            "target"},
        {"plugin:window|set_title", Json::object(),
            "invalid args `value` for command `plugin:window|set_title`: command plugin:window|set_title missing required "
            "key value"},
        {"plugin:webview|create_webview_window", Json::object(),
            "invalid args `options` for command `plugin:webview|create_webview_window`: command "
            "plugin:webview|create_webview_window missing required key options"},
        {"plugin:window|set_focus", {{"label", "nowhere"}}, "window not found"},
        {"plugin:window|hide", Json::object(), "Command plugin:window|hide not allowed by ACL"},
        {"plugin:window|frobnicate", Json::object(), "Command plugin:window|frobnicate not allowed by ACL"},
        {"plugin:path|join", Json::object(), "Command plugin:path|join not found"},
        {"plugin:clipboard-manager|read_text", Json::object(), "Command plugin:clipboard-manager|read_text not allowed by ACL"},
        {"plugin:dialog|message", {{"message", "m"}}, "Command plugin:dialog|message not allowed by ACL"},
        {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
        {"plugin:opener|open_url", {{"url", "https://example.com"}, {"with", "firefox"}},
            "Not allowed to open url https://example.com with firefox"},
    };
    for (const auto& c : failures) {
        auto answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.command;
        // Json(c.answer) makes a JSON string of the message, so window not found is compared as
        // "window not found" with its quotes, and any character that needs escaping is escaped the
        // same way on both sides.
        EXPECT_EQ(answer.json, util::to_compact_json(Json(c.answer))) << c.command;
    }
    EXPECT_EQ(m_opener->opened.size(), 1u) << "a refused URL is never opened";
}

// Follows one window from creation to closing. The page gives a width of 640 and no height, so the
// size comes back as 640 by 600, the 600 being the default. Keys in the answer are in alphabetical
// order, which is why height comes first.
TEST_F(ShellCommandsTest, PageCreatesAndClosesAWindow)
{
    auto created = call("plugin:webview|create_webview_window",
        {{"options", {{"label", "workspace-1"}, {"url", "/"}, {"width", 640}, {"visible", false}}}});
    ASSERT_TRUE(created.ok) << created.json;
    auto window = m_shell.window("workspace-1");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->config.width, 640);
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(call("plugin:window|outer_size", {{"label", "workspace-1"}}).json, "{\"height\":600,\"width\":640}");
    EXPECT_TRUE(call("plugin:window|close", {{"label", "workspace-1"}}).ok);
    // Checked right after the answer to close arrives, so closing has to be complete by the time
    // the command answers.
    EXPECT_FALSE(m_shell.has_window("workspace-1"));
}

// Registers the state after the shell has started, so the command has to look it up when it is
// called. Without it the same command answers null, as the first test expects.
TEST_F(ShellCommandsTest, CurrentDeepLinksAreThoseTheApplicationKnows)
{
    auto state = std::make_shared<shell::DeepLinkState>();
    {
        // The state is shared with the shell, so the list is changed only under its mutex.
        util::MutexLock lock(state->mutex);
        state->current = {"halvets://open/x"};
    }
    m_shell.manage(state);
    EXPECT_EQ(call("plugin:deep-link|get_current").json, "[\"halvets://open/x\"]");
}

// Walks one store through its whole life, from load to closing its id, then checks what the
// desktop side and the disk see of the page's values.
TEST_F(ShellCommandsTest, StoreKeepsThePagesValuesInOneSharedFile)
{
    auto loaded = call("plugin:store|load", {{"path", "halvets-auth.json"}, {"defaults", {{"theme", "dark"}}}});
    ASSERT_TRUE(loaded.ok) << loaded.json;
    // The answer to load is a bare number, and the later commands send it back as "rid". It is
    // parsed rather than written out, so the test does not depend on which number the first store
    // gets.
    Json rid = Json::parse(loaded.json);
    // "./halvets-auth.json" normalizes to "halvets-auth.json", so both loads find the same entry.
    // The second load passes no defaults, and the first load's defaults stay in force, which the
    // reset step below relies on.
    EXPECT_EQ(call("plugin:store|load", {{"path", "./halvets-auth.json"}}).json, loaded.json) << "one id per file";
    EXPECT_EQ(call("plugin:store|get_store", {{"path", "halvets-auth.json"}}).json, loaded.json);
    // Asking for a store that was not loaded answers null and does not open it.
    EXPECT_EQ(call("plugin:store|get_store", {{"path", "other.json"}}).json, "null");

    // The place of save decides what reload brings back. It writes theme and workspace; then theme
    // is deleted, and reset leaves only the default theme. Reload reads the file again, so both
    // keys return. Deleting theme twice answers true and then false, because the second time the
    // key is gone.
    const Case steps[] = {
        {"plugin:store|set", {{"rid", rid}, {"key", "workspace"}, {"value", "w1"}}, "null"},
        {"plugin:store|get", {{"rid", rid}, {"key", "workspace"}}, "[\"w1\",true]"},
        {"plugin:store|get", {{"rid", rid}, {"key", "absent"}}, "[null,false]"},
        {"plugin:store|has", {{"rid", rid}, {"key", "theme"}}, "true"},
        {"plugin:store|keys", {{"rid", rid}}, "[\"theme\",\"workspace\"]"},
        {"plugin:store|values", {{"rid", rid}}, "[\"dark\",\"w1\"]"},
        {"plugin:store|entries", {{"rid", rid}}, "[[\"theme\",\"dark\"],[\"workspace\",\"w1\"]]"},
        {"plugin:store|length", {{"rid", rid}}, "2"},
        {"plugin:store|save", {{"rid", rid}}, "null"},
        {"plugin:store|delete", {{"rid", rid}, {"key", "theme"}}, "true"},
        {"plugin:store|delete", {{"rid", rid}, {"key", "theme"}}, "false"},
        {"plugin:store|reset", {{"rid", rid}}, "null"},
        {"plugin:store|entries", {{"rid", rid}}, "[[\"theme\",\"dark\"]]"},
        {"plugin:store|reload", {{"rid", rid}}, "null"},
        {"plugin:store|entries", {{"rid", rid}}, "[[\"theme\",\"dark\"],[\"workspace\",\"w1\"]]"},
        {"plugin:store|clear", {{"rid", rid}}, "null"},
        {"plugin:store|length", {{"rid", rid}}, "0"},
        {"plugin:resources|close", {{"rid", rid}}, "null"},
    };
    for (const auto& c : steps) {
        auto answer = call(c.command, c.args);
        EXPECT_TRUE(answer.ok) << c.command << " " << c.args << ": " << answer.json;
        EXPECT_EQ(answer.json, c.answer) << c.command << " " << c.args;
    }
    // The last step closed the id, so using it again must fail by name instead of reaching the
    // store, although the file itself is still there.
    EXPECT_EQ(call("plugin:store|get", {{"rid", rid}, {"key", "k"}}).json,
        "\"resource id " + rid.dump() + " is invalid\"");

    // The desktop side's own reader of the file sees the page's values.
    call("plugin:store|load", {{"path", "shared.json"}});
    // The id is fetched with get_store, which works because the load above was made by the same
    // webview.
    ASSERT_TRUE(call("plugin:store|set", {{"rid", Json::parse(call("plugin:store|get_store", {{"path", "shared.json"}}).json)},
                         {"key", "k"}, {"value", {1, 2}}}).ok);
    // m_stores is the very object the commands use, so the value is visible here without a save
    // command. The braces {1, 2} make a JSON array.
    EXPECT_EQ((*m_stores->store("shared.json"))->get("k"), Json({1, 2}));
    auto file = m_root / "data" / "halvets-auth.json";
    ASSERT_TRUE(std::filesystem::exists(file));
    // Masking with perms::all leaves just the permission bits, and the comparison is exact: read
    // and write for the owner, nothing for group or others.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Pins which rule refuses which path. Both load and get_store are tried, since each checks the
// path on its own and must give the same message.
TEST_F(ShellCommandsTest, StorePathsStayInTheDataFolder)
{
    using namespace std::string_literals;
    const std::string outside = "it must stay in the application's data folder";
    const std::string no_file = "it names no file";
    const std::string nul = "it must not contain a NUL character";
    // The rules apply in order. "dir/.." and "a/../../b.json" have a file name but contain "..",
    // so they count as outside, while "x/" and "a/." name no file. The last two rows need the s
    // suffix: without it the string would end at the NUL, and "..\0" would be refused as ".."
    // instead.
    const std::pair<std::string, std::string> refused[] = {
        {"../outside.json", outside},
        {"/etc/passwd", "it must be relative to the application's data folder"},
        {"", no_file},
        {"a/../../b.json", outside},
        {"dir/..", outside},
        {".", no_file},
        {"a/.", no_file},
        {"x/.", no_file},
        {"x/", no_file},
        {"halvets-window-session.json\0x"s, nul},
        {"..\0"s, nul},
    };
    for (const auto& [path, why] : refused) {
        for (const char* command : {"plugin:store|load", "plugin:store|get_store"}) {
            auto answer = call(command, {{"path", path}});
            EXPECT_FALSE(answer.ok) << command << " " << Json(path);
            EXPECT_EQ(answer.json, Json("Invalid store path " + path + ": " + why).dump()) << command << " " << Json(path);
        }
    }
    EXPECT_TRUE(call("plugin:store|load", {{"path", "nested/cache.json"}}).ok);
    // A "." in the middle is harmless and is accepted, unlike "a/." where it is the last part.
    EXPECT_TRUE(call("plugin:store|load", {{"path", "a/./b.json"}}).ok);
    // The place "../outside.json" would lead to from the data folder. The refused paths must
    // create nothing, and the load of "a/./b.json" must not have made the folder "a" either, since
    // "a/." exists as soon as that folder does.
    EXPECT_FALSE(std::filesystem::exists(m_root / "outside.json"));
    EXPECT_FALSE(std::filesystem::exists(m_root / "data" / "x"));
    EXPECT_FALSE(std::filesystem::exists(m_root / "data" / "a" / "."));
}

// A link planted in the data folder leads no store out of it: the page is
// told, and the files outside stay as they were.
TEST_F(ShellCommandsTest, StoreRefusesLinksInTheDataFolder)
{
    namespace fs = std::filesystem;
    auto data = m_root / "data";
    auto outside = m_root / "outside";
    // Loading does not create this folder in time for the links, so the test makes it itself.
    fs::create_directories(data);
    fs::create_directories(outside);
    ASSERT_TRUE(util::write_file_atomic(outside / "x.json", "{\"secret\":1}"));
    fs::create_directory_symlink(outside, data / "linkdir");
    fs::create_symlink(outside / "x.json", data / "linked.json");

    // Pairs the requested path with the link the message must name. For "linkdir/x.json" that is
    // the folder link on the way, not the file at the end.
    const std::pair<const char*, fs::path> cases[] = {
        {"linkdir/x.json", data / "linkdir"},
        {"linked.json", data / "linked.json"},
    };
    for (const auto& [path, link] : cases) {
        auto answer = call("plugin:store|load", {{"path", path}});
        EXPECT_FALSE(answer.ok) << path;
        EXPECT_EQ(answer.json,
            Json("Failed to load store " + std::string(path) + ": Refusing to follow the symbolic link " + link.string())
                .dump()) << path;
        // A failed load registers no id, so the page cannot reach the store by asking for it
        // afterwards.
        EXPECT_EQ(call("plugin:store|get_store", {{"path", path}}).json, "null") << path;
    }
    EXPECT_EQ(util::read_file(outside / "x.json", util::k_store_file_limit).value(), "{\"secret\":1}");
    // The link must still be a link and the folder outside must still hold one entry. Writing
    // through the link would change x.json, and replacing it by rename would turn the link into a
    // plain file.
    EXPECT_TRUE(fs::is_symlink(data / "linked.json"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// Most rows give no label and so act on the calling window. The table is one sequence on that
// window, and a query follows most changes to show that they took effect.
TEST_F(ShellCommandsTest, WindowServicesActOnTheNamedWindowOrTheCaller)
{
    const Case steps[] = {
        {"plugin:window|is_maximized", Json::object(), "false"},
        {"plugin:window|maximize", Json::object(), "null"},
        {"plugin:window|is_maximized", Json::object(), "true"},
        {"plugin:window|toggle_maximize", Json::object(), "null"},
        {"plugin:window|is_maximized", Json::object(), "false"},
        {"plugin:window|internal_toggle_maximize", {{"label", k_main}}, "null"},
        {"plugin:window|unmaximize", Json::object(), "null"},
        {"plugin:window|is_maximized", Json::object(), "false"},
        {"plugin:window|minimize", Json::object(), "null"},
        {"plugin:window|is_minimized", Json::object(), "true"},
        {"plugin:window|unminimize", Json::object(), "null"},
        {"plugin:window|is_minimized", Json::object(), "false"},
        {"plugin:window|set_fullscreen", {{"value", true}}, "null"},
        {"plugin:window|is_fullscreen", Json::object(), "true"},
        {"plugin:window|set_size", {{"value", {{"width", 900}, {"height", 700}}}}, "null"},
        {"plugin:window|inner_size", Json::object(), "{\"height\":700,\"width\":900}"},
        {"plugin:window|center", Json::object(), "null"},
        {"plugin:window|start_dragging", Json::object(), "null"},
        {"plugin:window|start_resize_dragging", {{"value", "SouthEast"}}, "null"},
        {"plugin:window|is_visible", Json::object(), "false"},
        {"plugin:window|show", Json::object(), "null"},
        {"plugin:window|is_visible", Json::object(), "true"},
        {"plugin:window|set_focus", Json::object(), "null"},
        {"plugin:window|is_focused", Json::object(), "true"},
        {"plugin:webview|get_all_webviews", Json::object(), "[{\"label\":\"main\",\"windowLabel\":\"main\"}]"},
    };
    for (const auto& c : steps) {
        auto answer = call(c.command, c.args);
        EXPECT_TRUE(answer.ok) << c.command << ": " << answer.json;
        EXPECT_EQ(answer.json, c.answer) << c.command << " " << c.args;
    }
    // Centering and dragging change no state that a query could show, so the shell records them by
    // name. The list is exact, which also proves that the other steps add nothing to it.
    EXPECT_EQ(m_shell.window(k_main)->moves,
        (std::vector<std::string> {"center", "start_dragging", "start_resize_dragging"}));

    // Here the commands are permitted but their arguments are not usable: a direction that does
    // not exist, a width of 0 and a label without a window.
    const Case failures[] = {
        {"plugin:window|start_resize_dragging", {{"value", "Up"}},
            "invalid args `value` for command `plugin:window|start_resize_dragging`: unknown direction Up"},
        {"plugin:window|set_size", {{"value", {{"width", 0}, {"height", 10}}}},
            "invalid args `value` for command `plugin:window|set_size`: expected an object with a positive width and height"},
        {"plugin:window|is_visible", {{"label", "nowhere"}}, "window not found"},
    };
    for (const auto& c : failures) {
        auto answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_EQ(answer.json, util::to_compact_json(Json(c.answer))) << c.command;
    }
}

// The outcome of creating a window reaches the page twice, as the command's answer and as an
// event. The test makes one creation succeed and three fail, for a duplicate label, a label with a
// space and a failure inside the shell, then compares the events in that order.
TEST_F(ShellCommandsTest, CreatingAWindowTellsTheCallerItExistsOrWhyNot)
{
    ASSERT_TRUE(call("plugin:webview|create_webview_window", {{"options", {{"label", "workspace-1"}, {"url", "/w1"}}}}).ok);
    auto again = call("plugin:webview|create_webview_window", {{"options", {{"label", "workspace-1"}}}});
    EXPECT_FALSE(again.ok);
    auto bad = call("plugin:webview|create_webview_window", {{"options", {{"label", "work space"}}}});
    EXPECT_EQ(bad.json,
        util::to_compact_json(Json("Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`.")));
    m_shell.fail_window_creation("settings", "no display");
    EXPECT_FALSE(call("plugin:webview|create_webview_window", {{"options", {{"label", "settings"}}}}).ok);

    std::vector<std::string> told;
    for (const auto& emitted : m_shell.emitted()) {
        // The events go to the window that asked, not to the new window, which in three of the
        // four cases does not exist.
        EXPECT_EQ(emitted.label, std::optional<std::string>(k_main)) << emitted.event;
        told.push_back(emitted.event + " " + emitted.payload);
    }
    EXPECT_EQ(told, (std::vector<std::string> {
                        "window://created {\"label\":\"workspace-1\"}",
                        "window://error {\"label\":\"workspace-1\",\"message\":\"a window with label `workspace-1` "
                        "already exists\"}",
                        "window://error {\"label\":\"work space\",\"message\":\"Window labels must only include "
                        "alphanumeric characters, `-`, `/`, `:` and `_`.\"}",
                        "window://error {\"label\":\"settings\",\"message\":\"no display\"}",
                    }));
}

TEST_F(ShellCommandsTest, AppPathAndTitleBarAnswerFromTheConfiguration)
{
    auto home = platform::environment::get("HOME");
    // Points HOME at the test's folder so that the answer for "Home" is known in advance. The old
    // value is kept in home and is empty if HOME was not set.
    platform::environment::set("HOME", m_root.c_str());
    // A null answer means the row is only checked for success, because its text depends on the
    // temporary folder. Those two are compared after the loop.
    const Case cases[] = {
        {"plugin:app|version", Json::object(), "\"2.19.0\""},
        {"plugin:app|name", Json::object(), "\"Halvets\""},
        {"plugin:app|identifier", Json::object(), "\"app.halvets.desktop\""},
        {"plugin:app|vessa_version", Json::object(), "\"2.19.0\""},
        {"plugin:app|bundle_type", Json::object(), "null"},
        {"plugin:app|supports_multiple_windows", Json::object(), "true"},
        {"plugin:app|register_listener", {{"event", "back-button"}}, "null"},
        {"plugin:path|resolve_directory", {{"directory", "Home"}}, nullptr},
        {"plugin:path|resolve_directory", {{"directory", "AppData"}, {"path", "a/b.json"}}, nullptr},
        {"plugin:marlice|show_snap_overlay", Json::object(), "null"},
    };
    for (const auto& c : cases) {
        auto answer = call(c.command, c.args);
        EXPECT_TRUE(answer.ok) << c.command << ": " << answer.json;
        if (c.answer) {
            EXPECT_EQ(answer.json, c.answer) << c.command;
        }
    }
    EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "Home"}}).json, Json(m_root.string()).dump());
    // AppData resolves to the same data folder the stores use, and the relative path is appended
    // to it.
    EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "AppData"}, {"path", "a/b.json"}}).json,
        Json((m_root / "data" / "a" / "b.json").string()).dump());
    EXPECT_FALSE(call("plugin:path|resolve_directory", {{"directory", "Music"}}).ok);
    // An absolute path is refused: appending "/etc" to a folder would otherwise replace the folder
    // altogether.
    EXPECT_FALSE(call("plugin:path|resolve_directory", {{"directory", "Home"}, {"path", "/etc"}}).ok);
    // HOME belongs to the whole process, so it is put back for later tests, or removed if it was
    // not set. The checks above are EXPECT, which do not return early; an ASSERT there would skip
    // this line when it failed.
    home ? platform::environment::set("HOME", *home) : platform::environment::unset("HOME");
}

// The shape of the answer follows the request: a single string normally, an array with "multiple",
// and null when nothing was chosen.
TEST_F(ShellCommandsTest, FolderPickerAnswersTheChoiceOrNull)
{
    m_shell.set_folder_choice(std::vector<std::string> {"/home/u/code"});
    EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", true}, {"title", "Pick"}, {"defaultPath", "/home/u"}}}}).json,
        "\"/home/u/code\"");
    m_shell.set_folder_choice(std::vector<std::string> {"/a", "/b"});
    EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", true}}}}).json, "[\"/a\",\"/b\"]");
    m_shell.set_folder_choice(std::nullopt);
    EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", true}}}}).json, "null");
    EXPECT_FALSE(call("plugin:dialog|open", {{"options", Json::object()}}).ok) << "only folders are picked";
    EXPECT_EQ(call("plugin:dialog|save", Json::object()).json,
        util::to_compact_json(Json("Command plugin:dialog|save not allowed by ACL")));

    auto pickers = m_shell.folder_pickers();
    // Three, not five: the open without "directory" and the refused save must fail before a picker
    // is shown.
    ASSERT_EQ(pickers.size(), 3u);
    EXPECT_EQ(pickers[0].first, k_main);
    EXPECT_EQ(pickers[0].second.title, "Pick");
    EXPECT_EQ(pickers[0].second.default_path, std::optional<std::string>("/home/u"));
    EXPECT_TRUE(pickers[1].second.multiple);
}

// A lone byte 0xE9 is not valid UTF-8, so such a path cannot be passed on as JSON text. The
// replacement character may appear in the message, but not in a path given to the page as if it
// were real. In the second case the first folder is valid, yet one bad path refuses the whole
// choice, and the message names the bad one.
TEST_F(ShellCommandsTest, PickedFoldersThatAreNotTextAreRefusedNotReplaced)
{
    const std::string picked = "The picked folder's path is not UTF-8 text, so Halvets can't use it: /home/u/caf\uFFFD";
    struct Case {
        std::vector<std::string> choice;
        Json options;
        std::string refusal;
    } cases[] = {
        {{"/home/u/caf\xe9"}, {{"directory", true}}, picked},
        {{"/home/u/caf\xc3\xa9", "/home/u/caf\xe9"}, {{"directory", true}, {"multiple", true}}, picked},
    };
    for (const auto& c : cases) {
        m_shell.set_folder_choice(c.choice);
        auto answer = call("plugin:dialog|open", {{"options", c.options}});
        EXPECT_FALSE(answer.ok) << c.choice.back();
        EXPECT_EQ(answer.json, util::to_compact_json(Json(c.refusal))) << c.choice.back();
    }
}

TEST_F(ShellCommandsTest, RefusedPluginsStillWorkWhenGranted)
{
    // The permission set refuses these to every page; their bodies are
    // whole all the same.
    EXPECT_EQ(call_granted("plugin:clipboard-manager|write_text", {{"text", "copied"}}).json, "null");
    // Reads back what the line above wrote, so the two calls must stay in this order.
    EXPECT_EQ(call_granted("plugin:clipboard-manager|read_text").json, "\"copied\"");
    // Sets the answer the headless shell gives in the user's place, so the command reports false.
    m_shell.set_message_answer(false);
    EXPECT_EQ(call_granted("plugin:dialog|message", {{"message", "Sure?"}, {"cancelButtonLabel", "No"}, {"kind", "warning"}}).json,
        "false");
    ASSERT_EQ(m_shell.messages().size(), 1u);
    EXPECT_EQ(m_shell.messages()[0].second.kind, shell::MessageKind::Warning);
    EXPECT_EQ(m_shell.messages()[0].second.cancel_label, std::optional<std::string>("No"));
}

// The same commands are asked before and after the flag changes, so an answer remembered from the
// first round would fail the second.
TEST_F(ShellCommandsTest, NotificationPermissionFollowsTheNotificationService)
{
    EXPECT_EQ(call("plugin:notification|is_permission_granted").json, "false");
    EXPECT_EQ(call("plugin:notification|request_permission").json, "\"denied\"");
    m_notifier->answers = true;
    EXPECT_EQ(call("plugin:notification|is_permission_granted").json, "true");
    EXPECT_EQ(call("plugin:notification|request_permission").json, "\"granted\"");
    EXPECT_EQ(call("plugin:notification|permission_state").json, "\"granted\"");
}

TEST_F(ShellCommandsTest, RevealShowsAnExistingItemOnly)
{
    // Only an existing item can be revealed, and nothing earlier in this test is sure to have
    // created the folder.
    std::filesystem::create_directories(m_root / "data");
    auto item = (m_root / "data").string();
    EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", item}}).json, "null");
    EXPECT_EQ(m_opener->revealed, std::vector<std::string> {item});
    // One path is relative and the other is absolute but missing. The final count shows that
    // neither was passed to the opener.
    for (const char* path : {"relative/x", "/no/such/file"}) {
        auto answer = call("plugin:opener|reveal_item_in_dir", {{"path", path}});
        EXPECT_FALSE(answer.ok) << path;
    }
    EXPECT_EQ(m_opener->revealed.size(), 1u);
}

} // namespace
} // namespace commands
