// The AI tools' service: what the status command and the start-up clean-up
// share for the life of the application. Its constructor names what they
// depend on: the process owner that runs the version probes, the URL-scheme
// lookup, and the application's configuration folder (where the
// preferences file and the automation manifest live). It keeps no state of
// its own: every status is computed afresh.
//
// The application builds one (app::Services) and manages it; commands take
// it with `call.state<AiToolsService>("aiTools")`. Tests build their own.
//
// Thread-safety: any thread. A status blocks its thread for up to one
// version-probe limit; the clean-up for its file work.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "ai_tools/ai_tools_status.h"
#include "ai_tools/retired_automations.h"
#include "platform/process_owner.h"
#include "platform/url_schemes.h"

namespace ai_tools {

class AiToolsService {
public:
    // `processes` or `schemes` may be null (tests): then no version probe
    // runs, or no scheme counts as registered.
    AiToolsService(std::shared_ptr<platform::ProcessOwner> processes, std::shared_ptr<const platform::UrlSchemes> schemes,
        std::filesystem::path config_folder,
        std::chrono::nanoseconds probe_time_limit = platform::k_version_probe_time_limit);

    AiToolsService(const AiToolsService&) = delete;
    AiToolsService& operator=(const AiToolsService&) = delete;

    // The answer of `get_ai_tools_status`; never fails.
    AiToolsStatus status(const std::optional<AiToolsPreferenceScope>& scope) const;

    // The start-up clean-up over the configuration folder's files.
    util::Result<CleanupCounts> cleanup_retired_scheduler_automations() const;

    const std::filesystem::path& config_folder() const { return m_config_folder; }

private:
    const std::shared_ptr<platform::ProcessOwner> m_processes;
    const std::shared_ptr<const platform::UrlSchemes> m_schemes;
    const std::filesystem::path m_config_folder;
    const std::chrono::nanoseconds m_probe_time_limit;
};

} // namespace ai_tools
