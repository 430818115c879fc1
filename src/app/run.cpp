#include "app/run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include "app/exit_watchdog.h"
#include "commands/command_table.h"
#include "commands/shell_commands.h"
#include "desktop/desktop.h"
#include "dispatch/dispatcher.h"
#include "platform/environment.h"
#include "platform/process_owner.h"
#include "platform/single_instance.h"
#include "shell/app_state.h"
#include "updater/install.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/text.h"

namespace app {

namespace {

std::vector<std::string> configured_schemes(const config::AppContext& context)
{
    std::vector<std::string> schemes;
    const auto& plugins = context.config.plugins;
    auto deep_link = plugins.find("deep-link");
    if (deep_link == plugins.end() || !deep_link->is_object())
        return schemes;
    auto desktop = deep_link->find("desktop");
    if (desktop == deep_link->end() || !desktop->is_object())
        return schemes;
    auto list = desktop->find("schemes");
    if (list == desktop->end() || !list->is_array())
        return schemes;
    for (const auto& scheme : *list) {
        if (scheme.is_string())
            schemes.push_back(scheme.get<std::string>());
    }
    return schemes;
}

// Where the log's page target sends records, until the run ends.
struct PageLogTarget {
    util::Mutex mutex;
    shell::Shell* shell GUARDED_BY(mutex) = nullptr;
};

void register_plugins(shell::Shell& shell, const Services& services, const std::vector<std::string>& args,
    bool single_instance, std::ostream* log_output, const std::shared_ptr<PageLogTarget>& page_log)
{
    if (single_instance)
        shell.add_plugin({"single-instance", nullptr, nullptr});
    shell.add_plugin({"app-reopen-lifecycle", nullptr, nullptr});
    shell.add_plugin({"window-session-lifecycle", nullptr,
        [exiting = services.exiting()](shell::Shell&, shell::RunEvent event) {
            if (event == shell::RunEvent::ExitRequested)
                exiting->raise();
        }});
    // Its files are the services' one util::KvStores, managed with them;
    // the plugin adds the page's open stores.
    shell.add_plugin({"store",
        [](shell::Shell& s) -> util::Result<void> {
            s.manage(std::make_shared<commands::StoreResources>());
            return {};
        },
        nullptr});
    // The new version has started: the install it replaced can go, and so
    // can what an update interrupted before it left.
    shell.add_plugin({"updater",
        [updater = services.updater()](shell::Shell&) -> util::Result<void> {
            updater::forget_previous_install(updater->settings().install_dir);
            updater->remove_interrupted_updates();
            return {};
        },
        nullptr});
    shell.add_plugin({"deep-link",
        [args](shell::Shell& s) -> util::Result<void> {
            auto state = std::make_shared<shell::DeepLinkState>();
            state->schemes = configured_schemes(s.context());
            if (auto links = deep_links_from_args(args, state->schemes)) {
                util::MutexLock lock(state->mutex);
                state->current = std::move(*links);
            } else {
                // The logger comes with a later plugin.
                s.post_to_main([refused = links.error().message()] { util::log::warn(util::log::k_target, refused); });
            }
            s.manage(state);
            return {};
        },
        nullptr});
    shell.add_plugin({"launch-deep-links",
        [](shell::Shell& s) -> util::Result<void> {
            auto links = std::make_shared<shell::LaunchDeepLinks>();
            if (auto deep_link = s.state<shell::DeepLinkState>()) {
                util::MutexLock lock(deep_link->mutex);
                // Not shared yet: no other order of the two locks exists.
                util::MutexLock fresh(links->mutex);
                links->links = deep_link->current;
            }
            s.manage(links);
            return {};
        },
        nullptr});
    shell.add_plugin({"log",
        [log_output, page_log](shell::Shell& s) -> util::Result<void> {
            util::log::LoggerOptions options;
            options.folder = s.folders().logs;
            options.out = log_output;
            auto logger = std::make_shared<util::log::Logger>(options);
            // Threads may still log while the shell goes away; the sink lets
            // go of it under its own lock when the run ends.
            {
                util::MutexLock lock(page_log->mutex);
                page_log->shell = &s;
            }
            logger->set_page_sink([page_log](std::string_view message, int level) {
                util::MutexLock lock(page_log->mutex);
                if (page_log->shell)
                    page_log->shell->emit_all("log://log", util::Json{{"level", level}, {"message", std::string(message)}});
            });
            util::log::install(logger);
            return {};
        },
        nullptr});
}

// The log line for a later start whose arguments did not reach this instance.
std::string dropped_message(platform::SingleInstance::Dropped dropped)
{
    using Dropped = platform::SingleInstance::Dropped;
    switch (dropped) {
    case Dropped::Nothing:
        break;
    case Dropped::TooLong:
        return "The command line of a later start was too long to hand over: its arguments were dropped";
    case Dropped::NotUtf8:
        return "The command line of a later start was not UTF-8: its arguments were dropped";
    case Dropped::Unreadable:
        return "The message of a later start could not be read: its arguments were dropped";
    }
    return {};
}

bool is_scheme_char(char c) { return util::ascii::is_alnum(c) || c == '+' || c == '-' || c == '.'; }

struct ContextThread {
    const std::function<config::AppContext()>* builder = nullptr;
    std::shared_ptr<const config::AppContext> context;
};

void* build_context_thread(void* raw)
{
    auto* job = static_cast<ContextThread*>(raw);
    try {
        job->context = std::make_shared<const config::AppContext>((*job->builder)());
    } catch (...) {
        job->context = nullptr;
    }
    return nullptr;
}

} // namespace

util::Result<std::vector<std::string>> deep_links_from_args(const std::vector<std::string>& args,
    const std::vector<std::string>& schemes)
{
    using Links = std::vector<std::string>;
    if (args.size() != 2)
        return Links {};
    const std::string& url = args[1];
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || !util::ascii::is_alpha(url[0]))
        return Links {};
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!is_scheme_char(url[i]))
            return Links {};
        scheme += util::ascii::to_lower(url[i]);
    }
    if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end())
        return Links {};
    // The page could only be given another link than the one that came.
    if (!util::is_valid_utf8(url))
        return util::fail(util::Error::invalid("Refused a deep link that is not UTF-8"));
    // A URL's text carries its scheme in lower case.
    return Links {scheme + url.substr(colon)};
}

std::optional<std::shared_ptr<const config::AppContext>> build_context_on_thread(
    const std::function<config::AppContext()>& builder)
{
    ContextThread job;
    job.builder = &builder;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, k_context_stack_size);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (!job.context)
        return std::nullopt;
    return job.context;
}

void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args)
{
    if (auto state = shell.state<shell::DeepLinkState>()) {
        auto links = deep_links_from_args(args, state->schemes);
        if (!links)
            util::log::warn(util::log::k_target, links.error().message());
        else if (!links->empty()) {
            {
                util::MutexLock lock(state->mutex);
                state->current = *links;
            }
            // A page still loading misses the event: it finds the link when it takes the launch's.
            if (auto launch = shell.state<shell::LaunchDeepLinks>()) {
                util::MutexLock lock(launch->mutex);
                if (!launch->taken)
                    launch->links.insert(launch->links.end(), links->begin(), links->end());
            }
            shell.emit_all("deep-link://new-url", util::Json(*links));
        }
    }
    if (auto activated = activate_main_window(shell); !activated)
        util::log::warn(util::log::k_target, "Failed to activate the main desktop window: " + activated.error().message());
}

void answer_second_start(shell::Shell& shell, const platform::SingleInstance::Handover& handover)
{
    if (handover.dropped != platform::SingleInstance::Dropped::Nothing)
        util::log::warn(util::log::k_target, dropped_message(handover.dropped));
    on_second_instance(shell, handover.args);
}

void log_start_failure(const std::filesystem::path& log_folder, const std::string& reason)
{
    std::fprintf(stderr, "%s\n", reason.c_str());
    if (util::log::installed()) {
        util::log::error(util::log::k_target, reason);
        return;
    }
    // Standard error has it already: the file alone.
    std::ostream nowhere(nullptr);
    util::log::LoggerOptions options;
    options.folder = log_folder;
    options.out = &nowhere;
    util::log::install(std::make_shared<util::log::Logger>(options));
    util::log::error(util::log::k_target, reason);
    util::log::install(nullptr);
}

namespace {

void fail_start(shell::Shell& shell, const RunOptions& options, const std::string& reason, std::string what_to_do)
{
    log_start_failure(shell.folders().logs, reason);
    if (options.on_start_failure)
        options.on_start_failure({reason, what_to_do.empty() ? std::string(k_start_failure_next_step) : what_to_do});
}

} // namespace

int run(shell::Shell& shell, RunOptions options)
{
    // In the program's environment (platform/environment), which every
    // child starts with: the toolkit's threads already run.
    platform::environment::set(k_browser_arguments_variable, k_browser_arguments);

    // Later starts that arrive before set-up has finished wait for it: their
    // handling may need the main window that set-up creates.
    struct SecondStarts {
        util::Mutex mutex;
        bool ready GUARDED_BY(mutex) = false;
        std::vector<platform::SingleInstance::Handover> early GUARDED_BY(mutex);
    };
    auto second_starts = std::make_shared<SecondStarts>();
    std::unique_ptr<platform::SingleInstance> instance;
    if (options.single_instance_socket) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        auto acquired = platform::SingleInstance::acquire(*options.single_instance_socket, options.args, cwd.string(),
            [&shell, second_starts](platform::SingleInstance::Handover handover) {
                util::MutexLock lock(second_starts->mutex);
                if (!second_starts->ready) {
                    second_starts->early.push_back(std::move(handover));
                    return;
                }
                shell.post_to_main([&shell, handover = std::move(handover)] { answer_second_start(shell, handover); });
            });
        if (acquired && acquired->role == platform::SingleInstance::Role::Secondary) {
            if (acquired->dropped != platform::SingleInstance::Dropped::Nothing)
                util::log::warn(util::log::k_target, dropped_message(acquired->dropped));
            return 0;
        }
        if (acquired)
            instance = std::move(acquired->listener);
        else
            util::log::warn(util::log::k_target, "Running without the single-instance guard: " + acquired.error().message());
    }

    // Declared before the services, so it also bounds their going.
    std::optional<ExitWatchdog> watchdog;

    // The services are built over the context, so it comes first.
    auto context = build_context_on_thread(options.build_context);
    if (!context) {
        fail_start(shell, options, "failed to create the generated application context",
            "The program's own files are damaged: install Halvets again.");
        return k_context_failed_exit_code;
    }

    Services services(shell, **context, std::move(options.platform_layers));
    services.manage_in(shell);
    auto page_log = std::make_shared<PageLogTarget>();
    register_plugins(
        shell, services, options.args, options.single_instance_socket.has_value(), options.log_output, page_log);

    std::optional<dispatch::Dispatcher> dispatcher(std::in_place, shell, commands::command_table(), services.pools());
    shell.set_invoke_handler([&dispatcher](shell::InvokeRequest& request) { return dispatcher->handle(request); });
    shell.set_plugin_handler([&shell, &dispatcher](shell::InvokeRequest& request) {
        return commands::handle_shell_command(shell, request, *dispatcher);
    });
    // The shell may outlive this frame; it must not keep the dispatcher.
    struct HandlerReset {
        shell::Shell& shell;
        std::optional<dispatch::Dispatcher>& dispatcher;
        void operator()()
        {
            shell.set_invoke_handler(nullptr);
            shell.set_plugin_handler(nullptr);
            // Answers settled from now on go nowhere.
            dispatcher.reset();
        }
        ~HandlerReset() { (*this)(); }
    } handler_reset {shell, dispatcher};
    shell.add_window_event_handler(desktop::window_event_handler(services.desktop()));

    SetupSteps steps = options.setup_steps ? options.setup_steps(services) : SetupSteps {};
    auto after_setup = options.after_setup;
    auto result = shell.run(*context, [&services, steps, after_setup, second_starts](shell::Shell& s) -> util::Result<void> {
        TRY(setup(s, steps, services.threads()));
        std::vector<platform::SingleInstance::Handover> early;
        {
            util::MutexLock lock(second_starts->mutex);
            second_starts->ready = true;
            early.swap(second_starts->early);
        }
        for (auto& handover : early)
            s.post_to_main([&s, handover = std::move(handover)] { answer_second_start(s, handover); });
        if (after_setup)
            after_setup(s);
        return {};
    });
    // A start from now on becomes the next instance, rather than handing
    // its command line to one that is going.
    instance.reset();
    watchdog.emplace(options.exit_grace, result ? *result : 1);
    // Runs still under way stop now (within their grace), so the threads
    // and pools that wait on them end; detached children are left alone.
    services.processes()->begin_exit();
    // Queued work that has not started is dropped: its answers would go
    // nowhere. The running work watches the exit token.
    handler_reset();
    services.pools().stop();
    // The program's own threads reach the shell no more, and end.
    services.desktop().link->detach();
    services.desktop().badge->stop_and_join();
    services.threads().stop_and_join();
    {
        util::MutexLock lock(page_log->mutex);
        page_log->shell = nullptr;
    }
    util::log::install(nullptr);
    if (!result) {
        fail_start(shell, options, result.error().message(), services.what_to_do());
        return 1;
    }
    return *result;
}

} // namespace app
