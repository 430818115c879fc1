/*
 * Builds the object graph of one run and binds the closures that its setup hook executes. The
 * constructor gives the services that need them the same process owner, key-value store set and
 * bundled CLI service, and manage_in() hands those same pointers to the shell.
 * standard_setup_steps() opens nothing by itself: the vault and the sync store come into being
 * when their steps run, and those steps both keep and manage what they open. Steps that capture
 * the Services do so by reference, so it must outlive them and the work they queue.
 */
#include "app/services.h"

#include "auth/vault.h"
#include "auth/vault_sequence.h"
#include "bundled_tool/dev_build.h"
#include "bundled_tool/reconcile.h"
#include "config/app_config.h"
#include "desktop/sync_host.h"
#include "desktop/wake_monitor.h"
#include "platform/badge.h"
#include "platform/clock.h"
#include "sync/sync_storage.h"

namespace app {

namespace {

// Copied into m_what_to_do for BackendNotPersistent alone, whether that code comes from opening
// the vault or from the later finish. Other codes leave the text as it was.
constexpr std::string_view k_no_keyring_next_step =
    "Halvets keeps your sign-in in the desktop's keyring (the Secret Service), and no keyring that keeps "
    "passwords answers in this session. Start one with its default keyring unlocked (GNOME Keyring, or KeePassXC "
    "with its Secret Service integration on), then start Halvets again. Without a desktop session, scripts/run "
    "in the source tree starts one for you.";

// The exiting flag and the store set come from the caller so that the desktop part shares them
// with the other services; the rest is created here. The link has to exist before the badge, which
// takes it.
desktop::DesktopServices make_desktop_services(shell::Shell& shell, std::shared_ptr<shell::AppExitingFlag> exiting,
    std::shared_ptr<util::KvStores> kv_stores)
{
    desktop::DesktopServices d;
    d.exiting = std::move(exiting);
    d.link = std::make_shared<desktop::ShellLink>(shell);
    d.close_requested = std::make_shared<desktop::CloseRequestedWindows>();
    // The desktop file name comes from the compiled-in identifier, not from the run's context, so
    // a run under another identifier still addresses the same launcher entry.
    d.badge = std::make_shared<desktop::AppBadge>(d.link,
        std::shared_ptr<platform::Badge>(
            platform::make_launcher_entry_badge(std::string(config::k_identifier) + ".desktop")));
    d.sessions = std::make_shared<desktop::WindowSessions>(std::move(kv_stores));
    d.notifier = std::shared_ptr<platform::Notifier>(
        platform::make_libnotify_notifier(std::string(config::k_product_name)));
    return d;
}

app_menu::AppMenuServices make_menu_services(std::shared_ptr<platform::Opener> opener)
{
    app_menu::AppMenuServices m;
    m.opener = std::move(opener);
    m.registry = std::make_shared<app_menu::AppMenuRegistry>();
    m.state = std::make_shared<app_menu::AppMenuState>();
    m.zoom_factors = std::make_shared<app_menu::WorkspaceZoomFactors>();
    m.pending = std::make_shared<app_menu::PendingMenuCommandSlot>();
    return m;
}

// A check against a server that never answers must not hold the exit.
platform::DownloadOptions stopped_at_exit(std::shared_ptr<platform::ProcessOwner> processes)
{
    platform::DownloadOptions options;
    // The closure owns a share of the process owner, so it stays valid for as long as the fetcher
    // keeps it. It asks exiting() on each call, so an exit that begins after the updater was built
    // is still seen.
    options.stopped = [processes = std::move(processes)] { return processes->exiting(); };
    return options;
}

} // namespace

PlatformLayers PlatformLayers::standard()
{
    return {std::shared_ptr<platform::Opener>(platform::make_gio_opener()),
        std::shared_ptr<platform::IdleSource>(platform::make_x11_idle_source()),
        std::shared_ptr<platform::UrlSchemes>(platform::make_gio_url_schemes())};
}

// Members are initialised in the order the header declares them, whatever the order here, so an
// initialiser may use only members declared above its own. m_cli needs m_processes and m_folders,
// m_ai_setup and m_coding_tools capture m_cli, and m_desktop and m_agent take m_kv_stores. The
// lambdas copy the m_cli pointer rather than `this`, so they hold that service alive themselves.
// Without an "updater" plugin entry, the updater settings are read from an empty JSON object.
Services::Services(shell::Shell& shell, const config::AppContext& context, PlatformLayers layers)
    : m_folders(shell.folders())
    , m_processes(std::make_shared<platform::ProcessOwner>(platform::steady_clock()))
    , m_platform(std::move(layers))
    , m_cli(std::make_shared<bundled_tool::BundledToolService>(m_processes, m_folders.resources,
          bundled_tool::BundledToolAppIdentity{context.config.identifier, context.config.version}, platform::steady_clock()))
    , m_ai_tools(std::make_shared<ai_tools::AiToolsService>(m_processes, m_platform.url_schemes, m_folders.config))
    , m_ai_setup(std::make_shared<ai_tools::AiSetupService>(m_processes, m_folders.resources,
          [cli = m_cli] { return cli->bundled_cli_path(); },
          [cli = m_cli](std::optional<std::chrono::nanoseconds> max_age) { return cli->read_agent_device(max_age); },
          ai_tools::AiSetupSettings::standard()))
    , m_repository(std::make_shared<repository::RepositoryService>(m_processes))
    , m_coding_folders(std::make_shared<folders::FoldersService>(m_cli, m_folders.config))
    , m_coding_tools(std::make_shared<ai_tools::CodingToolsService>(m_processes,
          [cli = m_cli](std::optional<std::chrono::nanoseconds> max_age) { return cli->read_agent_device(max_age); },
          ai_tools::CodingToolsSettings::standard()))
    , m_updater(std::make_shared<updater::UpdaterService>(
          updater::UpdaterSettings::from_plugin(context.config.plugins.contains("updater")
                  ? context.config.plugins.at("updater") : util::Json::object(),
              context.config.version, m_folders.resources.parent_path()),
          updater::make_https_fetcher(stopped_at_exit(m_processes))))
    , m_kv_stores(std::make_shared<util::KvStores>(m_folders.data))
    , m_exiting(std::make_shared<shell::AppExitingFlag>())
    , m_desktop(make_desktop_services(shell, m_exiting, m_kv_stores))
    , m_menu(make_menu_services(m_platform.opener))
    , m_agent(std::make_shared<agent::AgentService>(
          m_kv_stores, context.config.identifier, m_processes, platform::steady_clock()))
    , m_folder_health(std::make_shared<folders::CodingFolderHealth>(m_kv_stores))
{
}

// The body runs before any member is destroyed, so threads whose work refers to this object end
// while the services still exist.
Services::~Services() { m_threads.stop_and_join(); }

void Services::manage_in(shell::Shell& shell) const
{
    shell.manage(m_processes);
    // With the constructor's default layers this is null; the type then stays unmanaged and a
    // lookup for it finds nothing.
    if (m_platform.opener)
        shell.manage(m_platform.opener);
    if (m_platform.idle)
        shell.manage(m_platform.idle);
    shell.manage(m_cli);
    shell.manage(m_ai_tools);
    shell.manage(m_ai_setup);
    shell.manage(m_repository);
    shell.manage(m_coding_folders);
    shell.manage(m_coding_tools);
    shell.manage(m_updater);
    shell.manage(m_kv_stores);
    shell.manage(m_agent);
    m_desktop.manage_in(shell);
    m_menu.manage_in(shell);
    shell.manage(m_folder_health);
    // Null until open_auth_vault has succeeded. That step manages the vault itself, so a call made
    // before the steps rightly passes over it, and the sync store likewise.
    if (m_vault)
        shell.manage(m_vault);
    if (m_sync_storage)
        shell.manage(m_sync_storage);
}

// Returns closures without running them. Those that copy a shared pointer (the scheduler cleanup,
// the CLI reconciliation, the wake monitor) keep just that object alive; the other lambdas here
// depend on `services`.
SetupSteps standard_setup_steps(Services& services)
{
    SetupSteps steps;
    steps.isolate_dev_build_cli = [&services](shell::Shell&) {
        bundled_tool::isolate_dev_build_cli_for(services.cli()->context().identifier, services.folders().data);
    };
    // The vault is managed at once; asking its store whether it keeps
    // credentials waits on the Secret Service, so that runs first in the
    // vault's sequence on the blocking pool, and the page's vault commands
    // wait behind it.
    steps.open_auth_vault = [&services](shell::Shell& shell, std::function<void(util::Error)> failed)
        -> util::Result<void> {
        // The code's display text becomes the whole message: an identifier of one blank gives
        // "INVALID_SERVICE".
        auto code_error = [](auth::AuthVaultErrorCode code) {
            return util::Error::internal(std::string(records::display_text(code)));
        };
        auto opened = auth::open_auth_vault(shell.identifier(), services.folders().data);
        // A failure here is returned directly: `failed` is not called, m_vault stays null and no
        // sequence is managed.
        if (!opened) {
            if (opened.error() == records::AuthVaultErrorCode::BackendNotPersistent)
                services.m_what_to_do = std::string(k_no_keyring_next_step);
            return util::fail(code_error(opened.error()));
        }
        services.m_vault = opened->vault;
        shell.manage(services.m_vault);
        auto sequence = std::make_shared<auth::VaultSequence>();
        shell.manage(sequence);
        // Success of this step means only that the vault was opened. Whether its store keeps
        // credentials is reported later through `failed`, possibly after the step has returned.
        sequence->finish_opening(std::move(opened->finish), services.pools().blocking,
            [&services, failed = std::move(failed), code_error](auth::AuthVaultErrorCode code) {
                // Set before `failed` is called, so whoever reacts to the error already finds the
                // advice.
                if (code == records::AuthVaultErrorCode::BackendNotPersistent)
                    services.m_what_to_do = std::string(k_no_keyring_next_step);
                failed(code_error(code));
            });
        return {};
    };
    // Has to be assigned before open_sync_storage, whose lambda copies this function when it is
    // created. Replacing in_background in the returned steps later does not change what the sync
    // store uses.
    steps.in_background = [&services](std::function<void()> work) { services.pools().blocking.post(std::move(work)); };
    // The store is managed at once; its file opens on the blocking pool, and
    // an operation that comes before that has finished waits for it.
    steps.open_sync_storage = [&services, in_background = steps.in_background](shell::Shell& shell) {
        services.m_sync_storage = sync_storage::open_sync_storage(services.folders().data, in_background);
        shell.manage(services.m_sync_storage);
    };
    steps.build_app_menu = [&services](shell::Shell& shell) { return app_menu::build_app_menu(shell, services.menu()); };
    steps.cleanup_retired_scheduler_automations = [ai_tools = services.ai_tools()](shell::Shell&)
        -> util::Result<std::pair<std::size_t, std::size_t>> {
        // A failure is passed on by TRY. The pair's order matters to the log line: (0, 1) reads as
        // 0 removed and 1 pending retry.
        auto counts = TRY(ai_tools->cleanup_retired_scheduler_automations());
        return std::pair(counts.removed, counts.pending);
    };
    // The reconciliation runs to its end; its child processes are bounded.
    steps.reconcile_cli_thread = [cli = services.cli()](std::stop_token) { bundled_tool::reconcile_cli_thread(*cli); };
    steps.wake_monitor = [link = services.desktop().link](std::stop_token stop) {
        desktop::wake_monitor(link, std::move(stop));
    };
    steps.create_sync_host_window = desktop::create_sync_host_window;
    // The vault and the CLI path are read when the step runs, not when it is bound, so
    // open_auth_vault must come first or the service is given a null vault. Its thread bodies go
    // to the run's own threads, which lets stop_and_join() wait for them.
    steps.start_delegation_service = [&services](shell::Shell&) {
        agent::start_delegation_service(services.agent(), services.vault(), services.cli()->bundled_cli_path(),
            services.folders().logs, [&services](agent::ThreadBody body) {
                return services.threads().try_start(std::move(body));
            });
    };
    return steps;
}

} // namespace app
