/*
 * Drives run() from start to exit on a headless shell and checks what it did to the shell, the
 * environment, the log and the exit code. Most tests take a RunOptions whose setup hook ends the
 * loop at once, change the one option they are about, and look either from inside the run, through
 * a callback, or at the shell's managed state afterwards. The parsing of deep links is tested
 * apart, by calling deep_links_from_args() directly with no shell.
 */
#include "app/run.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/testing/support.h"
#include "platform/environment.h"
#include "platform/process_owner.h"
#include "shell/app_state.h"
#include "shell/headless/headless_shell.h"

namespace app {
namespace {

namespace fs = std::filesystem;

using desktop::testing::make_temp_dir;

// The shell is a member rather than a local of the run, so its plugins, managed state and windows
// can still be examined once run() has returned.
class RunTest : public ::testing::Test {
protected:
    ~RunTest() override
    {
        // The error_code overload reports a failed removal through ec; the throwing one could let
        // an exception out of a destructor.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // Options for a run that ends as soon as the setup hook is done.
    RunOptions quick_run(std::function<void(shell::HeadlessShell&)> inspect = nullptr)
    {
        RunOptions options;
        options.args = {"/usr/bin/halvets"};
        // The step does nothing but count, which lets a test tell a setup that was never reached
        // from one that ran once or twice.
        options.setup_steps = [this](Services&) {
            SetupSteps steps;
            steps.isolate_dev_build_cli = [this](shell::Shell&) { ++m_setup_runs; };
            return steps;
        };
        // The exit request here is what ends the loop. A test that puts its own after_setup in
        // place must therefore call exit() itself, or run() does not return.
        options.after_setup = [inspect](shell::Shell& s) {
            if (inspect)
                inspect(static_cast<shell::HeadlessShell&>(s));
            s.exit(0);
        };
        return options;
    }

    // Must stay declared before m_shell: members are initialised in order of declaration, and the
    // shell's folders are derived from this path.
    fs::path m_root = make_temp_dir();
    shell::HeadlessShell m_shell {shell::folders_under(m_root)};
    int m_setup_runs = 0;
};

TEST_F(RunTest, BrowserArgumentsReplaceAnyEarlierValue)
{
    // Spelled out rather than taken from k_browser_arguments, so that a change to the constant
    // shows up as a failure here.
    const std::string expected = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
                                 "--autoplay-policy=no-user-gesture-required --disable-background-timer-throttling "
                                 "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows";
    // Checks the literal itself: a space lost where two of its pieces join would change the
    // length.
    ASSERT_EQ(expected.size(), 217u);
    // With a value already present, the equality below fails if run() appends to it or leaves it
    // alone.
    platform::environment::set("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--earlier");

    EXPECT_EQ(run(m_shell, quick_run()), 0);

    EXPECT_EQ(platform::environment::get("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), expected);
}

TEST_F(RunTest, PluginsAreRegisteredInOrder)
{
    // No socket is set, so "single-instance" is absent from the list. The order carries meaning:
    // "launch-deep-links" copies what "deep-link" has stored, and "log" comes last, which is why a
    // refused link is logged through a posted task.
    ASSERT_EQ(run(m_shell, quick_run()), 0);

    std::vector<std::string> names;
    for (const auto& plugin : m_shell.plugins())
        names.push_back(plugin.name);
    EXPECT_EQ(names,
        (std::vector<std::string> {
            "app-reopen-lifecycle", "window-session-lifecycle", "store", "updater", "deep-link", "launch-deep-links", "log"}));
}

TEST_F(RunTest, ProcessOwnerIsManagedAndItsExitTokenTripsWhenTheLoopEnds)
{
    // Starts as true, the failing value, so the test also fails if the callback never runs; a
    // missing owner gives true as well.
    bool exiting_during_run = true;
    ASSERT_EQ(run(m_shell, quick_run([&](shell::HeadlessShell& s) {
        auto owner = s.state<platform::ProcessOwner>();
        exiting_during_run = !owner || owner->exiting();
    })),
        0);
    EXPECT_FALSE(exiting_during_run);
    // The shell shares ownership of the managed state, so the owner can be asked after run() has
    // destroyed its services.
    auto owner = m_shell.state<platform::ProcessOwner>();
    ASSERT_TRUE(owner);
    EXPECT_TRUE(owner->exiting());
}

TEST_F(RunTest, ExitingFlagIsRaisedByTheFirstExitRequestAndStays)
{
    // Preset to the failing value, so that a callback that was skipped cannot pass for a flag that
    // was down.
    bool set_before_exit = true;
    ASSERT_EQ(run(m_shell, quick_run([&](shell::HeadlessShell& s) {
        set_before_exit = s.state<shell::AppExitingFlag>()->is_set();
    })),
        0);

    auto flag = m_shell.state<shell::AppExitingFlag>();
    ASSERT_TRUE(flag);
    EXPECT_FALSE(set_before_exit) << "the ready event leaves it down";
    EXPECT_TRUE(flag->is_set());

    // A second request, and the other run events, leave it raised.
    for (const auto& plugin : m_shell.plugins()) {
        // Of the plugins run() registers, only "window-session-lifecycle" has an event callback;
        // the others pass null and must be skipped.
        if (plugin.on_event) {
            plugin.on_event(m_shell, shell::RunEvent::ExitRequested);
            plugin.on_event(m_shell, shell::RunEvent::Exit);
        }
    }
    EXPECT_TRUE(flag->is_set());
}

TEST_F(RunTest, LaunchDeepLinkIsKeptForThePage)
{
    auto options = quick_run();
    // The link goes from the arguments into DeepLinkState, and from there the next plugin copies
    // it into LaunchDeepLinks. Nothing takes it during this run, so it is still there afterwards.
    options.args = {"/usr/bin/halvets", "halvets://open/42"};
    ASSERT_EQ(run(m_shell, std::move(options)), 0);

    auto links = m_shell.state<shell::LaunchDeepLinks>();
    ASSERT_TRUE(links);
    util::MutexLock lock(links->mutex);
    EXPECT_EQ(links->links, std::vector<std::string> {"halvets://open/42"});
}

// A later start's link joins the launch's until the page first takes them:
// a page still loading would miss its event. Once taken, the event alone
// carries it, so a reloaded page does not handle it again.
TEST_F(RunTest, ALaterStartsLinkWaitsForThePageUntilItFirstTakesTheLinks)
{
    const platform::SingleInstance::Handover callback {
        {"/usr/bin/halvets", "halvets://auth/callback?code=1"}, "/", platform::SingleInstance::Dropped::Nothing};
    struct Case {
        const char* name;
        bool taken_before;
        const char* answered;
    } cases[] = {
        {"before the page takes", false, R"(["halvets://open/42","halvets://auth/callback?code=1"])"},
        {"after the page took", true, "[]"},
    };
    // Both cases launch with open/42. Untaken, the list gets the callback link appended, and the
    // take returns both in order of arrival. Once taken, the later link is not added, and the
    // second take finds an empty list.
    for (const auto& c : cases) {
        shell::HeadlessShell shell {shell::folders_under(m_root)};
        std::future<shell::Answer> first, taken;
        auto options = quick_run();
        // Each step queued behind the one before, as the page and the later start would come.
        options.after_setup = [&](shell::Shell& s) {
            auto& headless = static_cast<shell::HeadlessShell&>(s);
            if (c.taken_before)
                first = headless.invoke("main", "take_launch_deep_links");
            // Posted, so it runs behind the take queued above. The exit is requested inside it,
            // after the last take, and not in after_setup, which would ask the loop to end before
            // the later start was answered.
            s.post_to_main([&] {
                answer_second_start(s, callback);
                taken = headless.invoke("main", "take_launch_deep_links");
                s.exit(0);
            });
        };
        options.args = {"/usr/bin/halvets", "halvets://open/42"};
        ASSERT_EQ(run(shell, std::move(options)), 0) << c.name;
        EXPECT_EQ(taken.get().json, c.answered) << c.name;
    }
}

TEST_F(RunTest, LaunchDeepLinkThatIsNotUtf8IsRefusedWithALogLine)
{
    std::ostringstream log;
    // The callback only stores the futures; they are read after run() returns, since waiting for
    // them on the main thread would hold up the loop that has to answer.
    std::future<shell::Answer> current, launch;
    auto options = quick_run([&](shell::HeadlessShell& s) {
        current = s.invoke("main", "plugin:deep-link|get_current");
        launch = s.invoke("main", "take_launch_deep_links");
    });
    // The byte 0xE9 opens a three-byte sequence in UTF-8, and here the string ends right after it,
    // so the URL is invalid although its scheme matches.
    options.args = {"/usr/bin/halvets", "halvets://open?halvet=caf\xe9"};
    options.log_output = &log;
    ASSERT_EQ(run(m_shell, std::move(options)), 0);

    // The two commands report "no link" differently: the current link is null, while the launch
    // links are an empty array.
    EXPECT_EQ(current.get().json, "null");
    EXPECT_EQ(launch.get().json, "[]");
    EXPECT_NE(log.str().find("Refused a deep link that is not UTF-8"), std::string::npos) << log.str();
}

// Whatever a later start could hand over, the main window comes forward;
// what was lost is logged.
TEST_F(RunTest, EveryLaterStartActivatesTheMainWindow)
{
    using Dropped = platform::SingleInstance::Dropped;
    struct Case {
        platform::SingleInstance::Handover handover;
        const char* logged; // none when nothing is
        const char* event;  // the deep link sent, if any
    } cases[] = {
        {{{"/usr/bin/halvets", "halvets://x"}, "/", Dropped::Nothing}, nullptr, R"(["halvets://x"])"},
        {{{"/usr/bin/halvets"}, "/", Dropped::Nothing}, nullptr, nullptr},
        {{{"/usr/bin/halvets", "halvets://open?halvet=caf\xe9"}, "/", Dropped::Nothing},
            "Refused a deep link that is not UTF-8", nullptr},
        {{{}, "", Dropped::TooLong},
            "The command line of a later start was too long to hand over: its arguments were dropped", nullptr},
        {{{}, "", Dropped::NotUtf8}, "The command line of a later start was not UTF-8: its arguments were dropped",
            nullptr},
        {{{}, "", Dropped::Unreadable},
            "The message of a later start could not be read: its arguments were dropped", nullptr},
    };
    for (const auto& c : cases) {
        std::ostringstream log;
        shell::HeadlessShell shell {shell::folders_under(m_root)};
        // Filled from inside the run, right after the call, so it shows what answering the later
        // start did to the window.
        std::optional<shell::HeadlessShell::Window> main;
        std::vector<std::string> links;
        // The main window starts hidden.
        auto options = quick_run([&](shell::HeadlessShell& s) {
            answer_second_start(s, c.handover);
            main = s.window("main");
            // The log plugin's page sink emits events too, for instance for the warnings expected
            // here, so only the deep-link event is collected.
            for (const auto& emitted : s.emitted()) {
                if (emitted.event == "deep-link://new-url")
                    links.push_back(emitted.payload);
            }
        });
        options.log_output = &log;
        ASSERT_EQ(run(shell, std::move(options)), 0);
        // Names the case in a failure message by its log line, else its event, else "plain" for
        // the start without a link.
        std::string shown = c.logged ? c.logged : c.event ? c.event : "plain";
        ASSERT_TRUE(main) << shown;
        EXPECT_TRUE(main->visible && main->focused) << shown;
        // The payload is the JSON array of links as text, so one event gives one string; a refused
        // or absent link must give no event at all.
        EXPECT_EQ(links, c.event ? std::vector<std::string> {c.event} : std::vector<std::string> {}) << shown;
        if (c.logged)
            EXPECT_NE(log.str().find(c.logged), std::string::npos) << log.str();
        else
            EXPECT_EQ(log.str().find("WARN"), std::string::npos) << log.str();
    }
}

TEST(DeepLinksFromArgsTest, OnlyOneUrlOfAKnownSchemeIsALink)
{
    const std::vector<std::string> schemes = {"halvets"};
    // Each rejected row fails another check: the argument count must be exactly two, "halvets" has
    // no colon, "--halvets" does not begin with a letter, "https" is not in the list, and
    // "halvetsx" shows that the whole scheme is compared and not just its beginning.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> links;
    } cases[] = {
        {{}, {}},
        {{"/usr/bin/halvets"}, {}},
        {{"/usr/bin/halvets", "halvets://x", "halvets://y"}, {}},
        {{"/usr/bin/halvets", "https://halvets.app/x"}, {}},
        {{"/usr/bin/halvets", "halvets"}, {}},
        {{"/usr/bin/halvets", "--halvets://x"}, {}},
        {{"/usr/bin/halvets", "halvetsx://x"}, {}},
        {{"/usr/bin/halvets", "halvets://x"}, {"halvets://x"}},
        {{"/usr/bin/halvets", "halvets://open/a?b=c"}, {"halvets://open/a?b=c"}},
    };
    for (const auto& c : cases) {
        // Brackets around each argument keep the boundaries visible in a failure message, where a
        // plain join would hide how many there were.
        std::string shown;
        for (const auto& a : c.args)
            shown += "[" + a + "]";
        EXPECT_EQ(deep_links_from_args(c.args, schemes).value(), c.links) << shown;
    }
}

TEST(DeepLinksFromArgsTest, SchemeIsMatchedWithoutRegardToCase)
{
    // The colon is at index 7; the seven letters before it are lowered to "halvets", matched, and
    // put back in front of the untouched "://x". The given list must hold lower-case schemes,
    // since only the URL's side is lowered.
    auto links = deep_links_from_args({"/usr/bin/halvets", "HALVETS://x"}, {"halvets"});
    EXPECT_EQ(links.value(), std::vector<std::string>{"halvets://x"});
}

TEST(DeepLinksFromArgsTest, ALinkThatIsNotUtf8IsRefused)
{
    // UTF-8 is checked only after the scheme has matched. This URL gets that far and is an error,
    // whereas the bare word below has no colon and returns an empty list before its bytes are
    // looked at.
    auto refused = deep_links_from_args({"/usr/bin/halvets", "halvets://open?halvet=caf\xe9"}, {"halvets"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Refused a deep link that is not UTF-8");
    // Not a link of ours: nothing to refuse.
    EXPECT_EQ(deep_links_from_args({"/usr/bin/halvets", "caf\xe9"}, {"halvets"}).value(), std::vector<std::string> {});
}

TEST_F(RunTest, FailingContextBuilderEndsWith101BeforeSetup)
{
    auto options = quick_run();
    // The builder runs on a thread of its own, where the exception is caught and turned into a
    // null context. run() then returns before it builds the services or enters the loop, hence no
    // setup and no window.
    options.build_context = []() -> config::AppContext { throw std::runtime_error("generated data is corrupt"); };

    EXPECT_EQ(run(m_shell, std::move(options)), 101);
    EXPECT_EQ(m_setup_runs, 0);
    EXPECT_FALSE(m_shell.has_window("main"));
}

// The reason goes to the log file, which the person who started it can
// find, and to the failure callback with a next step.
TEST_F(RunTest, AStartThatCannotGoOnLogsWhyToTheFileAndSaysWhatToDo)
{
    // Each case breaks one part of an otherwise working run. The context failure reports a fixed
    // text, not the exception's; the setup failure carries the step's error in parentheses and,
    // naming no next step, falls back to the general one.
    struct Case {
        const char* name;
        std::function<void(RunOptions&)> break_it;
        int code;
        std::string reason;
        std::string what_to_do;
    } cases[] = {
        {"the context",
            [](RunOptions& o) {
                o.build_context = []() -> config::AppContext { throw std::runtime_error("generated data is corrupt"); };
            },
            k_context_failed_exit_code, "failed to create the generated application context",
            "The program's own files are damaged: install Halvets again."},
        {"a setup step",
            [](RunOptions& o) {
                o.setup_steps = [](Services&) {
                    SetupSteps steps;
                    steps.open_auth_vault = [](shell::Shell&, std::function<void(util::Error)>) -> util::Result<void> {
                        return util::fail(util::Error::internal("NO_VAULT_HERE"));
                    };
                    return steps;
                };
            },
            1, "Failed to setup app: error encountered during setup hook: Failed to initialize the persistent "
               "authentication credential vault (NO_VAULT_HERE)",
            std::string(k_start_failure_next_step)},
    };
    for (const auto& c : cases) {
        // A fresh root for each case, so that the log file read below cannot hold a line from the
        // case before.
        const fs::path root = make_temp_dir();
        shell::HeadlessShell shell {shell::folders_under(root)};
        std::ostringstream console;
        std::vector<StartFailure> reported;
        auto options = quick_run();
        options.log_output = &console;
        options.on_start_failure = [&](const StartFailure& failure) { reported.push_back(failure); };
        c.break_it(options);

        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run(shell, std::move(options)), c.code) << c.name;
        std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_NE(err.find(c.reason), std::string::npos) << c.name << ": " << err;
        // No run logger is in place when either reason is written: the first case fails before the
        // plugins are registered, the second after run() has removed the logger.
        // log_start_failure() opens one for the file alone.
        std::ifstream file(root / "data" / "logs" / "halvets-desktop.log");
        std::string logged((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The newline is part of the search, so the line must end with the reason and nothing may
        // follow it.
        EXPECT_NE(logged.find("[ERROR][halvets_desktop_lib] " + c.reason + "\n"), std::string::npos)
            << c.name << ": " << logged;
        ASSERT_EQ(reported.size(), 1u) << c.name;
        EXPECT_EQ(reported[0].reason, c.reason) << c.name;
        EXPECT_EQ(reported[0].what_to_do, c.what_to_do) << c.name;
        std::error_code ec;
        fs::remove_all(root, ec);
    }
}

TEST_F(RunTest, ThreadsStartedAtSetupAreStoppedAndJoinedBeforeRunReturns)
{
    // Atomic because the monitor's thread writes it and the test's thread reads it.
    std::atomic<bool> stopped = false;
    auto options = quick_run();
    options.setup_steps = [&](Services&) {
        SetupSteps steps;
        // Waits for its stop request only, as the wake monitor does.
        steps.wake_monitor = [&](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any woken;
            std::unique_lock lock(mutex);
            // The predicate is never true, so the wait returns only when a stop is requested
            // through the token; condition_variable_any is the type whose wait accepts one.
            woken.wait(lock, stop, [] { return false; });
            stopped = true;
        };
        return steps;
    };

    ASSERT_EQ(run(m_shell, std::move(options)), 0);

    // The thread sets this local through a reference, so it has to be finished before the test
    // returns, which the join inside run() brings about.
    EXPECT_TRUE(stopped);
}

TEST_F(RunTest, RequestsAfterRunEndsAreRefused)
{
    ASSERT_EQ(run(m_shell, quick_run()), 0);

    // run() clears both request handlers on its way out, so this request must get a refusal and
    // not reach a dispatcher that is gone.
    auto answer = m_shell.invoke("main", "take_launch_deep_links");
    // No loop is running any more, so the test works off the queue by hand.
    m_shell.run_pending();

    auto got = answer.get();
    EXPECT_FALSE(got.ok);
    // The inner quotes belong to the expected text: the answer is a JSON string.
    EXPECT_EQ(got.json, R"("the application has exited")");
}

TEST_F(RunTest, RunCreatesTheHiddenMainWindowAndRunsSetupOnce)
{
    std::optional<shell::HeadlessShell::Window> main;
    std::vector<std::string> labels;
    // A value the counter cannot have, so a callback that never ran is not mistaken for zero
    // setups.
    int setup_runs_seen = -1;
    ASSERT_EQ(run(m_shell, quick_run([&](shell::HeadlessShell& s) {
        main = s.window("main");
        labels = s.window_labels();
        setup_runs_seen = m_setup_runs;
    })),
        0);

    ASSERT_TRUE(main);
    EXPECT_FALSE(main->visible);
    EXPECT_EQ(main->config.title, "Halvets");
    EXPECT_EQ(labels, std::vector<std::string> {"main"});
    // Read in after_setup, this shows that setup was complete by then; the check after it shows
    // that the rest of the run did not repeat it.
    EXPECT_EQ(setup_runs_seen, 1);
    EXPECT_EQ(m_setup_runs, 1);
}

TEST_F(RunTest, CommandsAreDispatchedWhileRunning)
{
    std::future<shell::Answer> answer;
    auto options = quick_run();
    options.after_setup = [&](shell::Shell& s) {
        // The exit is requested straight after this request is made, and the request must still be
        // answered normally. No link was given at launch, so the answer is an empty array, unlike
        // the refusal a request gets after the run.
        answer = static_cast<shell::HeadlessShell&>(s).invoke("main", "take_launch_deep_links");
        s.exit(0);
    };
    ASSERT_EQ(run(m_shell, std::move(options)), 0);

    auto got = answer.get();
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.json, "[]");
}

} // namespace
} // namespace app
