/*
 * Drives the shell through its headless backend and checks windows, page events, command answers,
 * managed state and the run cycle. The fixture gives each test a fresh shell. Injected requests
 * and posted tasks wait in a queue, so a test drains it with run_pending(), or lets run() do so,
 * before it looks at the outcome. Where order matters, a handler appends to a local list that is
 * compared whole, so a missing, extra or misplaced event fails the test.
 */
#include "shell/headless/headless_shell.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/window_labels.h"
#include "util/blocking.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace shell {
namespace {

// A std::string, so it can be compared and passed on directly. One test below spells the label out
// as "main" in its expected text and must change with it.
const std::string k_main(config::k_main_window_label);

// Sets just the label and visibility; the rest keeps the defaults of WindowConfig.
config::WindowConfig window_config(std::string label, bool visible)
{
    config::WindowConfig window;
    window.label = std::move(label);
    window.visible = visible;
    return window;
}

// There is no default case, so a compiler that warns about unhandled enumerators can point at a
// new kind; the "?" after the switch serves values outside the enum.
std::string kind_name(WindowEvent::Kind kind)
{
    switch (kind) {
    case WindowEvent::Kind::CloseRequested: return "CloseRequested";
    case WindowEvent::Kind::Destroyed: return "Destroyed";
    case WindowEvent::Kind::Focused: return "Focused";
    case WindowEvent::Kind::Unfocused: return "Unfocused";
    case WindowEvent::Kind::Resized: return "Resized";
    case WindowEvent::Kind::PageLoadStarted: return "PageLoadStarted";
    case WindowEvent::Kind::PageLoadFinished: return "PageLoadFinished";
    }
    return "?";
}

class HeadlessShellTest : public ::testing::Test {
protected:
    // Empty folders will do, as no test here reads folders().
    HeadlessShell m_shell {AppFolders {}};
};

TEST_F(HeadlessShellTest, WindowsAreCreatedShownAndFocused)
{
    // The first window starts hidden, so the later show has a visible effect to check.
    ASSERT_TRUE(m_shell.create_window(window_config(k_main, false)));
    ASSERT_TRUE(m_shell.create_window(window_config("other", true)));

    auto main = m_shell.window(k_main);
    ASSERT_TRUE(main);
    EXPECT_FALSE(main->visible);
    EXPECT_FALSE(main->focused);
    EXPECT_EQ(m_shell.window_labels(), (std::vector<std::string> {k_main, "other"}));

    ASSERT_TRUE(m_shell.show_window(k_main));
    ASSERT_TRUE(m_shell.focus_window(k_main));
    // Looks the window up again instead of reusing `main`, so the check holds whether window()
    // gives a copy or a live view.
    EXPECT_TRUE(m_shell.window(k_main)->visible);
    EXPECT_TRUE(m_shell.window(k_main)->focused);
    EXPECT_FALSE(m_shell.window("other")->focused) << "one window holds the focus";
}

TEST_F(HeadlessShellTest, SecondWindowWithTheSameLabelIsRefused)
{
    ASSERT_TRUE(m_shell.create_window(window_config(k_main, false)));
    // Asks for a visible window this time: had the refused call touched the existing one, the next
    // check would see it turn visible.
    EXPECT_FALSE(m_shell.create_window(window_config(k_main, true)));
    EXPECT_FALSE(m_shell.window(k_main)->visible);
}

TEST_F(HeadlessShellTest, OperationsOnAMissingWindowFail)
{
    EXPECT_FALSE(m_shell.show_window("nowhere"));
    EXPECT_FALSE(m_shell.focus_window("nowhere"));
    EXPECT_FALSE(m_shell.close_window("nowhere"));
}

TEST_F(HeadlessShellTest, CloseRaisesCloseRequestedThenDestroyed)
{
    std::vector<std::string> events;
    // Registered before the window is created, so the exact list below also shows that creating a
    // visible window raises no event here.
    m_shell.add_window_event_handler([&](Shell&, const WindowEvent& event) {
        events.push_back(kind_name(event.kind) + " " + event.label);
    });
    ASSERT_TRUE(m_shell.create_window(window_config(k_main, true)));

    // Takes effect within the call: both events and the removal are checked without running the
    // queue, unlike an injected request.
    ASSERT_TRUE(m_shell.close_window(k_main));

    EXPECT_EQ(events, (std::vector<std::string> {"CloseRequested main", "Destroyed main"}));
    EXPECT_FALSE(m_shell.has_window(k_main));
}

TEST_F(HeadlessShellTest, InjectedCloseRequestClosesOnTheMainLoop)
{
    std::vector<std::string> events;
    m_shell.add_window_event_handler([&](Shell&, const WindowEvent& event) { events.push_back(kind_name(event.kind)); });
    ASSERT_TRUE(m_shell.create_window(window_config(k_main, true)));

    // Stands for a close that comes from outside the program, so it is queued and leaves the
    // window alone until run_pending().
    m_shell.inject_close_request(k_main);
    EXPECT_TRUE(m_shell.has_window(k_main)) << "nothing happens before the loop runs";
    m_shell.run_pending();

    EXPECT_EQ(events, (std::vector<std::string> {"CloseRequested", "Destroyed"}));
    EXPECT_FALSE(m_shell.has_window(k_main));
}

TEST_F(HeadlessShellTest, EmittedEventsAreRecorded)
{
    // No window has been created, so this also shows that recording an event doesn't depend on its
    // target existing.
    m_shell.emit_to(k_main, "deep-link://new-url", Json::array({"halvets://x"}));
    m_shell.emit_all("log://log", Json {{"level", 3}, {"message", "hi"}});

    auto emitted = m_shell.emitted();
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].label, std::optional<std::string>(k_main));
    EXPECT_EQ(emitted[0].event, "deep-link://new-url");
    // The shell turns payloads into compact JSON before the backend gets them, so they are
    // compared as exact text, without spaces.
    EXPECT_EQ(emitted[0].payload, R"(["halvets://x"])");
    // An empty label is how an event for all pages differs from one for a single window.
    EXPECT_EQ(emitted[1].label, std::nullopt);
    EXPECT_EQ(emitted[1].event, "log://log");
    EXPECT_EQ(emitted[1].payload, R"({"level":3,"message":"hi"})");
}

TEST_F(HeadlessShellTest, ManagedStateKeepsTheFirstObjectOfAType)
{
    EXPECT_EQ(m_shell.state<std::string>(), nullptr);
    auto first = std::make_shared<std::string>("first");
    m_shell.manage(first);
    m_shell.manage(std::make_shared<std::string>("second"));
    m_shell.manage(std::make_shared<int>(7));

    // Compares pointers, so it must be the very object managed first. The int is stored under its
    // own type and doesn't compete with the strings.
    EXPECT_EQ(m_shell.state<std::string>(), first);
    ASSERT_TRUE(m_shell.state<int>());
    EXPECT_EQ(*m_shell.state<int>(), 7);
}

TEST_F(HeadlessShellTest, ExitRaisesExitRequestedOnceAndEndsRunWithTheCode)
{
    std::vector<RunEvent> events;
    // The null set-up hook is allowed: run() skips it and still sends the plugin its run events.
    m_shell.add_plugin({"recorder", nullptr, [&](Shell&, RunEvent event) { events.push_back(event); }});

    auto result = m_shell.run(std::make_shared<config::AppContext>(), [](Shell& s) -> Result<void> {
        // The first exit decides: code 3 is returned, and the second call neither replaces it nor
        // raises another ExitRequested. Ready comes first in the list because run() announces it
        // before calling this hook.
        s.exit(3);
        s.exit(4);
        return {};
    });

    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(*result, 3);
    EXPECT_EQ(events, (std::vector<RunEvent> {RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
    EXPECT_FALSE(m_shell.restart_requested());
}

TEST_F(HeadlessShellTest, RequestAfterTheLoopEndedIsAnsweredAtOnce)
{
    // A complete run whose only purpose is to bring the shell to its ended state.
    ASSERT_TRUE(m_shell.run(std::make_shared<config::AppContext>(), [](Shell& s) -> Result<void> {
        s.exit(0);
        return {};
    }));
    EXPECT_TRUE(m_shell.loop_ended());

    auto answer = m_shell.invoke(k_main, "no_such_command");
    // A zero wait only polls. It is an ASSERT because get() on an unanswered request would block
    // for good.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "nothing runs the queue any more";
    auto got = answer.get();
    EXPECT_FALSE(got.ok);
    // The inner quotes belong to the value: a failure message travels as a JSON string.
    EXPECT_EQ(got.json, R"("the application has exited")");
}

TEST_F(HeadlessShellTest, FailingSetupHookFailsTheRun)
{
    // The hook's error passes through fail_setup(), which adds the prefix expected below; run()
    // then returns that error instead of exit code 1.
    auto result = m_shell.run(std::make_shared<config::AppContext>(),
        [](Shell&) -> Result<void> { return util::fail(util::Error::internal("no vault")); });

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to setup app: error encountered during setup hook: no vault");
}

TEST_F(HeadlessShellTest, UnknownCommandIsAnsweredNotFound)
{
    auto answer = m_shell.invoke(k_main, "no_such_command");
    // Must come before get(), which would otherwise wait on a request still sitting in the queue.
    m_shell.run_pending();

    auto got = answer.get();
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.json, R"("Command no_such_command not found")");
}

TEST_F(HeadlessShellTest, RequestNotHandledByTheHandlerIsAnsweredNotFound)
{
    std::vector<std::string> seen;
    // Returning false declines the request without settling it, so the shell gives the answer;
    // `seen` proves the handler was asked first.
    m_shell.set_invoke_handler([&](InvokeRequest& request) {
        seen.push_back(request.command);
        return false;
    });
    auto answer = m_shell.invoke_bytes(k_main, "upload_bytes", "\x01\x02");
    m_shell.run_pending();

    auto got = answer.get();
    EXPECT_EQ(seen, std::vector<std::string> {"upload_bytes"});
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.json, R"("Command upload_bytes not found")");
}

// The blocking-call check's mark: on the loop's thread while the loop runs,
// and no longer once it has ended.
TEST_F(HeadlessShellTest, TheLoopMarksItsThreadOnlyWhileItRuns)
{
    std::vector<std::pair<std::string, bool>> seen;
    // Shows that run_pending() marks the thread too, not just run(); the next entry shows the mark
    // gone once the queue is drained.
    m_shell.post_to_main([&] { seen.emplace_back("queued task", util::blocking::on_marked_thread()); });
    m_shell.run_pending();
    seen.emplace_back("after the queue", util::blocking::on_marked_thread());

    m_shell.add_plugin({"recorder", nullptr, [&](Shell&, RunEvent event) {
        // The plugin also receives Ready and ExitRequested, which would add entries to the list.
        if (event == RunEvent::Exit)
            seen.emplace_back("exit event", util::blocking::on_marked_thread());
    }});
    ASSERT_TRUE(m_shell.run(std::make_shared<config::AppContext>(), [&](Shell& s) -> Result<void> {
        seen.emplace_back("setup hook", util::blocking::on_marked_thread());
        s.exit(0);
        return {};
    }));
    seen.emplace_back("after the run", util::blocking::on_marked_thread());

    // The exit event is unmarked because run() drops the mark before announcing Exit, so plugins
    // may block while they clean up.
    const std::vector<std::pair<std::string, bool>> expected{{"queued task", true}, {"after the queue", false},
        {"setup hook", true}, {"exit event", false}, {"after the run", false}};
    EXPECT_EQ(seen, expected);
}

} // namespace
} // namespace shell
