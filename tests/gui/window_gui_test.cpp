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

#include "desktop/sync_host.h"
#include "gui_harness.h"

namespace {

using namespace std::chrono_literals;

class WindowGuiTest : public ::testing::Test {
protected:
    // Runs the application with its sync host until it ends by itself.
    int run_app(const std::function<void(shell::GtkShell&)>& steps)
    {
        app::RunOptions run;
        run.setup_steps = [](app::Services&) {
            app::SetupSteps steps;
            steps.create_sync_host_window = desktop::create_sync_host_window;
            return steps;
        };
        return gui::run_app(std::move(run), steps, gui::AfterSteps::KeepRunning);
    }

    std::string desktop_log() const
    {
        std::ifstream in(m_home.path() / "data" / "app.halvets.desktop" / "logs" / "halvets-desktop.log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    gui::TempHome m_home;
};

TEST_F(WindowGuiTest, ClosingTheLastOrdinaryWindowEndsTheApplicationWithZero)
{
    int code = run_app([&](shell::GtkShell& shell) {
        ASSERT_TRUE(shell.has_window(gui::k_sync_host));
        EXPECT_EQ(gui::window_visible(shell, gui::k_sync_host), false);
        EXPECT_EQ(gui::window_visible(shell, gui::k_main), true);
        ASSERT_TRUE(shell.close_window(gui::k_main));
    });
    EXPECT_EQ(code, 0);
}

TEST_F(WindowGuiTest, SyncHostDestroyedWhileTheMainWindowIsOpenIsBuiltAgain)
{
    int code = run_app([&](shell::GtkShell& shell) {
        const std::string finished = "Desktop sync host page Finished: halvets-app://localhost/index.html";
        EXPECT_TRUE(gui::pump_until([&] { return desktop_log().find(finished) != std::string::npos; }, 20s))
            << desktop_log();

        ASSERT_TRUE(shell.destroy_window(gui::k_sync_host));
        EXPECT_TRUE(gui::pump_until([&] { return shell.has_window(gui::k_sync_host); }, 30s));
        EXPECT_EQ(gui::window_visible(shell, gui::k_sync_host), false);
        EXPECT_TRUE(shell.has_window(gui::k_main));
        EXPECT_NE(desktop_log().find("Desktop sync host closed unexpectedly; recreating it"), std::string::npos);
        shell.exit(0);
    });
    EXPECT_EQ(code, 0);
}

} // namespace
