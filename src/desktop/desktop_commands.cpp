#include "desktop/desktop_commands.h"

#include <string>
#include <type_traits>
#include <vector>

#include "desktop/desktop.h"
#include "records/shell.h"
#include "util/log.h"
#include "util/text.h"

namespace desktop {

using dispatch::Invocation;
using dispatch::Outcome;

using dispatch::answer;

namespace {

// The file is read and saved in the sessions' turn, after the session
// commands the page sent before, and the answer comes from there.
template<typename Work>
Outcome in_turn(Invocation& call, std::shared_ptr<WindowSessions> sessions, Work work)
{
    return call.answer_on(sessions->turns(), dispatch::TaskFailure::of_command(call.command()),
        [sessions, work = std::move(work)]() mutable { return answer(work(*sessions)); });
}

} // namespace

Outcome desktop_window_session_list(Invocation& call)
{
    auto sessions = TRY(call.state<WindowSessions>("sessions"));
    return in_turn(call, sessions, [](WindowSessions& s) { return s.list(); });
}

Outcome desktop_window_session_clear(Invocation& call)
{
    auto sessions = TRY(call.state<WindowSessions>("sessions"));
    return in_turn(call, sessions, [](WindowSessions& s) { return s.clear(); });
}

Outcome desktop_window_session_upsert(Invocation& call)
{
    auto sessions = TRY(call.state<WindowSessions>("sessions"));
    auto entry = TRY(call.arg<DesktopWindowSessionEntry>("entry"));
    // The shell's windows are asked here, on the main thread.
    bool open = call.shell().has_window(entry.label);
    return in_turn(call, sessions, [entry = std::move(entry), open](WindowSessions& s) {
        return s.upsert(entry, [open](std::string_view) { return open; });
    });
}

Outcome desktop_window_session_forget(Invocation& call)
{
    auto sessions = TRY(call.state<WindowSessions>("sessions"));
    auto label = TRY(call.arg<std::string>("label"));
    return in_turn(call, sessions, [label = std::move(label)](WindowSessions& s) { return s.forget(label); });
}

Outcome report_app_badge_count(Invocation& call)
{
    auto badge = TRY(call.state<AppBadge>("badge"));
    auto count = TRY(call.arg<std::uint32_t>("count"));
    badge->set_count(call.webview_label(), count);
    return dispatch::ok_null();
}

Outcome show_desktop_notification(Invocation& call)
{
    auto notifier = TRY(call.state<platform::Notifier>("notifier"));
    auto input = TRY(call.arg<records::DesktopNotificationRequest>("input"));
    // The identifier is only checked: notifications here cannot be replaced or withdrawn by it.
    if (util::trim_unicode(input.identifier).empty())
        return dispatch::fail_message("Notification identifier is required.");
    if (util::trim_unicode(input.title).empty())
        return dispatch::fail_message("Notification title is required.");
    auto shown = notifier->show(input.title, input.body, input.icon);
    if (!shown)
        return dispatch::fail_message(shown.error().message());
    return dispatch::ok_null();
}

Outcome dismiss_desktop_notifications(Invocation& call)
{
    // Nothing to withdraw: shown notifications are not kept by identifier.
    auto identifiers = TRY(call.arg<std::vector<std::string>>("identifiers"));
    (void)identifiers;
    return dispatch::ok_null();
}

Outcome apply_window_chrome(Invocation& call)
{
    auto label = TRY(call.arg<std::string>("label"));
    if (!call.shell().has_window(label)) {
        util::log::warn(util::log::k_target, "apply_window_chrome: no window labelled '" + label + "'");
        return dispatch::ok_null();
    }
    // Windows keep their native decorations here: pages draw their own
    // window buttons only on Windows, and a bare window could not be moved,
    // resized or closed.
    return dispatch::ok_null();
}

} // namespace desktop
