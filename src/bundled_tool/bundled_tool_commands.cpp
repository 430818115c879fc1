/*
 * Answers the page's commands by taking the managed service and handing the real work to the
 * blocking pool. Without the service, a command returns that failure at once.
 */
#include "bundled_tool/bundled_tool_commands.h"

#include "bundled_tool/backup.h"
#include "bundled_tool/bundled_tool_service.h"
#include "bundled_tool/reconcile.h"
#include "bundled_tool/status.h"

namespace bundled_tool {

dispatch::Outcome check_cli_status(dispatch::Invocation& call)
{
    auto cli = TRY(call.state<BundledToolService>("cli"));
    const BundledToolContext& context = cli->context();
    if (auto cached = context.state->status_cache.cached())
        return dispatch::ok(*cached);
    // The capture copies the context, not the reference to it, so the task has its own for as long
    // as it runs.
    return call.answer_on_blocking("CLI status task failed: ", [context] { return cli_status_for_check(context); });
}

dispatch::Outcome retry_cli_reconciliation(dispatch::Invocation& call)
{
    auto cli = TRY(call.state<BundledToolService>("cli"));
    const BundledToolContext& context = cli->context();
    return call.answer_on_blocking(
        "CLI reconciliation task failed: ", [context] { return retry_cli_reconciliation_body(context); });
}

dispatch::Outcome backup_and_replace_cli(dispatch::Invocation& call)
{
    auto cli = TRY(call.state<BundledToolService>("cli"));
    const BundledToolContext& context = cli->context();
    // Checked before any blocking work is queued, so a development build never reaches the rename
    // or the installation.
    if (context.is_dev_build())
        return dispatch::fail_message(std::string(k_dev_build_refusal));
    return call.answer_on_blocking(
        "CLI replacement task failed: ", [context] { return backup_and_replace_cli_body(context); });
}

} // namespace bundled_tool
