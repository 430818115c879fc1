// The check every spawn request passes before anything is prepared or
// forked. Thread-safe.
#pragma once

#include <optional>

#include "platform/process.h"

namespace platform {

// Why the system would read `request` otherwise than it is written, none
// when it would not: a NUL character in the program's path, an argument,
// the working folder, an output file's path, or an environment name or
// value (the child's texts end at the first one), or an environment name
// holding "=". spawn() refuses such a request at its Prepare stage (EINVAL)
// before anything is opened or started.
std::optional<SpawnFailure> check_spawn_request(const SpawnRequest& request);

} // namespace platform
