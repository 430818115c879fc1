// What the coding-folder commands share: running the tool from a command's
// task, and answering its reply.
//
// Thread-safety: as the Invocation: the running command's thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/dispatcher.h"
#include "folders/folders_service.h"
#include "util/task_failure.h"

namespace folders {

// The reply object, or the failure as the command's message.
inline dispatch::Outcome answer_reply(const util::Result<util::Json>& reply)
{
    if (!reply)
        return dispatch::fail_message(reply.error().message());
    return dispatch::ok(*reply);
}

// `fn` on the blocking pool, awaited by the command's task; an exception
// is the run's failure, as the tool runner's task failure.
template<typename F>
util::Result<util::Json> await_blocking(dispatch::Invocation& call, F fn)
{
    try {
        return call.blocking(std::move(fn));
    } catch (...) {
        return util::fail(util::Error::internal(util::current_task_failure(k_cli_task_failed)));
    }
}

// A run of the tool on the blocking pool, awaited.
inline util::Result<util::Json> run_cli_awaited(dispatch::Invocation& call,
    const std::shared_ptr<FoldersService>& folders, std::optional<std::filesystem::path> working_dir,
    std::vector<std::string> args, platform::EnvPairs env)
{
    return await_blocking(call, [folders, working_dir = std::move(working_dir), args = std::move(args),
                                    env = std::move(env)]() mutable {
        return folders->run_cli(std::move(working_dir), std::move(args), std::move(env));
    });
}

// Queues `work` behind the folder-change lock; the command answers later.
inline dispatch::Outcome run_with_change_lock(
    dispatch::Invocation& call, const std::shared_ptr<FoldersService>& folders, FolderChangeLock::Work work)
{
    folders->change_lock().run_locked(
        call.pools().blocking, call.defer(), std::move(work), std::string(k_cli_task_failed));
    return dispatch::answered_later();
}

} // namespace folders
