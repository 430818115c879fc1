/*
 * Answers the page's built-in commands for events, windows, deep links, logging and opening URLs.
 * A request passes an access check, and its command name is then compared with one branch after
 * another. Returning true means the request has been answered, whether resolved or rejected; false
 * means nothing was sent and the request is still open for the caller. Arguments are read by small
 * helpers that treat a value of the wrong type like a missing one.
 */
#include "shell/builtin_commands.h"

#include "config/app_context.h"
#include "shell/app_state.h"
#include "shell/open_external.h"
#include "shell/shell.h"
#include "util/log.h"

namespace shell {

namespace {

// Gives nullopt for a missing key and for a value that is not a string, so callers cannot tell the
// two apart.
std::optional<std::string> string_arg(const Json& args, const char* key)
{
    if (!args.is_object())
        return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The pointer refers into `args` and is valid only while that object lives unchanged. A key
// present with JSON null gives a non-null pointer, unlike a missing key.
const Json* value_arg(const Json& args, const char* key)
{
    if (!args.is_object())
        return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// Returns true so that a branch can reject the request and report it as handled in one return
// statement.
bool refuse_missing(InvokeRequest& request, const char* key)
{
    request.responder.reject_message("invalid args `" + std::string(key) + "` for command `" + request.command
        + "`: command " + request.command + " missing required key " + key);
    return true;
}

// Accepts integers and fractions alike, reading them as double before converting to the field's
// type. Otherwise `out` keeps the value it had, which is how the window defaults survive.
template<typename T>
void read_number(const Json& options, const char* key, T& out)
{
    auto it = options.find(key);
    if (it != options.end() && it->is_number())
        out = it->get<double>();
}

template<typename T>
void read_optional_number(const Json& options, const char* key, std::optional<T>& out)
{
    auto it = options.find(key);
    if (it != options.end() && it->is_number())
        out = it->get<double>();
}

void read_flag(const Json& options, const char* key, bool& out)
{
    auto it = options.find(key);
    if (it != options.end() && it->is_boolean())
        out = it->get<bool>();
}

// Starts from a default WindowConfig and overwrites just the fields whose option is present with
// the right type. A width of "800" given as a string, for example, leaves the default width in
// place.
config::WindowConfig window_from_options(const Json& options)
{
    config::WindowConfig window;
    if (auto label = string_arg(options, "label"))
        window.label = *label;
    if (auto url = string_arg(options, "url"))
        window.url = *url;
    if (auto title = string_arg(options, "title"))
        window.title = *title;
    read_number(options, "width", window.width);
    read_number(options, "height", window.height);
    read_optional_number(options, "minWidth", window.min_width);
    read_optional_number(options, "minHeight", window.min_height);
    read_optional_number(options, "maxWidth", window.max_width);
    read_optional_number(options, "maxHeight", window.max_height);
    read_optional_number(options, "x", window.x);
    read_optional_number(options, "y", window.y);
    read_flag(options, "center", window.center);
    read_flag(options, "visible", window.visible);
    read_flag(options, "focus", window.focus);
    read_flag(options, "resizable", window.resizable);
    read_flag(options, "decorations", window.decorations);
    read_flag(options, "maximized", window.maximized);
    read_flag(options, "fullscreen", window.fullscreen);
    read_flag(options, "alwaysOnTop", window.always_on_top);
    read_flag(options, "skipTaskbar", window.skip_taskbar);
    read_flag(options, "dragDropEnabled", window.drag_drop_enabled);
    read_flag(options, "hiddenTitle", window.hidden_title);
    // The comparison is exact: "overlay" selects Overlay, while any other string, "Overlay"
    // included, selects Visible. Without the option the default stays.
    if (auto style = string_arg(options, "titleBarStyle"))
        window.title_bar_style = *style == "overlay" ? config::TitleBarStyle::Overlay : config::TitleBarStyle::Visible;
    return window;
}

// Success carries no value, so the page receives the JSON text null.
void answer(InvokeRequest& request, const Result<void>& result)
{
    if (result)
        request.responder.resolve("null");
    else
        request.responder.reject_message(result.error().message());
}

util::log::Level page_log_level(const Json& args)
{
    const Json* level = value_arg(args, "level");
    // A missing level, or one that is not an integer, becomes 3, which the default case maps to
    // Info along with out-of-range numbers such as 7.
    int value = level && level->is_number_integer() ? level->get<int>() : 3;
    switch (value) {
    case 1: return util::log::Level::Trace;
    case 2: return util::log::Level::Debug;
    case 4: return util::log::Level::Warn;
    case 5: return util::log::Level::Error;
    default: return util::log::Level::Info;
    }
}

} // namespace

bool handle_builtin_command(Shell& shell, InvokeRequest& request)
{
    const std::string& command = request.command;
    // `args` may be bound to this object, so it has to be a named local that lives as long as the
    // function. A body that is not JSON then reads as having no arguments, and commands with a
    // required key refuse it.
    const Json empty = Json::object();
    const Json& args = std::holds_alternative<Json>(request.body) ? std::get<Json>(request.body) : empty;

    // Without a context there are no permissions to check against, so the request is left
    // unanswered.
    if (!shell.context_ptr())
        return false;
    // The check comes before any name is matched, so a refused command is answered here even if no
    // branch below knows it. The scopes it yields are needed again for opening URLs.
    auto scopes = config::check_access(shell.context().permissions,
        {command, request.window_label, request.webview_label,
            request.local_origin ? config::PageOrigin::Local : config::PageOrigin::Remote});
    if (!scopes) {
        request.responder.reject_message(scopes.error().message());
        return true;
    }

    if (command == "plugin:event|emit" || command == "plugin:event|emit_to") {
        auto event = string_arg(args, "event");
        if (!event)
            return refuse_missing(request, "event");
        const Json* payload = value_arg(args, "payload");
        // An event without a payload is still sent, with JSON null in its place.
        Json value = payload ? *payload : Json(nullptr);
        if (command == "plugin:event|emit") {
            shell.emit_all(*event, value);
        } else {
            auto target = string_arg(args, "target");
            if (!target)
                return refuse_missing(request, "target");
            shell.emit_to(*target, *event, value);
        }
        request.responder.resolve("null");
        return true;
    }

    if (command == "plugin:webview|create_webview_window") {
        const Json* options = value_arg(args, "options");
        if (!options || !options->is_object())
            return refuse_missing(request, "options");
        answer(request, shell.create_window(window_from_options(*options)));
        return true;
    }

    if (command == "plugin:window|get_all_windows") {
        request.responder.resolve(util::to_compact_json(Json(shell.window_labels())));
        return true;
    }

    // Window commands act on the named window, or on the sender's own when no label is given: from
    // "main", {"label": "settings"} addresses "settings" and {} addresses "main".
    auto label = string_arg(args, "label").value_or(request.window_label);
    // `answer` returns nothing, so the comma operator supplies the true that marks the request as
    // handled.
    if (command == "plugin:window|show")
        return answer(request, shell.show_window(label)), true;
    if (command == "plugin:window|hide")
        return answer(request, shell.hide_window(label)), true;
    if (command == "plugin:window|set_focus")
        return answer(request, shell.focus_window(label)), true;
    if (command == "plugin:window|unminimize")
        return answer(request, shell.unminimize_window(label)), true;
    if (command == "plugin:window|close")
        return answer(request, shell.close_window(label)), true;
    if (command == "plugin:window|destroy")
        return answer(request, shell.destroy_window(label)), true;
    if (command == "plugin:window|set_title") {
        auto title = string_arg(args, "value");
        if (!title)
            return refuse_missing(request, "value");
        answer(request, shell.set_window_title(label, *title));
        return true;
    }
    if (command == "plugin:window|outer_position" || command == "plugin:window|outer_size"
        || command == "plugin:window|scale_factor") {
        // One lookup serves all three queries, so an unknown window is rejected in a single place.
        auto geometry = shell.window_geometry(label);
        if (!geometry) {
            request.responder.reject_message(geometry.error().message());
            return true;
        }
        Json value;
        if (command == "plugin:window|outer_position")
            value = {{"x", geometry->x}, {"y", geometry->y}};
        else if (command == "plugin:window|outer_size")
            value = {{"width", geometry->width}, {"height", geometry->height}};
        else
            value = geometry->scale_factor;
        request.responder.resolve(util::to_compact_json(value));
        return true;
    }

    if (command == "plugin:deep-link|get_current") {
        auto state = shell.state<DeepLinkState>();
        // The page gets null, not an empty array, both when no deep-link state is registered and
        // when there are no current links.
        Json links = nullptr;
        if (state) {
            // The lock covers just the copy into `links`; the answer is sent after it is released.
            std::lock_guard lock(state->mutex);
            if (!state->current.empty())
                links = state->current;
        }
        request.responder.resolve(util::to_compact_json(links));
        return true;
    }

    if (command == "plugin:log|log") {
        // A missing message is logged as an empty one and not refused.
        auto message = string_arg(args, "message").value_or("");
        util::log::log(page_log_level(args), "webview:" + request.window_label, message);
        request.responder.resolve("null");
        return true;
    }

    if (command == "plugin:opener|open_url") {
        auto url = string_arg(args, "url");
        if (!url)
            return refuse_missing(request, "url");
        auto with = string_arg(args, "with");
        // `program` is a view into `with`, which must therefore outlive the check below.
        auto program = with ? std::optional<std::string_view>(*with) : std::nullopt;
        // The URL has to pass the scopes granted by the access check before anything is opened; a
        // refusal is answered with the reason.
        if (auto allowed = config::check_open_url(*scopes, *url, program); !allowed) {
            request.responder.reject_message(allowed.error().message());
            return true;
        }
        answer(request, open_with_default_handler(shell, *url));
        return true;
    }

    return false;
}

} // namespace shell
