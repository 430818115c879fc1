// The AI applications' set-up service: what the MCP connection commands,
// the app detection, the Claude Desktop restart and the agent pane's device
// command share for the life of the application. Its constructor names what
// they depend on: the process owner that starts every run, where the
// command-line tool and the closer program are, and how the runner device
// record is read (the command-line tool's cache, kept by its service). It
// holds the table of running set-ups and the host set-up lock.
//
// The application builds one (app::Services) and manages it; commands take
// it with `call.state<AiSetupService>("aiSetup")`. Tests build their own.
//
// Thread-safety: any thread; each part it holds has its own lock. Runs
// block their thread: never on the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ai_tools/mcp_setup.h"
#include "platform/process_owner.h"
#include "util/json_text.h"
#include "util/result.h"

namespace ai_tools {

struct AiSetupSettings {
    // The one MCP endpoint this build serves: the web origin and "/mcp".
    std::string mcp_endpoint;
    // How long each windowed Claude Desktop process may take to close.
    std::chrono::milliseconds claude_close_wait{10'000};

    // The production endpoint and waits.
    static AiSetupSettings standard();
};

class AiSetupService {
public:
    // The bundled command-line tool when it exists.
    using BundledCliPath = std::function<std::optional<std::filesystem::path>()>;
    // The runner device record, no older than the age given (any age: none).
    using ReadAgentDevice = std::function<util::Result<util::Json>(std::optional<std::chrono::nanoseconds>)>;

    AiSetupService(std::shared_ptr<platform::ProcessOwner> processes, std::filesystem::path resources,
        BundledCliPath bundled_cli, ReadAgentDevice read_agent_device, AiSetupSettings settings);

    AiSetupService(const AiSetupService&) = delete;
    AiSetupService& operator=(const AiSetupService&) = delete;

    util::Result<util::Json> read_agent_device(std::optional<std::chrono::nanoseconds> max_age) const
    {
        return m_read_agent_device(max_age);
    }

    McpSetupOperations& operations() { return m_operations; }

    // One real set-up; REQUIRES its flag registered in operations().
    util::Result<records::McpConnectionState> configure(const McpSetupRequest& request,
        const platform::CancelFlag& cancel, bool replace);
    util::Result<records::McpConnectionState> preview(const McpSetupRequest& request);

    std::vector<records::McpConnectionTarget> detect_apps() const;

    util::Result<std::string> restart_claude_desktop() const;

private:
    McpSetupContext context() const;

    const std::shared_ptr<platform::ProcessOwner> m_processes;
    const std::filesystem::path m_resources;
    const BundledCliPath m_bundled_cli;
    const ReadAgentDevice m_read_agent_device;
    const AiSetupSettings m_settings;
    McpSetupOperations m_operations;
    McpHostSetupLock m_host_setup;
};

} // namespace ai_tools
