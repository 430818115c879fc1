/*
 * Answers "plugin:" requests: checks the permission set, finds the command by name and has the
 * dispatcher run it. handle_shell_command() and access_scopes() share check(), so a command that
 * asks for its scopes is judged by the same window, webview and origin as at the door. The command
 * bodies here read their arguments before acting, so a bad argument fails without side effects.
 */
#include "commands/shell_commands.h"

#include <algorithm>

#include "config/app_context.h"
#include "platform/opener.h"
#include "shell/app_state.h"
#include "updater/updater_commands.h"
#include "util/log.h"

namespace commands {

using dispatch::Invocation;
using dispatch::Outcome;
using util::Json;

namespace {

constexpr bool names_are_distinct()
{
    for (std::size_t i = 0; i < k_shell_commands.size(); ++i) {
        for (std::size_t j = i + 1; j < k_shell_commands.size(); ++j) {
            if (k_shell_commands[i].name == k_shell_commands[j].name)
                return false;
        }
    }
    return true;
}
static_assert(names_are_distinct(), "shell command names are distinct");
// Keeps an entry without the prefix from entering the table, at compile time.
static_assert(std::all_of(k_shell_commands.begin(), k_shell_commands.end(),
                  [](const CommandEntry& entry) { return entry.name.starts_with("plugin:"); }),
    "shell commands are \"plugin:\" commands");

util::Result<config::ScopeLists> check(const shell::Shell& shell, std::string_view command, std::string_view window,
    std::string_view webview, bool local_origin)
{
    return config::check_access(shell.context().permissions,
        {command, window, webview, local_origin ? config::PageOrigin::Local : config::PageOrigin::Remote});
}

// Maps the page's numbers to log levels: 1 gives Trace and 5 gives Error, while 3, a missing level
// and unknown values such as 0 or 9 give Info.
util::log::Level page_log_level(std::optional<std::int64_t> level)
{
    switch (level.value_or(3)) {
    case 1: return util::log::Level::Trace;
    case 2: return util::log::Level::Debug;
    case 4: return util::log::Level::Warn;
    case 5: return util::log::Level::Error;
    default: return util::log::Level::Info;
    }
}

} // namespace

util::Result<config::ScopeLists> access_scopes(Invocation& call)
{
    return check(call.shell(), call.command(), call.window_label(), call.webview_label(), call.local_origin());
}

bool handle_shell_command(shell::Shell& shell, shell::InvokeRequest& request, dispatch::Dispatcher& dispatcher)
{
    // The permission set lives in the context, so check() must not run before there is one.
    if (!shell.context_ptr())
        return false;
    // Checked before the lookup: a refused request is answered here and counts as handled, even if
    // no command has its name.
    if (auto granted = check(shell, request.command, request.window_label, request.webview_label, request.local_origin);
        !granted) {
        request.responder.reject_message(granted.error().message());
        return true;
    }
    // Compares with the request's name and serves both searches; the shell's own table is searched
    // first and wins if a name is in both.
    auto named = [&](const CommandEntry& candidate) { return candidate.name == request.command; };
    if (auto entry = std::find_if(k_shell_commands.begin(), k_shell_commands.end(), named);
        entry != k_shell_commands.end()) {
        dispatcher.run(*entry, request);
        return true;
    }
    const auto& updater_commands = updater::k_updater_plugin_commands;
    if (auto entry = std::find_if(updater_commands.begin(), updater_commands.end(), named);
        entry != updater_commands.end()) {
        dispatcher.run(*entry, request);
        return true;
    }
    return false;
}

Outcome emit_event(Invocation& call)
{
    auto event = TRY(call.arg<std::string>("event"));
    auto payload = TRY(call.optional_arg<Json>("payload"));
    // A missing payload reaches the listeners as JSON null.
    call.shell().emit_all(event, payload.value_or(nullptr));
    return dispatch::ok_null();
}

Outcome emit_event_to(Invocation& call)
{
    auto event = TRY(call.arg<std::string>("event"));
    auto payload = TRY(call.optional_arg<Json>("payload"));
    auto target = TRY(call.arg<std::string>("target"));
    call.shell().emit_to(target, event, payload.value_or(nullptr));
    return dispatch::ok_null();
}

// Answers null both when there is no DeepLinkState and when its list is empty. The links are
// copied under the lock and stay in place, so repeated calls can return the same ones, unlike
// take_launch_deep_links.
Outcome get_current_deep_links(Invocation& call)
{
    Json links = nullptr;
    if (auto state = call.shell().state<shell::DeepLinkState>()) {
        util::MutexLock lock(state->mutex);
        if (!state->current.empty())
            links = state->current;
    }
    return util::to_compact_json(links);
}

Outcome log_from_page(Invocation& call)
{
    auto level = TRY(call.optional_arg<std::int64_t>("level"));
    auto message = TRY(call.optional_arg<std::string>("message"));
    // The source name carries the window's label, for example "webview:main"; a missing message is
    // logged as empty text.
    util::log::log(page_log_level(level), "webview:" + call.window_label(), message.value_or(""));
    return dispatch::ok_null();
}

Outcome open_url(Invocation& call)
{
    auto url = TRY(call.arg<std::string>("url"));
    auto with = TRY(call.optional_arg<std::string>("with"));
    auto scopes = TRY(access_scopes(call), dispatch::args_failure);
    // A view into the string held by `with`, which must outlive the check below.
    auto program = with ? std::optional<std::string_view>(*with) : std::nullopt;
    // The scopes are applied before the opener is even looked up, so a refused URL never reaches
    // it.
    if (auto allowed = config::check_open_url(scopes, url, program); !allowed)
        return dispatch::fail_message(allowed.error().message());
    auto opener = TRY(call.state<platform::Opener>("opener"));
    if (auto opened = opener->open(url); !opened)
        return dispatch::fail_message(opened.error().message());
    return dispatch::ok_null();
}

} // namespace commands
