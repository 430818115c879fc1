/*
 * Serves a stored record under the lock, or runs the fetch with the lock released and then stores
 * what succeeded.
 */
#include "bundled_tool/agent_device_cache.h"
#include "util/mutex.h"

namespace bundled_tool {

AgentDeviceCache::AgentDeviceCache(Clock clock)
    : m_clock(std::move(clock))
{
}

util::Result<util::Json> AgentDeviceCache::read(const Fetch& fetch, std::optional<std::chrono::nanoseconds> max_age)
{
    {
        util::MutexLock lock(m_mutex);
        if (m_entry && (!max_age || m_clock() - m_entry->read_at < *max_age))
            return m_entry->record;
    }
    auto record = TRY(fetch());
    // Taken after the fetch returns, so the time a slow run takes does not count towards the
    // record's age.
    auto read_at = m_clock();
    util::MutexLock lock(m_mutex);
    m_entry = Entry{read_at, record};
    return record;
}

void AgentDeviceCache::invalidate()
{
    util::MutexLock lock(m_mutex);
    m_entry.reset();
}

bool AgentDeviceCache::empty() const
{
    util::MutexLock lock(m_mutex);
    return !m_entry;
}

} // namespace bundled_tool
