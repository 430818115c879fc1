#include "desktop/desktop.h"

namespace desktop {

namespace {

template<typename T>
void manage_present(shell::Shell& shell, const std::shared_ptr<T>& object)
{
    if (object)
        shell.manage(object);
}

} // namespace

void DesktopServices::manage_in(shell::Shell& shell) const
{
    manage_present(shell, exiting);
    manage_present(shell, link);
    manage_present(shell, close_requested);
    manage_present(shell, badge);
    manage_present(shell, sessions);
    manage_present(shell, notifier);
}

shell::Shell::WindowEventHandler window_event_handler(DesktopServices services)
{
    return [services = std::move(services)](shell::Shell& shell, const shell::WindowEvent& event) {
        on_window_event(shell, services, event);
    };
}

} // namespace desktop
