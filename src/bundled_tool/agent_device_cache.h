// The cached reply of the tool's runner device query ("agent device
// --json"): one entry (the BundledToolService keeps the application's), the record
// and when it was read. Each
// reader says how old an entry it accepts; the reply depends on the tool's
// account, so a successful desktop sign-in empties the cache.
//
// Thread-safety: every member may be called from any thread. One mutex
// guards the entry and is never held while the tool runs, so two readers
// that find no usable entry both run it and the later result stays.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "util/json_text.h"
#include "util/mutex.h"
#include "util/result.h"

namespace bundled_tool {

class AgentDeviceCache {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;
    // One run of the tool: the reply object or its failure text.
    using Fetch = std::function<util::Result<util::Json>()>;

    explicit AgentDeviceCache(Clock clock = std::chrono::steady_clock::now);

    AgentDeviceCache(const AgentDeviceCache&) = delete;
    AgentDeviceCache& operator=(const AgentDeviceCache&) = delete;

    // A copy of the cached record while it is younger than `max_age` (any
    // age when none is given); otherwise the result of `fetch`, stored when
    // it succeeds. A failed fetch leaves the entry as it was.
    util::Result<util::Json> read(const Fetch& fetch, std::optional<std::chrono::nanoseconds> max_age);

    void invalidate();
    bool empty() const;

private:
    struct Entry {
        TimePoint read_at;
        util::Json record;
    };

    const Clock m_clock;
    mutable util::Mutex m_mutex;
    std::optional<Entry> m_entry GUARDED_BY(m_mutex);
};

} // namespace bundled_tool
