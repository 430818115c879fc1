#include "repository/repository_commands.h"

#include "repository/preparation.h"
#include "repository/repository_service.h"
#include "util/task_failure.h"

namespace repository {

namespace {

using records::RepositoryPreparationError;
using records::RepositoryPreparationFailureCode;
using SharedAnswer = std::shared_ptr<dispatch::DeferredAnswer>;

constexpr std::string_view k_setup_failed = "Repository setup task failed: ";
constexpr std::string_view k_inspection_failed = "Repository inspection task failed: ";

void settle_preparation_failure(dispatch::DeferredAnswer& answer, const RepositoryPreparationError& error)
{
    answer.settle(dispatch::fail_value(records::to_json_value(error)));
}

void settle_setup_task_failure(dispatch::DeferredAnswer& answer)
{
    settle_preparation_failure(
        answer, {RepositoryPreparationFailureCode::Unknown, util::current_task_failure(k_setup_failed), true});
}

// The part of a preparation that holds its destination's lock.
void prepare_locked(const std::shared_ptr<RepositoryService>& service, const CheckedPreparation& request,
    dispatch::DeferredAnswer& answer)
{
    try {
        auto outcome = prepare_checked(service->git(), request);
        if (outcome)
            answer.settle(dispatch::ok(*outcome));
        else
            settle_preparation_failure(answer, outcome.error());
    } catch (...) {
        settle_setup_task_failure(answer);
    }
}

// Hands `work` the request's answer on the blocking pool and frees the
// worker; a task that throws is settled by `on_failure`.
template<typename Work, typename OnFailure>
dispatch::Outcome answer_on_blocking_pool(dispatch::Invocation& call, Work work, OnFailure on_failure)
{
    auto answer = std::make_shared<dispatch::DeferredAnswer>(call.defer());
    call.pools().blocking.post([answer, work = std::move(work), on_failure = std::move(on_failure)] {
        try {
            work(answer);
        } catch (...) {
            on_failure(*answer);
        }
    });
    return dispatch::answered_later();
}

} // namespace

dispatch::Outcome prepare_halvet_repository(dispatch::Invocation& call)
{
    auto input = TRY(call.arg<records::PrepareHalvetRepositoryInput>("input"));
    auto service = TRY(call.state<RepositoryService>("repository"));
    return answer_on_blocking_pool(
        call,
        [service, input = std::move(input)](const SharedAnswer& answer) {
            auto request = check_preparation(input);
            if (!request) {
                settle_preparation_failure(*answer, request.error());
                return;
            }
            std::string key = destination_lock_key(request->destination);
            service->when_destination_free(key,
                [service, request = std::move(*request), answer](util::FairLock::Guard guard) {
                    prepare_locked(service, request, *answer);
                    guard.release();
                });
        },
        settle_setup_task_failure);
}

dispatch::Outcome inspect_halvet_repository_destination(dispatch::Invocation& call)
{
    auto input = TRY(call.arg<records::InspectHalvetRepositoryDestinationInput>("input"));
    auto service = TRY(call.state<RepositoryService>("repository"));
    return answer_on_blocking_pool(
        call,
        [service, input = std::move(input)](const SharedAnswer& answer) {
            auto inspection = inspect_repository_destination(service->git(), input);
            if (inspection)
                answer->settle(dispatch::ok(*inspection));
            else
                answer->settle(dispatch::fail_message(std::move(inspection.error())));
        },
        [](dispatch::DeferredAnswer& answer) {
            answer.settle(dispatch::fail_message(util::current_task_failure(k_inspection_failed)));
        });
}

} // namespace repository
