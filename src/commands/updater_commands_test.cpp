// The updater plugin's commands as the page calls them, on the headless
// shell: a check, the download with its progress events, and the relaunch
// into the new install.
#include "updater/updater_commands.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "commands/shell_commands.h"
#include "config/app_context.h"
#include "shell/headless/headless_shell.h"
#include "updater/install.h"
#include "updater/testing/support.h"
#include "updater/updater_service.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

// Both addresses are just keys into the in-memory fetcher's map, so the manifest's `url` must
// equal the key the package is stored under.
constexpr const char* k_manifest_url = "https://updates.test/latest.json";
constexpr const char* k_package_url = "https://updates.test/halvets-2.20.0.tar.gz";

// Builds a 2.19.0 install and a signed 2.20.0 package in a temporary folder, then runs the
// headless shell's loop on its own thread while the test body plays the page. Each test calls
// start() first, and its choice of public key decides whether the package's signature is accepted.
class UpdaterCommandsTest : public ::testing::Test {
protected:
    UpdaterCommandsTest()
        : m_shell(shell::AppFolders{})
    {
        // The process id keeps test processes running side by side apart; remove_all clears what
        // an earlier process with the same id may have left.
        m_root = fs::temp_directory_path() / ("halvets-updater-commands-" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        fs::create_directories(install_dir());
        std::ofstream(install_dir() / "halvets-desktop") << "old program";
        std::ofstream(install_dir() / k_install_marker);
        fs::path package = m_root / "halvets-2.20.0.tar.gz";
        // The archive has to be on disk first: both the bytes served and the signature in the
        // manifest are taken from it.
        testing::write_archive(package, testing::install_entries("2.20.0"));
        m_fetcher->files[k_package_url] = testing::read_all(package);
        m_fetcher->files[k_manifest_url] = util::to_compact_json(util::Json{{"version", "2.20.0"},
            {"platforms", {{"linux-x86_64", {{"url", k_package_url}, {"signature", m_signer.sign(package)}}}}}});
    }

    ~UpdaterCommandsTest() override
    {
        // Still joinable when a test didn't join it, for instance after a failed ASSERT.
        // Destroying a joinable std::thread would terminate the process, so the loop is told to
        // exit and joined before the folder goes.
        if (m_loop.joinable()) {
            m_shell.exit(0);
            m_loop.join();
        }
        fs::remove_all(m_root);
    }

    // The service and both handlers are in place before the loop thread starts, so no call can
    // arrive without them.
    void start(const std::string& public_key)
    {
        m_shell.manage(std::make_shared<UpdaterService>(
            UpdaterSettings{k_manifest_url, public_key, "2.19.0", install_dir(), m_root}, m_fetcher));
        m_shell.set_invoke_handler([this](shell::InvokeRequest& request) { return m_dispatcher.handle(request); });
        m_shell.set_plugin_handler([this](shell::InvokeRequest& request) {
            return commands::handle_shell_command(m_shell, request, m_dispatcher);
        });
        std::promise<void> ready;
        auto started = ready.get_future();
        auto context = std::make_shared<const config::AppContext>(config::build_app_context());
        // The promise moves into the thread's lambda, which outlives run(), so the callback may
        // hold it by reference. `mutable` is needed because set_value() changes it.
        m_loop = std::thread([this, context, ready = std::move(ready)]() mutable {
            m_exit = m_shell.run(context, [&ready](shell::Shell&) -> util::Result<void> {
                ready.set_value();
                return {};
            });
        });
        // Returns only once the shell has run its setup callback, so that call() meets a running
        // loop.
        started.wait();
    }

    // Blocks the test thread until the answer arrives, deferred ones included.
    shell::Answer call(const std::string& command) { return m_shell.invoke("main", command).get(); }

    // The `event` field of each progress payload, in the order they were emitted; each must have
    // gone to the calling window, "main".
    std::vector<std::string> progress_events() const
    {
        std::vector<std::string> events;
        for (const auto& emitted : m_shell.emitted()) {
            if (emitted.event == k_progress_event) {
                EXPECT_EQ(emitted.label, "main");
                events.push_back(util::parse_json(emitted.payload)->at("event").get<std::string>());
            }
        }
        return events;
    }

    fs::path install_dir() const { return m_root / "app"; }

    fs::path m_root;
    testing::TestSigner m_signer;
    std::shared_ptr<testing::MemoryFetcher> m_fetcher = std::make_shared<testing::MemoryFetcher>();
    shell::HeadlessShell m_shell;
    dispatch::Pools m_pools;
    dispatch::Dispatcher m_dispatcher{m_shell, commands::command_table(), m_pools};
    std::thread m_loop;
    // Written by the loop thread, so read it only after m_loop is joined.
    util::Result<int> m_exit = 0;
};

TEST_F(UpdaterCommandsTest, UpdateIsInstalledWithProgressAndRelaunchedInto)
{
    start(m_signer.public_key_setting());
    auto checked = call("plugin:updater|check");
    ASSERT_TRUE(checked.ok) << checked.json;
    EXPECT_EQ(checked.json, R"({"body":null,"currentVersion":"2.19.0","date":null,"version":"2.20.0"})");

    auto installed = call("plugin:updater|download_and_install");
    ASSERT_TRUE(installed.ok) << installed.json;
    EXPECT_EQ(installed.json, "null");
    auto events = progress_events();
    // At least Started, one Progress and Finished.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "Started");
    EXPECT_EQ(events.back(), "Finished");
    // Skips the first and last events: of four, it checks indexes 1 and 2.
    for (std::size_t i = 1; i + 1 < events.size(); ++i)
        EXPECT_EQ(events[i], "Progress");
    EXPECT_EQ(testing::read_all(install_dir() / "halvets-desktop"), "#!/bin/sh\necho 2.20.0\n");

    auto relaunched = call("relaunch_after_update");
    EXPECT_TRUE(relaunched.ok);
    // The relaunch ends the loop by itself, with no exit() from the test. Joining here makes the
    // shell's final state ready to read and leaves the destructor nothing to stop.
    m_loop.join();
    ASSERT_TRUE(m_exit);
    EXPECT_TRUE(m_shell.restart_requested());
    EXPECT_EQ(m_shell.restart_executable(), install_dir() / "halvets-desktop");
}

TEST_F(UpdaterCommandsTest, RefusedUpdateAnswersItsErrorAndRelaunchRestartsThisProgram)
{
    // A second signer's key is configured while the package keeps m_signer's signature, so
    // verification has to fail.
    testing::TestSigner stranger;
    start(stranger.public_key_setting());
    auto installed = call("plugin:updater|download_and_install");
    EXPECT_FALSE(installed.ok);
    EXPECT_EQ(installed.json, "\"The update was signed with another key\"");
    auto events = progress_events();
    // Started and Progress may have been sent before the refusal; only Finished must be missing.
    EXPECT_TRUE(std::find(events.begin(), events.end(), "Finished") == events.end());
    EXPECT_EQ(testing::read_all(install_dir() / "halvets-desktop"), "old program");

    call("relaunch_after_update");
    m_loop.join();
    EXPECT_TRUE(m_shell.restart_requested());
    // With no update installed, the restart names no other executable.
    EXPECT_FALSE(m_shell.restart_executable());
}

} // namespace
} // namespace updater
