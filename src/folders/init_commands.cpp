// Initialisation and un-initialisation of a coding folder: previews, in
// which the tool only reports what it would change, and applies.
#include "auth/desktop_session.h"
#include "auth/vault.h"
#include "dispatch/supervised_failure.h"
#include "folders/command_support.h"
#include "folders/folders_commands.h"
#include "records/ai_tools_preferences_store.h"

namespace folders {

namespace {

enum class RunMode { Preview, Apply };

std::string mode_flag(RunMode mode) { return mode == RunMode::Apply ? "--yes" : "--dry-run"; }

// The message that refuses the run for a session without a token.
util::Error session_refusal(const auth::SessionStatus& session)
{
    if (session.kind() == auth::SessionStatus::Kind::Unavailable)
        return util::Error::io(
            "Failed to read the current desktop session (" + std::string(session.error_code_name()) + ")");
    return util::Error::not_found("The current desktop session is no longer authenticated.");
}

struct FolderRun {
    std::string root_dir;
    std::string workspace;
    std::string api_url;
    std::optional<util::Json> answers; // init only
};

// Arguments in the order the page's call is read.
dispatch::ArgResult<FolderRun> read_run_args(dispatch::Invocation& call, bool with_answers)
{
    FolderRun run;
    run.root_dir = TRY(call.arg<std::string>("rootDir"));
    if (with_answers)
        run.answers = TRY(call.arg<util::Json>("answers"));
    run.workspace = TRY(call.arg<std::string>("workspace"));
    run.api_url = TRY(call.arg<std::string>("apiUrl"));
    return run;
}

// The tool's init (in the folder) or uninit (for it) with the session's
// environment. REQUIRES: on the blocking pool.
util::Result<util::Json> run_folder_setup(const FoldersService& folders, auth::AuthVault& vault, FolderRun run,
    RunMode mode)
{
    auto session_env =
        TRY(auth::read_session_env(vault, std::move(run.workspace), std::move(run.api_url)), session_refusal);
    auto env = session_env.pairs();
    if (run.answers) {
        std::vector<std::string> args{"init", "--answers-json", util::to_compact_json(*run.answers), mode_flag(mode),
            "--json"};
        return folders.run_cli(std::filesystem::path(run.root_dir), std::move(args), std::move(env));
    }
    std::vector<std::string> args{"uninit", "--root", std::move(run.root_dir), mode_flag(mode), "--json"};
    return folders.run_cli(std::nullopt, std::move(args), std::move(env));
}

dispatch::Outcome run_preview(dispatch::Invocation& call, bool with_answers)
{
    auto run = TRY(read_run_args(call, with_answers));
    auto folders = TRY(call.state<FoldersService>("folders"));
    auto vault = TRY(call.state<auth::AuthVault>("vault"));
    return call.answer_on_blocking(dispatch::k_cli_task_failed, [folders, vault, run = std::move(run)]() mutable {
        return run_folder_setup(*folders, *vault, std::move(run), RunMode::Preview);
    });
}

} // namespace

dispatch::Outcome preview_halvets_init(dispatch::Invocation& call)
{
    return run_preview(call, true);
}

dispatch::Outcome apply_halvets_init(dispatch::Invocation& call)
{
    auto run = TRY(read_run_args(call, true));
    auto folders = TRY(call.state<FoldersService>("folders"));
    auto vault = TRY(call.state<auth::AuthVault>("vault"));
    // The session is read only once the lock is held.
    return run_with_change_lock(call, folders, [folders, vault, run = std::move(run)]() mutable {
        return run_folder_setup(*folders, *vault, std::move(run), RunMode::Apply);
    });
}

dispatch::Outcome preview_halvets_uninit(dispatch::Invocation& call)
{
    return run_preview(call, false);
}

dispatch::Outcome apply_halvets_uninit(dispatch::Invocation& call)
{
    auto run = TRY(read_run_args(call, false));
    auto folders = TRY(call.state<FoldersService>("folders"));
    auto vault = TRY(call.state<auth::AuthVault>("vault"));
    auto uninit = [folders, vault, run = std::move(run)]() mutable -> util::Result<util::Json> {
        std::string root_dir = run.root_dir;
        auto reply = TRY(run_folder_setup(*folders, *vault, std::move(run), RunMode::Apply));
        // The tool's changes to the folder stand even when this fails.
        TRY(records::forget_ai_tool_preferences_for_root(folders->config_dir(), root_dir));
        return reply;
    };
    return call.answer_on_blocking(dispatch::k_cli_task_failed, std::move(uninit));
}

} // namespace folders
