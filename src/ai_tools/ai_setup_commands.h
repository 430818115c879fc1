// The page's commands for connecting AI applications to the workspace: the
// runner device record for the agent pane, the MCP set-up (a real run, a
// dry run and its cancellation), the detection of the applications that can
// take the connection, and the restart of Claude Desktop.
//
// cancel_ai_tool_setup is synchronous; the others are asynchronous and do
// their blocking work on the blocking pool, answering from there so their
// worker is free while a run lasts. Each works with the managed
// AiSetupService.
#pragma once

#include <array>

#include "dispatch/dispatcher.h"

namespace ai_tools {

dispatch::Outcome agent_pane_device(dispatch::Invocation& call);
dispatch::Outcome run_ai_tool_setup(dispatch::Invocation& call);
dispatch::Outcome inspect_ai_tool_setup(dispatch::Invocation& call);
dispatch::Outcome cancel_ai_tool_setup(dispatch::Invocation& call);
dispatch::Outcome detect_ai_mcp_apps(dispatch::Invocation& call);
dispatch::Outcome restart_ai_mcp_app(dispatch::Invocation& call);

inline constexpr std::array k_ai_setup_commands = {
    dispatch::CommandEntry{"agent_pane_device", dispatch::Mode::Async, agent_pane_device},
    dispatch::CommandEntry{"run_ai_tool_setup", dispatch::Mode::Async, run_ai_tool_setup},
    dispatch::CommandEntry{"inspect_ai_tool_setup", dispatch::Mode::Async, inspect_ai_tool_setup},
    dispatch::CommandEntry{"cancel_ai_tool_setup", dispatch::Mode::Sync, cancel_ai_tool_setup},
    dispatch::CommandEntry{"detect_ai_mcp_apps", dispatch::Mode::Async, detect_ai_mcp_apps},
    dispatch::CommandEntry{"restart_ai_mcp_app", dispatch::Mode::Async, restart_ai_mcp_app},
};

} // namespace ai_tools
