// The application's run function: the process environment, the plugins in
// their order, the dispatcher, the window-event handler, the setup hook,
// the context built on its own thread, and the loop.
//
// Main thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.h"
#include "app/setup.h"
#include "config/app_context.h"
#include "platform/single_instance.h"
#include "shell/shell.h"

namespace app {

inline constexpr const char* k_browser_arguments_variable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr std::string_view k_browser_arguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required "
    "--disable-background-timer-throttling --disable-renderer-backgrounding --disable-backgrounding-occluded-windows";

// The context-building thread's stack.
inline constexpr std::size_t k_context_stack_size = 8 * 1024 * 1024;

// Exit code when the application context could not be built.
inline constexpr int k_context_failed_exit_code = 101;

// How long the end of a run may take once its loop has ended: what runs
// then watches the exit token, and the slowest to stop is a supervised run
// that ignores it, given its 20 s stop grace and a drain wait on each side.
inline constexpr std::chrono::seconds k_exit_grace{24};

// Why a start could not go on, for whoever started the application.
struct StartFailure {
    std::string reason;     // as the log has it
    std::string what_to_do; // the next step to try
};

// What to try when a start fails and its step names nothing better.
inline constexpr std::string_view k_start_failure_next_step =
    "The log file halvets-desktop.log in the application's data folder (logs) has what happened before. "
    "Start it again from a terminal to see each step as it happens.";

// Writes a failed start's reason to the log file in `log_folder` (and with
// it what was logged before any logger ran), also when no logger runs.
void log_start_failure(const std::filesystem::path& log_folder, const std::string& reason);

struct RunOptions {
    // The command line, program path first.
    std::vector<std::string> args;
    std::function<config::AppContext()> build_context = config::run_context_builder;
    // The setup hook's steps over the run's services; none when empty. The
    // application and the command driver pass standard_setup_steps.
    std::function<SetupSteps(Services&)> setup_steps;
    // Called on the main thread once the setup hook has succeeded.
    std::function<void(shell::Shell&)> after_setup;
    // Where log records printed for the console go; standard output when null.
    std::ostream* log_output = nullptr;
    // Called on the main thread when the start cannot go on, after its
    // reason has gone to standard error and the log file.
    std::function<void(const StartFailure&)> on_start_failure;
    // Where the one running instance listens; none runs without it.
    std::optional<std::filesystem::path> single_instance_socket;
    // The opener, the idle source and the scheme lookup of the run's
    // services; the command driver and tests may give fakes, or drop one.
    PlatformLayers platform_layers = PlatformLayers::standard();
    // Past it, the end of the run gives up on what is still running and
    // ends the process (see ExitWatchdog).
    std::chrono::nanoseconds exit_grace = k_exit_grace;
};

// Runs the application on `shell` and returns the process's exit code.
int run(shell::Shell& shell, RunOptions options);

// The deep link of a command line: its one argument after the program path
// when that is a URL of one of `schemes`; none otherwise. Such a URL that
// is not UTF-8 is refused: the page could only be given another one.
util::Result<std::vector<std::string>> deep_links_from_args(const std::vector<std::string>& args,
    const std::vector<std::string>& schemes);

// A later start's command line reached this instance: its deep link, if
// any, becomes the current one and goes to every page; then the main
// window comes forward. A refused deep link is logged.
void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args);

// A later start reached this instance: what it could not hand over is
// logged, and it is answered as on_second_instance does, always bringing
// the main window forward.
void answer_second_start(shell::Shell& shell, const platform::SingleInstance::Handover& handover);

// Builds the context on a thread with an 8 MiB stack; none when the
// builder failed.
std::optional<std::shared_ptr<const config::AppContext>> build_context_on_thread(
    const std::function<config::AppContext()>& builder);

} // namespace app
