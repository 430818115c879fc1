// Connecting an AI application to the workspace's MCP endpoint: the
// command-line tool's mcp configure run (for real or as a dry run), the
// checks before it, and the table of running set-ups that keeps them to
// one at a time and lets the page cancel one.
//
// The desktop side never edits an application's configuration itself: the
// tool does, and its answer becomes one McpConnectionState
// (mcp_setup_result.h).
//
// Thread-safety: McpSetupOperations and McpHostSetupLock may be used from
// any thread; their locks are never held together. The runs block their
// thread (the blocking pool).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/process_owner.h"
#include "platform/supervisor.h"
#include "records/ai_setup.h"
#include "util/guarded.h"
#include "util/result.h"

namespace ai_tools {

inline constexpr std::string_view k_setup_unavailable = "Setup unavailable";

// What the page asks a set-up or an inspection for.
struct McpSetupRequest {
    std::string tool;
    std::string mcp_url;
    std::string account_id;
    std::string user_id;
};

// Where the set-up runs: the process owner, the bundled tool (none when it
// is not in the resources) and the one endpoint this build serves.
struct McpSetupContext {
    platform::ProcessOwner& owner;
    std::optional<std::filesystem::path> cli;
    std::string_view expected_endpoint;
};

// "codex", "claude-code" or "claude-desktop" for the words the page uses;
// none for any other.
std::optional<std::string_view> normalize_mcp_client_id(std::string_view tool);

// True for the six words run_ai_tool_setup accepts.
bool is_setup_tool(std::string_view tool);

// Errors: Invalid, "The MCP endpoint does not match this application’s
// environment." or "Invalid MCP endpoint".
util::Result<void> check_mcp_endpoint(std::string_view mcp_url, std::string_view expected_endpoint);

// The tool's path once it answers "hostSetup": 1 to "mcp capabilities
// --json", or the failure (a supervisor's passes unchanged).
util::Result<std::filesystem::path> check_cli_host_setup(const McpSetupContext& context,
    const platform::CancelFlag& cancel);

enum class McpSetupMode { Configure, Replace, DryRun };

// The mcp configure command line after the program.
std::vector<std::string> mcp_configure_args(const McpSetupRequest& request, const std::filesystem::path& cli,
    McpSetupMode mode);

// The running set-ups: operation identifier to cancel flag, at most one.
class McpSetupOperations {
public:
    // The new run's flag; "Setup unavailable" when an exception once escaped
    // while the table was locked, "Another setup operation is running" while
    // one is registered.
    util::Result<platform::CancelFlag> add(const std::string& operation_id);
    // Nothing happens when the table is unusable.
    void remove(const std::string& operation_id) noexcept;
    // Raises the flag of `operation_id` when it is registered.
    void cancel(const std::string& operation_id) noexcept;

    bool empty();

private:
    util::Guarded<std::map<std::string, platform::CancelFlag>, util::OnPoison::Refuse> m_runs;
};

// Held for the whole blocking run of one real set-up; guards no data.
using McpHostSetupLock = util::Guarded<std::monostate, util::OnPoison::Refuse>;

// One real set-up (configure or authorize) under `host_lock`. A Cancelled
// failure when the flag stopped the run before a child started.
util::Result<records::McpConnectionState> configure_ai_tool_mcp(const McpSetupContext& context,
    McpHostSetupLock& host_lock, const McpSetupRequest& request, const platform::CancelFlag& cancel, bool replace);

// The dry-run twin: no lock, "--dry-run", never cancelled.
util::Result<records::McpConnectionState> preview_ai_tool_mcp(const McpSetupContext& context,
    const McpSetupRequest& request);

} // namespace ai_tools
