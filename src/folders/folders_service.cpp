/*
 * Runs the bundled command-line tool for the folder commands and hands back its JSON reply once
 * the shape check for those arguments accepts it. An exception thrown along the way becomes an
 * ordinary failed result, so callers handle one kind of failure.
 */
#include "folders/folders_service.h"

#include "dispatch/supervised_failure.h"
#include "folders/reply_shapes.h"
#include "util/task_failure.h"

namespace folders {

FoldersService::FoldersService(std::shared_ptr<const bundled_tool::BundledToolService> cli, std::filesystem::path config_dir)
    : m_cli(std::move(cli))
    , m_config_dir(std::move(config_dir))
{
}

util::Result<util::Json> FoldersService::run_cli(
    std::optional<std::filesystem::path> working_dir, std::vector<std::string> args, platform::EnvPairs env) const
{
    try {
        // Copies the arguments, since `args` itself is moved into the run below.
        bundled_tool::ReplyCheck check = [words = args](const util::Json& reply) {
            return check_folder_reply_shape(reply, words);
        };
        return m_cli->run_bundled_cli_json(std::move(working_dir), std::move(args), std::move(env), check);
    } catch (...) {
        return util::fail(util::Error::internal(util::current_task_failure(dispatch::k_cli_task_failed)));
    }
}

} // namespace folders
