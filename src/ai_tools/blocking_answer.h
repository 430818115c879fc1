// Asynchronous AI tool commands answer from the blocking pool: their work
// runs there and settles the deferred answer itself, so the worker that
// started the command is free while the work lasts.
//
// Thread-safety: call from a command body; `work` runs on the blocking pool.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "dispatch/dispatcher.h"
#include "util/task_failure.h"

namespace ai_tools {

// Runs `work` (giving the Outcome) on the blocking pool and answers from
// there; a task that ends by an exception answers `task_failed()`, which
// may look at the exception being handled.
template<typename Work, typename TaskFailed>
dispatch::Outcome answer_from_blocking_pool(dispatch::Invocation& call, Work work, TaskFailed task_failed)
{
    auto answer = std::make_shared<dispatch::DeferredAnswer>(call.defer());
    call.pools().blocking.post([answer, work = std::move(work), task_failed = std::move(task_failed)]() mutable {
        dispatch::Outcome outcome;
        try {
            outcome = work();
        } catch (...) {
            outcome = dispatch::fail_message(task_failed());
        }
        answer->settle(std::move(outcome));
    });
    return dispatch::answered_later();
}

// The value as the answer, or the failure text.
template<typename T>
dispatch::Outcome answer(const tl::expected<T, std::string>& result)
{
    if (!result)
        return dispatch::fail_message(result.error());
    return dispatch::ok(*result);
}

// A task failure: `prefix` and the description of the exception being
// handled.
inline auto described_task_failure(std::string_view prefix)
{
    return [prefix] { return util::current_task_failure(prefix); };
}

// A task failure with one fixed text.
inline auto fixed_task_failure(std::string_view text)
{
    return [text] { return std::string(text); };
}

} // namespace ai_tools
