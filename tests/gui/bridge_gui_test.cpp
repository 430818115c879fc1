// The page channel in the real web view under load and against requests it
// cannot use: every call settles, and the application lives on.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "app/services.h"
#include "gui_harness.h"

namespace {

using namespace std::chrono_literals;

using gui::eval;
using gui::wait_for_page;

// A safety net only, for a slow machine under the sanitizers: the rounds
// end when their calls have settled.
constexpr std::chrono::seconds k_load_limit = 600s;

// Starts `rounds` rounds of `calls()` (an array of promises) in `label`'s
// page, each round once the last has settled; the page counts what settled
// and the answers ({i, ok} or {i, err}) that `expected` refused.
void start_rounds(shell::GtkShell& shell, int rounds, const std::string& calls, const std::string& expected,
    const std::string& label)
{
    eval(shell,
        "window.__load = { rounds: 0, settled: 0, unexpected: [] };"
        "(async () => {"
        "  const calls = " + calls + ";"
        "  const expected = " + expected + ";"
        "  for (let round = 0; round < " + std::to_string(rounds) + "; ++round) {"
        "    const answers = await Promise.all(calls().map((call, i) => call.then("
        "      v => ({ i, ok: v }), e => ({ i, err: e }))));"
        "    for (const a of answers) if (!expected(a)) window.__load.unexpected.push(a);"
        "    window.__load.settled += answers.length;"
        "    window.__load.rounds = round + 1;"
        "  }"
        "})();"
        "return true",
        label);
}

// Waits for the rounds started in `label`'s page; the settled count and
// the first unexpected answers.
std::string finish_rounds(shell::GtkShell& shell, int rounds, const std::string& label)
{
    const std::string done = "return window.__load.rounds === " + std::to_string(rounds);
    gui::pump_until([&] { return eval(shell, done, label) == "true"; }, k_load_limit);
    return eval(shell, "return [window.__load.rounds, window.__load.settled, window.__load.unexpected.slice(0, 3)]", label);
}

class BridgeGuiTest : public ::testing::Test {
protected:
    gui::TempHome m_home;
};

TEST_F(BridgeGuiTest, ThousandsOfConcurrentAsynchronousCallsAllSettle)
{
    app::RunOptions run;
    run.setup_steps = app::standard_setup_steps;
    auto steps = [&](shell::GtkShell& shell) {
        wait_for_page(shell);
        // Answered from a worker: the page's reply is let go off the main thread.
        start_rounds(shell, 12, "() => Array.from({ length: 5000 }, () => __HALVETS__.core.invoke('sync_storage_load'))",
            "a => typeof a.err === 'string' && a.err.startsWith('invalid args `lane`')", gui::k_main);
        EXPECT_EQ(finish_rounds(shell, 12, gui::k_main), "[12,60000,[]]");
        EXPECT_EQ(eval(shell, "return await __HALVETS__.app.getName()"), "\"Halvets\"");
    };
    EXPECT_EQ(gui::run_app(std::move(run), steps, gui::AfterSteps::Exit, {}, k_load_limit), 0);
}

TEST_F(BridgeGuiTest, MixedLoadFromTwoPagesAllSettles)
{
    app::RunOptions run;
    run.setup_steps = app::standard_setup_steps;
    auto steps = [&](shell::GtkShell& shell) {
        wait_for_page(shell);
        wait_for_page(shell, gui::k_sync_host);
        // Answers from a worker, from the blocking pool, from behind a lock
        // and at once, one after another.
        start_rounds(shell, 6,
            "() => Array.from({ length: 3000 }, (_, i) => __HALVETS__.core.invoke(...["
            "  ['sync_storage_load'],"
            "  ['setup_folder_suggestions', { folderName: 'code' }],"
            "  ['agent_background_status'],"
            "  ['coding_folder_health_state', { namespace: 'n', key: 'k' + (i % 7), operation: 'read' }],"
            "  ['take_launch_deep_links'],"
            "  ['plugin:app|version'],"
            "][i % 6]))",
            "a => a.i % 6 === 0 ? String(a.err).startsWith('invalid args `lane`') : 'ok' in a", gui::k_main);
        start_rounds(shell, 6,
            "() => Array.from({ length: 3000 }, (_, i) =>"
            "  __HALVETS__.core.invoke('sync_storage_load', { lane: 'notes', scope: 's' + (i % 5) }))",
            "a => 'ok' in a", gui::k_sync_host);
        EXPECT_EQ(finish_rounds(shell, 6, gui::k_main), "[6,18000,[]]");
        EXPECT_EQ(finish_rounds(shell, 6, gui::k_sync_host), "[6,18000,[]]");
        EXPECT_EQ(eval(shell, "return await __HALVETS__.app.getName()"), "\"Halvets\"");
    };
    EXPECT_EQ(gui::run_app(std::move(run), steps, gui::AfterSteps::Exit, {}, k_load_limit), 0);
}

TEST_F(BridgeGuiTest, LargeRequestsKeepTheirPlaceAmongTheSmallOnes)
{
    gui::run_app(app::RunOptions{}, [&](shell::GtkShell& shell) {
        wait_for_page(shell);
        // Sent at once, none awaited before the next: each get sees the set
        // before it, whatever its size.
        EXPECT_EQ(eval(shell,
                      "const store = await __HALVETS__.store.load('order.json');"
                      "const big = n => 'x'.repeat(n);"
                      "const calls = [];"
                      "for (const size of [10, 4 << 20, 20, 64 * 1024 - 30, 64 * 1024, 30, 1 << 20]) {"
                      "  calls.push(store.set('k', big(size)), store.get('k').then(v => v.length));"
                      "}"
                      "return (await Promise.all(calls)).filter(v => v !== null)"),
            "[10,4194304,20,65506,65536,30,1048576]");
        // A large request that can't be read is answered with why, as a small one is.
        EXPECT_EQ(eval(shell,
                      "try { await __HALVETS__.core.invoke('take_launch_deep_links', { text: 'x'.repeat(1 << 20) + '\\ud800' }) }"
                      " catch (e) { return e.replace(/ at line .*/, '') }"),
            "\"Command take_launch_deep_links failed: unexpected end of hex escape\"");
    });
}

TEST_F(BridgeGuiTest, RequestWithTheKeyButNoCommandIsAnswered)
{
    const char* const envelopes[] = {
        R"({"key":KEY,"cmd":5,"args":{}})",
        R"({"key":KEY,"cmd":null})",
        R"({"key":KEY,"args":{}})",
        R"({"key":KEY,"cmd":{"name":"take_launch_deep_links"}})",
    };
    gui::run_app(app::RunOptions {}, [&](shell::GtkShell& shell) {
        wait_for_page(shell);
        std::string key = "\"" + shell::GtkShellDriver(shell).invoke_key() + "\"";
        for (std::string envelope : envelopes) {
            envelope.replace(envelope.find("KEY"), 3, key);
            EXPECT_EQ(eval(shell,
                          "const quiet = new Promise(r => setTimeout(() => r('no answer'), 10000));"
                          "const sent = window.webkit.messageHandlers.halvets.postMessage(JSON.stringify(" + envelope + "));"
                          "return await Promise.race([sent.then(t => t.startsWith('!') ? JSON.parse(t.slice(1)) : t), quiet])"),
                R"("a request names its command with a string \"cmd\"")")
                << envelope;
        }
    });
}

TEST_F(BridgeGuiTest, ArgumentsThatCannotBecomeJsonRejectTheCall)
{
    const char* const arguments[] = {
        "{ n: 1n }",
        "(() => { let deep = {}; for (let i = 0; i < 100000; ++i) deep = { d: deep }; return deep })()",
    };
    gui::run_app(app::RunOptions {}, [&](shell::GtkShell& shell) {
        wait_for_page(shell);
        for (const std::string args : arguments) {
            EXPECT_EQ(eval(shell,
                          "let call;"
                          "try { call = __HALVETS__.core.invoke('take_launch_deep_links', " + args + ") }"
                          "catch (e) { return 'threw' }"
                          "return await call.then(() => 'answered', e => e instanceof Error ? 'rejected' : String(e))"),
                "\"rejected\"")
                << args;
        }
        EXPECT_EQ(eval(shell, "return await __HALVETS__.core.invoke('take_launch_deep_links')"), "[]");
    });
}

// A folder picker opened for a page goes when the page does, and its
// answer is a failure, not a pick for a page that is no longer there.
TEST_F(BridgeGuiTest, FolderPickerClosesWithItsPage)
{
    struct Case {
        const char* name;
        std::function<void(shell::GtkShell&)> page_goes;
    };
    const Case cases[] = {
        {"the page reloads", [](shell::GtkShell& shell) { eval(shell, "location.reload(); return true", "workspace-1"); }},
        {"the page leaves", [](shell::GtkShell& shell) {
             eval(shell, "location.href = '/w1/elsewhere'; return true", "workspace-1");
         }},
        {"its window closes", [](shell::GtkShell& shell) { ASSERT_TRUE(shell.close_window("workspace-1")); }},
    };
    gui::run_app(app::RunOptions {}, [&](shell::GtkShell& shell) {
        wait_for_page(shell);
        shell::GtkShellDriver driver(shell);
        for (const auto& c : cases) {
            if (!shell.has_window("workspace-1"))
                ASSERT_EQ(eval(shell, "return await halvetsSample.openWorkspaceWindow('/w1/a', 'A')"), "\"workspace-1\"");
            wait_for_page(shell, "workspace-1");
            std::optional<util::Result<std::optional<std::vector<std::string>>>> picked;
            shell.pick_folder("workspace-1", {}, [&](auto result) { picked = std::move(result); });
            ASSERT_TRUE(gui::pump_until([&] { return driver.folder_dialog_current().has_value(); }, gui::k_patience)) << c.name;
            c.page_goes(shell);
            EXPECT_TRUE(gui::pump_until([&] { return picked.has_value(); }, gui::k_patience)) << c.name;
            ASSERT_TRUE(picked && !*picked) << c.name;
            EXPECT_EQ((*picked).error().message(), "the dialog was closed with the page that opened it") << c.name;
            EXPECT_FALSE(driver.folder_dialog_current().has_value()) << c.name;
        }
        // The page's own picker goes with it too, and the next page's works.
        eval(shell, "__HALVETS__.dialog.open({ directory: true }); return true");
        ASSERT_TRUE(gui::pump_until([&] { return driver.folder_dialog_current().has_value(); }, gui::k_patience));
        eval(shell, "location.reload(); return true");
        EXPECT_TRUE(gui::pump_until([&] { return !driver.folder_dialog_current().has_value(); }, gui::k_patience));
        wait_for_page(shell);
        eval(shell, "window.__picked = undefined; __HALVETS__.dialog.open({ directory: true })"
                    "  .then(v => window.__picked = v, e => window.__picked = 'error: ' + e); return true");
        ASSERT_TRUE(gui::pump_until([&] { return driver.folder_dialog_current().has_value(); }, gui::k_patience));
        ASSERT_TRUE(driver.answer_folder_dialog(false));
        EXPECT_TRUE(gui::pump_until([&] { return eval(shell, "return window.__picked === null") == "true"; }, gui::k_patience));
    });
}

} // namespace
