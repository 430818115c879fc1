/*
 * Drives start-up by calling the hooks of SetupSteps one after another on the caller's thread. A
 * failure of the vault or the menu returns early with an error, while the cleanup outcome only
 * reaches the log. The two thread bodies go to the caller's BackgroundThreads after the steps that
 * can fail.
 */
#include "app/setup.h"

#include "util/log.h"

namespace app {

util::Result<void> setup(shell::Shell& shell, const SetupSteps& steps, BackgroundThreads& threads)
{
    if (steps.isolate_dev_build_cli)
        steps.isolate_dev_build_cli(shell);

    if (steps.open_auth_vault) {
        // Shared by the immediate and the late failure, so that both carry the same text; the late
        // callback takes a copy, since it can run after setup has returned.
        auto vault_failure = [](const util::Error& cause) {
            return util::Error::internal(
                "Failed to initialize the persistent authentication credential vault (" + cause.message() + ")");
        };
        auto opened = steps.open_auth_vault(
            shell, [&shell, vault_failure](util::Error cause) { shell.fail_setup(vault_failure(cause)); });
        if (!opened)
            return util::fail(vault_failure(opened.error()));
    }

    if (steps.open_sync_storage)
        steps.open_sync_storage(shell);

    if (steps.build_app_menu)
        TRY(steps.build_app_menu(shell));

    if (steps.cleanup_retired_scheduler_automations) {
        // Copies the step, because in the background it may outlive `steps`; the shell is held by
        // reference and must outlast it.
        auto cleanup = [&shell, run = steps.cleanup_retired_scheduler_automations] {
            auto cleaned = run(shell);
            if (!cleaned) {
                util::log::warn(
                    util::log::k_target, "Retired native scheduler cleanup could not complete and will retry on startup");
            } else if (cleaned->first != 0 || cleaned->second != 0) {
                util::log::info(util::log::k_target,
                    "Retired native scheduler cleanup completed: " + std::to_string(cleaned->first) + " removed, "
                        + std::to_string(cleaned->second) + " pending retry");
            }
        };
        if (steps.in_background)
            steps.in_background(std::move(cleanup));
        else
            cleanup();
    }

    threads.start(steps.reconcile_cli_thread);
    threads.start(steps.wake_monitor);

    if (steps.create_sync_host_window)
        steps.create_sync_host_window(shell);
    if (steps.start_delegation_service)
        steps.start_delegation_service(shell);
    return {};
}

} // namespace app
