// What the gui tests share: a private home for the application's files,
// a run of the real application on the GTK shell, and page helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "app/asset_scheme.h"
#include "app/run.h"
#include "shell/gtk/gtk_shell.h"

namespace gui {

using namespace std::chrono_literals;

// The exit code of a run that had to be stopped from outside.
inline constexpr int k_stuck_exit_code = 99;

// A temporary home, config, data and runtime folder for one test.
class TempHome {
public:
    TempHome()
    {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        m_path = std::filesystem::temp_directory_path()
            / ("halvets-gui-" + std::to_string(::getpid()) + "-" + test->test_suite_name() + "-" + test->name());
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path / "runtime");
        std::filesystem::permissions(m_path / "runtime", std::filesystem::perms::owner_all);
        ::setenv("HOME", m_path.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_path / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_path / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (m_path / "runtime").c_str(), 1);
    }
    ~TempHome() { std::filesystem::remove_all(m_path); }

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

enum class AfterSteps { Exit, KeepRunning };

// Runs the application until it ends; `steps` run once set-up is done.
// With AfterSteps::Exit the application is asked to end after them. A run
// still going after a minute is stopped with k_stuck_exit_code.
inline int run_app(app::RunOptions run, const std::function<void(shell::GtkShell&)>& steps,
    AfterSteps after = AfterSteps::Exit)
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

    if (run.args.empty())
        run.args = {"halvets-desktop"};
    run.after_setup = [&](shell::Shell& s) {
        steps(shell);
        if (after == AfterSteps::Exit)
            s.exit(0);
    };
    int code = app::run(shell, std::move(run));
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_all();
    watchdog.join();
    return code;
}

// The JSON value that `body` (an async function body) returns in `label`'s page.
inline std::string eval(shell::GtkShell& shell, const std::string& body, const std::string& label = "main")
{
    std::optional<util::Result<std::string>> out;
    shell.eval_script(label, body, [&](util::Result<std::string> result) { out = std::move(result); });
    if (!shell.pump_until([&] { return out.has_value(); }, 15s))
        return "<timed out>";
    return *out ? **out : "<error: " + out->error().message() + ">";
}

// Waits until the sample page in `label` has run all its modules.
inline void wait_for_page(shell::GtkShell& shell, const std::string& label = "main")
{
    bool ready = shell.pump_until(
        [&] { return eval(shell, "return document.getElementById('root')?.dataset.state === 'ready'", label) == "true"; },
        20s);
    ASSERT_TRUE(ready) << "the sample page did not finish loading its modules in " << label;
}

} // namespace gui
