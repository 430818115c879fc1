/*
 * Each command reads its arguments, has them checked and turned into a command line, then hands
 * one run of the bundled tool to a blocking task. The link commands meet in run_folder_link, which
 * queues on the change lock of FoldersService, builds the session's environment, runs the tool and
 * reads the outcome into a value or a refusal. The first-halvet commands run beside that queue and
 * pass the tool's outcome on, so they wrap their own refusals in the same answered form. The
 * session is looked up last, after the argument checks and inside the task.
 */
#include "folders/link_commands.h"

#include "auth/vault.h"
#include "folders/bridge_env.h"
#include "folders/command_support.h"
#include "folders/limited_runs.h"
#include "folders/link_checks.h"

namespace folders {

namespace {

namespace fs = std::filesystem;

// One tool run of a link command, from its checked arguments.
struct LinkRun {
    std::vector<std::string> args;
    // Without a value the tool starts in this process's current directory; a relocation relies on
    // that, since its old folder may no longer exist.
    std::optional<fs::path> working_dir;
    LimitedRunLimits limits;
    std::string workspace;
    std::string api_url;
    // This is a view, so the text has to outlive the run; the callers pass string literals, which
    // do.
    std::string_view task_prefix;
};

dispatch::Outcome refuse(const FolderLinkError& error)
{
    return dispatch::fail_value(records::to_json_value(error));
}

// An interrupted run: `prefix` and the description, as the refusal.
dispatch::TaskFailure interrupted(std::string_view prefix)
{
    return dispatch::TaskFailure::shaped(prefix, [](std::string text) {
        return dispatch::failure_of(new_folder_link_error("cli_interrupted", std::move(text)));
    });
}

// Holds the folder-change lock from the session's environment to the
// reading of the run's outcome; the answer goes after its release.
dispatch::Outcome run_folder_link(dispatch::Invocation& call, LinkRun run)
{
    auto folders = TRY(call.state<FoldersService>("folders"));
    auto vault = TRY(call.state<auth::AuthVault>("vault"));
    auto failure = interrupted(run.task_prefix);
    return call.answer_on_blocking(folders->change_lock().fair_lock(), std::move(failure),
        [folders, vault, run = std::move(run)]() mutable -> dispatch::Outcome {
            // The session is read only once the lock is held, so a sign-out that happens while the
            // command queues still leads to not_signed_in instead of a run with an old token. The
            // texts are moved out of `run`, so this closure can do its work once only.
            auto env = desktop_bridge_env(*vault, std::move(run.workspace), std::move(run.api_url));
            if (!env)
                return refuse(new_folder_link_error("not_signed_in", env.error().message()));
            auto outcome = run_bundled_cli_limited(folders->cli(),
                {{}, std::move(run.args), std::move(*env), std::move(run.working_dir)}, run.limits);
            // The outcome is read while the lock is still held; a tool failure keeps its code and
            // message here and loses its details.
            auto reply = read_folder_link_reply(outcome);
            if (!reply)
                return refuse(reply.error());
            return dispatch::ok(*reply);
        });
}

} // namespace

dispatch::Outcome first_halvets_make(dispatch::Invocation& call)
{
    auto root_dir = TRY(call.arg<std::string>("rootDir"));
    auto name = TRY(call.arg<std::string>("name"));
    auto workspace = TRY(call.arg<std::string>("workspace"));
    auto api_url = TRY(call.arg<std::string>("apiUrl"));
    auto folders = TRY(call.state<FoldersService>("folders"));
    auto vault = TRY(call.state<auth::AuthVault>("vault"));

    // The name is checked before the folder, so a request with an 81-character name and a relative
    // folder is answered with invalid_name.
    auto trimmed = check_halvet_name(name);
    // The refusal travels as a success whose value has "ok": false, the shape a failed tool run
    // has too, so the page has one form to read.
    if (!trimmed)
        return dispatch::ok(cli_failure_value("invalid_name", trimmed.error().message()));
    auto folder = check_project_folder(root_dir);
    if (!folder)
        return dispatch::ok(cli_failure_value("folder_unavailable", folder.error().message()));

    return call.answer_on_blocking("Halvet creation task failed: ",
        [folders, vault, name = std::move(*trimmed), folder = std::move(*folder), workspace = std::move(workspace),
            api_url = std::move(api_url)]() mutable -> CliOutcome {
            auto env = desktop_bridge_env(*vault, std::move(workspace), std::move(api_url));
            if (!env)
                return cli_failure_value("not_signed_in", env.error().message());
            return run_bundled_cli_limited(folders->cli(),
                {{}, build_first_halvet_args(name), std::move(*env), std::move(folder)}, k_first_halvets_make_limits);
        });
}

dispatch::Outcome first_halvets_candidates(dispatch::Invocation& call)
{
    auto folders = TRY(call.state<FoldersService>("folders"));
    // No session travels with the scan, so none is needed.
    return call.answer_on_blocking("Folder scan task failed: ", [folders] {
        // The environment is left empty and no working directory is given.
        return run_bundled_cli_limited(
            folders->cli(), {{}, build_folder_candidates_args(), {}, std::nullopt}, k_first_halvets_candidates_limits);
    });
}

dispatch::Outcome link_halvet_folder(dispatch::Invocation& call)
{
    auto root_dir = TRY(call.arg<std::string>("rootDir"));
    auto halvet_id = TRY(call.arg<std::string>("halvetId"));
    auto repository = TRY(call.arg<std::string>("repository"));
    auto tools = TRY(call.arg<std::vector<std::string>>("tools"));
    auto workspace = TRY(call.arg<std::string>("workspace"));
    auto api_url = TRY(call.arg<std::string>("apiUrl"));

    // The checks run in the order folder, halvet, tools, repository, and the first that fails
    // gives the answer; the tests pin this order.
    auto folder = check_existing_folder(root_dir, "The folder");
    if (!folder)
        return refuse(folder.error());
    auto id = check_halvet_id(halvet_id);
    if (!id)
        return refuse(id.error());
    // The check also joins the list into one argument: "claude" and "codex" become "claude,codex".
    auto joined = check_link_tools(tools);
    if (!joined)
        return refuse(joined.error());
    auto choice = check_repository_choice(repository);
    if (!choice)
        return refuse(choice.error());

    // The fields are filled by position, and workspace and api_url have the same type, so swapping
    // them would still compile.
    return run_folder_link(call,
        {build_link_init_args(*id, *joined, *choice), std::move(*folder), k_link_halvet_folder_limits,
            std::move(workspace), std::move(api_url), "Folder link task failed: "});
}

dispatch::Outcome relocate_halvet_folder(dispatch::Invocation& call)
{
    auto from = TRY(call.arg<std::string>("from"));
    auto to = TRY(call.arg<std::string>("to"));
    // A missing `plan` and an explicit null both count as false, so the relocation is carried out
    // unless the page sends true.
    auto plan = TRY(call.optional_arg<bool>("plan"));
    auto workspace = TRY(call.arg<std::string>("workspace"));
    auto api_url = TRY(call.arg<std::string>("apiUrl"));

    // The old folder may be gone already; the new one must be there.
    if (auto old_folder = check_absolute_folder(from, "The old folder"); !old_folder)
        return refuse(old_folder.error());
    if (auto new_folder = check_existing_folder(to, "The new folder"); !new_folder)
        return refuse(new_folder.error());

    // The tool gets `from` and `to` as the page sent them; the paths returned by the checks serve
    // only to decide on a refusal.
    return run_folder_link(call,
        {build_relocate_args(from, to, plan.value_or(false)), std::nullopt, k_relocate_halvet_folder_limits,
            std::move(workspace), std::move(api_url), "Folder relocation task failed: "});
}

dispatch::Outcome link_codex_app_halvet_folder(dispatch::Invocation& call)
{
    auto halvet_id = TRY(call.arg<std::string>("halvetId"));
    auto workspace = TRY(call.arg<std::string>("workspace"));
    auto api_url = TRY(call.arg<std::string>("apiUrl"));

    auto id = check_halvet_id(halvet_id);
    if (!id)
        return refuse(id.error());

    return run_folder_link(call,
        {build_codex_app_link_args(*id), std::nullopt, k_link_codex_app_halvet_folder_limits, std::move(workspace),
            std::move(api_url), "Codex app setup task failed: "});
}

} // namespace folders
