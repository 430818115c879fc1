// Reconciliation: bringing the user's `halvets` command in line with the
// desktop's tool without asking, once at start-up and on every retry.
//
// A production reconciliation acts on the computed install state (install
// when missing, repair when stale, remove a left-over shim when current,
// leave an unmanaged command alone), records what went wrong as the
// automatic install error, and stores a fresh status. A development build
// only computes and stores.
//
// Thread-safety: reconciliations may run at the same time (the start-up
// thread, a retry); nothing serialises them, the last to record and store
// wins. Everything here blocks: never on the main thread.
#pragma once

#include <optional>
#include <string>

#include "bundled_tool/status.h"
#include "util/result.h"

namespace bundled_tool {

class BundledToolService;

using records::CliRepairOutcome;

inline constexpr std::string_view k_unmanaged_left_unchanged =
    "An unmanaged 'halvets' command was found and was left unchanged.";

// Replaces the automatic install error, then empties the status cache.
void record_automatic_install_error(BundledToolState& state, std::optional<std::string> text);

// The status after the reconciliation, also stored in the cache.
CliStatus reconcile_cli(const BundledToolContext& context);

// The same, with the error this reconciliation recorded (production only).
struct Reconciliation {
    CliStatus status;
    std::optional<std::string> error;
};
Reconciliation reconcile_cli_recording(const BundledToolContext& context);

// The repair step: the outcome, or the installation's failure text.
util::Result<CliRepairOutcome> repair_cli(const BundledToolContext& context);

// `status` when it is current; otherwise its recorded error, its warning,
// or "The Halvets command-line tools were not changed.", as the failure.
util::Result<CliStatus> cli_repair_summary(const CliStatus& status);

// reconcile_cli then cli_repair_summary: the retry command's body.
util::Result<CliStatus> retry_cli_reconciliation_body(const BundledToolContext& context);

// The start-up thread's body: one reconciliation with `cli`; a recorded
// error is logged as a warning. Never throws.
void reconcile_cli_thread(const BundledToolService& cli);

} // namespace bundled_tool
