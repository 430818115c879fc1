/*
 * Answers the page's two updater requests by running UpdaterService on the blocking pool and
 * turning its results into dispatch outcomes. A check ends in null or the release as JSON; an
 * install also sends events to the calling window as the fetcher reports progress.
 */
#include "updater/updater_commands.h"

#include "updater/updater_service.h"

namespace updater {

namespace {

// A task that throws is answered with this failure.
dispatch::TaskFailure stopped() { return dispatch::TaskFailure::fixed("The updater stopped unexpectedly"); }

} // namespace

dispatch::Outcome check_for_update(dispatch::Invocation& call)
{
    auto service = TRY(call.state<UpdaterService>("updater"));
    return call.answer_on_blocking(stopped(), [service]() -> dispatch::Outcome {
        auto found = service->check();
        // The outer result tells whether the check failed; the optional inside it tells whether
        // there is a newer release.
        if (!found)
            return dispatch::fail_with(found.error());
        if (!*found)
            return dispatch::ok_null();
        return dispatch::ok(release_json(**found, service->settings().current_version));
    });
}

dispatch::Outcome download_and_install_update(dispatch::Invocation& call)
{
    auto service = TRY(call.state<UpdaterService>("updater"));
    auto& shell = call.shell();
    std::string label = call.window_label();
    // The job can outlive this function's locals, so it keeps its own copy of the label; the shell
    // is held by reference and must outlive the job.
    return call.answer_on_blocking(stopped(), [service, &shell, label]() -> dispatch::Outcome {
        auto emit = [&shell, &label](util::Json payload) { shell.emit_to(label, k_progress_event, payload); };
        Fetcher::Progress progress;
        progress.started = [&](std::optional<std::uint64_t> length) {
            emit({{"event", "Started"},
                {"data", {{"contentLength", length ? util::Json(*length) : util::Json(nullptr)}}}});
        };
        progress.chunk = [&](std::uint64_t length) {
            // The size of this piece, not a running total.
            emit({{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
        };
        auto installed = service->download_and_install(progress);
        if (!installed)
            return dispatch::fail_with(installed.error());
        // Sent once the install has succeeded; a failed one ends without this event.
        emit({{"event", "Finished"}});
        return dispatch::ok_null();
    });
}

} // namespace updater
