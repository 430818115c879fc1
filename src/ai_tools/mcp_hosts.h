// Which AI applications on this computer can take the workspace's MCP
// connection: the command-line tool's "mcp hosts --json" answer matched
// against the fixed catalogue (records::k_mcp_clients), one application per
// configuration group.
//
// Thread-safety: match_mcp_clients is pure; list_mcp_hosts blocks its
// thread while the tool runs and shares nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/process_owner.h"
#include "records/ai_setup.h"
#include "util/json_text.h"

namespace ai_tools {

// The targets, in catalogue order, for the elements of the tool's answer.
std::vector<records::McpConnectionTarget> match_mcp_clients(const std::vector<util::Json>& elements);

// Runs the tool at `cli` (none: not in the resources) and matches its
// answer. Never fails: any problem gives fewer targets or none.
std::vector<records::McpConnectionTarget> list_mcp_hosts(platform::ProcessOwner& owner,
    const std::optional<std::filesystem::path>& cli);

} // namespace ai_tools
