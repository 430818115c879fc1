/*
 * Answers the commands that check, reconcile and replace the installed CLI. Each takes the shared
 * service from the call, runs its slow work on the blocking pool and turns the result into an
 * outcome. Failures come in two layers: the task itself may throw, or its body may return an
 * error.
 */
#include "cli/cli_commands.h"

#include "cli/backup.h"
#include "cli/cli_service.h"
#include "cli/reconcile.h"
#include "cli/status.h"
#include "util/task_failure.h"

namespace cli {

namespace {

// Runs `fn` on the blocking pool; a task that fails gives `prefix` and
// its description.
template<typename F>
auto on_blocking_pool(dispatch::Invocation& call, F fn, const char* prefix)
    -> tl::expected<std::invoke_result_t<F>, std::string>
{
    // Turns an exception from the pool or the task into text, so the commands see only a value or
    // a message.
    try {
        return call.blocking(std::move(fn));
    } catch (...) {
        return tl::unexpected(util::current_task_failure(prefix));
    }
}

template<typename T>
dispatch::Outcome answer(const util::Result<T>& result)
{
    if (!result)
        return dispatch::fail_message(result.error().message());
    return dispatch::ok(*result);
}

} // namespace

dispatch::Outcome check_cli_status(dispatch::Invocation& call)
{
    auto cli = TRY(call.state<CliService>("cli"));
    const CliContext& context = cli->context();
    // A cached status is answered at once, without using the pool.
    if (auto cached = context.state->status_cache.cached())
        return dispatch::ok(*cached);
    // The lambda copies the context, so the task doesn't depend on the service's own.
    auto status = on_blocking_pool(call, [context] { return cli_status_for_check(context); }, "CLI status task failed: ");
    if (!status)
        return dispatch::fail_message(status.error());
    return dispatch::ok(*status);
}

dispatch::Outcome retry_cli_reconciliation(dispatch::Invocation& call)
{
    auto cli = TRY(call.state<CliService>("cli"));
    const CliContext& context = cli->context();
    auto result = on_blocking_pool(call, [context] { return retry_cli_reconciliation_body(context); },
        "CLI reconciliation task failed: ");
    if (!result)
        return dispatch::fail_message(result.error());
    // The task ran; its own result may still be an error.
    return answer(*result);
}

dispatch::Outcome backup_and_replace_cli(dispatch::Invocation& call)
{
    auto cli = TRY(call.state<CliService>("cli"));
    const CliContext& context = cli->context();
    // Development builds are refused before any work is queued.
    if (context.is_dev_build())
        return dispatch::fail_message(std::string(k_dev_build_refusal));
    auto result = on_blocking_pool(call, [context] { return backup_and_replace_cli_body(context); },
        "CLI replacement task failed: ");
    if (!result)
        return dispatch::fail_message(result.error());
    return answer(*result);
}

} // namespace cli
