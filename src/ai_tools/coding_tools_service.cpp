/*
 * Builds the state that the AI tool commands share and gives each set-up run a fresh copy of it.
 * The constructor stores the process owner, the device reader, the settings and the environment
 * reader, then builds the tool lookup from the two readers. run_context copies these into a value
 * for one run and reads HOME at that moment.
 */
#include "ai_tools/coding_tools_service.h"

#include "platform/environment.h"
#include "util/text.h"

namespace ai_tools {

CodingToolsSettings CodingToolsSettings::standard()
{
    CodingToolsSettings settings;
    settings.handoff = HandoffSettings::standard();
    settings.sources = ToolSources::standard();
    settings.sign_in_domains = standard_sign_in_domains();
    return settings;
}

CodingToolsService::CodingToolsService(std::shared_ptr<platform::ProcessOwner> processes, ReadAgentDevice read_agent_device,
    CodingToolsSettings settings, ReadEnvironment read_environment)
    : m_processes(std::move(processes))
    , m_read_agent_device(std::move(read_agent_device))
    , m_settings(std::move(settings))
    , m_read_environment(read_environment
              ? std::move(read_environment)
              : ReadEnvironment([](const char* name) { return platform::environment::get(name); }))
    , m_lookup{[read = m_read_environment]() -> std::optional<std::string> {
                   // Reads PATH at each lookup through its own copy of the reader, so
                   // m_read_environment must stay declared before m_lookup. A PATH that is not
                   // valid UTF-8 is reported like one that is not set.
                   auto path = read("PATH");
                   if (path && !util::is_valid_utf8(*path))
                       return std::nullopt;
                   return path;
               },
          m_read_agent_device}
{
}

ToolSetupRunContext CodingToolsService::run_context() const
{
    ToolSetupRunContext context;
    context.processes = m_processes;
    context.lookup = m_lookup;
    context.sources = m_settings.sources;
    context.sign_in_domains = m_settings.sign_in_domains;
    context.download = m_settings.download;
    // With HOME unset or empty, working_dir keeps its default.
    if (auto home = m_read_environment("HOME"); home && !home->empty())
        context.working_dir = *home;
    context.install_time_limit = m_settings.install_time_limit;
    context.sign_in_time_limit = m_settings.sign_in_time_limit;
    return context;
}

} // namespace ai_tools
