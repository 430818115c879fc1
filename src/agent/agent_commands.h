// The page's agent commands: the background runner settings, the pane
// run announcements, the skills sync and the agent context.
//
// All are asynchronous: they run on the worker pool and hand their
// blocking work (the store, the vault, the command-line tool) to the
// blocking pool. They take the managed AgentService, and the skills sync
// and the agent context the BundledToolService (and the vault).
#pragma once

#include <array>

#include "dispatch/dispatcher.h"

namespace agent {

dispatch::Outcome agent_background_status(dispatch::Invocation& call);
dispatch::Outcome agent_background_enable(dispatch::Invocation& call);
dispatch::Outcome agent_background_disable(dispatch::Invocation& call);
dispatch::Outcome open_login_items_settings(dispatch::Invocation& call);
dispatch::Outcome announce_agent_pane_run(dispatch::Invocation& call);
dispatch::Outcome sync_halvets_skills(dispatch::Invocation& call);
dispatch::Outcome halvets_agent_context(dispatch::Invocation& call);

inline constexpr std::string_view k_skill_sync_needs_session = "Skill sync requires an available desktop session.";

inline constexpr std::array k_agent_commands = {
    dispatch::CommandEntry{"agent_background_status", dispatch::Mode::Async, agent_background_status},
    dispatch::CommandEntry{"agent_background_enable", dispatch::Mode::Async, agent_background_enable},
    dispatch::CommandEntry{"agent_background_disable", dispatch::Mode::Async, agent_background_disable},
    dispatch::CommandEntry{"open_login_items_settings", dispatch::Mode::Async, open_login_items_settings},
    dispatch::CommandEntry{"announce_agent_pane_run", dispatch::Mode::Async, announce_agent_pane_run},
    dispatch::CommandEntry{"sync_halvets_skills", dispatch::Mode::Async, sync_halvets_skills},
    dispatch::CommandEntry{"halvets_agent_context", dispatch::Mode::Async, halvets_agent_context},
};

} // namespace agent
