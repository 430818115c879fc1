// The page's AI tools commands.
//
// `get_ai_tools_status` is synchronous: it runs to completion on the main
// thread (file reads, the search path, the scheme lookup and two bounded
// version probes run at the same time) and never fails but for its
// argument. It works with the managed AiToolsService.
#pragma once

#include <array>

#include "dispatch/dispatcher.h"

namespace ai_tools {

// Optional `scope`: an AiToolsPreferenceScope (object or array), or null.
dispatch::Outcome get_ai_tools_status(dispatch::Invocation& call);

inline constexpr std::array k_ai_tools_commands = {
    dispatch::CommandEntry{"get_ai_tools_status", dispatch::Mode::Sync, get_ai_tools_status},
};

} // namespace ai_tools
