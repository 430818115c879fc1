#include "ai_tools/ai_tools_commands.h"

#include "ai_tools/ai_tools_service.h"

namespace ai_tools {

dispatch::Outcome get_ai_tools_status(dispatch::Invocation& call)
{
    auto scope = TRY(call.optional_arg<AiToolsPreferenceScope>("scope"));
    auto service = TRY(call.state<AiToolsService>("aiTools"));
    // The version probes run the tools: never on the main thread. A stray
    // exception is answered as the dispatcher would answer it.
    return call.answer_on_blocking(dispatch::TaskFailure::of_command("get_ai_tools_status"),
        [service, scope = std::move(scope)] { return dispatch::ok(service->status(scope)); });
}

} // namespace ai_tools
