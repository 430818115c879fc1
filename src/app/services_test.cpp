/*
 * Tests how the services are built, shared and managed, using a headless shell over a temporary
 * folder. Some tests go through a complete run(); the others build Services directly and call
 * single setup steps inside the shell's loop. Sharing is checked by comparing pointers from the
 * shell's managed state with those the Services holds, and by writing through one service and
 * reading through another.
 */
#include "app/services.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/run.h"
#include "auth/vault.h"
#include "auth/vault_sequence.h"
#include "config/app_context.h"
#include "desktop/testing/support.h"
#include "shell/headless/headless_shell.h"
#include "sync/sync_storage.h"
#include "tests/fixtures/recording_opener.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace app {
namespace {

namespace fs = std::filesystem;

// GoogleTest makes a new fixture object for each test, so folders and managed state are not
// carried from one to the next. m_root is declared before m_shell because the shell's folders are
// derived from it.
class ServicesTest : public ::testing::Test {
protected:
    ~ServicesTest() override
    {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the test program.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // Runs `body` inside the loop of a shell whose identifier is `identifier`.
    void with_identifier(const std::string& identifier, const std::function<void(shell::Shell&)>& body)
    {
        auto context = std::make_shared<config::AppContext>();
        context->config.identifier = identifier;
        // The exit request follows the body, so the loop ends once the body is done. A failed
        // ASSERT in the body returns from the body alone, and the exit is still requested.
        auto result = m_shell.run(context, [&](shell::Shell& s) -> util::Result<void> {
            body(s);
            s.exit(0);
            return {};
        });
        // This ASSERT leaves only the helper, so the calling test goes on after a failure here.
        ASSERT_THAT(result, IsOk());
    }

    fs::path m_root = desktop::testing::make_temp_dir();
    shell::HeadlessShell m_shell {shell::folders_under(m_root)};
};

// Checks one complete run with its standard steps: what is managed, what has stopped afterwards,
// and that sessions and folder health use the same store set.
TEST_F(ServicesTest, RunManagesEachServiceAndSessionsLiveInTheOneStoreSet)
{
    RunOptions options;
    options.args = {"/usr/bin/halvets"};
    // Asks for the exit as soon as set-up is over; without it the loop would have no reason to end
    // and run() would not return.
    options.after_setup = [](shell::Shell& s) { s.exit(0); };
    ASSERT_EQ(run(m_shell, std::move(options)), 0);

    // The shell belongs to the fixture, so its managed state can still be read after run() has
    // returned.
    EXPECT_TRUE(m_shell.state<shell::AppExitingFlag>());
    EXPECT_TRUE(m_shell.state<desktop::CloseRequestedWindows>());
    EXPECT_TRUE(m_shell.state<desktop::AppBadge>());
    EXPECT_TRUE(m_shell.state<platform::Notifier>());
    EXPECT_TRUE(m_shell.state<app_menu::AppMenuRegistry>());
    EXPECT_TRUE(m_shell.state<app_menu::AppMenuState>());
    EXPECT_TRUE(m_shell.state<app_menu::WorkspaceZoomFactors>());
    EXPECT_TRUE(m_shell.state<app_menu::PendingMenuCommandSlot>());
    EXPECT_TRUE(m_shell.state<bundled_tool::BundledToolService>());
    EXPECT_TRUE(m_shell.state<ai_tools::AiSetupService>());
    EXPECT_TRUE(m_shell.state<agent::AgentService>());
    EXPECT_TRUE(m_shell.state<ai_tools::AiToolsService>());
    EXPECT_TRUE(m_shell.state<platform::Opener>());
    EXPECT_TRUE(m_shell.state<platform::IdleSource>());
    auto link = m_shell.state<desktop::ShellLink>();
    ASSERT_TRUE(link);
    EXPECT_FALSE(link->attached()) << "the program's threads reach the shell no more";
    auto badge = m_shell.state<desktop::AppBadge>();
    // A count set after the run must not start the worker again.
    badge->set_count("main", 2);
    EXPECT_FALSE(badge->worker_running()) << "the badge's worker was stopped with them";

    auto stores = m_shell.state<util::KvStores>();
    auto sessions = m_shell.state<desktop::WindowSessions>();
    ASSERT_TRUE(stores);
    ASSERT_TRUE(sessions);
    records::DesktopWindowSessionEntry entry {
        "workspace-1", records::DesktopWindowSessionRole::Workspace, "/w1", "w1", std::nullopt};
    // The predicate accepts whatever it is asked about, so it cannot be the reason for a refused
    // entry.
    ASSERT_TRUE(sessions->upsert(entry, [](std::string_view) { return true; }));
    // Reads the entry back through KvStores instead of WindowSessions: finding it there shows that
    // both work on one store object, which two separate sets over the same folder would not give.
    auto file = stores->store(std::string(desktop::k_window_session_file));
    ASSERT_THAT(file, IsOk());
    auto windows = (*file)->get(desktop::k_window_session_key);
    ASSERT_TRUE(windows) << "the change is in the shared store before any file is written";
    EXPECT_EQ(windows->size(), 1u);

    auto health = m_shell.state<folders::CodingFolderHealth>();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->stores(), stores) << "the health state lives in the same store set";
}

// Follows the cleanup from its file in the config folder to the log. The single entry is kept, so
// the step yields 0 removed and 1 pending, and the line must show those numbers.
TEST_F(ServicesTest, StartUpRetiresOldAutomationsAndLogsWhatIsLeft)
{
    // Kept for review (not one of ours), so the count line is written.
    fs::create_directories(m_root / "config");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before run() starts.
    std::ofstream(m_root / "config" / "ai-tools-scheduler-automations.json")
        << R"({"version":1,"entries":[{"scopeKey":"s","toolId":"vs_code","eventId":"e","automationId":"a"}]})";
    std::ostringstream log;
    RunOptions options;
    options.args = {"/usr/bin/halvets"};
    options.log_output = &log;
    // The application's own step, alone: the others need a keyring and threads.
    options.setup_steps = [](Services& services) {
        SetupSteps steps;
        steps.cleanup_retired_scheduler_automations
            = standard_setup_steps(services).cleanup_retired_scheduler_automations;
        // Off the main thread, as the application runs it, and done before
        // the step returns, so the log holds its line.
        steps.in_background = [](std::function<void()> work) { std::thread(std::move(work)).join(); };
        return steps;
    };
    options.after_setup = [](shell::Shell& s) { s.exit(0); };
    ASSERT_EQ(run(m_shell, std::move(options)), 0);
    // Searches for the line instead of comparing the whole log, so other start-up output does not
    // matter.
    EXPECT_NE(log.str().find("[INFO][halvets_desktop_lib] Retired native scheduler cleanup completed: 0 removed, 1 "
                             "pending retry\n"),
        std::string::npos)
        << log.str();
}

TEST_F(ServicesTest, BundledToolServiceAndPlatformLayersAreBuiltOnceAndHandedOn)
{
    config::AppContext context;
    context.config.identifier = "app.halvets.desktop.dev";
    context.config.version = "3.1.0";
    auto opener = std::make_shared<fixtures::RecordingOpener>();
    // The list sets the opener and leaves the idle source null; url_schemes is not given and is
    // null too.
    Services services(m_shell, context, {opener, nullptr});
    services.manage_in(m_shell);

    auto cli = m_shell.state<bundled_tool::BundledToolService>();
    ASSERT_TRUE(cli);
    EXPECT_EQ(cli, services.cli());
    EXPECT_EQ(cli->context().identifier, "app.halvets.desktop.dev");
    EXPECT_EQ(cli->context().desktop_version, "3.1.0");
    EXPECT_EQ(cli->resources(), m_shell.folders().resources);
    EXPECT_EQ(cli->process_owner().value(), services.processes());
    EXPECT_EQ(m_shell.state<repository::RepositoryService>(), services.repository());
    // owner is a reference, so its address is compared with the shared pointer's target: the same
    // object, not an equal one.
    EXPECT_EQ(&services.repository()->git().owner, services.processes().get()) << "git runs go through the one owner";

    EXPECT_EQ(m_shell.state<platform::Opener>(), opener);
    EXPECT_EQ(services.menu().opener, opener) << "the menu opens with the same opener";
    EXPECT_FALSE(m_shell.state<platform::IdleSource>()) << "none given, none managed";
}

TEST_F(ServicesTest, VaultAndSyncStoreStepsOpenAndManageTheirStores)
{
    Services services(m_shell, config::AppContext());
    auto steps = standard_setup_steps(services);

    // The steps receive the shell while its loop runs under this identifier. The Services was
    // built from a default context, so the service name checked below can only come from the
    // shell.
    with_identifier("app.halvets.desktop.dev", [&](shell::Shell& s) {
        ASSERT_TRUE(steps.open_auth_vault(s, [](util::Error) {}));
        steps.open_sync_storage(s);
    });

    ASSERT_TRUE(services.vault());
    EXPECT_EQ(m_shell.state<auth::AuthVault>(), services.vault());
    EXPECT_EQ(services.vault()->service(), "app.halvets.desktop.dev");
    EXPECT_TRUE(m_shell.state<auth::VaultSequence>()) << "the vault's commands have their sequence";
    auto store = m_shell.state<sync_storage::SyncStorage>();
    ASSERT_TRUE(store);
    EXPECT_EQ(store, services.sync_storage());
    // An operation waits for the background opening, so the database file can be expected once
    // apply() has returned. Looking for the file before that would race with the blocking pool.
    ASSERT_TRUE(store->apply("notes", "ws-1", {false, {{"a", "1"}}, {}, {}}));
    EXPECT_TRUE(fs::is_regular_file(m_root / "data" / "sync-cache.sqlite3"));
}

// Takes the supervisor through its phases without a session: NotStarted, WaitingForSession, then
// Ended, with no child started on the way.
TEST_F(ServicesTest, DelegationSupervisorRunsInTheRunsThreadsAndEndsWithThem)
{
    fs::create_directories(m_root / "resources" / "bin");
    // An empty file is enough, because nothing executes it: the test ends with zero starts.
    std::ofstream(m_root / "resources" / "bin" / "halvets") << "";
    Services services(m_shell, config::AppContext());
    services.manage_in(m_shell);
    auto steps = standard_setup_steps(services);

    with_identifier("app.halvets.desktop.dev", [&](shell::Shell& s) {
        // Comes first because start_delegation_service reads the vault from the Services when it
        // is called.
        ASSERT_TRUE(steps.open_auth_vault(s, [](util::Error) {}));
        steps.start_delegation_service(s);
    });

    auto agent = m_shell.state<agent::AgentService>();
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent, services.agent());
    // No target yet: it waits without starting anything. The minute is a
    // safety net for a busy machine.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The phase changes on another thread, so it is polled every 5 ms. If the deadline passes, the
    // loop ends and the expectation below fails instead of the test hanging.
    while (agent->delegation().state().phase == agent::SupervisorPhase::NotStarted
        && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(agent->delegation().state().phase, agent::SupervisorPhase::WaitingForSession);
    services.processes()->begin_exit();
    // Once the threads are joined the supervisor can no longer change its state, so the last two
    // checks need no polling.
    services.threads().stop_and_join();
    EXPECT_EQ(agent->delegation().state().phase, agent::SupervisorPhase::Ended);
    EXPECT_EQ(agent->delegation().state().starts, 0u);
}

// Covers the failure that the step returns at once, as opposed to one reported through the
// callback, which is empty here.
TEST_F(ServicesTest, VaultThatCannotOpenIsNamedByItsCodeAndNotManaged)
{
    Services services(m_shell, config::AppContext());
    auto steps = standard_setup_steps(services);

    with_identifier(" ", [&](shell::Shell& s) {
        auto opened = steps.open_auth_vault(s, [](util::Error) {});
        // Ends the body if the vault did open, since error() may only be read from a failed
        // result.
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), "INVALID_SERVICE");
    });

    // The step returns before it stores or manages a vault, so neither the Services nor the shell
    // may hold one.
    EXPECT_FALSE(services.vault());
    EXPECT_FALSE(m_shell.state<auth::AuthVault>());
}

} // namespace
} // namespace app
