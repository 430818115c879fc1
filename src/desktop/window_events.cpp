/*
 * Turns the shell's window events into changes of the desktop services. A close request leaves a
 * label behind, and the later destruction takes it back to decide whether the saved session goes
 * too. The exiting flag is read at both moments, so the order of request, exit and destruction
 * decides the result. Disk work is handed to the sessions' turns, and the sync host's rules run
 * last.
 */
#include "desktop/window_events.h"

#include <algorithm>

#include "desktop/desktop.h"
#include "desktop/sync_host.h"
#include "util/log.h"

namespace desktop {

namespace {

constexpr std::string_view k_log_target = util::log::target<"window_session">;

} // namespace

void CloseRequestedWindows::remember(const std::string& label)
{
    try {
        // The search and the insertion share one lock, so two threads cannot both add the same
        // label.
        auto labels = m_labels.lock();
        if (labels && std::find((*labels)->begin(), (*labels)->end(), label) == (*labels)->end())
            (*labels)->push_back(label);
    } catch (...) {
        // The state is poisoned; remembering is best effort.
    }
}

bool CloseRequestedWindows::take(const std::string& label)
{
    auto labels = m_labels.lock();
    return labels && std::erase(**labels, label) != 0;
}

std::vector<std::string> CloseRequestedWindows::labels() const
{
    auto labels = m_labels.lock();
    return labels ? **labels : std::vector<std::string>();
}

void remember_close_requested_window(const shell::AppExitingFlag& exiting, CloseRequestedWindows& windows,
    const std::string& label)
{
    if (exiting.is_set())
        return;
    windows.remember(label);
}

void forget_closed_window_session(const shell::AppExitingFlag& exiting, CloseRequestedWindows& windows,
    WindowSessions& sessions, const std::string& label)
{
    // The label is taken before the exit test, so it is removed in every case and a later window
    // of the same name starts without a request. A window closed just before an exit gives true
    // here and is still forgotten; one that the exit itself destroys gives false and keeps its
    // entry.
    bool close_requested = windows.take(label);
    if (!close_requested && exiting.is_set())
        return;
    // A save waits for the disk: it takes its turn with the page's session commands.
    sessions.turns().post([&sessions, label] {
        // The label is a copy because the turn may outlast the event, while the sessions are held
        // by reference and must outlive it. A returned error and an exception both end in the
        // warning below.
        std::string cause;
        try {
            auto forgotten = sessions.forget(label);
            if (forgotten)
                return;
            cause = forgotten.error().message();
        } catch (const std::exception& error) {
            cause = error.what();
        }
        util::log::warn(k_log_target, "Failed to forget closed desktop window '" + label + "': " + cause);
    });
}

void on_window_event(shell::Shell& shell, const DesktopServices& services, const shell::WindowEvent& event)
{
    using Kind = shell::WindowEvent::Kind;
    // The shell calls this from its own callbacks: nothing may escape.
    try {
        switch (event.kind) {
        case Kind::CloseRequested:
            remember_close_requested_window(*services.exiting, *services.close_requested, event.label);
            return;
        case Kind::Destroyed:
            services.badge->forget(event.label);
            // A failed save is logged in its own turn, so it does not keep the sync host's rules
            // from running.
            forget_closed_window_session(*services.exiting, *services.close_requested, *services.sessions, event.label);
            on_sync_host_window_event(shell, event.label, services.exiting);
            return;
        case Kind::PageLoadStarted:
        case Kind::PageLoadFinished:
            if (event.label == config::k_sync_host_label)
                on_sync_host_page_load(event.kind == Kind::PageLoadStarted ? PageLoadPhase::Started : PageLoadPhase::Finished,
                    event.url);
            return;
        case Kind::Focused:
        case Kind::Unfocused:
        case Kind::Resized:
            return;
        }
    } catch (const std::exception& error) {
        util::log::error(util::log::k_target, std::string("A window event failed: ") + error.what());
    }
}

} // namespace desktop
