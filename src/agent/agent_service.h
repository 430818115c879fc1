// The agent subsystem's service: the background runner settings, the
// delegation service, and the lock of the skills sync, for the life of the
// application. The application builds one (app::Services) and manages it;
// commands take it with `call.state<AgentService>("agent")`, and the setup
// hook's last step starts the delegation supervisor with it.
//
// Thread-safety: any thread; each part says what it allows.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/background_runner.h"
#include "agent/delegation_service.h"
#include "config/app_config.h"
#include "util/result.h"

namespace agent {

class AgentService {
public:
    AgentService(std::shared_ptr<util::KvStores> stores, std::string identifier,
        std::shared_ptr<platform::ProcessOwner> processes, const platform::Clock& clock,
        BackgroundRunner::Environment environment = BackgroundRunner::Environment::standard(),
        DelegationLimits limits = {});

    AgentService(const AgentService&) = delete;
    AgentService& operator=(const AgentService&) = delete;

    const std::string& identifier() const { return m_identifier; }
    bool is_dev_build() const { return config::is_development_identifier(m_identifier); }

    const BackgroundRunner& background() const { return m_background; }
    DelegationService& delegation() { return m_delegation; }

    // One skills sync runs the tool at a time; the lock is only ever tried.
    std::mutex& skills_sync_lock() { return m_skills_sync; }

private:
    const std::string m_identifier;
    const BackgroundRunner m_background;
    DelegationService m_delegation;
    std::mutex m_skills_sync;
};

inline constexpr std::string_view k_delegation_switch = "HALVETS_DELEGATION";
inline constexpr std::string_view k_agent_serve_log = "agent-serve.log";

// Starts a thread that runs the body until asked to stop, and is joined
// when the application ends; fails when no thread can be made.
using ThreadBody = std::function<void(std::stop_token)>;
using ThreadStarter = std::function<util::Result<void>(ThreadBody)>;

// The setup hook's last step: unless HALVETS_DELEGATION is "off" (any case,
// white space around it ignored) or there is no bundled tool, starts the
// supervisor thread "agent-serve" with the tool, this process's id and
// "agent-serve.log" in `log_folder` (none when the folder is unknown).
// Never fails; what goes wrong is logged.
void start_delegation_service(const std::shared_ptr<AgentService>& agent, std::shared_ptr<auth::AuthVault> vault,
    std::optional<std::filesystem::path> tool, const std::filesystem::path& log_folder,
    const ThreadStarter& start_thread);

} // namespace agent
