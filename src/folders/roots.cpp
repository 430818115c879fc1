/*
 * Answers three commands on coding folders by running the tool's "roots" sub-commands, and builds
 * the argument and environment pieces that the listing needs. Each command first reads its
 * arguments and the shared folders service, then hands the run over with captured values. Of the
 * three, only disabling goes through run_with_change_lock.
 */
#include "folders/roots.h"

#include "auth/desktop_session.h"
#include "auth/vault.h"
#include "folders/command_support.h"
#include "folders/folders_commands.h"
#include "platform/path_search.h"
#include "util/path_text.h"

namespace folders {

std::optional<std::filesystem::path> find_codex_on_path() { return platform::find_on_path("codex"); }

platform::EnvPairs codex_binary_env(const std::optional<std::filesystem::path>& codex)
{
    if (!codex)
        return {};
    return {{"HALVETS_CODEX_BINARY", util::path_text(*codex)}};
}

std::vector<std::string> build_roots_list_args(bool sync)
{
    // The flags follow "list" because check_folder_reply_shape chooses its rule for "roots" by the
    // second word.
    std::vector<std::string> args{"roots", "list"};
    if (sync)
        args.emplace_back("--sync");
    args.emplace_back("--hook-health");
    args.emplace_back("--json");
    return args;
}

dispatch::Outcome list_halvets_roots(dispatch::Invocation& call)
{
    auto workspace = TRY(call.optional_arg<std::string>("workspace"));
    auto api_url = TRY(call.optional_arg<std::string>("apiUrl"));
    auto folders = TRY(call.state<FoldersService>("folders"));
    // Reading the vault may wait on the keyring, and the PATH search on the
    // disk: both are part of the blocking work, not of the worker's.
    return call.answer_on_blocking(dispatch::k_cli_task_failed,
        [folders, vault = call.shell().state<auth::AuthVault>(), workspace = std::move(workspace),
            api_url = std::move(api_url)]() {
            // No session, or a vault that cannot say, only means no "--sync".
            std::optional<auth::SessionEnv> session_env;
            if (vault) {
                if (auto read = auth::read_session_env(*vault, workspace.value_or(""), api_url.value_or("")))
                    session_env.emplace(std::move(*read));
            }
            // All three are needed: the vault is read with "" in place of an absent workspace or
            // address, so a session found that way must not turn "--sync" on.
            bool sync = session_env && workspace && api_url;
            platform::EnvPairs env;
            // Replaces the whole list, so the codex entry has to be added after it. Without a sync
            // and without codex the list stays empty.
            if (sync)
                env = session_env->pairs();
            for (auto& pair : codex_binary_env(find_codex_on_path()))
                env.push_back(std::move(pair));
            return folders->run_cli(std::nullopt, build_roots_list_args(sync), std::move(env));
        });
}

dispatch::Outcome inspect_halvets_root(dispatch::Invocation& call)
{
    auto root_dir = TRY(call.arg<std::string>("rootDir"));
    auto folders = TRY(call.state<FoldersService>("folders"));
    return answer_cli_run(
        call, folders, std::nullopt, {"roots", "inspect", "--root", std::move(root_dir), "--json"}, {});
}

dispatch::Outcome disable_halvets_codex(dispatch::Invocation& call)
{
    auto root_dir = TRY(call.arg<std::string>("rootDir"));
    auto folders = TRY(call.state<FoldersService>("folders"));
    // The lambda is mutable because it moves `root_dir` into the argument list, so it is good for
    // one run only.
    return run_with_change_lock(call, folders, [folders, root_dir = std::move(root_dir)]() mutable {
        return folders->run_cli(std::nullopt, {"roots", "disable-codex", "--root", std::move(root_dir), "--json"}, {});
    });
}

} // namespace folders
