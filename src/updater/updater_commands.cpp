#include "updater/updater_commands.h"

#include "updater/updater_service.h"

namespace updater {

namespace {

using SharedAnswer = std::shared_ptr<dispatch::DeferredAnswer>;

// Runs `work` on the blocking pool with the request's answer; a task that
// throws is answered with a failure.
template<typename Work>
dispatch::Outcome on_blocking_pool(dispatch::Invocation& call, Work work)
{
    auto answer = std::make_shared<dispatch::DeferredAnswer>(call.defer());
    call.pools().blocking.post([answer, work = std::move(work)] {
        try {
            work(*answer);
        } catch (...) {
            answer->settle(dispatch::fail_message("The updater stopped unexpectedly"));
        }
    });
    return dispatch::answered_later();
}

} // namespace

dispatch::Outcome check_for_update(dispatch::Invocation& call)
{
    auto service = TRY(call.state<UpdaterService>("updater"));
    return on_blocking_pool(call, [service](dispatch::DeferredAnswer& answer) {
        auto found = service->check();
        if (!found)
            answer.settle(dispatch::fail_message(found.error().message()));
        else if (!*found)
            answer.settle(dispatch::ok_null());
        else
            answer.settle(dispatch::ok(release_json(**found, service->settings().current_version)));
    });
}

dispatch::Outcome download_and_install_update(dispatch::Invocation& call)
{
    auto service = TRY(call.state<UpdaterService>("updater"));
    auto& shell = call.shell();
    std::string label = call.window_label();
    return on_blocking_pool(call, [service, &shell, label](dispatch::DeferredAnswer& answer) {
        auto emit = [&shell, &label](util::Json payload) { shell.emit_to(label, k_progress_event, payload); };
        Fetcher::Progress progress;
        progress.started = [&](std::optional<std::uint64_t> length) {
            emit({{"event", "Started"},
                {"data", {{"contentLength", length ? util::Json(*length) : util::Json(nullptr)}}}});
        };
        progress.chunk = [&](std::uint64_t length) {
            emit({{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
        };
        auto installed = service->download_and_install(progress);
        if (!installed) {
            answer.settle(dispatch::fail_message(installed.error().message()));
            return;
        }
        emit({{"event", "Finished"}});
        answer.settle(dispatch::ok_null());
    });
}

} // namespace updater
