// The page's commands for handing work to AI tools and for setting up the
// AI command-line tools: workstream hand-off and verified draft URLs, the
// set-up plan of one step, the runner tool check, and the set-up
// operations (start, status, reopen the sign-in page, cancel, list).
//
// The status, reopen, cancel and list commands are synchronous; the others
// are asynchronous and do their blocking work on the blocking pool
// (agent_tool_setup_start answers at once and leaves its run there). Each
// works with the managed CodingToolsService; hand-offs and the sign-in page go
// through the managed opener.
#pragma once

#include <array>

#include "dispatch/dispatcher.h"

namespace ai_tools {

dispatch::Outcome send_workstream_to_ai_tool(dispatch::Invocation& call);
dispatch::Outcome open_ai_tool_url(dispatch::Invocation& call);
dispatch::Outcome agent_tool_setup_plan(dispatch::Invocation& call);
dispatch::Outcome agent_tool_check_again(dispatch::Invocation& call);
dispatch::Outcome agent_tool_setup_start(dispatch::Invocation& call);
dispatch::Outcome agent_tool_setup_status(dispatch::Invocation& call);
dispatch::Outcome agent_tool_setup_reopen(dispatch::Invocation& call);
dispatch::Outcome agent_tool_setup_cancel(dispatch::Invocation& call);
dispatch::Outcome agent_tool_setup_operations(dispatch::Invocation& call);

inline constexpr std::array k_coding_tools_commands = {
    dispatch::CommandEntry{"send_workstream_to_ai_tool", dispatch::Mode::Async, send_workstream_to_ai_tool},
    dispatch::CommandEntry{"open_ai_tool_url", dispatch::Mode::Async, open_ai_tool_url},
    dispatch::CommandEntry{"agent_tool_setup_plan", dispatch::Mode::Async, agent_tool_setup_plan},
    dispatch::CommandEntry{"agent_tool_check_again", dispatch::Mode::Async, agent_tool_check_again},
    dispatch::CommandEntry{"agent_tool_setup_start", dispatch::Mode::Async, agent_tool_setup_start},
    dispatch::CommandEntry{"agent_tool_setup_status", dispatch::Mode::Sync, agent_tool_setup_status},
    dispatch::CommandEntry{"agent_tool_setup_reopen", dispatch::Mode::Sync, agent_tool_setup_reopen},
    dispatch::CommandEntry{"agent_tool_setup_cancel", dispatch::Mode::Sync, agent_tool_setup_cancel},
    dispatch::CommandEntry{"agent_tool_setup_operations", dispatch::Mode::Sync, agent_tool_setup_operations},
};

} // namespace ai_tools
