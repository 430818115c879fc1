/*
 * Keeps the last device record the bundled CLI returned, shared by the whole process, so that
 * repeated reads needn't run the tool again.
 */
#include "cli/agent_device_cache.h"

#include "cli/runner.h"
#include "shell/shell.h"

namespace cli {

AgentDeviceCache::AgentDeviceCache(Clock clock)
    : m_clock(std::move(clock))
{
}

// Without `max_age` an entry of any age will do; with one, an entry exactly that old is already
// stale. The lock isn't held during the fetch, so callers that miss together each run it.
util::Result<util::Json> AgentDeviceCache::read(const Fetch& fetch, std::optional<std::chrono::nanoseconds> max_age)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_entry && (!max_age || m_clock() - m_entry->read_at < *max_age))
            return m_entry->record;
    }
    // A failed fetch returns here and leaves the earlier entry in place.
    auto record = TRY(fetch());
    auto read_at = m_clock();
    std::lock_guard lock(m_mutex);
    m_entry = Entry{read_at, record};
    return record;
}

void AgentDeviceCache::invalidate()
{
    std::lock_guard lock(m_mutex);
    m_entry.reset();
}

bool AgentDeviceCache::empty() const
{
    std::lock_guard lock(m_mutex);
    return !m_entry;
}

AgentDeviceCache& agent_device_cache()
{
    // Never destroyed: detached sign-in waiters may reach it during exit.
    static AgentDeviceCache* cache = new AgentDeviceCache;
    return *cache;
}

util::Result<util::Json> read_agent_device(const shell::Shell& shell, std::optional<std::chrono::nanoseconds> max_age)
{
    return agent_device_cache().read(
        [&shell] { return run_bundled_cli_json(shell, std::nullopt, {"agent", "device", "--json"}, {}); }, max_age);
}

void invalidate_agent_device_cache() { agent_device_cache().invalidate(); }

} // namespace cli
