/*
 * Works out whether the tool found on PATH is the one bundled with the application and which
 * repair fits. Computing a status runs the programs to learn their versions and reduces the
 * findings to a few yes/no facts, from which a separate function picks state and repair. A check
 * goes through a cache first, since computing is costly. The cache entry and the install error
 * text are each guarded by their own mutex.
 */
#include "bundled_tool/status.h"

#include "bundled_tool/runner.h"
#include "bundled_tool/shim.h"
#include "config/app_config.h"
#include "platform/path_search.h"
#include "util/mutex.h"
#include "util/path_text.h"

namespace bundled_tool {

namespace {

namespace fs = std::filesystem;

using util::path_text;

} // namespace

// An empty clock is replaced by the steady one, which does not jump when the system time is
// changed, so ages cannot turn negative.
BundledToolStatusCache::BundledToolStatusCache(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
}

void BundledToolStatusCache::store(const CliStatus& status)
{
    // The clock is read before the lock is taken, so a supplied clock never runs under the mutex.
    auto now = m_clock();
    util::MutexLock lock(m_mutex);
    m_entry = Entry{now, status};
}

std::optional<CliStatus> BundledToolStatusCache::cached() const
{
    auto now = m_clock();
    util::MutexLock lock(m_mutex);
    if (!m_entry)
        return std::nullopt;
    // Rounds down to whole seconds: an entry 4.9 seconds old counts as 4. It expires as soon as
    // the whole seconds equal the limit.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - m_entry->stored_at);
    if (age >= k_cli_status_max_age)
        return std::nullopt;
    return m_entry->status;
}

void BundledToolStatusCache::invalidate()
{
    util::MutexLock lock(m_mutex);
    m_entry.reset();
}

std::optional<std::string> AutomaticInstallError::get() const
{
    util::MutexLock lock(m_mutex);
    return m_text;
}

void AutomaticInstallError::set(std::optional<std::string> text)
{
    util::MutexLock lock(m_mutex);
    m_text = std::move(text);
}

bool BundledToolContext::is_dev_build() const { return config::is_development_identifier(identifier); }

// The tests go from strongest to weakest. The bundled file with another version is stale and
// repaired automatically; a foreign file stays unmanaged even when its version is equal.
CliDecision decide_cli_state(bool found_on_path, bool matches_desktop_tool, bool matches_shim, bool versions_equal)
{
    if (!found_on_path)
        return {CliInstallState::Missing, CliRepairAction::Install};
    if (matches_desktop_tool && versions_equal)
        return {CliInstallState::Current, CliRepairAction::None};
    if (matches_desktop_tool || matches_shim)
        return {CliInstallState::StaleHalvetsBundle, CliRepairAction::AutoRepair};
    return {CliInstallState::UnmanagedBinary, CliRepairAction::ManualReplace};
}

// Describes the bundled tool as the installed one: PATH is not searched, and no repair is offered
// even when the tool is missing.
CliStatus dev_build_cli_status(const std::optional<fs::path>& tool, const std::optional<std::string>& version,
    const std::string& desktop_version)
{
    CliStatus status;
    status.cli_available = tool.has_value();
    status.cli_installed = tool.has_value();
    status.target_path = tool ? path_text(*tool) : std::string();
    if (tool)
        status.source_path = path_text(*tool);
    status.bundled_version = version;
    status.installed_version = version;
    status.install_state = tool ? CliInstallState::Current : CliInstallState::Missing;
    status.repair_action = CliRepairAction::None;
    status.desktop_version = desktop_version;
    status.version = version;
    return status;
}

CliStatus compute_cli_status(const BundledToolContext& context)
{
    auto tool = bundled_cli_path_in(context.resources);
    std::optional<std::string> bundled_version;
    // Without a process owner nothing can be run, so the version stays unknown.
    auto probe = [&context](const fs::path& program) -> std::optional<std::string> {
        if (!context.processes)
            return std::nullopt;
        return bundled_cli_version(*context.processes, program, context.probe_time_limit);
    };
    if (tool)
        bundled_version = probe(*tool);
    if (context.is_dev_build())
        return dev_build_cli_status(tool, bundled_version, context.desktop_version);

    auto found = platform::find_on_path("halvets");
    std::optional<std::string> installed_version;
    if (found)
        installed_version = probe(*found);
    auto shim = standalone_cli_shim();

    bool matches_tool = found && tool && same_file_path(*found, *tool);
    bool matches_shim = found && shim && same_file_path(*found, shim->command_file);
    // Two unknown versions do not count as equal. If a probe fails, even the bundled file itself
    // comes out as stale.
    bool versions_equal = bundled_version && installed_version && *bundled_version == *installed_version;
    auto decision = decide_cli_state(found.has_value(), matches_tool, matches_shim, versions_equal);

    CliStatus status;
    status.cli_available = tool.has_value();
    status.cli_installed = found.has_value();
    status.target_path = "PATH";
    if (tool)
        status.source_path = path_text(*tool);
    status.bundled_version = bundled_version;
    status.installed_version = installed_version;
    status.install_state = decision.state;
    status.repair_action = decision.action;
    status.desktop_version = context.desktop_version;
    status.version = installed_version;
    // A missing tool gets no warning; its state already says so.
    if (found && decision.state != CliInstallState::Current)
        status.warning = std::string(k_cli_mismatch_warning);
    status.automatic_install_error = context.state->install_error.get();
    return status;
}

CliStatus cli_status_for_check(const BundledToolContext& context)
{
    if (auto cached = context.state->status_cache.cached())
        return *cached;
    auto status = compute_cli_status(context);
    // The stored copy keeps the install error as it was when computed. A later change shows after
    // the entry expires or is invalidated.
    context.state->status_cache.store(status);
    return status;
}

} // namespace bundled_tool
