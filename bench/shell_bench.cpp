// The application's window against a bare WebKitGTK window showing the same
// page. The page channel is measured interleaved in one run (application,
// bare, application, …, each side with two web views, as the application
// has its main window and the sync host), so both see the same machine:
// a no-op command's round trip against a bare script-message echo, and a
// round trip with a 1 MiB argument and a 1 MiB answer against a bare echo
// of the same bytes. Then the cold start until the page's modules run.
// Needs a display, a D-Bus session and a keyring (xvfb-run,
// dbus-run-session, scripts/with-keyring).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "app/asset_scheme.h"
#include "app/run.h"
#include "app/services.h"
#include "commands/command_table.h"
#include "config/app_context.h"
#include "config/window_labels.h"
#include "platform/environment.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/testing/bare_web_view.h"
#include "shell/gtk/testing/main_loop.h"

namespace {

using namespace std::chrono_literals;

const std::string k_main(config::k_main_window_label);
const char* k_modules_running = "return performance.getEntriesByName('halvets:modules-running').length";
const char* k_modules_running_at
    = "return performance.timeOrigin + performance.getEntriesByName('halvets:modules-running')[0].startTime";
const char* k_make_payload = "window.__payload = 'x'.repeat(1 << 20); return true";

// Sequential round trips of `call` in `batches` batches of `per_batch`, in
// milliseconds: the median of the batch averages. The page's clock is
// coarse (WebKit rounds it), so single calls can't be timed one by one.
std::string median_round_trip(const std::string& call, int batches, int per_batch)
{
    return "const batches = [];"
           "for (let b = 0; b < " + std::to_string(batches) + "; b++) { const t = performance.now();"
           "  for (let i = 0; i < " + std::to_string(per_batch) + "; i++) await " + call + ";"
           "  batches.push((performance.now() - t) / " + std::to_string(per_batch) + "); }"
           "batches.sort((a, b) => a - b); const m = batches.length >> 1;"
           "return batches.length % 2 ? batches[m] : (batches[m - 1] + batches[m]) / 2;";
}

const std::string k_app_noop = "__HALVETS__.core.invoke('dismiss_all_desktop_notifications')";
const std::string k_app_echo = "__HALVETS__.core.invoke('bench_echo_payload', { data: window.__payload })";
const std::string k_bare_noop
    = "window.webkit.messageHandlers.echo.postMessage(JSON.stringify({ cmd: 'x', args: {} })).then(JSON.parse)";
const std::string k_bare_echo = "window.webkit.messageHandlers.echo.postMessage("
                                "JSON.stringify({ cmd: 'bench_echo_payload', args: { data: window.__payload } }))"
                                ".then(JSON.parse)";

// The command of the large round trip: its argument read by the
// dispatcher's readers, answered back whole.
dispatch::Outcome echo_payload(dispatch::Invocation& call)
{
    auto data = TRY(call.arg<std::string>("data"));
    return dispatch::ok(data);
}

const std::array k_bench_commands = {
    dispatch::CommandEntry{"bench_echo_payload", dispatch::Mode::Sync, echo_payload},
};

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
    platform::environment::set_also_in_c_library("XDG_CONFIG_HOME", (home / "config").string());
    platform::environment::set_also_in_c_library("XDG_DATA_HOME", (home / "data").string());
}

// Runs the application; `measure` gets the shell once set-up is done. The
// failure says why it never got there.
util::Result<void> with_app(const std::function<void(shell::GtkShell&)>& measure)
{
    private_folders();
    const shell::Shell* shell_ptr = nullptr;
    shell::GtkShell::Options options;
    options.folders = shell::AppFolders::standard("app.halvets.desktop");
    options.serve = app::make_asset_scheme_handler(shell_ptr);
    auto created = shell::GtkShell::create(std::move(options));
    if (!created)
        return util::fail(created.error());
    auto& shell = **created;
    shell_ptr = &shell;
    bool measured = false;
    app::RunOptions run;
    run.args = {"halvets-desktop"};
    run.setup_steps = app::standard_setup_steps;
    run.after_setup = [&](shell::Shell& s) {
        measure(shell);
        measured = true;
        s.exit(0);
    };
    int code = app::run(shell, std::move(run));
    if (!measured)
        return util::fail(util::Error::internal("the application did not start (exit code " + std::to_string(code)
            + "; is there a display, a D-Bus session and a keyring?)"));
    return {};
}

std::optional<double> eval_number(shell::GtkShell& shell, const std::string& body)
{
    std::optional<util::Result<std::string>> out;
    shell.eval_script(k_main, body, [&](util::Result<std::string> r) { out = std::move(r); });
    shell::pump_main_loop_until([&] { return out.has_value(); }, 120s);
    if (!out || !*out)
        return std::nullopt;
    return std::atof((*out)->c_str());
}

std::optional<double> eval_number(shell::BareWebView& bare, const std::string& body)
{
    auto out = bare.eval(body, 120s);
    if (!out)
        return std::nullopt;
    return std::atof(out->c_str());
}

template<typename Page>
bool wait_for_modules(Page& page)
{
    return shell::pump_main_loop_until([&] { return eval_number(page, k_modules_running).value_or(0) > 0; }, 30s);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::size_t m = values.size() / 2;
    return values.size() % 2 ? values[m] : (values[m - 1] + values[m]) / 2;
}

void BM_PageChannelInterleaved(benchmark::State& state)
{
    constexpr int k_rounds = 7;
    for (auto _ : state) {
        std::vector<double> app_noop, bare_noop, app_echo, bare_echo;
        std::string error;
        auto ran = with_app([&](shell::GtkShell& shell) {
            dispatch::Pools pools;
            dispatch::Dispatcher bench(shell, k_bench_commands, pools);
            dispatch::Dispatcher program(shell, commands::command_table(), pools);
            shell.set_invoke_handler([&](shell::InvokeRequest& r) { return bench.handle(r) || program.handle(r); });

            // Two bare views, as the application has two web views.
            auto bare = shell::BareWebView::create(serve_bare);
            auto idle = shell::BareWebView::create(serve_bare);
            if (!bare || !idle) {
                error = "the bare web view did not start";
                return;
            }
            (*bare)->load("index.html");
            (*idle)->load("index.html");
            if (!wait_for_modules(shell) || !wait_for_modules(**bare) || !wait_for_modules(**idle)) {
                error = "a page did not finish loading its modules";
                return;
            }
            eval_number(shell, k_make_payload);
            eval_number(**bare, k_make_payload);
            for (int round = 0; round < k_rounds; ++round) {
                auto a = eval_number(shell, median_round_trip(k_app_noop, 10, 50));
                auto b = eval_number(**bare, median_round_trip(k_bare_noop, 10, 50));
                auto c = eval_number(shell, median_round_trip(k_app_echo, 5, 4));
                auto d = eval_number(**bare, median_round_trip(k_bare_echo, 5, 4));
                if (!a || !b || !c || !d || *a <= 0 || *b <= 0 || *c <= 0 || *d <= 0) {
                    error = "a round trip failed";
                    return;
                }
                app_noop.push_back(*a);
                bare_noop.push_back(*b);
                app_echo.push_back(*c);
                bare_echo.push_back(*d);
            }
            shell.set_invoke_handler(nullptr);
        });
        if (!ran || !error.empty()) {
            state.SkipWithError((ran ? error : ran.error().message()).c_str());
            return;
        }
        double noop = median(app_noop) * 1000, noop_bare = median(bare_noop) * 1000;
        double echo = median(app_echo) * 1000, echo_bare = median(bare_echo) * 1000;
        state.SetIterationTime(noop / 1e6);
        state.counters["app_noop_us"] = noop;
        state.counters["bare_noop_us"] = noop_bare;
        state.counters["noop_ratio"] = noop / noop_bare;
        state.counters["app_1MiB_us"] = echo;
        state.counters["bare_1MiB_us"] = echo_bare;
        state.counters["1MiB_ratio"] = echo / echo_bare;
        std::printf("page channel, median of %d interleaved rounds:\n"
                    "  no-op command %.1f us vs bare echo %.1f us: %.2fx (goal <= 1.2x)\n"
                    "  1 MiB argument and answer %.1f us vs bare echo of the same bytes %.1f us: %.2fx (goal <= 1.3x)\n",
            k_rounds, noop, noop_bare, noop / noop_bare, echo, echo_bare, echo / echo_bare);
    }
}

void BM_ShellColdStart(benchmark::State& state)
{
    for (auto _ : state) {
        double started = epoch_ms();
        std::optional<double> running;
        auto ran = with_app([&](shell::GtkShell& shell) {
            if (wait_for_modules(shell))
                running = eval_number(shell, k_modules_running_at);
        });
        if (!ran || !running) {
            state.SkipWithError(ran ? "the page's modules did not run" : ran.error().message().c_str());
            return;
        }
        state.SetIterationTime((*running - started) / 1000.0);
    }
}

void BM_BareColdStart(benchmark::State& state)
{
    for (auto _ : state) {
        double started = epoch_ms();
        auto bare = shell::BareWebView::create(serve_bare);
        if (!bare) {
            state.SkipWithError(bare.error().message().c_str());
            return;
        }
        (*bare)->load("index.html");
        auto running = wait_for_modules(**bare) ? eval_number(**bare, k_modules_running_at) : std::nullopt;
        if (!running) {
            state.SkipWithError("the page's modules did not run");
            return;
        }
        state.SetIterationTime((*running - started) / 1000.0);
    }
}

BENCHMARK(BM_PageChannelInterleaved)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShellColdStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareColdStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
