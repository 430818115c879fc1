/*
 * Binds the set-up, detection and restart functions to the dependencies that one service object
 * holds for its lifetime. The set-up calls go through context(), which asks for the bundled tool's
 * path again each time, as detect_apps() does, so neither relies on a path found earlier.
 */
#include "ai_tools/ai_setup_service.h"

#include "ai_tools/claude_restart.h"
#include "ai_tools/mcp_hosts.h"
#include "config/build_settings.h"

namespace ai_tools {

AiSetupSettings AiSetupSettings::standard()
{
    AiSetupSettings settings;
    settings.mcp_endpoint = "https://" + std::string(config::build::k_web_domain) + "/mcp";
    return settings;
}

AiSetupService::AiSetupService(std::shared_ptr<platform::ProcessOwner> processes, std::filesystem::path resources,
    BundledCliPath bundled_cli, ReadAgentDevice read_agent_device, AiSetupSettings settings)
    : m_processes(std::move(processes))
    , m_resources(std::move(resources))
    , m_bundled_cli(std::move(bundled_cli))
    , m_read_agent_device(std::move(read_agent_device))
    , m_settings(std::move(settings))
{
}

McpSetupContext AiSetupService::context() const
{
    return McpSetupContext{*m_processes, m_bundled_cli(), m_settings.mcp_endpoint};
}

util::Result<records::McpConnectionState> AiSetupService::configure(const McpSetupRequest& request,
    const platform::CancelFlag& cancel, bool replace)
{
    // Only this call hands over the host set-up lock and a cancel flag; preview() passes neither.
    return configure_ai_tool_mcp(context(), m_host_setup, request, cancel, replace);
}

util::Result<records::McpConnectionState> AiSetupService::preview(const McpSetupRequest& request)
{
    return preview_ai_tool_mcp(context(), request);
}

std::vector<records::McpConnectionTarget> AiSetupService::detect_apps() const
{
    return list_mcp_hosts(*m_processes, m_bundled_cli());
}

util::Result<std::string> AiSetupService::restart_claude_desktop() const
{
    ClaudeRestart restart{m_resources / "bin" / k_claude_closer_name, m_settings.claude_close_wait};
    return ai_tools::restart_claude_desktop(*m_processes, restart);
}

} // namespace ai_tools
