/*
 * Connects an AI application to the workspace's MCP endpoint by running the command-line tool.
 * configure_ai_tool_mcp and preview_ai_tool_mcp both go through run_configure, which checks the
 * endpoint, asks the tool for its capabilities and then runs "mcp configure". McpSetupOperations
 * keeps the running operation's cancel flag under its id: add gives the flag to the caller, cancel
 * sets it from elsewhere, and remove makes room for the next operation.
 */
#include "ai_tools/mcp_setup.h"

#include "ai_tools/ai_tool_runs.h"
#include "ai_tools/mcp_setup_result.h"
#include "util/https_url.h"
#include "util/json_text.h"
#include "util/text.h"

namespace ai_tools {
namespace {

constexpr std::string_view k_tool_too_old = "Update Halvets to a version with AI app setup, then try Connect again.";

// The command line of a set-up or a dry run, run and read.
util::Result<records::McpConnectionState> run_configure(const McpSetupContext& context,
    const McpSetupRequest& request, const platform::CancelFlag& cancel, McpSetupMode mode)
{
    // Both checks come before the configure run, so a wrong endpoint starts no process and a tool
    // that does not report host set-up is not asked to configure.
    TRY(check_mcp_endpoint(request.mcp_url, context.expected_endpoint));
    auto cli = TRY(check_cli_host_setup(context, cancel));
    // The path is also passed as text in the --executable argument.
    if (!util::is_valid_utf8(cli.native()))
        return util::fail(util::Error::invalid("The Halvets CLI path is invalid"));
    auto run = TRY(run_supervised_command(context.owner, cli, mcp_configure_args(request, cli, mode), cancel));
    // Read after the run has ended, so a cancel that arrived during it counts. run.ok is not
    // consulted here; the reader gets both outputs instead.
    bool cancelled = mode != McpSetupMode::DryRun && cancel->load();
    return read_mcp_setup_result(run.stdout_text, run.stderr_text, cancelled);
}

} // namespace

// Several names share one client: "chatgpt-desktop" gives "codex". The returned view points at a
// literal, so it may outlive `tool`.
std::optional<std::string_view> normalize_mcp_client_id(std::string_view tool)
{
    if (tool == "codex" || tool == "codex-desktop" || tool == "chatgpt-desktop")
        return "codex";
    if (tool == "claude_code" || tool == "claude-code")
        return "claude-code";
    if (tool == "claude-desktop")
        return "claude-desktop";
    return std::nullopt;
}

bool is_setup_tool(std::string_view tool) { return normalize_mcp_client_id(tool).has_value(); }

util::Result<void> check_mcp_endpoint(std::string_view mcp_url, std::string_view expected_endpoint)
{
    // Equality alone is not enough: a matching address that is not https, or that has a query or
    // fragment, is refused below.
    if (mcp_url != expected_endpoint)
        return util::fail(util::Error::invalid("The MCP endpoint does not match this application\u2019s environment."));
    auto url = util::parse_https_url(mcp_url);
    if (!url || url->query || url->fragment)
        return util::fail(util::Error::invalid("Invalid MCP endpoint"));
    return {};
}

util::Result<std::filesystem::path> check_cli_host_setup(const McpSetupContext& context,
    const platform::CancelFlag& cancel)
{
    if (!context.cli)
        return util::fail(util::Error::unavailable(
            "The Halvets CLI is unavailable. Update or reinstall Halvets, then try Connect again."));
    if (!context.cli->is_absolute())
        return util::fail(util::Error::invalid("The installed Halvets CLI path must be absolute. Reinstall Halvets."));
    auto run = TRY(run_supervised_command(context.owner, *context.cli, {"mcp", "capabilities", "--json"}, cancel));
    if (!run.ok)
        return util::fail(util::Error::unavailable(std::string(k_tool_too_old)));
    auto answer = util::parse_json(util::trim_unicode(run.stdout_text));
    if (!answer || !answer->is_object())
        return util::fail(util::Error::unavailable(std::string(k_tool_too_old)));
    auto host_setup = answer->find("hostSetup");
    // Only the integer 1 is accepted; 2, "1" and true get the same sentence as a missing key.
    bool supported = host_setup != answer->end() && host_setup->is_number_integer() && *host_setup == 1;
    if (!supported)
        return util::fail(util::Error::unavailable(std::string(k_tool_too_old)));
    return *context.cli;
}

std::vector<std::string> mcp_configure_args(const McpSetupRequest& request, const std::filesystem::path& cli,
    McpSetupMode mode)
{
    // Only "claude_code" is rewritten. "codex-desktop" goes through unchanged, although
    // normalize_mcp_client_id maps it to "codex".
    std::string client = request.tool == "claude_code" ? std::string("claude-code") : request.tool;
    std::vector<std::string> args = {"mcp", "configure", "--client", std::move(client), "--endpoint",
        request.mcp_url, "--account-id", request.account_id, "--user-id", request.user_id, "--executable",
        cli.native(), "--json"};
    if (mode == McpSetupMode::Replace)
        args.emplace_back("--replace");
    else if (mode == McpSetupMode::DryRun)
        args.emplace_back("--dry-run");
    return args;
}

util::Result<platform::CancelFlag> McpSetupOperations::add(const std::string& operation_id)
{
    auto cancel = platform::make_cancel_flag();
    auto runs = m_runs.lock();
    if (!runs)
        return util::fail(util::Error::unavailable(std::string(k_setup_unavailable)));
    // One operation at a time, whatever its id: adding the same id twice is refused too. The test
    // and the insertion share one lock, so two callers cannot both pass.
    if (!(*runs)->empty())
        return util::fail(util::Error::invalid("Another setup operation is running"));
    (*runs)->emplace(operation_id, cancel);
    return cancel;
}

// Must follow each successful add, or later calls of add keep being refused. An unknown id is
// ignored.
void McpSetupOperations::remove(const std::string& operation_id) noexcept
{
    if (auto runs = m_runs.lock())
        (*runs)->erase(operation_id);
}

void McpSetupOperations::cancel(const std::string& operation_id) noexcept
{
    auto runs = m_runs.lock();
    if (!runs)
        return;
    // Sets the flag and leaves the entry, so a cancelled run still blocks a new one until remove
    // is called.
    if (auto entry = (*runs)->find(operation_id); entry != (*runs)->end())
        entry->second->store(true);
}

bool McpSetupOperations::empty()
{
    auto runs = m_runs.lock();
    // A lock that cannot be taken counts as empty.
    return !runs || (*runs)->empty();
}

util::Result<records::McpConnectionState> configure_ai_tool_mcp(const McpSetupContext& context,
    McpHostSetupLock& host_lock, const McpSetupRequest& request, const platform::CancelFlag& cancel, bool replace)
{
    // `held` lives until the function returns, so set-ups that share this lock run one after
    // another.
    auto held = host_lock.lock();
    if (!held)
        return util::fail(util::Error::unavailable(std::string(k_setup_unavailable)));
    auto state = run_configure(context, request, cancel, replace ? McpSetupMode::Replace : McpSetupMode::Configure);
    // Compares the normalized id, and touches the message only when the run gave a state; other
    // clients and states keep theirs.
    if (state && state->state == "authorized" && normalize_mcp_client_id(request.tool) == "claude-desktop")
        state->message += " Restart Claude Desktop when your current work is saved.";
    return state;
}

// Takes no host lock, so a preview does not wait for a running set-up. Its flag is made here, so
// callers cannot cancel it.
util::Result<records::McpConnectionState> preview_ai_tool_mcp(const McpSetupContext& context,
    const McpSetupRequest& request)
{
    return run_configure(context, request, platform::make_cancel_flag(), McpSetupMode::DryRun);
}

} // namespace ai_tools
