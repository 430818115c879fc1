// A run's keeper, as the application gets one (internal to src/platform):
// from the keeper helper, a small program of ours, started once, that forks
// each run's keeper from its own small memory instead of ours; or, where no
// helper can be had or the request is too large for it, forked from this
// process. Thread-safe.
#pragma once

#include <sys/types.h>

#include <tl/expected.hpp>

#include "platform/child_start.h"
#include "platform/process.h"

namespace platform {

// A child started by its keeper, and the keeper's side.
struct KeptChild {
    pid_t child = -1;
    pid_t keeper = -1;
    bool keeper_is_ours = true; // our child, reaped by us; else the helper's
    UniqueFd keeper_pidfd;
    UniqueFd holder_pidfd; // ours: the keeper's parent, which `keeper` names
    UniqueFd control;
    UniqueFd status;
};

// Starts the child of `setup` under a keeper of its own.
tl::expected<KeptChild, SpawnFailure> start_with_keeper(const SpawnRequest& request, ChildSetup& setup, void* stack);

} // namespace platform
