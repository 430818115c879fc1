#include "app/setup.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "util/log.h"

namespace app {

namespace {

void spawn_detached(shell::Shell& shell, const std::function<void(shell::Shell&)>& body)
{
    if (!body)
        return;
    try {
        std::thread([&shell, body] { body(shell); }).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

} // namespace

util::Result<void> setup(shell::Shell& shell, const SetupServices& services)
{
    if (services.isolate_dev_build_cli)
        services.isolate_dev_build_cli(shell);

    if (services.open_auth_vault) {
        auto opened = services.open_auth_vault(shell);
        if (!opened)
            return util::fail(util::Error::internal(
                "Failed to initialize the persistent authentication credential vault (" + opened.error().message() + ")"));
    }

    if (services.open_sync_storage)
        services.open_sync_storage(shell);

    if (services.build_app_menu)
        TRY(services.build_app_menu(shell));

    if (services.apply_main_title_bar) {
        if (!shell.has_window("main"))
            return util::fail(util::Error::internal("the \"main\" window is missing"));
        TRY(services.apply_main_title_bar(shell));
    }

    if (services.cleanup_retired_scheduler_automations) {
        auto cleaned = services.cleanup_retired_scheduler_automations(shell);
        if (!cleaned) {
            util::log::warn(util::log::k_target, "Retired native scheduler cleanup could not complete and will retry on startup");
        } else if (cleaned->first != 0 || cleaned->second != 0) {
            util::log::info(util::log::k_target,
                "Retired native scheduler cleanup completed: " + std::to_string(cleaned->first) + " removed, "
                    + std::to_string(cleaned->second) + " pending retry");
        }
    }

    spawn_detached(shell, services.reconcile_cli_thread);
    spawn_detached(shell, services.wake_monitor);

    if (services.create_sync_host_window)
        services.create_sync_host_window(shell);
    if (services.start_delegation_service)
        services.start_delegation_service(shell);
    return {};
}

} // namespace app
