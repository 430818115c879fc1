// The repository service: what the repository commands share — the process
// owner git runs go through, their time limits, and one first-come-first-
// served lock per destination folder, so two preparations of one folder
// never overlap.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/process_owner.h"
#include "repository/git.h"
#include "util/fair_lock.h"
#include "util/mutex.h"

namespace repository {

class RepositoryService {
public:
    explicit RepositoryService(std::shared_ptr<platform::ProcessOwner> owner, GitTimeLimits limits = {});

    RepositoryService(const RepositoryService&) = delete;
    RepositoryService& operator=(const RepositoryService&) = delete;

    GitRunner git() const { return {*m_owner, m_limits}; }

    // Runs `on_turn` with the lock of destination `key` once every earlier
    // caller for that key has released it; at once when it is free (on this
    // thread), else on the thread that releases it.
    void when_destination_free(const std::string& key, util::FairLock::OnTurn on_turn);

private:
    const std::shared_ptr<platform::ProcessOwner> m_owner;
    const GitTimeLimits m_limits;
    util::Mutex m_mutex;
    // A lock lives while someone holds or awaits it.
    std::map<std::string, std::shared_ptr<util::FairLock>> m_locks GUARDED_BY(m_mutex);
};

} // namespace repository
