// The AI command-line tools' service: what the hand-off commands, the set-up
// plans, the set-up operations and the runner tool check share for the life
// of the application. Its constructor names what they depend on: the process
// owner that starts every run, how the runner device record is read (the
// command-line tool's cache), how this process's environment is read (PATH
// and HOME), and the settings (addresses, domains, limits). It holds the
// set-up operations' registry.
//
// The application builds one (app::Services) and manages it; commands take
// it with `call.state<CodingToolsService>("aiCli")`. Tests build their own.
//
// Thread-safety: any thread. Detection and runs block: never on the main
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai_tools/handoff.h"
#include "ai_tools/tool_setup_operations.h"

namespace ai_tools {

struct CodingToolsSettings {
    HandoffSettings handoff;
    ToolSources sources;
    std::vector<std::string> sign_in_domains;
    platform::DownloadOptions download;
    std::chrono::nanoseconds install_time_limit{std::chrono::seconds(900)};
    std::chrono::nanoseconds sign_in_time_limit{std::chrono::seconds(600)};

    // The build's addresses and domains, the system's trust store.
    static CodingToolsSettings standard();
};

class CodingToolsService {
public:
    // One variable of this process's environment.
    using ReadEnvironment = std::function<std::optional<std::string>(const char* name)>;

    CodingToolsService(std::shared_ptr<platform::ProcessOwner> processes, ReadAgentDevice read_agent_device,
        CodingToolsSettings settings, ReadEnvironment read_environment = {});

    CodingToolsService(const CodingToolsService&) = delete;
    CodingToolsService& operator=(const CodingToolsService&) = delete;

    const CodingToolsSettings& settings() const { return m_settings; }
    const ToolLookup& lookup() const { return m_lookup; }
    const ReadAgentDevice& read_agent_device() const { return m_read_agent_device; }
    ToolSetupOperations& operations() { return m_operations; }

    // A run's context as of now (the home folder read again).
    ToolSetupRunContext run_context() const;

private:
    const std::shared_ptr<platform::ProcessOwner> m_processes;
    const ReadAgentDevice m_read_agent_device;
    const CodingToolsSettings m_settings;
    const ReadEnvironment m_read_environment;
    const ToolLookup m_lookup;
    ToolSetupOperations m_operations;
};

} // namespace ai_tools
