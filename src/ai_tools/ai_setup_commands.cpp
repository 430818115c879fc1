/*
 * Turns page commands into calls on the shared AiSetupService. Each handler reads its arguments
 * and the service first, so a bad request fails at once; slow work then goes to the blocking pool
 * in a closure that holds the service. A set-up run is also registered under its operation id,
 * which is how cancel_ai_tool_setup, arriving as a separate command, reaches it. Inspection skips
 * that registration and can go on beside a run.
 */
#include "ai_tools/ai_setup_commands.h"

#include <exception>
#include <memory>

#include "ai_tools/agent_pane_device.h"
#include "ai_tools/ai_setup_service.h"
#include "ai_tools/claude_restart.h"
#include "dispatch/supervised_failure.h"

namespace ai_tools {

using dispatch::answer;

namespace {

constexpr std::string_view k_service = "aiSetup";

// The answer for a run that configure ended with a Cancelled error. The remaining members keep
// their defaults and reach the page as null.
records::McpConnectionState cancelled_state()
{
    records::McpConnectionState state;
    state.state = "cancelled";
    state.message = "Connection cancelled. Review the current configuration before retrying.";
    return state;
}

} // namespace

dispatch::Outcome agent_pane_device(dispatch::Invocation& call)
{
    auto service = TRY(call.state<AiSetupService>(k_service));
    return call.answer_on_blocking(dispatch::k_cli_task_failed,
        [service]() -> dispatch::Outcome {
            // AgentPane sets no age limit, so once a record is cached this answers from it without
            // running the tool.
            auto record = service->read_agent_device(runner_device_max_age(RunnerDeviceCaller::AgentPane));
            if (!record)
                return dispatch::fail_message(record.error().message());
            return dispatch::ok(*record);
        });
}

dispatch::Outcome run_ai_tool_setup(dispatch::Invocation& call)
{
    McpSetupRequest request;
    request.tool = TRY(call.arg<std::string>("tool"));
    request.mcp_url = TRY(call.arg<std::string>("mcpUrl"));
    auto operation_id = TRY(call.arg<std::string>("operationId"));
    auto action = TRY(call.arg<std::string>("action"));
    bool replace = TRY(call.arg<bool>("replace"));
    request.account_id = TRY(call.arg<std::string>("accountId"));
    request.user_id = TRY(call.arg<std::string>("userId"));
    auto service = TRY(call.state<AiSetupService>(k_service));
    // Comes after all arguments are read, so a missing one is reported ahead of an unsupported
    // action. The action is not passed on: both names lead to the same configure call.
    if ((action != "configure" && action != "authorize") || !is_setup_tool(request.tool))
        return dispatch::fail_message("Unsupported setup action");

    // Refused while another set-up is registered, whatever its id. On success it yields the cancel
    // handle that the run watches.
    auto cancel = service->operations().add(operation_id);
    if (!cancel)
        return dispatch::fail_message(cancel.error().message());
    // Removed when the run has ended, however it ended, before it answers.
    struct Registration {
        Registration(std::shared_ptr<AiSetupService> s, std::string id)
            : service(std::move(s))
            , operation_id(std::move(id))
        {
        }
        ~Registration() { service->operations().remove(operation_id); }
        std::shared_ptr<AiSetupService> service;
        std::string operation_id;
    };
    // Shared, so that copies of the closure still amount to one removal, and a closure destroyed
    // without running removes the entry as well.
    auto registration = std::make_shared<Registration>(service, operation_id);
    return call.answer_on_blocking(dispatch::TaskFailure::fixed("Setup command failed"),
        [registration = std::move(registration), request, cancel = *cancel, replace]() mutable -> dispatch::Outcome {
            // Moved out of the closure so that the reset below can end the registration. Left in
            // the capture, it would last as long as the closure, and a page starting its next
            // set-up on receiving the answer could be refused.
            auto ended = std::move(registration);
            auto state = ended->service->configure(request, cancel, replace);
            ended.reset();
            // Cancelling is an outcome the page asked for, so it is answered as a success with a
            // state. Other errors stay failures.
            if (!state && state.error().kind() == util::ErrorKind::Cancelled)
                return dispatch::ok(cancelled_state());
            return answer(state);
        });
}

// A preview changes nothing and has no operation id, hence no registration and no way to cancel
// it. The tool name is not checked against is_setup_tool here: "cursor" can be previewed but not
// set up.
dispatch::Outcome inspect_ai_tool_setup(dispatch::Invocation& call)
{
    McpSetupRequest request;
    request.tool = TRY(call.arg<std::string>("tool"));
    request.mcp_url = TRY(call.arg<std::string>("mcpUrl"));
    request.account_id = TRY(call.arg<std::string>("accountId"));
    request.user_id = TRY(call.arg<std::string>("userId"));
    auto service = TRY(call.state<AiSetupService>(k_service));
    return call.answer_on_blocking(dispatch::TaskFailure::fixed("Setup inspection failed"),
        [service, request] { return answer(service->preview(request)); });
}

dispatch::Outcome cancel_ai_tool_setup(dispatch::Invocation& call)
{
    auto operation_id = TRY(call.arg<std::string>("operationId"));
    auto service = TRY(call.state<AiSetupService>(k_service));
    // An id that is not running is no error: the answer is null either way, since the run may have
    // just ended.
    service->operations().cancel(operation_id);
    return dispatch::ok_null();
}

dispatch::Outcome detect_ai_mcp_apps(dispatch::Invocation& call)
{
    auto service = TRY(call.state<AiSetupService>(k_service));
    // detect_apps has no failure to pass on; when the tool is absent or its output unusable, the
    // page gets an empty list.
    return call.answer_on_blocking(dispatch::TaskFailure::fixed("App detection was unavailable"),
        [service]() -> dispatch::Outcome { return dispatch::ok(service->detect_apps()); });
}

dispatch::Outcome restart_ai_mcp_app(dispatch::Invocation& call)
{
    auto tool = TRY(call.arg<std::string>("tool"));
    auto service = TRY(call.state<AiSetupService>(k_service));
    // An exact comparison made before any work is queued, so "claude_desktop" and "Claude-desktop"
    // are refused as well.
    if (tool != "claude-desktop")
        return dispatch::fail_message("Restart is unavailable for this app. Restart it after saving your work.");
    return call.answer_on_blocking(dispatch::TaskFailure::fixed("Could not restart Claude Desktop"),
        [service] { return answer(service->restart_claude_desktop()); });
}

} // namespace ai_tools
