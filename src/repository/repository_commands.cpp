/*
 * Each command resolves its argument and the shared RepositoryService on the calling thread, where
 * a failed TRY returns early, and then hands the rest to the blocking pool. Preparation has two
 * stages, a check of the input and then a turn on the destination folder, under which git work
 * runs. Inspection takes no turn, so it can run while a preparation of the same folder is in
 * progress.
 */
#include "repository/repository_commands.h"

#include "repository/preparation.h"
#include "repository/repository_service.h"

namespace repository {

namespace {

using records::RepositoryPreparationError;
using records::RepositoryPreparationFailureCode;

constexpr std::string_view k_setup_failed = "Repository setup task failed: ";
constexpr std::string_view k_inspection_failed = "Repository inspection task failed: ";

// A preparation task that fails answers its description as the error record.
dispatch::TaskFailure setup_task_failure()
{
    return dispatch::TaskFailure::shaped(k_setup_failed, [](std::string text) {
        return dispatch::failure_of(
            RepositoryPreparationError{RepositoryPreparationFailureCode::Unknown, std::move(text), true});
    });
}

} // namespace

dispatch::Outcome prepare_halvet_repository(dispatch::Invocation& call)
{
    auto input = TRY(call.arg<records::PrepareHalvetRepositoryInput>("input"));
    auto service = TRY(call.state<RepositoryService>("repository"));
    // Checked on the blocking pool; the answer then waits for its
    // destination's lock, and the lock is released after the answer.
    return call.answer_on_blocking(
        setup_task_failure(), [service, input = std::move(input)](dispatch::PendingAnswer answer) {
            // A refused input is answered before any turn is queued, so it neither waits for a
            // destination nor holds one up.
            auto request = check_preparation(input);
            if (!request) {
                answer.settle(dispatch::fail_with(request.error()));
                return;
            }
            // The key has to be computed before `request` is moved into the callback below.
            std::string key = destination_lock_key(request->destination);
            service->when_destination_free(key,
                [service, request = std::move(*request), answer](DestinationGuard guard) mutable {
                    // Should anything here throw, the guard's destructor still gives the turn
                    // back.
                    answer.finish([&] { return prepare_checked(service->git(), request); });
                    guard.release();
                });
        });
}

dispatch::Outcome inspect_halvet_repository_destination(dispatch::Invocation& call)
{
    auto input = TRY(call.arg<records::InspectHalvetRepositoryDestinationInput>("input"));
    auto service = TRY(call.state<RepositoryService>("repository"));
    return call.answer_on_blocking(k_inspection_failed,
        [service, input = std::move(input)] { return inspect_repository_destination(service->git(), input); });
}

} // namespace repository
