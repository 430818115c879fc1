/*
 * Turns each command call into work on the coding tools service: it reads the arguments, looks up
 * the shared state, and answers with a value, null or a failure text. Opening a tool, planning a
 * step and checking again run on the blocking pool and answer from there. A setup run is
 * different: its start command answers at once with a sequence number, and later commands follow,
 * reopen or cancel the run by the operation id the caller chose.
 */
#include "ai_tools/coding_tools_commands.h"

#include <memory>

#include "ai_tools/coding_tools_service.h"
#include "ai_tools/handoff.h"
#include "platform/opener.h"

namespace ai_tools {

using dispatch::answer;

namespace {

// The key under which every command here looks up the service; it must match the one used where
// the service is registered.
constexpr std::string_view k_service = "aiCli";
constexpr std::string_view k_launch_failed = "AI tool launch task failed: ";

} // namespace

// The work outlives this call, so the lambda takes copies of what it needs and must not refer to
// `call` or to locals.
dispatch::Outcome send_workstream_to_ai_tool(dispatch::Invocation& call)
{
    auto request = TRY(call.arg<records::SendWorkstreamToAiToolRequest>("request"));
    auto service = TRY(call.state<CodingToolsService>(k_service));
    auto opener = TRY(call.state<platform::Opener>("opener"));
    return call.answer_on_blocking(k_launch_failed,
        [service, opener, request] {
            return answer(open_ai_tool_draft(*opener, service->settings().handoff, request));
        });
}

dispatch::Outcome open_ai_tool_url(dispatch::Invocation& call)
{
    auto url = TRY(call.arg<std::string>("url"));
    auto service = TRY(call.state<CodingToolsService>(k_service));
    auto opener = TRY(call.state<platform::Opener>("opener"));
    return call.answer_on_blocking(k_launch_failed,
        [service, opener, url]() -> dispatch::Outcome {
            // Only the failure text is passed on; success carries no value, so the answer is null.
            auto opened = open_verified_ai_tool_url(*opener, service->settings().handoff, url);
            if (!opened)
                return dispatch::fail_message(opened.error().message());
            return dispatch::ok_null();
        });
}

dispatch::Outcome agent_tool_setup_plan(dispatch::Invocation& call)
{
    auto tool = TRY(call.arg<std::string>("tool"));
    auto step = TRY(call.arg<std::string>("step"));
    // Parsed before anything is queued, so an unknown tool or step is answered straight away
    // without using the pool.
    auto parsed = parse_tool_setup_step(tool, step);
    if (!parsed)
        return dispatch::fail_message(parsed.error().message());
    auto service = TRY(call.state<CodingToolsService>(k_service));
    // A fixed text, unlike the prefixes given by the other pool commands here.
    return call.answer_on_blocking(dispatch::TaskFailure::fixed("Couldn't read this computer's setup"),
        [service, parsed = *parsed] {
            return dispatch::ok(
                plan_tool_setup_step(service->lookup(), service->settings().sources, parsed.first, parsed.second));
        });
}

dispatch::Outcome agent_tool_check_again(dispatch::Invocation& call)
{
    auto service = TRY(call.state<CodingToolsService>(k_service));
    return call.answer_on_blocking("Check again stopped unexpectedly: ",
        [service]() -> dispatch::Outcome {
            // The device is read inside the work, so that read also happens on the pool.
            auto checked = request_runner_tool_check(service->read_agent_device());
            if (!checked)
                return dispatch::fail_message(checked.error().message());
            return dispatch::ok_null();
        });
}

// Checks come first, so a bad step or operation id takes no sequence number and registers nothing.
dispatch::Outcome agent_tool_setup_start(dispatch::Invocation& call)
{
    auto tool = TRY(call.arg<std::string>("tool"));
    auto step = TRY(call.arg<std::string>("step"));
    auto operation_id = TRY(call.arg<std::string>("operationId"));
    auto parsed = parse_tool_setup_step(tool, step);
    if (!parsed)
        return dispatch::fail_message(parsed.error().message());
    if (!is_setup_operation_id(operation_id))
        return dispatch::fail_message("Not a setup operation.");
    auto service = TRY(call.state<CodingToolsService>(k_service));

    auto seq = service->operations().take_seq();
    auto operation = std::make_shared<ToolSetupOperation>(seq, parsed->first, parsed->second);
    // Added before the run is posted, so status and cancel can find the operation as soon as the
    // caller has its answer. If the add is refused, nothing is posted.
    auto added = service->operations().add(operation_id, operation);
    if (!added)
        return dispatch::fail_message(added.error().message());
    // Not awaited: the run reports through the operation.
    call.pools().blocking.post([context = service->run_context(), operation] { run_tool_setup_step(context, operation); });
    // Says only that the run was queued; its result has to be fetched through the status command.
    return dispatch::ok(seq);
}

dispatch::Outcome agent_tool_setup_status(dispatch::Invocation& call)
{
    auto operation_id = TRY(call.arg<std::string>("operationId"));
    auto service = TRY(call.state<CodingToolsService>(k_service));
    auto status = service->operations().status(operation_id);
    // An operation without a status answers null, not a failure, so callers must handle both.
    if (!status)
        return dispatch::ok_null();
    return dispatch::ok(*status);
}

dispatch::Outcome agent_tool_setup_reopen(dispatch::Invocation& call)
{
    auto operation_id = TRY(call.arg<std::string>("operationId"));
    auto service = TRY(call.state<CodingToolsService>(k_service));
    // Fails with its own text when there is no address to give, before the opener is looked up.
    auto url = service->operations().sign_in_url(operation_id);
    if (!url)
        return dispatch::fail_message(url.error().message());
    // Looked up by type through the shell rather than with TRY, so a missing opener and a failed
    // open give the user the same sentence.
    auto opener = call.shell().state<platform::Opener>();
    if (!opener || !opener->open(*url))
        return dispatch::fail_message("Couldn't open your browser.");
    return dispatch::ok_null();
}

dispatch::Outcome agent_tool_setup_cancel(dispatch::Invocation& call)
{
    auto operation_id = TRY(call.arg<std::string>("operationId"));
    auto service = TRY(call.state<CodingToolsService>(k_service));
    // Answers null whatever the id, so the caller must read the status to learn how the run ended.
    service->operations().cancel(operation_id);
    return dispatch::ok_null();
}

dispatch::Outcome agent_tool_setup_operations(dispatch::Invocation& call)
{
    auto service = TRY(call.state<CodingToolsService>(k_service));
    return dispatch::ok(service->operations().list());
}

} // namespace ai_tools
