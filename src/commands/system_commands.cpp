/*
 * Answers page calls about the application and the desktop by passing them on to the shell or a
 * platform service. Arguments are read first, and a TRY that fails ends the command with that
 * failure before anything is shown or changed. Answers then take one of three paths: returned at
 * once, settled later by a shell callback through a shared DeferredAnswer, or worked out on the
 * blocking pool. A command on the second path returns answered_later(), so each branch of its
 * callback has to settle the answer. Nothing is kept here between calls: configuration, folders
 * and services are reached through the Invocation.
 */
#include "commands/system_commands.h"

#include <cstdlib>
#include <filesystem>
#include <map>

#include "config/app_context.h"
#include "platform/environment.h"
#include "platform/notifier.h"
#include "platform/opener.h"
#include "util/text.h"

namespace commands {

using dispatch::Invocation;
using dispatch::Outcome;
using util::Json;

namespace {

const config::AppConfig& app_config(Invocation& call) { return call.shell().context().config; }

Outcome text(const std::string& value) { return dispatch::ok(value); }

// JSON carries only UTF-8: a picked path with other bytes would reach the
// page with U+FFFD in their place, naming a folder that does not exist.
std::string not_text_message(const std::string& path)
{
    // The path is decoded lossily because this message is itself sent as JSON and must be valid
    // UTF-8.
    return "The picked folder's path is not UTF-8 text, so Halvets can't use it: " + util::decode_utf8_lossy(path);
}

// Names match exactly, case included. No value means either an unknown name or a folder that can't
// be determined now; resolve_directory reports both with the same message.
std::optional<std::filesystem::path> base_directory(const shell::AppFolders& folders, std::string_view name)
{
    if (name == "Home") {
        auto home = platform::environment::get("HOME");
        // A relative HOME such as "home/u" would depend on the working directory, so it counts as
        // no home at all.
        if (!home || !home->starts_with('/'))
            return std::nullopt;
        return std::filesystem::path(*home);
    }
    if (name == "AppConfig")
        return folders.config;
    if (name == "AppData" || name == "AppLocalData")
        return folders.data;
    if (name == "AppLog")
        return folders.logs;
    if (name == "Resource")
        return folders.resources;
    if (name == "Temp") {
        std::error_code ec;
        // The error_code overload reports a missing temporary folder through `ec` instead of
        // throwing.
        auto temp = std::filesystem::temp_directory_path(ec);
        return ec ? std::nullopt : std::optional(temp);
    }
    return std::nullopt;
}

// The folder picker's options that this desktop acts on.
shell::FolderPickerOptions picker_options(const std::map<std::string, Json>& options)
{
    shell::FolderPickerOptions picker;
    // A missing option and one of the wrong kind both read as absent, so a malformed title doesn't
    // fail the whole dialog.
    auto text_field = [&](const char* key) -> std::optional<std::string> {
        auto it = options.find(key);
        if (it == options.end() || !it->second.is_string())
            return std::nullopt;
        return it->second.get<std::string>();
    };
    picker.title = text_field("title").value_or("");
    // Stays empty when not given, unlike the title, which falls back to "".
    picker.default_path = text_field("defaultPath");
    if (auto it = options.find("multiple"); it != options.end() && it->second.is_boolean())
        picker.multiple = it->second.get<bool>();
    return picker;
}

// Both permission commands run the same check; `as_state` chooses the form of the answer,
// "granted" or "denied" as text, or a plain boolean. The task captures the notifier and the flag
// by value and leaves `call` alone, since it runs on a worker after this function may have
// returned.
Outcome permission_answer(Invocation& call, bool as_state)
{
    auto notifier = TRY(call.state<platform::Notifier>("notifier"));
    return call.answer_on_blocking(dispatch::TaskFailure::of_command(call.command()), [notifier, as_state] {
        bool granted = notifier->available();
        if (as_state)
            return dispatch::ok(std::string(granted ? "granted" : "denied"));
        return dispatch::ok(granted);
    });
}

} // namespace

Outcome app_version(Invocation& call) { return text(app_config(call).version); }
Outcome app_name(Invocation& call) { return text(app_config(call).product_name); }
Outcome app_identifier(Invocation& call) { return text(app_config(call).identifier); }
// The shell is built with the program: it carries the program's version.
Outcome app_shell_version(Invocation& call) { return text(app_config(call).version); }
// Installed by the build's own install step, not by a packaging tool.
Outcome app_bundle_type(Invocation&) { return dispatch::ok_null(); }
Outcome app_supports_multiple_windows(Invocation&) { return dispatch::ok(true); }
Outcome app_register_listener(Invocation&) { return dispatch::ok_null(); }
Outcome app_remove_listener(Invocation&) { return dispatch::ok_null(); }

Outcome resolve_directory(Invocation& call)
{
    auto name = TRY(call.arg<std::string>("directory"));
    auto relative = TRY(call.optional_arg<std::string>("path"));
    auto base = base_directory(call.shell().folders(), name);
    if (!base)
        return dispatch::fail_message("unknown path: the " + name + " folder is not known here");
    if (relative && !relative->empty()) {
        std::filesystem::path joined(*relative);
        // Joining an absolute path with `/` would drop the base: "/data" / "/etc" gives "/etc".
        // Such a path is refused instead.
        if (joined.is_absolute())
            return dispatch::fail_message("invalid args `path` for command `" + call.command()
                + "`: the path must be relative to the folder");
        // Normalising works on the text alone, so the result need not exist and links are not
        // followed: "/data" with "a/./b/../c" gives "/data/a/c".
        return dispatch::ok((*base / joined).lexically_normal().string());
    }
    return dispatch::ok(base->string());
}

Outcome open_dialog(Invocation& call)
{
    using Options = std::map<std::string, Json>;
    auto options = TRY(call.optional_arg<Options>("options")).value_or(Options {});
    auto directory = options.find("directory");
    // Only the JSON boolean true passes; a missing field, 1 or "true" is refused before any picker
    // opens.
    if (directory == options.end() || directory->second != Json(true))
        return dispatch::fail_message("Only folders can be picked here: set `directory` to true");
    auto picker = picker_options(options);
    // Deferred only after the refusal above, which answers directly. The shared pointer keeps the
    // answer alive until the callback runs, after this function has returned.
    auto answer = std::make_shared<dispatch::DeferredAnswer>(call.defer());
    call.shell().pick_folder(call.window_label(), picker,
        [answer, multiple = picker.multiple](util::Result<std::optional<std::vector<std::string>>> picked) {
            if (!picked) {
                answer->settle(dispatch::fail_message(picked.error().message()));
                return;
            }
            // No selection and an empty list both answer null; the check also makes sure that
            // front() below has an element.
            if (!*picked || (*picked)->empty()) {
                answer->settle(dispatch::ok_null());
                return;
            }
            // Every path is checked before any is answered, so one that isn't UTF-8 fails the
            // whole pick, even next to good ones.
            for (const auto& path : **picked) {
                if (!util::is_valid_utf8(path)) {
                    answer->settle(dispatch::fail_message(not_text_message(path)));
                    return;
                }
            }
            // The shape follows the option, not the count: with `multiple`, a single folder is
            // still answered as a list of one.
            if (multiple)
                answer->settle(dispatch::ok(**picked));
            else
                answer->settle(dispatch::ok((**picked).front()));
        });
    return dispatch::answered_later();
}

Outcome message_dialog(Invocation& call)
{
    shell::MessageDialogOptions options;
    options.message = TRY(call.arg<std::string>("message"));
    options.title = TRY(call.optional_arg<std::string>("title")).value_or("");
    auto kind = TRY(call.optional_arg<std::string>("kind")).value_or("info");
    // An unknown kind is shown as Info rather than refused.
    options.kind = kind == "warning" ? shell::MessageKind::Warning
        : kind == "error"            ? shell::MessageKind::Error
                                     : shell::MessageKind::Info;
    // Without a label from the page, the default of MessageDialogOptions stays.
    if (auto ok = TRY(call.optional_arg<std::string>("okButtonLabel")))
        options.ok_label = *ok;
    options.cancel_label = TRY(call.optional_arg<std::string>("cancelButtonLabel"));
    auto answer = std::make_shared<dispatch::DeferredAnswer>(call.defer());
    call.shell().show_message(call.window_label(), options,
        [answer](util::Result<bool> confirmed) { answer->settle(dispatch::answer(confirmed)); });
    return dispatch::answered_later();
}

Outcome read_clipboard_text(Invocation& call)
{
    auto answer = std::make_shared<dispatch::DeferredAnswer>(call.defer());
    call.shell().read_clipboard_text(
        [answer](util::Result<std::string> text) { answer->settle(dispatch::answer(text)); });
    return dispatch::answered_later();
}

Outcome write_clipboard_text(Invocation& call)
{
    auto text = TRY(call.arg<std::string>("text"));
    // Unlike reading, writing reports its result at once, so no deferred answer is needed.
    if (auto written = call.shell().write_clipboard_text(text); !written)
        return dispatch::fail_message(written.error().message());
    return dispatch::ok_null();
}

Outcome notification_is_permission_granted(Invocation& call) { return permission_answer(call, false); }
Outcome notification_request_permission(Invocation& call) { return permission_answer(call, true); }

Outcome reveal_item_in_dir(Invocation& call)
{
    auto path = TRY(call.arg<std::string>("path"));
    std::error_code ec;
    // The empty check must come before path[0] is looked at. With `ec`, a path that can't be
    // examined counts as not existing instead of throwing.
    if (path.empty() || path[0] != '/' || !std::filesystem::exists(path, ec))
        return dispatch::fail_message("Cannot reveal " + path + ": no such file or folder");
    auto opener = TRY(call.state<platform::Opener>("opener"));
    if (auto shown = opener->reveal(path); !shown)
        return dispatch::fail_message("Cannot reveal " + path + ": " + shown.error().message());
    return dispatch::ok_null();
}

Outcome show_snap_overlay(Invocation&) { return dispatch::ok_null(); }

} // namespace commands
