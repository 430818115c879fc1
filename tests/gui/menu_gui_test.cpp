// The application menu in the real window: accelerators reach the page,
// and the zoom items change the page's zoom.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/services.h"
#include "gui_harness.h"

namespace {

using namespace std::chrono_literals;

using gui::eval;
using gui::wait_for_page;

int run_app(const std::function<void(shell::GtkShell&)>& steps)
{
    gui::TempHome home;
    app::RunOptions run;
    run.setup_steps = app::standard_setup_steps;
    return gui::run_app(std::move(run), steps);
}

TEST(MenuGuiTest, AcceleratorDeliversMenuCommandToThePage)
{
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        eval(shell, "window.__menu = []; await __HALVETS__.event.listen('menu-command', e => window.__menu.push(e.payload));"
                    "return true");
        ASSERT_TRUE(shell.send_key_press("main", "CmdOrCtrl+Shift+C"));
        EXPECT_TRUE(shell.pump_until([&] { return eval(shell, "return window.__menu.length") == "1"; }, 10s));
        EXPECT_EQ(eval(shell, "return window.__menu"), "[\"show-agents\"]");
    });
}

TEST(MenuGuiTest, ZoomInChangesThePageZoom)
{
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        ASSERT_TRUE(shell.send_key_press("main", "CmdOrCtrl+="));
        shell.pump_until([&] { return shell.zoom("main").value_or(1.0) != 1.0; }, 5s);
        EXPECT_DOUBLE_EQ(shell.zoom("main").value_or(0), 1.1);
        ASSERT_TRUE(shell.send_key_press("main", "CmdOrCtrl+0"));
        shell.pump_until([&] { return shell.zoom("main").value_or(0) == 1.0; }, 5s);
        EXPECT_DOUBLE_EQ(shell.zoom("main").value_or(0), 1.0);
    });
}

} // namespace
