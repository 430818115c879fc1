/*
 * Builds what the tool's commands share and passes runs on to the runner with the service's own
 * process owner and resources. The context, device cache and sign-in slot are made once, in the
 * constructor, and the pointers to the shared parts do not change afterwards. A device query goes
 * through the cache, which calls back into the service for a run only when it has no usable entry.
 */
#include "bundled_tool/bundled_tool_service.h"


#include "bundled_tool/runner.h"

namespace bundled_tool {

namespace {

BundledToolContext make_context(std::shared_ptr<platform::ProcessOwner> processes, std::filesystem::path resources,
    BundledToolAppIdentity identity, const platform::Clock& clock)
{
    BundledToolContext context;
    context.identifier = std::move(identity.identifier);
    context.desktop_version = std::move(identity.desktop_version);
    context.resources = std::move(resources);
    // Holds the clock by reference. Copies of the context share this state and can keep it alive
    // after the service, so the clock must outlive them too.
    context.state = std::make_shared<BundledToolState>([&clock] { return clock.now(); });
    context.processes = std::move(processes);
    return context;
}

} // namespace

BundledToolService::BundledToolService(std::shared_ptr<platform::ProcessOwner> processes, std::filesystem::path resources,
    BundledToolAppIdentity identity, const platform::Clock& clock)
    : m_context(make_context(std::move(processes), std::move(resources), std::move(identity), clock))
    , m_agent_devices(std::make_shared<AgentDeviceCache>([&clock] { return clock.now(); }))
    , m_sign_in(std::make_shared<SignInSlot>())
{
}

util::Result<std::shared_ptr<platform::ProcessOwner>> BundledToolService::process_owner() const
{
    // Checked here so that the run functions can dereference the owner they get.
    if (!m_context.processes)
        return util::fail(util::Error::io("Failed to run the bundled CLI: no process owner is managed"));
    return m_context.processes;
}

std::optional<std::filesystem::path> BundledToolService::bundled_cli_path() const
{
    return bundled_cli_path_in(m_context.resources);
}

util::Result<util::Json> BundledToolService::run_bundled_cli_json(std::optional<std::filesystem::path> working_dir,
    std::vector<std::string> args, platform::EnvPairs env) const
{
    // This local pointer shares ownership for the length of the run, which gets only a reference.
    auto owner = TRY(process_owner());
    return run_bundled_cli_json_in(*owner, m_context.resources, std::move(working_dir), std::move(args),
        std::move(env));
}

util::Result<util::Json> BundledToolService::run_bundled_cli_json(std::optional<std::filesystem::path> working_dir,
    std::vector<std::string> args, platform::EnvPairs env, const ReplyCheck& check) const
{
    auto owner = TRY(process_owner());
    return run_bundled_cli_json_in(*owner, m_context.resources, std::move(working_dir), std::move(args),
        std::move(env), check);
}

util::Result<util::Json> BundledToolService::read_agent_device(std::optional<std::chrono::nanoseconds> max_age) const
{
    // The lambda's use of this is sound because the fetch is called, if at all, before read
    // returns.
    return m_agent_devices->read(
        [this] { return run_bundled_cli_json(std::nullopt, {"agent", "device", "--json"}, {}); }, max_age);
}

} // namespace bundled_tool
