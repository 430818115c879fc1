// The page's commands that bind a folder to a halvet through the tool's
// time-limited runs: a first halvet made from a project folder and the
// candidate folders for one, a folder linked to a halvet, a folder
// relocated, and a halvet's folder linked for the Codex app.
//
// All are asynchronous and check their arguments before anything runs.
// The three link commands then wait for the folder-change lock without
// holding a worker and answer a FolderLinkError on failure; the two
// first-halvet commands take no lock and answer a CliOutcome in every case
// they decide.
#pragma once

#include <array>

#include "dispatch/dispatcher.h"

namespace folders {

dispatch::Outcome first_halvets_make(dispatch::Invocation& call);
dispatch::Outcome first_halvets_candidates(dispatch::Invocation& call);
dispatch::Outcome link_halvet_folder(dispatch::Invocation& call);
dispatch::Outcome relocate_halvet_folder(dispatch::Invocation& call);
dispatch::Outcome link_codex_app_halvet_folder(dispatch::Invocation& call);

inline constexpr std::array k_folder_link_commands = {
    dispatch::CommandEntry {"first_halvets_make", dispatch::Mode::Async, first_halvets_make},
    dispatch::CommandEntry {"first_halvets_candidates", dispatch::Mode::Async, first_halvets_candidates},
    dispatch::CommandEntry {"link_halvet_folder", dispatch::Mode::Async, link_halvet_folder},
    dispatch::CommandEntry {"relocate_halvet_folder", dispatch::Mode::Async, relocate_halvet_folder},
    dispatch::CommandEntry {"link_codex_app_halvet_folder", dispatch::Mode::Async, link_codex_app_halvet_folder},
};

} // namespace folders
