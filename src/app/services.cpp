#include "app/services.h"

#include "auth/auth_commands.h"

#include "cli/dev_build.h"
#include "cli/reconcile.h"

#include "app_menu/app_menu.h"
#include "desktop/sync_host.h"
#include "desktop/wake_monitor.h"
#include "sync/sync_commands.h"

namespace app {

SetupServices default_services()
{
    SetupServices services;
    services.open_auth_vault = auth::open_and_manage_auth_vault;
    services.isolate_dev_build_cli = cli::isolate_dev_build_cli;
    services.open_sync_storage = sync_storage::open_sync_storage_step;
    services.reconcile_cli_thread = cli::reconcile_cli_thread;
    services.build_app_menu = app_menu::build_app_menu;
    services.wake_monitor = desktop::wake_monitor;
    services.create_sync_host_window = desktop::create_sync_host_window;
    return services;
}

} // namespace app
