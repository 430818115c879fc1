/*
 * Checks setup() and activate_main_window against a HeadlessShell. SetupTest holds what the tests
 * share: step stubs that append their names to m_calls, promises that tell which thread ran a
 * body, a captured log stream and the owner of the threads. Tests of the step order replace one
 * stub and compare the recorded calls with the point where the hook has to stop. The activation
 * tests run their body inside the shell's own loop, through with_running_shell, because they need
 * its configuration.
 */
#include "app/setup.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "desktop/testing/support.h"
#include "shell/headless/headless_shell.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace app {
namespace {

namespace fs = std::filesystem;

using desktop::testing::make_temp_dir;

// Hidden at the start, so that a test can tell that activation itself made the window visible.
config::WindowConfig hidden_main()
{
    auto window = config::main_window_config();
    window.visible = false;
    return window;
}

// GoogleTest builds a new fixture for each test, so recorded calls, promises and log text do not
// carry over from one test to the next.
class SetupTest : public ::testing::Test {
protected:
    ~SetupTest() override
    {
        // Runs before the members are destroyed: the logger from capture_log writes into m_log and
        // must not stay installed once that stream is gone.
        util::log::install(nullptr);
        std::error_code ec;
        // The error_code overload reports a failed removal through `ec`; an exception leaving a
        // destructor would end the process.
        fs::remove_all(m_root, ec);
    }

    // Every step records its call; the two thread bodies report the
    // thread they ran on.
    SetupSteps recording_services()
    {
        // Every field except in_background is filled. The cleanup step therefore runs in place,
        // and its name lands at a fixed position in the list of calls.
        SetupSteps s;
        auto step = [this](std::string name) {
            // The name is copied into the closure, because the factory's parameter is gone by the
            // time setup calls the step.
            return [this, name](shell::Shell&) { record(name); };
        };
        auto fallible = [this](std::string name) {
            return [this, name](shell::Shell&) -> util::Result<void> {
                record(name);
                return {};
            };
        };
        s.isolate_dev_build_cli = step("isolate_dev_build_cli");
        s.open_auth_vault = [this](shell::Shell&, std::function<void(util::Error)>) -> util::Result<void> {
            record("open_auth_vault");
            return {};
        };
        s.open_sync_storage = step("open_sync_storage");
        s.build_app_menu = fallible("build_app_menu");
        s.cleanup_retired_scheduler_automations = [this](shell::Shell&) {
            record("cleanup_retired_scheduler_automations");
            // Zero removed and zero left is the one successful outcome that setup does not log.
            return util::Result<std::pair<std::size_t, std::size_t>>(std::pair<std::size_t, std::size_t>(0, 0));
        };
        // Each thread body keeps a share of its promise. A promise takes one value and throws
        // std::future_error on a second, so these bodies can run once per test.
        s.reconcile_cli_thread = [p = m_reconciled](std::stop_token) { p->set_value(std::this_thread::get_id()); };
        s.wake_monitor = [p = m_woken](std::stop_token) { p->set_value(std::this_thread::get_id()); };
        s.create_sync_host_window = step("create_sync_host_window");
        s.start_delegation_service = step("start_delegation_service");
        return s;
    }

    void record(std::string name)
    {
        util::MutexLock lock(m_mutex);
        m_calls.push_back(std::move(name));
    }

    std::vector<std::string> calls()
    {
        util::MutexLock lock(m_mutex);
        // Copied while the lock is held, so that the caller compares a list which no later
        // record() can change.
        return m_calls;
    }

    // Captures log records in m_log.
    void capture_log()
    {
        util::log::LoggerOptions options;
        options.folder = m_root / "logs";
        options.out = &m_log;
        util::log::install(std::make_shared<util::log::Logger>(options));
    }

    // Runs `body` inside the loop of a shell built from `windows`, where
    // the configuration is available as it is to the real hook.
    static void with_running_shell(shell::HeadlessShell& shell, std::vector<config::WindowConfig> windows,
        std::function<void(shell::HeadlessShell&)> body)
    {
        auto context = std::make_shared<config::AppContext>();
        context->config.app.windows = std::move(windows);
        // A failed ASSERT inside `body` returns from `body` alone, so the exit request below is
        // still made and the loop does not go on without end.
        auto result = shell.run(context, [&](shell::Shell&) -> util::Result<void> {
            body(shell);
            shell.exit(0);
            return {};
        });
        ASSERT_THAT(result, IsOk());
    }

    fs::path m_root = make_temp_dir();
    shell::HeadlessShell m_shell {shell::AppFolders {}};
    std::ostringstream m_log;
    util::Mutex m_mutex;
    std::vector<std::string> m_calls GUARDED_BY(m_mutex);
    std::shared_ptr<std::promise<std::thread::id>> m_reconciled = std::make_shared<std::promise<std::thread::id>>();
    std::shared_ptr<std::promise<std::thread::id>> m_woken = std::make_shared<std::promise<std::thread::id>>();
    // Last, so that its threads are joined before anything they use goes.
    BackgroundThreads m_threads;
};

TEST_F(SetupTest, StepsRunInOrder)
{
    ASSERT_TRUE(m_shell.create_window(hidden_main()));
    // A promise hands out its future only once, so each test asks for it in one place.
    auto reconciled = m_reconciled->get_future();
    auto woken = m_woken->get_future();

    auto result = setup(m_shell, recording_services(), m_threads);

    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(calls(),
        (std::vector<std::string> {"isolate_dev_build_cli", "open_auth_vault", "open_sync_storage", "build_app_menu",
            "cleanup_retired_scheduler_automations", "create_sync_host_window",
            "start_delegation_service"}));
    // get() waits until the thread has reported, so no sleep is needed. The thread of the test is
    // still alive here, so its id cannot have been given to the other one.
    EXPECT_NE(reconciled.get(), std::this_thread::get_id()) << "on a thread of its own";
    EXPECT_NE(woken.get(), std::this_thread::get_id()) << "on a thread of its own";
}

TEST_F(SetupTest, FailingVaultStopsTheHookWithItsCause)
{
    ASSERT_TRUE(m_shell.create_window(hidden_main()));
    auto services = recording_services();
    // Fails at once through the return value; the callback for late failures stays unused here.
    services.open_auth_vault = [this](shell::Shell&, std::function<void(util::Error)>) -> util::Result<void> {
        record("open_auth_vault");
        return util::fail(util::Error::io("the secret service is not running"));
    };
    bool thread_started = false;
    services.reconcile_cli_thread = [&](std::stop_token) { thread_started = true; };
    // Both bodies set the same flag, so the start of either one would show.
    services.wake_monitor = services.reconcile_cli_thread;

    auto result = setup(m_shell, services, m_threads);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
        "Failed to initialize the persistent authentication credential vault (the secret service is not running)");
    EXPECT_EQ(calls(), (std::vector<std::string> {"isolate_dev_build_cli", "open_auth_vault"}));
    EXPECT_FALSE(thread_started);
}

TEST_F(SetupTest, VaultThatFailsAfterTheHookEndsTheRunWithItsCause)
{
    auto services = recording_services();
    // Keeps the callback beyond the return of setup. It has to outlive the thread that calls it,
    // which the join after run() ensures.
    std::function<void(util::Error)> fail_later;
    services.open_auth_vault = [&](shell::Shell&, std::function<void(util::Error)> failed) -> util::Result<void> {
        record("open_auth_vault");
        fail_later = std::move(failed);
        return {};
    };
    auto context = std::make_shared<config::AppContext>();
    context->config.app.windows = {hidden_main()};
    bool loop_ran = false;
    std::thread store_answers;

    auto result = m_shell.run(context, [&](shell::Shell& s) -> util::Result<void> {
        TRY(setup(s, services, m_threads));
        // The loop goes on while the store is asked; its answer comes from
        // another thread.
        s.post_to_main([&] {
            loop_ran = true;
            store_answers = std::thread([&] { fail_later(util::Error::internal("BACKEND_NOT_PERSISTENT")); });
        });
        return {};
    });
    // Joined before the first ASSERT, which may leave the test early: destroying a std::thread
    // that is still joinable terminates the process.
    store_answers.join();

    ASSERT_FALSE(result);
    // The text grows from the inside out: the store's cause stands in the parentheses, setup adds
    // the sentence about the vault, and the part in front is added outside setup.
    EXPECT_EQ(result.error().message(),
        "Failed to setup app: error encountered during setup hook: Failed to initialize the persistent "
        "authentication credential vault (BACKEND_NOT_PERSISTENT)");
    EXPECT_TRUE(loop_ran);
    EXPECT_EQ(calls().back(), "start_delegation_service") << "the hook did not wait for the store";
}

TEST_F(SetupTest, FailingMenuStopsTheHookWithTheMenuError)
{
    ASSERT_TRUE(m_shell.create_window(hidden_main()));
    auto services = recording_services();
    // The menu step comes after the vault and the storage, so both remain in the list of calls.
    // Its error comes back unchanged, as setup wraps only the vault's.
    services.build_app_menu = [this](shell::Shell&) -> util::Result<void> {
        record("build_app_menu");
        return util::fail(util::Error::internal("menu item `quit` could not be built"));
    };
    bool thread_started = false;
    services.reconcile_cli_thread = [&](std::stop_token) { thread_started = true; };
    services.wake_monitor = services.reconcile_cli_thread;

    auto result = setup(m_shell, services, m_threads);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "menu item `quit` could not be built");
    EXPECT_EQ(calls(),
        (std::vector<std::string> {"isolate_dev_build_cli", "open_auth_vault", "open_sync_storage", "build_app_menu"}));
    EXPECT_FALSE(thread_started);
}

TEST_F(SetupTest, CleanupOutcomeIsLoggedOnlyWhenSomethingHappened)
{
    using Counts = util::Result<std::pair<std::size_t, std::size_t>>;
    // The pairs are entries removed and entries left for a retry. One half other than zero is
    // enough for a record, as {0, 3} shows; a failure gives a warning and the hook still succeeds.
    const struct {
        Counts outcome;
        std::string expected; // "" for no record at all
    } cases[] = {
        {std::pair<std::size_t, std::size_t>(0, 0), ""},
        {std::pair<std::size_t, std::size_t>(2, 1),
            "[INFO][halvets_desktop_lib] Retired native scheduler cleanup completed: 2 removed, 1 pending retry\n"},
        {std::pair<std::size_t, std::size_t>(0, 3),
            "[INFO][halvets_desktop_lib] Retired native scheduler cleanup completed: 0 removed, 3 pending retry\n"},
        {util::fail(util::Error::io("task scheduler unavailable")),
            "[WARN][halvets_desktop_lib] Retired native scheduler cleanup could not complete and will retry on "
            "startup\n"},
    };
    for (const auto& c : cases) {
        // Empties the text of the case before, so that each comparison sees the output of one run.
        m_log.str("");
        capture_log();
        // With in_background left empty the cleanup runs inside setup, so the log is complete when
        // setup returns.
        SetupSteps services;
        services.cleanup_retired_scheduler_automations = [&](shell::Shell&) { return c.outcome; };
        bool went_on = false;
        services.start_delegation_service = [&](shell::Shell&) { went_on = true; };

        ASSERT_TRUE(setup(m_shell, services, m_threads));

        auto log = m_log.str();
        if (c.expected.empty()) {
            EXPECT_EQ(log, "");
        } else {
            // Each line opens with its date and time stamps.
            ASSERT_GE(log.size(), 22u) << log;
            // Skips the 22 characters of stamps, so that the comparison starts at the level, for
            // example at "[INFO]".
            EXPECT_EQ(log.substr(22), c.expected);
        }
        EXPECT_EQ(log.find("task scheduler unavailable"), std::string::npos) << "the cause is dropped";
        EXPECT_TRUE(went_on);
    }
}

TEST_F(SetupTest, StartedThreadsAreAskedToStopAndJoinedByTheirOwner)
{
    auto services = recording_services();
    std::atomic<bool> saw_stop = false;
    // Waits for nothing but its stop request, as the wake monitor does.
    services.wake_monitor = [&](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        // The predicate never holds, so a stray wake-up goes back to waiting and only the stop
        // request ends the wait.
        woken.wait(lock, stop, [] { return false; });
        saw_stop = stop.stop_requested();
    };
    ASSERT_TRUE(m_shell.create_window(hidden_main()));
    ASSERT_TRUE(setup(m_shell, services, m_threads));

    // Has to happen before the test returns, as the body writes to the local `saw_stop`; it also
    // makes the two checks below free of timing.
    m_threads.stop_and_join();

    EXPECT_TRUE(saw_stop);
    // A wait of zero seconds only polls. After the join the value must already be there.
    EXPECT_EQ(m_reconciled->get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "a thread that does not watch its token has ended too";
}

// The window starts both hidden and minimized, so activation has two states to undo; the list of
// labels then shows that it reused the window.
TEST_F(SetupTest, ActivateRestoresAMinimizedHiddenMainWithoutASecondWindow)
{
    with_running_shell(m_shell, {hidden_main()}, [](shell::HeadlessShell& s) {
        ASSERT_TRUE(s.inject_minimize("main"));
        ASSERT_TRUE(s.window("main"));
        ASSERT_FALSE(s.window("main")->visible);

        auto result = activate_main_window(s);

        ASSERT_THAT(result, IsOk());
        auto main = s.window("main");
        ASSERT_TRUE(main);
        EXPECT_TRUE(main->visible);
        EXPECT_TRUE(main->focused);
        EXPECT_FALSE(main->minimized);
        EXPECT_EQ(s.window_labels(), std::vector<std::string> {"main"});
    });
}

TEST_F(SetupTest, ActivateRecreatesAClosedMainFromTheConfiguration)
{
    with_running_shell(m_shell, {hidden_main()}, [](shell::HeadlessShell& s) {
        ASSERT_TRUE(s.close_window("main"));
        ASSERT_FALSE(s.has_window("main"));

        auto result = activate_main_window(s);

        ASSERT_THAT(result, IsOk());
        auto main = s.window("main");
        ASSERT_TRUE(main);
        EXPECT_EQ(main->config.title, hidden_main().title);
        EXPECT_EQ(main->config.width, hidden_main().width);
        // Visible although its configuration says hidden: activation shows the window it has
        // recreated.
        EXPECT_TRUE(main->visible);
        EXPECT_TRUE(main->focused);
    });
}

TEST_F(SetupTest, ActivateFailures)
{
    config::WindowConfig other;
    other.label = "settings";
    other.create = false;

    // The configuration names a window but none with the label "main", so there is nothing to
    // recreate from.
    with_running_shell(m_shell, {other}, [](shell::HeadlessShell& s) {
        auto result = activate_main_window(s);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "The main desktop window is missing from the app configuration");
        EXPECT_FALSE(s.has_window("main"));
    });

    auto not_created = hidden_main();
    // Keeps main from being opened at the start, so that activation is the first to ask for it and
    // meets the injected failure.
    not_created.create = false;
    shell::HeadlessShell failing {shell::AppFolders {}};
    failing.fail_window_creation("main", "the display went away");
    // Main stands second in the list, so it has to be found by its label and not by its position.
    with_running_shell(failing, {other, not_created}, [](shell::HeadlessShell& s) {
        auto result = activate_main_window(s);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Could not recreate the main desktop window: the display went away");
    });
}

} // namespace
} // namespace app
