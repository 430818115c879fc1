#include "desktop/desktop.h"

#include "config/app_config.h"
#include "shell/app_state.h"

namespace desktop {

namespace {

// The managed object of type T, made by `make` when there is none yet.
template<typename T, typename Make>
std::shared_ptr<T> state_or(shell::Shell& shell, Make make)
{
    if (auto existing = shell.state<T>())
        return existing;
    shell.manage<T>(make());
    // Another thread may have been first; the first one is kept.
    return shell.state<T>();
}

} // namespace

void install(shell::Shell& shell)
{
    shell_link(shell);
    shell.add_window_event_handler(on_window_event);
}

void release(shell::Shell& shell)
{
    if (auto link = shell.state<ShellLink>())
        link->detach();
}

std::shared_ptr<ShellLink> shell_link(shell::Shell& shell)
{
    return state_or<ShellLink>(shell, [&] { return std::make_shared<ShellLink>(shell); });
}

std::shared_ptr<CloseRequestedWindows> close_requested_windows(shell::Shell& shell)
{
    return state_or<CloseRequestedWindows>(shell, [] { return std::make_shared<CloseRequestedWindows>(); });
}

std::shared_ptr<AppBadge> app_badge(shell::Shell& shell)
{
    return state_or<AppBadge>(shell, [&] {
        auto badge = shell.state<platform::Badge>();
        if (!badge)
            badge = platform::make_launcher_entry_badge(std::string(config::k_identifier) + ".desktop");
        return std::make_shared<AppBadge>(shell_link(shell), std::move(badge));
    });
}

std::shared_ptr<WindowSessions> window_sessions(shell::Shell& shell)
{
    return state_or<WindowSessions>(shell, [&] {
        auto stores = state_or<util::KvStores>(shell, [&] { return std::make_shared<util::KvStores>(shell.folders().data); });
        return std::make_shared<WindowSessions>(std::move(stores));
    });
}

std::shared_ptr<platform::Notifier> notifier(shell::Shell& shell)
{
    return state_or<platform::Notifier>(shell, [] {
        return std::shared_ptr<platform::Notifier>(platform::make_libnotify_notifier(std::string(config::k_product_name)));
    });
}

bool app_exiting(const shell::Shell& shell)
{
    auto flag = shell.state<shell::AppExitingFlag>();
    return flag && flag->is_set();
}

} // namespace desktop
