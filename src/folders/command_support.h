// What the coding-folder commands share: running the tool from a command's
// task and answering its reply, and the folder-change lock.
//
// Thread-safety: as the Invocation: the running command's thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/dispatcher.h"
#include "dispatch/supervised_failure.h"
#include "folders/folders_service.h"

namespace folders {

// A run of the tool on the blocking pool, answered from there: the reply
// object, or the failure as the command's message.
inline dispatch::Outcome answer_cli_run(dispatch::Invocation& call, const std::shared_ptr<FoldersService>& folders,
    std::optional<std::filesystem::path> working_dir, std::vector<std::string> args, platform::EnvPairs env)
{
    return call.answer_on_blocking(dispatch::k_cli_task_failed,
        [folders, working_dir = std::move(working_dir), args = std::move(args), env = std::move(env)]() mutable {
            return folders->run_cli(std::move(working_dir), std::move(args), std::move(env));
        });
}

// Queues `work` behind the folder-change lock; the command answers later.
template<typename Work>
dispatch::Outcome run_with_change_lock(
    dispatch::Invocation& call, const std::shared_ptr<FoldersService>& folders, Work work)
{
    return call.answer_on_blocking(folders->change_lock().fair_lock(), dispatch::k_cli_task_failed, std::move(work));
}

} // namespace folders
