/*
 * Each handler reads its arguments and managed services first, where a failed TRY ends the command
 * at once, then hands a closure to answer_on_blocking together with the text that introduces a
 * task failure. The closures capture by value, so they do not depend on the handler's locals. The
 * skills sync is the one command with more steps: it stores the session target, stops early in a
 * development build, and otherwise runs the tool under a lock that turns overlapping calls into a
 * skipped answer.
 */
#include "agent/agent_commands.h"

#include "agent/agent_service.h"
#include "auth/desktop_session.h"
#include "auth/vault.h"
#include "bundled_tool/bundled_tool_service.h"
#include "dispatch/supervised_failure.h"

namespace agent {

namespace {

constexpr std::string_view k_background_runner_failed = "Background runner task failed: ";

// Carries ok as true, so the page sees a skipped sync as a success and not as a failure.
util::Json skipped() { return util::Json::object({{"ok", true}, {"skipped", true}}); }

} // namespace

dispatch::Outcome agent_background_status(dispatch::Invocation& call)
{
    auto agent = TRY(call.state<AgentService>("agent"));
    return call.answer_on_blocking("Background status task failed: ",
        [agent] { return util::Result<records::AgentBackgroundStatus>(agent->background().background_runner_status()); });
}

dispatch::Outcome agent_background_enable(dispatch::Invocation& call)
{
    auto agent = TRY(call.state<AgentService>("agent"));
    return call.answer_on_blocking(k_background_runner_failed, [agent] { return agent->background().enable(); });
}

dispatch::Outcome agent_background_disable(dispatch::Invocation& call)
{
    auto agent = TRY(call.state<AgentService>("agent"));
    return call.answer_on_blocking(k_background_runner_failed,
        [agent] { return util::Result<records::AgentBackgroundStatus>(agent->background().disable()); });
}

dispatch::Outcome open_login_items_settings(dispatch::Invocation& call)
{
    auto agent = TRY(call.state<AgentService>("agent"));
    return call.answer_on_blocking(
        "Login Items task failed: ", [agent] { return agent->background().open_login_items_settings(); });
}

dispatch::Outcome announce_agent_pane_run(dispatch::Invocation& call)
{
    auto run_id = TRY(call.arg<std::string>("runId"));
    // The type bounds the number to 0 through 4294967295, so -1 or 1.5 fails here as an argument
    // error. Zero passes and is left to queue_agent_pane_run to refuse.
    auto instruction_seq = TRY(call.arg<std::uint32_t>("instructionSeq"));
    auto agent = TRY(call.state<AgentService>("agent"));
    return call.answer_on_blocking("Announcement task failed: ", [agent, run_id, instruction_seq] {
        return agent->delegation().announcements().queue_agent_pane_run(run_id, instruction_seq);
    });
}

dispatch::Outcome sync_halvets_skills(dispatch::Invocation& call)
{
    auto workspace = TRY(call.arg<std::string>("workspace"));
    auto api_url = TRY(call.arg<std::string>("apiUrl"));
    auto agent = TRY(call.state<AgentService>("agent"));
    // Remembered whatever happens next: it tells the delegation service
    // what to serve, also in a development build.
    agent->delegation().remember_desktop_session_target(workspace, api_url);
    // Placed before the lookups below, so a development build needs neither the tool service nor
    // the vault for this command.
    if (agent->is_dev_build())
        return dispatch::ok(skipped());
    auto cli = TRY(call.state<bundled_tool::BundledToolService>("cli"));
    auto vault = TRY(call.state<auth::AuthVault>("vault"));
    auto sync = [agent, cli, vault, workspace, api_url]() -> util::Result<util::Json> {
        // One at a time: taken and released on this thread, before the answer.
        std::unique_lock running(agent->skills_sync_lock(), std::try_to_lock);
        // Does not wait for the running sync, which would hold a blocking thread for as long as
        // the tool takes.
        if (!running.owns_lock())
            return skipped();
        // Read only once the lock is held, so a skipped call never opens the vault. Whatever the
        // cause of a failure, the page gets the one fixed message.
        auto env = auth::read_session_env(*vault, workspace, api_url, auth::LegacyToken::Refused);
        if (!env)
            return util::refuse(k_skill_sync_needs_session);
        // The lock stays held until the tool has returned, since running lives to the end of this
        // closure.
        return cli->run_bundled_cli_json(std::nullopt, {"skills", "sync", "--built-in-only", "--json"}, env->pairs());
    };
    return call.answer_on_blocking(dispatch::k_cli_task_failed, std::move(sync));
}

dispatch::Outcome halvets_agent_context(dispatch::Invocation& call)
{
    // Takes no lock and passes no session variables, so calls may overlap and need no sign-in.
    auto cli = TRY(call.state<bundled_tool::BundledToolService>("cli"));
    return call.answer_on_blocking(dispatch::k_cli_task_failed,
        [cli] { return cli->run_bundled_cli_json(std::nullopt, {"roots", "context", "--json"}, {}); });
}

} // namespace agent
