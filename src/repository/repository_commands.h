// The page's repository commands: `prepare_halvet_repository` (clone or
// adopt a halvet's Git repository) and `inspect_halvet_repository_destination`.
//
// Both are asynchronous: each hands its work to the blocking pool as one
// task and answers from there, so no worker waits through a clone. They
// work with the managed RepositoryService.
#pragma once

#include <array>

#include "dispatch/dispatcher.h"

namespace repository {

dispatch::Outcome prepare_halvet_repository(dispatch::Invocation& call);
dispatch::Outcome inspect_halvet_repository_destination(dispatch::Invocation& call);

inline constexpr std::array k_repository_commands = {
    dispatch::CommandEntry{"prepare_halvet_repository", dispatch::Mode::Async, prepare_halvet_repository},
    dispatch::CommandEntry{
        "inspect_halvet_repository_destination", dispatch::Mode::Async, inspect_halvet_repository_destination},
};

} // namespace repository
