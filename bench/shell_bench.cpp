// The application's window against a bare WebKitGTK window showing the same
// page. The page channel is measured interleaved in one run (application,
// bare, application, …, each side with two web views, as the application
// has its main window and the sync host), so both see the same machine:
// a no-op command's round trip against a bare script-message echo, and a
// round trip with a 1 MiB argument and a 1 MiB answer against a bare echo
// of the same bytes. Then the cold start until the page's modules run,
// also interleaved (application, bare, …), with the application's start-up
// trace: each step from the loop's first ready event to the main page's
// modules running, the main thread's CPU time in it, and when each request
// of the asset scheme arrived and what it waited for.
// Needs a display, a D-Bus session and a keyring (xvfb-run,
// dbus-run-session, scripts/with-keyring).
//
// Where the 1 MiB round trip goes (WebKitGTK 2.50, a busy 8-core machine):
// the application's is 18-23 ms against 13-16 ms for the bare echo. Of the
// difference, about 5 ms is jsc_value_to_string() on the request (the same
// with jsc_value_to_string_as_bytes()), 0.5 ms our parse, 0.5 ms the command
// and its answer's text, 0.5 ms making the reply string. Two byte paths were
// tried and dropped: a Uint8Array posted to the script message handler
// reaches us as a plain object with one property per byte; and the request
// as the body of a POST to our scheme, echoed straight back as a stream
// with no parse or command, took 17-28 ms alone, more than the whole
// command on the message channel. The 5 ms is WebKit's own conversion of a
// string to UTF-8, one character at a time; every way to get a string's
// text out (to_string, as_bytes, to_json) takes it. Ways around it, tried
// and dropped: the request as base64 of its UTF-8, which the desktop side
// decodes in 0.4 ms with Uint8Array.fromBase64, costs the page as much to
// make (TextEncoder.encode 8 ms, encodeInto 4 ms, btoa and an ASCII test
// 3-15 ms); a script loop copying the char codes into a Uint16Array in the
// desktop side's context took 3.5 ms before its UTF-8.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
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

double thread_cpu_ms()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The start-up trace of one application run: spans on the main thread
// (with the CPU time the main thread spent in each), points from other
// threads, and each request of the asset scheme.
struct StartupTrace {
    struct Span {
        std::string name;
        double begin = 0; // epoch ms
        double end = 0;
        double cpu = 0;   // main thread CPU ms within the span; -1 for other threads
    };
    struct Request {
        std::string path;
        double arrived = 0; // epoch ms, on the main thread
        double served = 0;
        bool during_hook = false;
    };
    std::mutex mutex;
    double started = 0;
    double hook_begin = 0; // guarded by mutex
    double hook_end = 0;   // guarded by mutex
    std::vector<Span> spans;       // guarded by mutex
    std::vector<Request> requests; // guarded by mutex

    void add(std::string name, double begin, double end, double cpu)
    {
        std::lock_guard lock(mutex);
        spans.push_back({std::move(name), begin, end, cpu});
    }
};

StartupTrace* g_trace = nullptr; // the run being traced, if any
std::thread::id g_main_thread = std::this_thread::get_id();

struct TracedSpan {
    explicit TracedSpan(std::string name) : name(std::move(name)) { }
    TracedSpan(const TracedSpan&) = delete;
    TracedSpan& operator=(const TracedSpan&) = delete;
    std::string name;
    double begin = epoch_ms();
    double cpu = thread_cpu_ms();
    ~TracedSpan()
    {
        // Work a step handed on: the CPU shown is that thread's.
        if (std::this_thread::get_id() != g_main_thread)
            name += " [on another thread]";
        if (g_trace)
            g_trace->add(name, begin, epoch_ms(), thread_cpu_ms() - cpu);
    }
};

template<typename R, typename... Args>
void traced(std::function<R(Args...)>& step, const char* name)
{
    if (!step)
        return;
    step = [inner = std::move(step), name](Args... args) -> R {
        TracedSpan span(name);
        return inner(std::forward<Args>(args)...);
    };
}

// A thread body: the point at which it began to run.
void traced_thread(app::BackgroundThreads::Body& body, const char* name)
{
    if (!body)
        return;
    body = [inner = std::move(body), name](std::stop_token stop) {
        if (g_trace) {
            double now = epoch_ms();
            g_trace->add(std::string(name) + " (thread began)", now, now, -1);
        }
        inner(std::move(stop));
    };
}

app::SetupSteps traced_setup_steps(app::Services& services)
{
    auto steps = app::standard_setup_steps(services);
    traced(steps.isolate_dev_build_cli, "1 isolate_dev_build_cli");
    traced(steps.open_auth_vault, "2-3 open_auth_vault");
    traced(steps.open_sync_storage, "4 open_sync_storage");
    traced(steps.build_app_menu, "5-6 build_app_menu");
    traced(steps.cleanup_retired_scheduler_automations, "9 cleanup_retired_scheduler_automations");
    traced_thread(steps.reconcile_cli_thread, "10 reconcile_cli_thread");
    traced_thread(steps.wake_monitor, "11 wake_monitor");
    traced(steps.create_sync_host_window, "12 create_sync_host_window");
    traced(steps.start_delegation_service, "13 start_delegation_service");
    return steps;
}

shell::SchemeHandler traced_scheme(shell::SchemeHandler serve)
{
    return [serve = std::move(serve)](const std::string& path) {
        double arrived = epoch_ms();
        auto response = serve(path);
        if (g_trace) {
            std::lock_guard lock(g_trace->mutex);
            bool during_hook = g_trace->hook_begin > 0 && g_trace->hook_end == 0;
            g_trace->requests.push_back({path, arrived, epoch_ms(), during_hook});
        }
        return response;
    };
}

// The page's own view of its load: the navigation's request and response,
// each resource's, and the modules mark, in epoch ms.
const char* k_page_timeline = R"(
const o = performance.timeOrigin, n = performance.getEntriesByType('navigation')[0];
const out = { page: [] };
if (n) {
  out.page.push(['navigation fetchStart', o + n.fetchStart]);
  out.page.push(['index.html requestStart', o + n.requestStart]);
  out.page.push(['index.html responseStart', o + n.responseStart]);
  out.page.push(['index.html responseEnd', o + n.responseEnd]);
  out.page.push(['domInteractive', o + n.domInteractive]);
}
for (const r of performance.getEntriesByType('resource'))
  out.page.push([r.name.replace(/^[a-z-]+:\/\/localhost/, '') + ' fetched', o + r.responseEnd]);
const m = performance.getEntriesByName('halvets:modules-running')[0];
if (m) out.page.push(['modules running', o + m.startTime]);
return JSON.stringify(out);)";

// Runs the application; `measure` gets the shell once set-up is done. The
// failure says why it never got there.
util::Result<void> with_app(const std::function<void(shell::GtkShell&)>& measure, StartupTrace* trace = nullptr)
{
    g_trace = trace;
    struct Untrace {
        ~Untrace() { g_trace = nullptr; }
    } untrace;
    if (trace)
        trace->started = epoch_ms();
    private_folders();
    const shell::Shell* shell_ptr = nullptr;
    shell::GtkShell::Options options;
    options.folders = shell::AppFolders::standard("app.halvets.desktop").value();
    options.serve = traced_scheme(app::make_asset_scheme_handler(shell_ptr));
    std::optional<TracedSpan> span;
    span.emplace("GtkShell::create (web context, scheme)");
    auto created = shell::GtkShell::create(std::move(options));
    span.reset();
    if (!created)
        return util::fail(created.error());
    auto& shell = **created;
    shell_ptr = &shell;
    // First among the plugins: its setup runs once the services are built,
    // its task is the loop's first, and Ready follows the windows' creation.
    span.emplace("run: environment, single instance, context thread, services");
    shell.add_plugin({"bench-trace",
        [&span](shell::Shell& s) -> util::Result<void> {
            span.reset();
            span.emplace("plugins' setup hooks");
            s.post_to_main([&span] {
                span.reset();
                span.emplace("first ready event: windows created");
            });
            return {};
        },
        [&span](shell::Shell&, shell::RunEvent event) {
            if (event != shell::RunEvent::Ready)
                return;
            span.reset();
            if (g_trace) {
                std::lock_guard lock(g_trace->mutex);
                g_trace->hook_begin = epoch_ms();
            }
            span.emplace("setup hook");
        }});
    bool measured = false;
    app::RunOptions run;
    run.args = {"halvets-desktop"};
    run.setup_steps = trace ? traced_setup_steps : app::standard_setup_steps;
    run.after_setup = [&](shell::Shell& s) {
        span.reset();
        if (g_trace) {
            std::lock_guard lock(g_trace->mutex);
            g_trace->hook_end = epoch_ms();
        }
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

std::optional<double> eval_number(shell::GtkShell& shell, const std::string& body, const std::string& label = k_main)
{
    std::optional<util::Result<std::string>> out;
    shell.eval_script(label, body, [&](util::Result<std::string> r) { out = std::move(r); });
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

struct PageTimeline {
    std::vector<std::pair<std::string, double>> entries; // epoch ms
};

template<typename Page>
PageTimeline page_timeline(Page& page)
{
    PageTimeline timeline;
    std::optional<util::Result<std::string>> out;
    if constexpr (std::is_same_v<Page, shell::GtkShell>) {
        page.eval_script(k_main, k_page_timeline, [&](util::Result<std::string> r) { out = std::move(r); });
        shell::pump_main_loop_until([&] { return out.has_value(); }, 30s);
    } else {
        out = page.eval(k_page_timeline, 30s);
    }
    if (!out || !*out)
        return timeline;
    // The script returns JSON text, so the result is a JSON string of it.
    auto outer = util::parse_json(**out);
    if (!outer || !outer->is_string())
        return timeline;
    auto inner = util::parse_json(outer->get<std::string>());
    if (!inner || !inner->contains("page"))
        return timeline;
    for (const auto& entry : (*inner)["page"])
        timeline.entries.emplace_back(entry[0].get<std::string>(), entry[1].get<double>());
    return timeline;
}

struct ColdStart {
    double ms = 0;         // start to the main page's modules running
    double main_cpu = 0;   // main thread CPU ms over the same span and the wait for it
    PageTimeline page;
};

std::optional<ColdStart> app_cold_start(StartupTrace& trace)
{
    double cpu = thread_cpu_ms();
    std::optional<double> running;
    ColdStart cold;
    auto ran = with_app(
        [&](shell::GtkShell& shell) {
            if (wait_for_modules(shell))
                running = eval_number(shell, k_modules_running_at);
            cold.main_cpu = thread_cpu_ms() - cpu;
            cold.page = page_timeline(shell);
        },
        &trace);
    if (!ran || !running)
        return std::nullopt;
    cold.ms = *running - trace.started;
    return cold;
}

// The bare window; with `views` 2, a second one hidden beside it, as the
// application's sync host.
std::optional<ColdStart> bare_cold_start(int views)
{
    double cpu = thread_cpu_ms();
    double started = epoch_ms();
    auto bare = shell::BareWebView::create(serve_bare);
    if (!bare)
        return std::nullopt;
    (*bare)->load("index.html");
    std::unique_ptr<shell::BareWebView> second;
    if (views == 2) {
        auto created = shell::BareWebView::create_beside(**bare);
        if (!created)
            return std::nullopt;
        second = std::move(*created);
        second->load_hidden("index.html");
    }
    auto running = wait_for_modules(**bare) ? eval_number(**bare, k_modules_running_at) : std::nullopt;
    if (!running)
        return std::nullopt;
    ColdStart cold;
    cold.ms = *running - started;
    cold.main_cpu = thread_cpu_ms() - cpu;
    cold.page = page_timeline(**bare);
    for (auto& [name, at] : cold.page.entries)
        at -= started;
    return cold;
}

void print_trace(const StartupTrace& trace, const ColdStart& cold)
{
    struct Line {
        double at;
        std::string text;
    };
    std::vector<Line> lines;
    char buffer[512];
    for (const auto& span : trace.spans) {
        if (span.cpu < 0)
            std::snprintf(buffer, sizeof buffer, "%8.1f            %s", span.begin - trace.started, span.name.c_str());
        else
            std::snprintf(buffer, sizeof buffer, "%8.1f %7.1f %6.1f  %s", span.begin - trace.started,
                span.end - span.begin, span.cpu, span.name.c_str());
        lines.push_back({span.begin, buffer});
    }
    for (const auto& request : trace.requests) {
        std::snprintf(buffer, sizeof buffer, "%8.1f %7.1f         asset scheme %s%s", request.arrived - trace.started,
            request.served - request.arrived, request.path.c_str(), request.during_hook ? " (while the hook ran)" : "");
        lines.push_back({request.arrived, buffer});
    }
    for (const auto& [name, at] : cold.page.entries) {
        std::snprintf(buffer, sizeof buffer, "%8.1f                 page: %s", at - trace.started, name.c_str());
        lines.push_back({at, buffer});
    }
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.at < b.at; });
    std::printf("      at     for    cpu  (ms from the start; cpu: the main thread's; asset scheme: found and\n"
                "                         decompressed on the shell's asset threads, answered on the main thread)\n");
    for (const auto& line : lines)
        std::printf("%s\n", line.text.c_str());
}

void BM_ColdStartInterleaved(benchmark::State& state)
{
    constexpr int k_rounds = 11;
    for (auto _ : state) {
        std::vector<double> app_ms, bare_ms, bare2_ms, app_cpu, bare_cpu;
        std::vector<std::unique_ptr<StartupTrace>> traces;
        std::vector<ColdStart> app_runs, bare_runs;
        std::map<std::string, std::vector<double>> step_ms, step_cpu;
        for (int round = 0; round < k_rounds; ++round) {
            auto trace = std::make_unique<StartupTrace>();
            auto app = app_cold_start(*trace);
            auto bare = bare_cold_start(1);
            auto bare2 = bare_cold_start(2);
            if (!app || !bare || !bare2) {
                state.SkipWithError(!app ? "the application's modules did not run" : "the bare page's modules did not run");
                return;
            }
            app_ms.push_back(app->ms);
            bare_ms.push_back(bare->ms);
            bare2_ms.push_back(bare2->ms);
            app_cpu.push_back(app->main_cpu);
            bare_cpu.push_back(bare->main_cpu);
            for (const auto& span : trace->spans) {
                if (span.cpu >= 0) {
                    step_ms[span.name].push_back(span.end - span.begin);
                    step_cpu[span.name].push_back(span.cpu);
                }
            }
            app_runs.push_back(std::move(*app));
            bare_runs.push_back(std::move(*bare));
            traces.push_back(std::move(trace));
        }
        double app = median(app_ms), bare = median(bare_ms), bare2 = median(bare2_ms);
        state.SetIterationTime(app / 1000.0);
        state.counters["app_ms"] = app;
        state.counters["bare_ms"] = bare;
        state.counters["bare2_ms"] = bare2;
        state.counters["start_ratio"] = app / bare;
        state.counters["start_ratio_2_views"] = app / bare2;
        std::printf("cold start to the page's modules running, median of %d interleaved rounds:\n"
                    "  application %.0f ms vs bare window %.0f ms: %.2fx (goal <= 1.15x)\n"
                    "  against a bare window with a hidden second view, as the sync host: %.0f ms: %.2fx\n"
                    "  main thread CPU until then: application %.0f ms, bare %.0f ms\n"
                    "  rounds (app/bare/bare with two views, ms):",
            k_rounds, app, bare, app / bare, bare2, app / bare2, median(app_cpu), median(bare_cpu));
        for (int i = 0; i < k_rounds; ++i)
            std::printf(" %.0f/%.0f/%.0f", app_ms[i], bare_ms[i], bare2_ms[i]);
        std::printf("\nstart-up steps, median over the rounds (ms; cpu: the main thread's):\n");
        for (const auto& [name, values] : step_ms)
            std::printf("  %7.1f %6.1f  %s\n", median(values), median(step_cpu[name]), name.c_str());
        // The run whose start is the median one, whole.
        std::size_t at = 0;
        for (std::size_t i = 0; i < app_ms.size(); ++i) {
            if (std::abs(app_ms[i] - app) < std::abs(app_ms[at] - app))
                at = i;
        }
        std::printf("start-up trace of the application's median run (%.0f ms):\n", app_ms[at]);
        print_trace(*traces[at], app_runs[at]);
        std::printf("the bare window's page in the same round (%.0f ms):\n", bare_ms[at]);
        for (const auto& [name, when] : bare_runs[at].page.entries)
            std::printf("%8.1f  page: %s\n", when, name.c_str());
    }
}

// --- Memory: each side in a process of its own, this program started again
// as "--memory-child=app" or "=bare". The child starts, waits for both
// pages' modules, lets them settle, says "ready" on standard output and
// ends when its standard input closes; meanwhile the parent reads the PSS
// of the child and every process below it (the web and network processes).

constexpr const char* k_memory_child = "--memory-child=";
constexpr auto k_settle = 3s;

bool stdin_closed()
{
    pollfd fd {0, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0)
        return false;
    char c;
    return ::read(0, &c, 1) <= 0;
}

void ready_then_wait_for_parent()
{
    shell::pump_main_loop_until([] { return false; }, k_settle);
    std::printf("ready\n");
    std::fflush(stdout);
    shell::pump_main_loop_until(stdin_closed, 10min);
}

int memory_child(const std::string& side)
{
    if (side == "app") {
        bool ok = false;
        auto ran = with_app([&](shell::GtkShell& shell) {
            ok = wait_for_modules(shell)
                && shell::pump_main_loop_until(
                    [&] {
                        return eval_number(shell, k_modules_running, std::string(config::k_sync_host_label)).value_or(0) > 0;
                    },
                    30s);
            if (ok)
                ready_then_wait_for_parent();
        });
        return ran && ok ? 0 : 1;
    }
    auto main_view = shell::BareWebView::create(serve_bare);
    if (!main_view)
        return 1;
    auto hidden = shell::BareWebView::create_beside(**main_view);
    if (!hidden)
        return 1;
    (*main_view)->load("index.html");
    (*hidden)->load_hidden("index.html");
    if (!wait_for_modules(**main_view) || !wait_for_modules(**hidden))
        return 1;
    ready_then_wait_for_parent();
    return 0;
}

struct ProcessMemory {
    int pid = 0;
    std::string name;
    double pss_mb = 0;
    int threads = 0;
};

std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of `key` ("Pss:", "Threads:") in a /proc file of key-value lines.
double proc_value(const std::string& text, const std::string& key)
{
    auto at = text.find("\n" + key);
    if (at == std::string::npos && text.rfind(key, 0) == 0)
        at = 0;
    else if (at != std::string::npos)
        ++at;
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + key.size());
}

// `root` and every process below it.
std::vector<ProcessMemory> process_tree_memory(int root)
{
    std::map<int, int> parent;
    std::map<int, std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        int pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0)
            continue;
        std::string stat = read_text(entry.path() / "stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        names[pid] = stat.substr(open + 1, close - open - 1);
        int ppid = 0;
        std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid);
        parent[pid] = ppid;
    }
    std::vector<ProcessMemory> tree;
    for (const auto& [pid, name] : names) {
        bool below = false;
        for (int p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
            if (p == root) {
                below = true;
                break;
            }
        }
        if (!below)
            continue;
        auto proc = std::filesystem::path("/proc") / std::to_string(pid);
        ProcessMemory memory {pid, name};
        memory.pss_mb = proc_value(read_text(proc / "smaps_rollup"), "Pss:") / 1024.0;
        memory.threads = static_cast<int>(proc_value(read_text(proc / "status"), "Threads:"));
        tree.push_back(memory);
    }
    return tree;
}

// Starts this program as a memory child of `side`, measures its tree once it
// is ready, and lets it end.
std::optional<std::vector<ProcessMemory>> measure_child(const std::string& side)
{
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        return std::nullopt;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string argument = k_memory_child + side;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        char* argv[] = {self.data(), argument.data(), nullptr};
        ::execv(self.c_str(), argv);
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    std::optional<std::vector<ProcessMemory>> tree;
    std::string said;
    char buffer[256];
    pollfd fd {from_child[0], POLLIN, 0};
    while (said.find("ready\n") == std::string::npos && ::poll(&fd, 1, 120'000) > 0) {
        auto n = ::read(from_child[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    if (said.find("ready\n") != std::string::npos)
        tree = process_tree_memory(pid);
    ::close(to_child[1]);
    while (::read(from_child[0], buffer, sizeof buffer) > 0) {
    }
    ::close(from_child[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return tree;
}

double total_pss(const std::vector<ProcessMemory>& tree)
{
    double total = 0;
    for (const auto& process : tree)
        total += process.pss_mb;
    return total;
}

// The roles of a tree: the UI process, the web processes largest first, the
// network process and anything else.
std::vector<std::pair<std::string, double>> roles(const std::vector<ProcessMemory>& tree, int ui_threads[1])
{
    std::vector<double> web;
    double network = 0, ui = 0, other = 0;
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto& p = tree[i];
        if (p.name.rfind("WebKitWebProc", 0) == 0)
            web.push_back(p.pss_mb);
        else if (p.name.rfind("WebKitNetwork", 0) == 0)
            network += p.pss_mb;
        else if (p.name.rfind("shell_bench", 0) == 0 && ui == 0) {
            ui = p.pss_mb;
            ui_threads[0] = p.threads;
        } else
            other += p.pss_mb;
    }
    std::sort(web.rbegin(), web.rend());
    std::vector<std::pair<std::string, double>> out {{"own process", ui}};
    for (std::size_t i = 0; i < web.size(); ++i)
        out.emplace_back("web process " + std::to_string(i + 1), web[i]);
    out.emplace_back("network process", network);
    out.emplace_back("other", other);
    return out;
}

void BM_MemoryInterleaved(benchmark::State& state)
{
    constexpr int k_rounds = 3;
    for (auto _ : state) {
        std::map<std::string, std::vector<double>> app_roles, bare_roles;
        std::vector<double> app_total, bare_total, app_threads, bare_threads;
        for (int round = 0; round < k_rounds; ++round) {
            for (const std::string side : {"app", "bare"}) {
                auto tree = measure_child(side);
                if (!tree || tree->empty()) {
                    state.SkipWithError(("the " + side + " child did not start").c_str());
                    return;
                }
                int threads[1] = {0};
                auto& into = side == "app" ? app_roles : bare_roles;
                for (const auto& [role, mb] : roles(*tree, threads))
                    into[role].push_back(mb);
                (side == "app" ? app_total : bare_total).push_back(total_pss(*tree));
                (side == "app" ? app_threads : bare_threads).push_back(threads[0]);
            }
        }
        double app = median(app_total), bare = median(bare_total);
        state.SetIterationTime(app / 1000.0);
        state.counters["app_pss_MB"] = app;
        state.counters["bare_pss_MB"] = bare;
        state.counters["pss_ratio"] = app / bare;
        std::printf("memory after start, two web views each (main and a hidden one), PSS in MB, median of %d "
                    "interleaved rounds:\n"
                    "  total: application %.1f vs bare %.1f: %.2fx (goal <= 1.15x)\n",
            k_rounds, app, bare, app / bare);
        for (const auto& [role, values] : app_roles) {
            double bare_value = bare_roles.count(role) ? median(bare_roles[role]) : 0;
            std::printf("  %-16s application %6.1f   bare %6.1f\n", role.c_str(), median(values), bare_value);
        }
        std::printf("  own process threads: application %.0f, bare %.0f\n", median(app_threads), median(bare_threads));
    }
}

BENCHMARK(BM_PageChannelInterleaved)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColdStartInterleaved)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryInterleaved)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]).starts_with(k_memory_child))
        return memory_child(std::string(argv[1] + std::strlen(k_memory_child)));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
