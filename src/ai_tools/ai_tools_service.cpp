/*
 * Passes both calls on to free functions, handing them the layers, time limit and folder that were
 * fixed at construction.
 */
#include "ai_tools/ai_tools_service.h"

namespace ai_tools {

AiToolsService::AiToolsService(std::shared_ptr<platform::ProcessOwner> processes,
    std::shared_ptr<const platform::UrlSchemes> schemes, std::filesystem::path config_folder,
    std::chrono::nanoseconds probe_time_limit)
    : m_processes(std::move(processes))
    , m_schemes(std::move(schemes))
    , m_config_folder(std::move(config_folder))
    , m_probe_time_limit(probe_time_limit)
{
}

AiToolsStatus AiToolsService::status(const std::optional<AiToolsPreferenceScope>& scope) const
{
    // The layers hold bare pointers, which may be null; the service's shared pointers keep both
    // objects alive until the call returns.
    DetectionLayers layers{m_schemes.get(), m_processes.get(), m_probe_time_limit};
    return compute_ai_tools_status(layers, scope);
}

util::Result<CleanupCounts> AiToolsService::cleanup_retired_scheduler_automations() const
{
    return ai_tools::cleanup_retired_scheduler_automations(m_config_folder);
}

} // namespace ai_tools
