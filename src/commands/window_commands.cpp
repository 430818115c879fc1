/*
 * Turns a page's window calls into calls on the shell, which owns the windows; nothing is stored
 * here. Most commands run in one line: find the target label, call the shell, and let answer()
 * turn its result into the outcome. The state queries share two helpers that fetch a window's
 * geometry or flags and pick out a part. Creating a window is the exception, as it reports its
 * result both as an answer and as an event to the calling window. A bad argument or a failed
 * lookup leaves through TRY before the shell is asked to change anything.
 */
#include "commands/window_commands.h"

#include <map>

#include "config/app_config.h"
#include "util/ascii.h"

namespace commands {

using dispatch::Invocation;
using dispatch::Outcome;
using util::Json;

using dispatch::answer;

namespace {

// The window a window command names: its `label` argument, else the caller's own.
dispatch::ArgResult<std::string> target_label(Invocation& call)
{
    // Only a missing label falls back to the caller; one that is given is passed on unchecked, and
    // the shell's own result tells whether it could be used.
    auto label = TRY(call.optional_arg<std::string>("label"));
    return label.value_or(call.window_label());
}

// Reads the fields a page may set; anything else, and a field of the
// wrong kind, keeps its default.
config::WindowConfig window_from_options(const std::map<std::string, Json>& options)
{
    // Points into `options`, so the pointer is good only while that map lives; null when the key
    // is missing.
    auto field = [&](const char* key) -> const Json* {
        auto it = options.find(key);
        return it == options.end() ? nullptr : &it->second;
    };
    auto text = [&](const char* key, std::string& out) {
        if (const Json* value = field(key); value && value->is_string())
            out = value->get<std::string>();
    };
    // `out` is generic so that one lambda can fill fields of different types. Any number is taken,
    // negative ones too, since a position may lie left of or above the origin.
    auto number = [&](const char* key, auto& out) {
        if (const Json* value = field(key); value && value->is_number())
            out = value->get<double>();
    };
    // No window has a side of none or less: such a size is no size. The
    // shell fits the rest to the screen.
    auto side = [&](const char* key, auto& out) {
        // A width of 0 or -5 is skipped and the default stays, while 0.5 is taken.
        if (const Json* value = field(key); value && value->is_number() && value->get<double>() > 0)
            out = value->get<double>();
    };
    auto flag = [&](const char* key, bool& out) {
        // Only a JSON boolean counts; 1 or "true" leaves the default.
        if (const Json* value = field(key); value && value->is_boolean())
            out = value->get<bool>();
    };
    // Starts from WindowConfig's own defaults, and each line below overwrites its field only when
    // the page gave a usable value. A new option needs a line here, or it is ignored without an
    // error.
    config::WindowConfig window;
    text("label", window.label);
    text("url", window.url);
    text("title", window.title);
    side("width", window.width);
    side("height", window.height);
    side("minWidth", window.min_width);
    side("minHeight", window.min_height);
    side("maxWidth", window.max_width);
    side("maxHeight", window.max_height);
    number("x", window.x);
    number("y", window.y);
    flag("center", window.center);
    flag("visible", window.visible);
    flag("focus", window.focus);
    flag("resizable", window.resizable);
    flag("decorations", window.decorations);
    flag("maximized", window.maximized);
    flag("fullscreen", window.fullscreen);
    flag("alwaysOnTop", window.always_on_top);
    flag("skipTaskbar", window.skip_taskbar);
    flag("dragDropEnabled", window.drag_drop_enabled);
    flag("hiddenTitle", window.hidden_title);
    // The match is exact: "overlay" gives Overlay and any other string gives Visible, while a
    // missing or non-string value keeps the default.
    if (const Json* style = field("titleBarStyle"); style && style->is_string())
        window.title_bar_style = *style == "overlay" ? config::TitleBarStyle::Overlay : config::TitleBarStyle::Visible;
    return window;
}

// Turns the shell's error into a failed argument result, so the callers can unwrap it with TRY and
// return the message unchanged.
dispatch::ArgResult<shell::WindowGeometry> geometry(Invocation& call)
{
    auto geometry = call.shell().window_geometry(TRY(target_label(call)));
    if (!geometry)
        return dispatch::fail_message(geometry.error().message());
    return *geometry;
}

// The member pointer is a template argument, so each query below is one line naming the
// WindowFlags field it answers. The flags are read anew from the shell on each call.
template<bool shell::WindowFlags::*Flag>
Outcome flag(Invocation& call)
{
    auto flags = call.shell().window_flags(TRY(target_label(call)));
    if (!flags)
        return dispatch::fail_message(flags.error().message());
    return dispatch::ok((*flags).*Flag);
}

// Matches the name exactly, so "NorthEast" is found but "northeast" gives no value; the caller
// turns that into an error.
std::optional<shell::ResizeEdge> resize_edge(std::string_view name)
{
    using shell::ResizeEdge;
    static constexpr std::pair<std::string_view, ResizeEdge> k_edges[] = {
        {"North", ResizeEdge::North},
        {"NorthEast", ResizeEdge::NorthEast},
        {"East", ResizeEdge::East},
        {"SouthEast", ResizeEdge::SouthEast},
        {"South", ResizeEdge::South},
        {"SouthWest", ResizeEdge::SouthWest},
        {"West", ResizeEdge::West},
        {"NorthWest", ResizeEdge::NorthWest},
    };
    for (const auto& [text, edge] : k_edges) {
        if (text == name)
            return edge;
    }
    return std::nullopt;
}

} // namespace

bool is_valid_window_label(std::string_view label)
{
    // The loop below would accept an empty label, as it has no character to reject.
    if (label.empty())
        return false;
    for (char c : label) {
        // Checked character by character on raw bytes: "main/2" passes, while "my window" fails at
        // the space.
        bool ok = util::ascii::is_identifier_char(c) || c == '/' || c == ':';
        if (!ok)
            return false;
    }
    return true;
}

// The `options` argument is required, but its fields are read leniently; of them only the label is
// validated here, before the shell is asked. A failure after that point is sent as an event and
// also answered.
Outcome create_webview_window(Invocation& call)
{
    using Options = std::map<std::string, Json>;
    auto options = TRY(call.arg<Options>("options"));
    config::WindowConfig window = window_from_options(options);
    auto& shell = call.shell();
    // The page waits for one of these events: the caller learns either way.
    auto refuse = [&](const std::string& message) -> Outcome {
        shell.emit_to(call.window_label(), k_window_error_event, Json {{"label", window.label}, {"message", message}});
        return dispatch::fail_message(message);
    };
    if (!is_valid_window_label(window.label))
        return refuse("Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`.");
    if (auto created = shell.create_window(window); !created)
        return refuse(created.error().message());
    // Goes to the window that asked, not to the new one, and only after create_window() has
    // succeeded.
    shell.emit_to(call.window_label(), k_window_created_event, Json {{"label", window.label}});
    return dispatch::ok_null();
}

Outcome get_all_windows(Invocation& call) { return dispatch::ok(call.shell().window_labels()); }

Outcome get_all_webviews(Invocation& call)
{
    // One web view per window, under the window's label.
    Json views = Json::array();
    for (const auto& label : call.shell().window_labels())
        views.push_back(Json {{"label", label}, {"windowLabel", label}});
    // The text is already JSON and is returned as the outcome itself; the commands that hand a
    // plain value to dispatch::ok() leave the encoding to it.
    return util::to_compact_json(views);
}

// The pattern for the commands down to destroy_window: TRY inside the call returns early on a
// `label` of the wrong kind, so the shell is not reached.
Outcome show_window(Invocation& call) { return answer(call.shell().show_window(TRY(target_label(call)))); }
Outcome hide_window(Invocation& call) { return answer(call.shell().hide_window(TRY(target_label(call)))); }
Outcome focus_window(Invocation& call) { return answer(call.shell().focus_window(TRY(target_label(call)))); }
Outcome unminimize_window(Invocation& call) { return answer(call.shell().unminimize_window(TRY(target_label(call)))); }
Outcome minimize_window(Invocation& call) { return answer(call.shell().minimize_window(TRY(target_label(call)))); }
Outcome maximize_window(Invocation& call) { return answer(call.shell().maximize_window(TRY(target_label(call)))); }
Outcome unmaximize_window(Invocation& call) { return answer(call.shell().unmaximize_window(TRY(target_label(call)))); }
Outcome toggle_maximize_window(Invocation& call)
{
    return answer(call.shell().toggle_maximize_window(TRY(target_label(call))));
}
Outcome center_window(Invocation& call) { return answer(call.shell().center_window(TRY(target_label(call)))); }
Outcome start_dragging(Invocation& call) { return answer(call.shell().start_dragging(TRY(target_label(call)))); }
Outcome close_window(Invocation& call) { return answer(call.shell().close_window(TRY(target_label(call)))); }
Outcome destroy_window(Invocation& call) { return answer(call.shell().destroy_window(TRY(target_label(call)))); }

Outcome set_window_fullscreen(Invocation& call)
{
    auto label = TRY(target_label(call));
    // The wanted state is a required argument, so this sets the mode rather than toggling it, and
    // repeating a call asks for the same state.
    auto on = TRY(call.arg<bool>("value"));
    return answer(call.shell().set_window_fullscreen(label, on));
}

Outcome set_window_size(Invocation& call)
{
    auto label = TRY(target_label(call));
    // Read as raw JSON so that the shape can be checked here and described in the command's own
    // message.
    auto value = TRY(call.arg<Json>("value"));
    auto number = [&](const char* key) -> std::optional<double> {
        // A value that isn't an object, such as 800 or a list, takes end() and so reads as a
        // missing field.
        auto it = value.is_object() ? value.find(key) : value.end();
        if (it == value.end() || !it->is_number() || it->get<double>() <= 0)
            return std::nullopt;
        return it->get<double>();
    };
    auto width = number("width");
    auto height = number("height");
    // Both sides are needed: {"width": 800} and {"width": 800, "height": 0} are refused alike, and
    // the window keeps its size. Unlike the sizes in window_from_options, a bad one here is an
    // error, as there is no default to fall back on.
    if (!width || !height)
        return dispatch::fail_message("invalid args `value` for command `" + call.command()
            + "`: expected an object with a positive width and height");
    return answer(call.shell().set_window_size(label, *width, *height));
}

Outcome start_resize_dragging(Invocation& call)
{
    auto label = TRY(target_label(call));
    auto name = TRY(call.arg<std::string>("value"));
    // Looked up before the shell is called, so an unknown direction starts no drag.
    auto edge = resize_edge(name);
    if (!edge)
        return dispatch::fail_message("invalid args `value` for command `" + call.command() + "`: unknown direction " + name);
    return answer(call.shell().start_resize_dragging(label, *edge));
}

Outcome set_window_title(Invocation& call)
{
    auto label = TRY(target_label(call));
    auto title = TRY(call.arg<std::string>("value"));
    return answer(call.shell().set_window_title(label, title));
}

Outcome window_outer_position(Invocation& call)
{
    auto found = TRY(geometry(call));
    return util::to_compact_json(Json {{"x", found.x}, {"y", found.y}});
}

// The outer and inner sizes answer the same two keys, so a caller can tell them apart only by the
// command it used.
Outcome window_outer_size(Invocation& call)
{
    auto found = TRY(geometry(call));
    return util::to_compact_json(Json {{"width", found.width}, {"height", found.height}});
}

Outcome window_inner_size(Invocation& call)
{
    auto found = TRY(geometry(call));
    return util::to_compact_json(Json {{"width", found.inner_width}, {"height", found.inner_height}});
}

Outcome window_scale_factor(Invocation& call)
{
    auto found = TRY(geometry(call));
    // Answers a bare number, for example 1.25, not an object like the position and sizes.
    return util::to_compact_json(Json(found.scale_factor));
}

// These five differ only in the member they name; an error from the shell is answered as a
// failure, not as false.
Outcome window_is_maximized(Invocation& call) { return flag<&shell::WindowFlags::maximized>(call); }
Outcome window_is_minimized(Invocation& call) { return flag<&shell::WindowFlags::minimized>(call); }
Outcome window_is_fullscreen(Invocation& call) { return flag<&shell::WindowFlags::fullscreen>(call); }
Outcome window_is_visible(Invocation& call) { return flag<&shell::WindowFlags::visible>(call); }
Outcome window_is_focused(Invocation& call) { return flag<&shell::WindowFlags::focused>(call); }

} // namespace commands
