#include "ai_tools/ai_tools_commands.h"

#include "ai_tools/ai_tools_service.h"

namespace ai_tools {

dispatch::Outcome get_ai_tools_status(dispatch::Invocation& call)
{
    auto scope = TRY(call.optional_arg<AiToolsPreferenceScope>("scope"));
    auto service = TRY(call.state<AiToolsService>("aiTools"));
    return dispatch::ok(service->status(scope));
}

} // namespace ai_tools
