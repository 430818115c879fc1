// The page's commands about the user's `halvets` command: its status, a
// retried reconciliation, and backup and replace of an unmanaged one.
//
// All three are asynchronous: they run on the worker pool and do their
// blocking work (processes, files) on the blocking pool. Each works with the
// managed BundledToolService.
#pragma once

#include <array>

#include "dispatch/dispatcher.h"

namespace bundled_tool {

dispatch::Outcome check_cli_status(dispatch::Invocation& call);
dispatch::Outcome retry_cli_reconciliation(dispatch::Invocation& call);
dispatch::Outcome backup_and_replace_cli(dispatch::Invocation& call);

inline constexpr std::array k_cli_status_commands = {
    dispatch::CommandEntry{"check_cli_status", dispatch::Mode::Async, check_cli_status},
    dispatch::CommandEntry{"retry_cli_reconciliation", dispatch::Mode::Async, retry_cli_reconciliation},
    dispatch::CommandEntry{"backup_and_replace_cli", dispatch::Mode::Async, backup_and_replace_cli},
};

} // namespace bundled_tool
