/*
 * Wires the agent's parts to one identifier and hands the delegation supervisor to a thread. The
 * start function checks the switch, the vault and the tool before it touches the disk, then
 * gathers what the service needs into a launch record. The thread takes a copy of that record and
 * stays in supervise() until stopped.
 */
#include "agent/agent_service.h"

#include <pthread.h>
#include <unistd.h>

#include "auth/vault.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/text.h"

namespace agent {

namespace {

constexpr std::string_view k_log_target = util::log::target<"agent_serve">;

bool switched_off(const std::optional<std::string>& value)
{
    if (!value || !util::is_valid_utf8(*value))
        return false;
    std::string_view text = util::trim_unicode(*value);
    // Measured after trimming: " OFF " leaves three bytes and goes on to match, while "offline"
    // stops here.
    if (text.size() != 3)
        return false;
    return util::ascii::to_lower(text) == "off";
}

} // namespace

// The identifier is copied first and moved second because m_identifier is declared before
// m_background; the members' order matters.
AgentService::AgentService(std::shared_ptr<util::KvStores> stores, std::string identifier,
    std::shared_ptr<platform::ProcessOwner> processes, const platform::Clock& clock,
    BackgroundRunner::Environment environment, DelegationLimits limits)
    : m_identifier(identifier)
    , m_background(std::move(stores), std::move(identifier), std::move(environment))
    , m_delegation(std::move(processes), clock, limits)
{
}

void start_delegation_service(const std::shared_ptr<AgentService>& agent, std::shared_ptr<auth::AuthVault> vault,
    std::optional<std::filesystem::path> tool, const std::filesystem::path& log_folder,
    const ThreadStarter& start_thread)
{
    if (switched_off(platform::environment::get(k_delegation_switch))) {
        util::log::info(k_log_target, "Delegation service not started: HALVETS_DELEGATION is off");
        return;
    }
    // Without a vault there is never a session to serve.
    if (!vault)
        return;
    if (!tool) {
        util::log::info(k_log_target, "Delegation service not started: no bundled CLI");
        return;
    }
    ServiceLaunch launch;
    launch.tool = std::move(*tool);
    launch.parent_pid = std::to_string(::getpid());
    if (!log_folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(log_folder, ec);
        launch.log_file = log_folder / k_agent_serve_log;
    }
    // Captures are copies because this function returns while the thread runs: the supervisor
    // keeps plain references to the background runner and the launch record.
    auto started = start_thread([agent, vault, launch](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "agent-serve");
        agent->delegation().supervise(vault, agent->background(), launch, std::move(stop));
    });
    if (!started)
        util::log::warn(k_log_target, "Failed to start the delegation supervisor: " + started.error().message());
}

} // namespace agent
