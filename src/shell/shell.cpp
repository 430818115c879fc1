/*
 * Takes the application from plugin set-up to exit, routes page requests to their handlers, passes
 * window events on to handlers and pages, and works out the standard folders. The backend supplies
 * the loop, the task queue and the exit through the _impl methods. run() sets plugins up before
 * the loop starts, while windows, the Ready event and the set-up hook follow in a task inside it.
 * A start-up failure is kept in m_setup_error and takes precedence over the exit code.
 */
#include "shell/shell.h"

#include <unistd.h>

#include "config/app_context.h"
#include "platform/environment.h"
#include "util/blocking.h"

namespace shell {

namespace {

// An empty value also gives the fallback, as it doesn't start with a slash.
std::filesystem::path env_dir(const char* name, const std::filesystem::path& fallback)
{
    auto value = platform::environment::get(name);
    // Relative XDG values are invalid and must be ignored.
    if (value && value->starts_with('/'))
        return *value;
    return fallback;
}

// The link names the running binary however it was started; if it can't be read, the current
// folder is used instead of throwing.
std::filesystem::path executable_dir()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

} // namespace

Result<AppFolders> AppFolders::standard(const std::string& identifier)
{
    auto resources = platform::environment::get_non_empty("HALVETS_RESOURCE_DIR");
    if (resources && !resources->starts_with('/'))
        return util::fail(util::Error::invalid("HALVETS_RESOURCE_DIR is \"" + *resources
            + "\", which is not an absolute path: set it to the resources folder's full path (for example \"$PWD/"
            + *resources + "\"), or unset it to use the resources folder beside the program"));
    auto home = platform::environment::home();
    auto config = env_dir("XDG_CONFIG_HOME", home ? *home + "/.config" : "");
    auto data = env_dir("XDG_DATA_HOME", home ? *home + "/.local/share" : "");
    auto cache = env_dir("XDG_CACHE_HOME", home ? *home + "/.cache" : "");
    // Tested before the identifier is appended: an empty path joined with "app" would become the
    // relative path "app" and no longer look missing. Without a home, three absolute XDG variables
    // are still enough.
    if (config.empty() || data.empty() || cache.empty())
        return util::fail(util::Error::invalid("There is no home folder for the application's settings and data: "
                                               "HOME is not an absolute path and the user database has none. "
                                               "Set HOME, or XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME, to "
                                               "absolute paths"));
    AppFolders folders;
    folders.config = config / identifier;
    folders.data = data / identifier;
    folders.cache = cache / identifier;
    folders.logs = folders.data / "logs";
    folders.resources = resources ? std::filesystem::path(*resources) : executable_dir() / "resources";
    return folders;
}

// Needs the context that run() stores, so it can't be called earlier.
const std::string& Shell::identifier() const { return m_context->config.identifier; }

Result<int> Shell::run(std::shared_ptr<const config::AppContext> context, SetupHook setup)
{
    // The thread that calls run() becomes the main thread, even if another one built the shell.
    set_main_thread();
    // Until the loop ends, nothing on this thread may wait; the exit that
    // follows may.
    std::optional<util::blocking::MainThreadMark> no_waiting(std::in_place);
    m_context = std::move(context);
    // A failing hook returns at once: no window is created, and neither Ready nor Exit is
    // announced. Hooks must not add plugins, since that could reallocate the list being walked.
    for (auto& plugin : m_plugins) {
        if (!plugin.setup)
            continue;
        auto result = plugin.setup(*this);
        if (!result)
            return util::fail(util::Error::internal(
                "error while running the application: " + plugin.name + ": " + result.error().message()));
    }

    m_setup_error.reset();
    // Posted, not called directly, so that a failure in here has a running loop for exit_impl() to
    // end.
    post_to_main([this, setup = std::move(setup)] {
        for (const auto& window : m_context->config.app.windows) {
            if (!window.create)
                continue;
            auto created = create_window(window);
            if (!created) {
                // Set directly, since fail_setup() would word it as a set-up hook failure. The
                // return below skips Ready and the hook.
                m_setup_error = util::Error::internal(
                    "error while running the application: " + created.error().message());
                exit_impl(1, false);
                return;
            }
        }
        notify_run_event(RunEvent::Ready);
        if (setup) {
            if (auto result = setup(*this); !result)
                fail_setup(result.error());
        }
    });
    int code = run_loop_impl();
    no_waiting.reset();
    notify_run_event(RunEvent::Exit);
    // A recorded failure replaces the code, so the 1 given to exit_impl() doesn't reach the
    // caller.
    if (m_setup_error)
        return util::fail(*m_setup_error);
    return code;
}

void Shell::fail_setup(util::Error error)
{
    // Moves to the main thread first, because m_setup_error has no lock and belongs to that
    // thread.
    if (!is_main_thread()) {
        post_to_main([this, error = std::move(error)]() mutable { fail_setup(std::move(error)); });
        return;
    }
    // The first failure is kept; later ones are dropped.
    if (m_setup_error)
        return;
    m_setup_error = util::Error::internal("Failed to setup app: error encountered during setup hook: " + error.message());
    exit_impl(1, false);
}

void Shell::emit_to(std::string_view label, std::string_view event, const Json& payload)
{
    // The views are copied and the payload is serialised before the call returns, so the backend
    // holds nothing of the caller's.
    emit_impl(std::string(label), std::string(event), util::to_compact_json(payload));
}

void Shell::emit_all(std::string_view event, const Json& payload)
{
    emit_impl(std::nullopt, std::string(event), util::to_compact_json(payload));
}

// A handler that returns true has taken the request over and owes the answer, possibly later; on
// false the request falls through to "not found".
void Shell::dispatch_request(InvokeRequest request)
{
    // This prefix is tested before the page's origin, so a foreign page can reach the plugin
    // handler, while its request for any other command is refused.
    if (request.command.starts_with("plugin:")) {
        try {
            if (m_plugin_handler && m_plugin_handler(request))
                return;
        } catch (const std::exception& error) {
            // If the handler had already answered before throwing, this rejection has no effect,
            // as only the first settle counts.
            request.responder.reject_message("Command " + request.command + " failed: " + error.what());
            return;
        }
    } else if (!request.local_origin) {
        // The program's own commands are for the application's own pages only.
        request.responder.reject_message("Command " + request.command + " not allowed by ACL");
        return;
    } else if (m_invoke_handler && m_invoke_handler(request)) {
        return;
    }
    request.responder.reject_message("Command " + request.command + " not found");
}

void Shell::notify_window_event(const WindowEvent& event)
{
    // The program's handlers run before the page hears of the event.
    for (auto& handler : m_window_handlers)
        handler(*this, event);
    switch (event.kind) {
    case WindowEvent::Kind::Focused:
        // The null pointer becomes a JSON null: the event carries no data.
        emit_to(event.label, k_focus_event, nullptr);
        break;
    case WindowEvent::Kind::Unfocused:
        emit_to(event.label, k_blur_event, nullptr);
        break;
    case WindowEvent::Kind::Resized:
        emit_to(event.label, k_resized_event, Json{{"width", event.width}, {"height", event.height}});
        break;
    default:
        break;
    }
}

void Shell::notify_run_event(RunEvent event)
{
    // Plugins are told in the order they were added.
    for (auto& plugin : m_plugins) {
        if (plugin.on_event)
            plugin.on_event(*this, event);
    }
}

} // namespace shell
