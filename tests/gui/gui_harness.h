// What the gui tests share: a private home for the application's files,
// a run of the real application on the GTK shell, and page helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include <glib.h>

#include "app/asset_scheme.h"
#include "app/run.h"
#include "config/window_labels.h"
#include "platform/environment.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/testing/gtk_shell_driver.h"
#include "shell/gtk/testing/main_loop.h"
#include "util/mutex.h"

namespace gui {

using namespace std::chrono_literals;

// The exit code of a run that had to be stopped from outside.
inline constexpr int k_stuck_exit_code = 99;

inline const std::string k_main(config::k_main_window_label);
inline const std::string k_sync_host(config::k_sync_host_label);

// GLib, GTK and WebKit criticals and warnings fail the test that caused
// them: a writer in front of GLib's own records them, and each run checks
// them at its end. Installed once, before the first message.
class GlibMessages {
public:
    static GlibMessages& instance()
    {
        static GlibMessages* messages = [] {
            auto* created = new GlibMessages();
            g_log_set_writer_func(write, created, nullptr);
            return created;
        }();
        return *messages;
    }

    // The criticals and warnings since the last call.
    std::vector<std::string> take()
    {
        util::MutexLock lock(m_mutex);
        return std::exchange(m_seen, {});
    }

private:
    static GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data)
    {
        if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
            std::string text;
            for (gsize i = 0; i < count; ++i) {
                std::string_view key = fields[i].key;
                if ((key == "GLIB_DOMAIN" || key == "MESSAGE") && fields[i].length < 0)
                    text += std::string(text.empty() ? "" : ": ") + static_cast<const char*>(fields[i].value);
            }
            auto* self = static_cast<GlibMessages*>(data);
            util::MutexLock lock(self->m_mutex);
            self->m_seen.push_back(std::move(text));
        }
        return g_log_writer_default(level, fields, count, nullptr);
    }

    util::Mutex m_mutex;
    std::vector<std::string> m_seen GUARDED_BY(m_mutex);
};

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
        // The program's folders; GLib's too while GTK has not started.
        platform::environment::set_also_in_c_library("HOME", m_path.string());
        platform::environment::set_also_in_c_library("XDG_CONFIG_HOME", (m_path / "config").string());
        platform::environment::set_also_in_c_library("XDG_DATA_HOME", (m_path / "data").string());
        platform::environment::set_also_in_c_library("XDG_CACHE_HOME", (m_path / "cache").string());
        platform::environment::set_also_in_c_library("XDG_RUNTIME_DIR", (m_path / "runtime").string());
    }
    ~TempHome() { std::filesystem::remove_all(m_path); }

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// How long a wait on the page or the window may take before the test gives
// up: a safety net sized for the slowest machine (two busy cores under the
// sanitizers), never a measure of speed.
inline constexpr std::chrono::seconds k_patience = 120s;

enum class AfterSteps { Exit, KeepRunning };

// Runs the application until it ends; `steps` run once set-up is done.
// With AfterSteps::Exit the application is asked to end after them. A run
// still going after `stuck_after` (ten minutes) is stopped with
// k_stuck_exit_code. `adjust` changes the shell's options before it is built.
inline int run_app(app::RunOptions run, const std::function<void(shell::GtkShell&)>& steps,
    AfterSteps after = AfterSteps::Exit, const std::function<void(shell::GtkShell::Options&)>& adjust = {},
    std::chrono::seconds stuck_after = 600s)
{
    auto& messages = GlibMessages::instance();
    messages.take();
    const shell::Shell* shell_ptr = nullptr;
    shell::GtkShell::Options options;
    options.folders = shell::AppFolders::standard("app.halvets.desktop").value();
    options.serve = app::make_asset_scheme_handler(shell_ptr);
    if (adjust)
        adjust(options);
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
        if (!ended.wait_for(lock, stuck_after, [&] { return done; }))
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
    created->reset();
    for (const auto& message : messages.take())
        ADD_FAILURE() << "GLib message during the run: " << message;
    return code;
}

inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    return shell::pump_main_loop_until(done, timeout);
}

inline std::optional<bool> window_visible(shell::GtkShell& shell, std::string_view label)
{
    return shell::GtkShellDriver(shell).window_visible(label);
}

inline util::Result<void> send_key_press(shell::GtkShell& shell, std::string_view label, const std::string& accelerator)
{
    return shell::GtkShellDriver(shell).send_key_press(label, accelerator);
}

// The JSON value that `body` (an async function body) returns in `label`'s page.
inline std::string eval(shell::GtkShell& shell, const std::string& body, const std::string& label = k_main)
{
    // Shared: a script that answers after the time-out must find it still there.
    auto out = std::make_shared<std::optional<util::Result<std::string>>>();
    shell.eval_script(label, body, [out](util::Result<std::string> result) { *out = std::move(result); });
    if (!pump_until([&] { return out->has_value(); }, k_patience))
        return "<timed out>";
    return **out ? ***out : "<error: " + (*out)->error().message() + ">";
}

// Waits until the sample page in `label` has run all its modules.
inline void wait_for_page(shell::GtkShell& shell, const std::string& label = k_main)
{
    bool ready = pump_until(
        [&] { return eval(shell, "return document.getElementById('root')?.dataset.state === 'ready'", label) == "true"; },
        k_patience);
    ASSERT_TRUE(ready) << "the sample page did not finish loading its modules in " << label;
}

} // namespace gui
