// What a command answers when a supervised child run ended without a
// record: the sentence the page shows, with the failure's kind. Shared by
// every subsystem that runs an assistant or the bundled tool under the
// supervisor; other callers (git, the CLI runner) word their own.
//
// Thread-safety: pure.
#pragma once

#include <string_view>

#include "platform/supervisor.h"
#include "util/result.h"

namespace dispatch {

// How an exception escaping the blocking work around a run of the bundled
// tool is answered: this prefix and its description.
inline constexpr std::string_view k_cli_task_failed = "Bundled CLI task failed: ";

util::Error supervised_failure(const platform::SupervisionError& error);

// A supervised run as Result: the record, or supervised_failure's error.
inline util::Result<platform::SupervisedRun> supervised_result(platform::SupervisedRunResult run)
{
    if (!run)
        return util::fail(supervised_failure(run.error()));
    return std::move(*run);
}

} // namespace dispatch
