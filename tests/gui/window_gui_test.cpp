// The real application under a virtual display: the sync host window, the
// exit that follows the last ordinary window, and the sync host built
// again when it goes away.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/asset_scheme.h"
#include "app/run.h"
#include "desktop/sync_host.h"
#include "shell/gtk/gtk_shell.h"

namespace {

using namespace std::chrono_literals;

// The exit code a run gets when it had to be stopped from outside.
constexpr int k_stuck_exit_code = 99;

class WindowGuiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_home = std::filesystem::temp_directory_path() / ("halvets-window-gui-" + std::to_string(::getpid()) + "-"
            + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_home);
        std::filesystem::create_directories(m_home);
        ::setenv("HOME", m_home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_home / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_home / "data").c_str(), 1);
    }

    void TearDown() override { std::filesystem::remove_all(m_home); }

    // Runs the application with its sync host; `steps` run once set-up is
    // done, and the run ends however the application ends (or after a
    // minute, with k_stuck_exit_code).
    int run_app(const std::function<void(shell::GtkShell&)>& steps)
    {
        const shell::Shell* shell_ptr = nullptr;
        shell::GtkShell::Options options;
        options.folders = shell::AppFolders::standard("app.halvets.desktop");
        options.serve = app::make_asset_scheme_handler(shell_ptr);
        auto created = shell::GtkShell::create(std::move(options));
        if (!created) {
            ADD_FAILURE() << created.error().message();
            return -1;
        }
        auto& shell = **created;
        shell_ptr = &shell;

        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (!ended.wait_for(lock, 60s, [&] { return done; }))
                shell.exit(k_stuck_exit_code);
        });

        app::RunOptions run;
        run.args = {"halvets-desktop"};
        run.services.create_sync_host_window = desktop::create_sync_host_window;
        run.after_setup = [&](shell::Shell&) { steps(shell); };
        int code = app::run(shell, std::move(run));
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        ended.notify_all();
        watchdog.join();
        return code;
    }

    std::string desktop_log() const
    {
        std::ifstream in(m_home / "data" / "app.halvets.desktop" / "logs" / "halvets-desktop.log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path m_home;
};

TEST_F(WindowGuiTest, ClosingTheLastOrdinaryWindowEndsTheApplicationWithZero)
{
    int code = run_app([&](shell::GtkShell& shell) {
        ASSERT_TRUE(shell.has_window("sync-host"));
        EXPECT_EQ(shell.window_visible("sync-host"), false);
        EXPECT_EQ(shell.window_visible("main"), true);
        ASSERT_TRUE(shell.close_window("main"));
    });
    EXPECT_EQ(code, 0);
}

TEST_F(WindowGuiTest, SyncHostDestroyedWhileTheMainWindowIsOpenIsBuiltAgain)
{
    int code = run_app([&](shell::GtkShell& shell) {
        const std::string finished = "Desktop sync host page Finished: halvets-app://localhost/index.html";
        EXPECT_TRUE(shell.pump_until([&] { return desktop_log().find(finished) != std::string::npos; }, 20s))
            << desktop_log();

        ASSERT_TRUE(shell.destroy_window("sync-host"));
        EXPECT_TRUE(shell.pump_until([&] { return shell.has_window("sync-host"); }, 10s));
        EXPECT_EQ(shell.window_visible("sync-host"), false);
        EXPECT_TRUE(shell.has_window("main"));
        EXPECT_NE(desktop_log().find("Desktop sync host closed unexpectedly; recreating it"), std::string::npos);
        shell.exit(0);
    });
    EXPECT_EQ(code, 0);
}

} // namespace
