// AI application set-up and background runner records: the applications an
// MCP connection can be set up for, the outcome of a set-up, and the state
// of the agent service's background runner. All are written only.
//
// Thread-safety: pure data.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_form.h"

namespace records {

// One AI application known to the command-line tool by `client`.
struct McpClient {
    std::string_view client;
    std::string_view display_name;
    std::string_view configuration_group;
    std::string_view tool_key;
};

// Every application that can take the connection, in the order they are
// offered. Clients of one configuration group share a configuration, so
// only the first qualifying client of a group is listed.
inline constexpr std::array<McpClient, 4> k_mcp_clients = {{
    {"codex-desktop", "ChatGPT / Codex Desktop and CLI", "codex", "codex"},
    {"codex", "Codex CLI", "codex", "codex"},
    {"claude-desktop", "Claude Desktop", "claude-desktop", "claude_ai"},
    {"claude-code", "Claude Code", "claude-code", "claude_code"},
}};

struct McpConnectionTarget {
    std::string client;
    std::string display_name;
    std::string configuration_group;
    std::string tool_key;
    std::optional<std::string> connection_id;
};

template<>
struct RecordTraits<McpConnectionTarget> {
    using R = McpConnectionTarget;
    static constexpr std::string_view name = "McpConnectionTarget";
    static constexpr auto fields = std::make_tuple(
        required("client", &R::client),
        required("displayName", &R::display_name),
        required("configurationGroup", &R::configuration_group),
        required("toolKey", &R::tool_key),
        required("connectionId", &R::connection_id));
};

// `state` is one of "ready", "hosted", "configured", "authorized",
// "conflict", "cancelled", "failed", "unavailable".
struct McpConnectionState {
    std::string state;
    std::string message;
    std::optional<std::string> connection_id;
    std::optional<std::string> session_id;
    std::optional<std::string> transport;
    std::optional<std::string> client_surface;
};

template<>
struct RecordTraits<McpConnectionState> {
    using R = McpConnectionState;
    static constexpr std::string_view name = "McpConnectionState";
    static constexpr auto fields = std::make_tuple(
        required("state", &R::state),
        required("message", &R::message),
        required("connectionId", &R::connection_id),
        required("sessionId", &R::session_id),
        required("transport", &R::transport),
        required("clientSurface", &R::client_surface));
};

enum class BackgroundRegistrationStatus { Enabled, RequiresApproval, NotRegistered, NotFound, Unsupported };

template<>
struct EnumTraits<BackgroundRegistrationStatus> {
    static constexpr std::array<std::string_view, 5> names = {
        "enabled", "requires_approval", "not_registered", "not_found", "unsupported"};
};

struct TerminalServiceRef {
    std::optional<std::string> profile;
    std::optional<std::string> api_url;
};

template<>
struct RecordTraits<TerminalServiceRef> {
    using R = TerminalServiceRef;
    static constexpr std::string_view name = "TerminalServiceRef";
    static constexpr auto fields = std::make_tuple(
        required("profile", &R::profile),
        required("apiUrl", &R::api_url));
};

struct AgentBackgroundStatus {
    BackgroundRegistrationStatus status = BackgroundRegistrationStatus::NotRegistered;
    bool wanted = false;
    Json runner_account; // written as it stands
    bool account_known = false;
    bool background_failed = false;
    std::optional<TerminalServiceRef> terminal_service;
};

template<>
struct RecordTraits<AgentBackgroundStatus> {
    using R = AgentBackgroundStatus;
    static constexpr std::string_view name = "AgentBackgroundStatus";
    static constexpr auto fields = std::make_tuple(
        required("status", &R::status),
        required("wanted", &R::wanted),
        required("runnerAccount", &R::runner_account),
        required("accountKnown", &R::account_known),
        required("backgroundFailed", &R::background_failed),
        required("terminalService", &R::terminal_service));
};

} // namespace records
