/*
 * Brings the installed command in line with the desktop's tool and reports the result.
 * reconcile_cli_recording computes the status, picks one action by install state, records the
 * error or its absence, and then computes and stores a new status. The start-up thread logs the
 * recorded error, while a retry turns the final status into a success or a failure text through
 * cli_repair_summary.
 */
#include "bundled_tool/reconcile.h"

#include "bundled_tool/bundled_tool_service.h"
#include "bundled_tool/runner.h"
#include "bundled_tool/shim.h"
#include "bundled_tool/user_path.h"
#include "util/log.h"
#include "util/task_failure.h"

namespace bundled_tool {

void record_automatic_install_error(BundledToolState& state, std::optional<std::string> text)
{
    state.install_error.set(std::move(text));
    // A cached status may still carry the previous error, so it is dropped once the new one is in
    // place.
    state.status_cache.invalidate();
}

util::Result<CliRepairOutcome> repair_cli(const BundledToolContext& context)
{
    context.state->status_cache.invalidate();
    // A missing bundled tool is a failure, whereas a current or unmanaged command gives a
    // successful result whose message says why nothing was done.
    if (!bundled_cli_path_in(context.resources))
        return util::fail(cli_missing_from(context.resources));
    auto status = compute_cli_status(context);
    if (status.install_state == CliInstallState::Current)
        return CliRepairOutcome{false, false, "CLI is already current.", std::move(status)};
    if (status.install_state == CliInstallState::UnmanagedBinary)
        return CliRepairOutcome{false, false,
            "An unmanaged 'halvets' command must be backed up before it can be replaced.", std::move(status)};
    auto installed = TRY(install_cli_on_path(context));
    // Computed again, because the earlier status describes the state before the installation.
    return CliRepairOutcome{true, false, std::move(installed), compute_cli_status(context)};
}

Reconciliation reconcile_cli_recording(const BundledToolContext& context)
{
    if (context.is_dev_build()) {
        auto status = compute_cli_status(context);
        context.state->status_cache.store(status);
        return {std::move(status), std::nullopt};
    }

    auto status = compute_cli_status(context);
    std::optional<std::string> error;
    switch (status.install_state) {
    case CliInstallState::Current:
        // A left-over shim can exist even when the command is current. Nothing is installed on
        // this branch, so the removal that install_cli_on_path does would not happen.
        if (auto shim = standalone_cli_shim())
            remove_standalone_cli_shim(*shim);
        break;
    case CliInstallState::Missing:
        if (auto installed = install_cli_on_path(context); !installed)
            error = installed.error().message();
        break;
    case CliInstallState::UnmanagedBinary:
        error = std::string(k_unmanaged_left_unchanged);
        break;
    default:
        // repair_cli computes the status anew, so the state may have changed since the switch. An
        // outcome without a repair counts as an error unless the command has turned out to be
        // current.
        if (auto outcome = repair_cli(context); !outcome)
            error = outcome.error().message();
        else if (!outcome->repaired && outcome->status.install_state != CliInstallState::Current)
            error = outcome->message;
        break;
    }
    // Also runs without an error, which clears one left by an earlier run. It empties the cache,
    // so the final status must be stored after it.
    record_automatic_install_error(*context.state, error);

    auto final_status = compute_cli_status(context);
    context.state->status_cache.store(final_status);
    return {std::move(final_status), std::move(error)};
}

CliStatus reconcile_cli(const BundledToolContext& context) { return reconcile_cli_recording(context).status; }

util::Result<CliStatus> cli_repair_summary(const CliStatus& status)
{
    // Checked first, so a current command is a success even if the status still carries an error
    // or a warning.
    if (status.install_state == CliInstallState::Current)
        return status;
    if (status.automatic_install_error)
        return util::fail(util::Error::invalid(*status.automatic_install_error));
    if (status.warning)
        return util::fail(util::Error::invalid(*status.warning));
    return util::fail(util::Error::invalid("The Halvets command-line tools were not changed."));
}

util::Result<CliStatus> retry_cli_reconciliation_body(const BundledToolContext& context)
{
    return cli_repair_summary(reconcile_cli(context));
}

void reconcile_cli_thread(const BundledToolService& cli)
{
    // An exception that leaves a thread's function ends the process, so whatever is thrown is
    // logged here instead.
    try {
        auto result = reconcile_cli_recording(cli.context());
        if (result.error)
            util::log::warn(util::log::k_target, "Automatic CLI reconciliation failed: " + *result.error);
    } catch (...) {
        util::log::error(util::log::k_target, util::current_task_failure("Automatic CLI reconciliation failed: "));
    }
}

} // namespace bundled_tool
