// The page channel in the real web view under load and against requests it
// cannot use: every call settles, and the application lives on.
#include <gtest/gtest.h>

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

} // namespace
