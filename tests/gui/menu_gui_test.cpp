// The application menu in the real window: accelerators reach the page,
// and the zoom items change the page's zoom.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/asset_scheme.h"
#include "app/run.h"
#include "app/services.h"
#include "shell/gtk/gtk_shell.h"

namespace {

using namespace std::chrono_literals;

std::string eval(shell::GtkShell& shell, const std::string& body)
{
    std::optional<util::Result<std::string>> out;
    shell.eval_script("main", body, [&](util::Result<std::string> result) { out = std::move(result); });
    if (!shell.pump_until([&] { return out.has_value(); }, 15s))
        return "<timed out>";
    return *out ? **out : "<error: " + out->error().message() + ">";
}

int run_app(const std::function<void(shell::GtkShell&)>& steps)
{
    auto home = std::filesystem::temp_directory_path() / ("halvets-menu-gui-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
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
    app::RunOptions run;
    run.args = {"halvets-desktop"};
    run.services = app::default_services();
    run.after_setup = [&](shell::Shell& s) {
        steps(shell);
        s.exit(0);
    };
    int code = app::run(shell, std::move(run));
    std::filesystem::remove_all(home);
    return code;
}

void wait_for_page(shell::GtkShell& shell)
{
    ASSERT_TRUE(shell.pump_until(
        [&] { return eval(shell, "return document.getElementById('root')?.dataset.state === 'ready'") == "true"; }, 20s));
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
