// The application's services, built in one place. A run builds one
// Services over its shell and its application context: each subsystem's
// service object is constructed here, after what it depends on, with those
// dependencies named in its constructor (folders, the process owner, the
// key-value stores, the shell link, the exiting flag, the clock, the
// platform layers), and manage_in() hands each to the shell's managed
// state once. Commands take them with Invocation::state<T>; the
// window-event handler, the menu handler and the start-up threads are
// handed them. Nothing below src/app looks a service up by itself.
//
// The platform layers that depend on where the application runs (the
// opener, the idle source) are chosen by whoever starts it and given in
// PlatformLayers; they are managed and handed on like the others.
//
// Services whose opening is a documented step of the setup hook (the
// credential vault, the sync store, the menu) are opened by that step of
// standard_setup_steps() and managed there.
//
// To add a service: construct it in the constructor after its dependencies
// (or in its setup step), keep it in a member, manage it in manage_in (or
// in its step), and let its commands take it with `call.state<T>("name")`.
//
// Thread-safety: main thread only; the objects themselves say what they
// allow.
#pragma once

#include <memory>

#include "agent/agent_service.h"
#include "ai_tools/ai_tools_service.h"
#include "app/background_threads.h"
#include "ai_tools/coding_tools_service.h"
#include "ai_tools/ai_setup_service.h"
#include "app/setup.h"
#include "app_menu/app_menu.h"
#include "bundled_tool/bundled_tool_service.h"
#include "config/app_context.h"
#include "desktop/desktop.h"
#include "dispatch/invocation.h"
#include "folders/folders_service.h"
#include "folders/health_state.h"
#include "platform/idle.h"
#include "platform/opener.h"
#include "platform/process_owner.h"
#include "platform/url_schemes.h"
#include "repository/repository_service.h"
#include "updater/https_fetcher.h"
#include "updater/updater_service.h"
#include "shell/app_state.h"
#include "shell/shell.h"
#include "util/kv_store.h"

namespace auth {
class AuthVault;
}
namespace sync_storage {
class SyncStorage;
}

namespace app {

// The platform layers a run's starter chooses: the executable the real ones,
// the command driver and tests fakes, or none.
struct PlatformLayers {
    // Opens URLs and files with the user's default handler; with none, the
    // commands that open something fail and the menu's items open nothing.
    std::shared_ptr<platform::Opener> opener;
    // None: the system idle time is unsupported.
    std::shared_ptr<platform::IdleSource> idle;
    // Which URL schemes have a handler; with none, no scheme counts as
    // registered.
    std::shared_ptr<platform::UrlSchemes> url_schemes;

    // GIO's opener and scheme lookup, and the X screen-saver idle source.
    static PlatformLayers standard();
};

class Services {
public:
    // Builds every service that needs no set-up step, over `shell`'s
    // folders and the application `context`; nothing is managed yet.
    Services(shell::Shell& shell, const config::AppContext& context, PlatformLayers layers = {});
    // Stops and joins the start-up threads.
    ~Services();

    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // Hands the services built so far to the shell's managed state.
    void manage_in(shell::Shell& shell) const;

    const shell::AppFolders& folders() const { return m_folders; }
    const std::shared_ptr<shell::AppExitingFlag>& exiting() const { return m_exiting; }
    const std::shared_ptr<platform::ProcessOwner>& processes() const { return m_processes; }
    const std::shared_ptr<bundled_tool::BundledToolService>& cli() const { return m_cli; }
    const std::shared_ptr<ai_tools::AiToolsService>& ai_tools() const { return m_ai_tools; }
    const std::shared_ptr<repository::RepositoryService>& repository() const { return m_repository; }
    const std::shared_ptr<updater::UpdaterService>& updater() const { return m_updater; }
    const desktop::DesktopServices& desktop() const { return m_desktop; }
    const app_menu::AppMenuServices& menu() const { return m_menu; }
    const std::shared_ptr<agent::AgentService>& agent() const { return m_agent; }
    BackgroundThreads& threads() { return m_threads; }
    // The async runtime's pools: the dispatcher's, and the blocking pool
    // that set-up hands its file work to.
    dispatch::Pools& pools() { return m_pools; }

    // Filled by their setup steps; null before.
    const std::shared_ptr<auth::AuthVault>& vault() const { return m_vault; }
    const std::shared_ptr<sync_storage::SyncStorage>& sync_storage() const { return m_sync_storage; }
    // What the person who started the application can do about a failed
    // setup step, when the step knows; empty otherwise. Read after the
    // loop has ended.
    const std::string& what_to_do() const { return m_what_to_do; }

private:
    friend SetupSteps standard_setup_steps(Services& services);

    const shell::AppFolders m_folders;
    // Every child the program starts goes through this one owner; built
    // before the services that start children.
    const std::shared_ptr<platform::ProcessOwner> m_processes;
    const PlatformLayers m_platform;
    const std::shared_ptr<bundled_tool::BundledToolService> m_cli;
    const std::shared_ptr<ai_tools::AiToolsService> m_ai_tools;
    const std::shared_ptr<ai_tools::AiSetupService> m_ai_setup;
    const std::shared_ptr<repository::RepositoryService> m_repository;
    const std::shared_ptr<folders::FoldersService> m_coding_folders;
    const std::shared_ptr<ai_tools::CodingToolsService> m_coding_tools;
    const std::shared_ptr<updater::UpdaterService> m_updater;
    const std::shared_ptr<util::KvStores> m_kv_stores;
    const std::shared_ptr<shell::AppExitingFlag> m_exiting;
    const desktop::DesktopServices m_desktop;
    const app_menu::AppMenuServices m_menu;
    const std::shared_ptr<agent::AgentService> m_agent;
    const std::shared_ptr<folders::CodingFolderHealth> m_folder_health;
    std::shared_ptr<auth::AuthVault> m_vault;
    std::shared_ptr<sync_storage::SyncStorage> m_sync_storage;
    std::string m_what_to_do;
    // After the services: their queued work ends before they go.
    dispatch::Pools m_pools;
    // Declared last: destroyed first, so its threads end before the
    // services they use.
    BackgroundThreads m_threads;
};

// The setup hook's steps of this build, bound to `services`: the
// application and the command driver run these.
SetupSteps standard_setup_steps(Services& services);

} // namespace app
