#include "platform/version_probe.h"

#include <future>
#include <system_error>

#include "platform/supervisor.h"
#include "util/text.h"

namespace platform {

namespace {

// More than any version line; a reply cut off here is not a version.
constexpr std::uint64_t k_version_output_cap = 64 * 1024;

} // namespace

std::optional<std::string> probe_version(ProcessOwner& owner, const std::filesystem::path& program,
    std::chrono::nanoseconds time_limit)
{
    RunRequest probe;
    probe.command.program = program;
    probe.command.args = {"--version"};
    probe.stdin_mode = StdinMode::Null;
    probe.limits = {time_limit, std::chrono::nanoseconds(0), std::chrono::seconds(2)};
    probe.stdout_cap = k_version_output_cap;
    probe.stderr_cap = 0;
    auto output = supervise(owner, std::move(probe));
    if (!output || output->timed_out || !output->drained || output->stdout_truncated || !output->exit.success())
        return std::nullopt;
    std::string text = util::decode_utf8_lossy(output->stdout_bytes);
    std::string_view version = util::trim_unicode(text);
    if (version.empty())
        return std::nullopt;
    return std::string(version);
}

std::vector<std::optional<std::string>> probe_versions(ProcessOwner& owner,
    const std::vector<std::filesystem::path>& programs, std::chrono::nanoseconds time_limit)
{
    std::vector<std::optional<std::string>> versions(programs.size());
    std::vector<std::future<std::optional<std::string>>> others;
    others.reserve(programs.size());
    // The calling thread runs the first probe itself; the others get a thread each.
    for (std::size_t i = 1; i < programs.size(); ++i) {
        try {
            others.push_back(std::async(std::launch::async,
                [&owner, &program = programs[i], time_limit] { return probe_version(owner, program, time_limit); }));
        } catch (const std::system_error&) {
            // No thread to spare: this one waits its turn on the calling thread.
            others.push_back(std::async(std::launch::deferred,
                [&owner, &program = programs[i], time_limit] { return probe_version(owner, program, time_limit); }));
        }
    }
    if (!programs.empty())
        versions[0] = probe_version(owner, programs[0], time_limit);
    for (std::size_t i = 0; i < others.size(); ++i)
        versions[i + 1] = others[i].get();
    return versions;
}

} // namespace platform
