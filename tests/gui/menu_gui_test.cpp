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

// Each call gets a fresh home folder, so no test sees files left by another. The standard setup
// steps are always installed here, and the exit code is returned though the tests below don't
// check it.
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
        // The listener is awaited before the key is sent, so the event cannot fire while nobody is
        // listening.
        eval(shell, "window.__menu = []; await __HALVETS__.event.listen('menu-command', e => window.__menu.push(e.payload));"
                    "return true");
        ASSERT_TRUE(gui::send_key_press(shell, gui::k_main, "CmdOrCtrl+Shift+C"));
        // eval answers JSON text, so a list length of one compares equal to "1" and a string
        // payload keeps its quotes.
        EXPECT_TRUE(gui::pump_until([&] { return eval(shell, "return window.__menu.length") == "1"; }, gui::k_patience));
        EXPECT_EQ(eval(shell, "return window.__menu"), "[\"show-agents\"]");
    });
}

TEST(MenuGuiTest, ZoomInChangesThePageZoom)
{
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        ASSERT_TRUE(gui::send_key_press(shell, gui::k_main, "CmdOrCtrl+="));
        // A missing zoom counts as 1.0 here, so the wait goes on. The check below reads it as 0
        // instead and fails. The wait's own result is dropped because that check reports the
        // value.
        gui::pump_until([&] { return shell.zoom(gui::k_main).value_or(1.0) != 1.0; }, gui::k_patience);
        EXPECT_DOUBLE_EQ(shell.zoom(gui::k_main).value_or(0), 1.1);
        ASSERT_TRUE(gui::send_key_press(shell, gui::k_main, "CmdOrCtrl+0"));
        gui::pump_until([&] { return shell.zoom(gui::k_main).value_or(0) == 1.0; }, gui::k_patience);
        EXPECT_DOUBLE_EQ(shell.zoom(gui::k_main).value_or(0), 1.0);
    });
}

TEST(MenuGuiTest, ClosedWindowLeavesNoMenuWidgetsBehind)
{
    run_app([&](shell::GtkShell& shell) {
        wait_for_page(shell);
        shell::GtkShellDriver driver(shell);
        std::size_t before = driver.menu_item_widgets();
        // With no widgets at all the final comparison would hold as 0 == 0 and prove nothing.
        ASSERT_GT(before, 0u);
        EXPECT_EQ(eval(shell, "await __HALVETS__.window.create('workspace-1', { url: '/' }); return true"), "true");
        ASSERT_TRUE(gui::pump_until([&] { return shell.has_window("workspace-1"); }, gui::k_patience));
        // The second window must add widgets of its own, or the return to the starting count after
        // it closes would say nothing about cleanup.
        EXPECT_GT(driver.menu_item_widgets(), before);
        ASSERT_TRUE(shell.close_window("workspace-1"));
        ASSERT_TRUE(gui::pump_until([&] { return !shell.has_window("workspace-1"); }, gui::k_patience));
        EXPECT_EQ(driver.menu_item_widgets(), before);

        // Items inside submenus change state, and new halvet names rebuild the menu.
        for (const char* state : {
                 "{ enabled: { 'new-item': false, 'show-agents': false, 'zoom-in': false }, halvets: ['One', 'Two'] }",
                 "{ enabled: { 'new-item': true, 'show-agents': true, 'zoom-in': true }, halvets: [] }",
             }) {
            // The first round disables three items and adds two names, the second enables them
            // again and empties the list, so both directions run on a live menu. A command that
            // succeeds without a value answers null.
            EXPECT_EQ(eval(shell, std::string("return await __HALVETS__.core.invoke('set_workspace_menu_state', { state: ")
                                      + state + " })"),
                "null")
                << state;
        }
    });
}

} // namespace
