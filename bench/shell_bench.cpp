// The application's window against a bare WebKitGTK window showing the same
// page: a no-op command's round trip from the page (median of 1,000), and
// the cold start until the page's modules run. Needs a display (run it
// under xvfb-run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "app/asset_scheme.h"
#include "app/run.h"
#include "app/services.h"
#include "config/app_context.h"
#include "shell/gtk/bare_web_view.h"
#include "shell/gtk/gtk_shell.h"

namespace {

using namespace std::chrono_literals;

const char* k_modules_running = "return performance.getEntriesByName('halvets:modules-running').length > 0";
const char* k_modules_running_at
    = "return performance.timeOrigin + performance.getEntriesByName('halvets:modules-running')[0].startTime";

// 1,000 sequential round trips of `call` in 20 batches of 50, in
// milliseconds: the median of the batch averages. The page's clock is
// coarse (WebKit rounds it), so single calls can't be timed one by one.
std::string median_round_trip(const std::string& call)
{
    return "const batches = [];"
           "for (let b = 0; b < 20; b++) { const t = performance.now();"
           "  for (let i = 0; i < 50; i++) await "
        + call
        + ";  batches.push((performance.now() - t) / 50); }"
          "batches.sort((a, b) => a - b); return (batches[9] + batches[10]) / 2;";
}

// The bare window serves the same table with the same policy.
util::Result<shell::SchemeResponse> serve_bare(const std::string& path)
{
    static const config::AppContext context = config::build_app_context();
    return app::serve_from_context(context, path);
}

double epoch_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void private_folders()
{
    static auto home = std::filesystem::temp_directory_path() / ("halvets-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
}

// Runs the application; `measure` gets the shell once setup is done.
void with_app(const std::function<void(shell::GtkShell&)>& measure)
{
    private_folders();
    const shell::Shell* shell_ptr = nullptr;
    shell::GtkShell::Options options;
    options.folders = shell::AppFolders::standard("app.halvets.desktop");
    options.serve = app::make_asset_scheme_handler(shell_ptr);
    auto created = shell::GtkShell::create(std::move(options));
    if (!created)
        return;
    auto& shell = **created;
    shell_ptr = &shell;
    app::RunOptions run;
    run.args = {"halvets-desktop"};
    run.setup_steps = app::standard_setup_steps;
    run.after_setup = [&](shell::Shell& s) {
        measure(shell);
        s.exit(0);
    };
    app::run(shell, std::move(run));
}

std::string eval(shell::GtkShell& shell, const std::string& body)
{
    std::optional<util::Result<std::string>> out;
    shell.eval_script("main", body, [&](util::Result<std::string> r) { out = std::move(r); });
    shell.pump_until([&] { return out.has_value(); }, 60s);
    return out && *out ? **out : "null";
}

void BM_ShellRoundTrip(benchmark::State& state)
{
    for (auto _ : state) {
        double median = 0;
        with_app([&](shell::GtkShell& shell) {
            shell.pump_until([&] { return eval(shell, k_modules_running) == "true"; }, 30s);
            median = std::atof(eval(shell, median_round_trip(
                "__HALVETS__.core.invoke('dismiss_all_desktop_notifications')")).c_str());
        });
        state.SetIterationTime(median / 1000.0);
    }
}

void BM_BareEchoRoundTrip(benchmark::State& state)
{
    for (auto _ : state) {
        auto bare = shell::BareWebView::create(serve_bare);
        if (!bare) {
            state.SkipWithError("no display");
            return;
        }
        (*bare)->load("index.html");
        (*bare)->pump_until([&] { return (*bare)->eval(k_modules_running, 30s).value_or("") == "true"; }, 30s);
        auto median = (*bare)->eval(median_round_trip(
            "window.webkit.messageHandlers.echo.postMessage(JSON.stringify({ cmd: 'x', args: {} }))"), 60s);
        state.SetIterationTime(std::atof(median.value_or("0").c_str()) / 1000.0);
    }
}

void BM_ShellColdStart(benchmark::State& state)
{
    for (auto _ : state) {
        double started = epoch_ms();
        double running = started;
        with_app([&](shell::GtkShell& shell) {
            shell.pump_until([&] { return eval(shell, k_modules_running) == "true"; }, 30s);
            running = std::atof(eval(shell, k_modules_running_at).c_str());
        });
        state.SetIterationTime((running - started) / 1000.0);
    }
}

void BM_BareColdStart(benchmark::State& state)
{
    for (auto _ : state) {
        double started = epoch_ms();
        auto bare = shell::BareWebView::create(serve_bare);
        if (!bare) {
            state.SkipWithError("no display");
            return;
        }
        (*bare)->load("index.html");
        (*bare)->pump_until([&] { return (*bare)->eval(k_modules_running, 30s).value_or("") == "true"; }, 30s);
        double running = std::atof((*bare)->eval(k_modules_running_at, 30s).value_or("0").c_str());
        state.SetIterationTime((running - started) / 1000.0);
    }
}

BENCHMARK(BM_ShellRoundTrip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEchoRoundTrip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShellColdStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareColdStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
