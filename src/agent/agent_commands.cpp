#include "agent/agent_commands.h"

#include "agent/agent_service.h"
#include "auth/desktop_session.h"
#include "auth/vault.h"
#include "cli/cli_service.h"
#include "util/task_failure.h"

namespace agent {

namespace {

// Runs `fn` on the blocking pool and answers its result: the value, null
// for none, or the failure's message; a task that fails gives `prefix` and
// its description.
template<typename F>
dispatch::Outcome answer_from_blocking_pool(dispatch::Invocation& call, std::string_view prefix, F fn)
{
    try {
        auto result = call.blocking(std::move(fn));
        if (!result)
            return dispatch::fail_message(result.error().message());
        if constexpr (std::is_void_v<typename decltype(result)::value_type>)
            return dispatch::ok_null();
        else
            return dispatch::ok(*result);
    } catch (...) {
        return dispatch::fail_message(util::current_task_failure(prefix));
    }
}

constexpr std::string_view k_background_runner_failed = "Background runner task failed: ";

util::Json skipped() { return util::Json::object({{"ok", true}, {"skipped", true}}); }

} // namespace

dispatch::Outcome agent_background_status(dispatch::Invocation& call)
{
    auto agent = TRY(call.state<AgentService>("agent"));
    return answer_from_blocking_pool(call, "Background status task failed: ",
        [agent] { return util::Result<records::AgentBackgroundStatus>(agent->background().background_runner_status()); });
}

dispatch::Outcome agent_background_enable(dispatch::Invocation& call)
{
    auto agent = TRY(call.state<AgentService>("agent"));
    return answer_from_blocking_pool(call, k_background_runner_failed, [agent] { return agent->background().enable(); });
}

dispatch::Outcome agent_background_disable(dispatch::Invocation& call)
{
    auto agent = TRY(call.state<AgentService>("agent"));
    return answer_from_blocking_pool(call, k_background_runner_failed,
        [agent] { return util::Result<records::AgentBackgroundStatus>(agent->background().disable()); });
}

dispatch::Outcome open_login_items_settings(dispatch::Invocation& call)
{
    auto agent = TRY(call.state<AgentService>("agent"));
    return answer_from_blocking_pool(
        call, "Login Items task failed: ", [agent] { return agent->background().open_login_items_settings(); });
}

dispatch::Outcome announce_agent_pane_run(dispatch::Invocation& call)
{
    auto run_id = TRY(call.arg<std::string>("runId"));
    auto instruction_seq = TRY(call.arg<std::uint32_t>("instructionSeq"));
    auto agent = TRY(call.state<AgentService>("agent"));
    return answer_from_blocking_pool(call, "Announcement task failed: ", [agent, run_id, instruction_seq] {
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
    if (agent->is_dev_build())
        return dispatch::ok(skipped());
    auto cli = TRY(call.state<cli::CliService>("cli"));
    auto vault = TRY(call.state<auth::AuthVault>("vault"));
    std::unique_lock running(agent->skills_sync_lock(), std::try_to_lock);
    if (!running.owns_lock())
        return dispatch::ok(skipped());
    return answer_from_blocking_pool(call, "Bundled CLI task failed: ", [&]() -> util::Result<util::Json> {
        auto env = auth::read_session_env(*vault, workspace, api_url, auth::LegacyToken::Refused);
        if (!env)
            return util::fail(util::Error::invalid(std::string(k_skill_sync_needs_session)));
        return cli->run_bundled_cli_json(std::nullopt, {"skills", "sync", "--built-in-only", "--json"}, env->pairs());
    });
}

dispatch::Outcome halvets_agent_context(dispatch::Invocation& call)
{
    auto cli = TRY(call.state<cli::CliService>("cli"));
    return answer_from_blocking_pool(call, "Bundled CLI task failed: ",
        [cli] { return cli->run_bundled_cli_json(std::nullopt, {"roots", "context", "--json"}, {}); });
}

} // namespace agent
