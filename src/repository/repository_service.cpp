#include "repository/repository_service.h"
#include "util/mutex.h"

namespace repository {

RepositoryService::RepositoryService(std::shared_ptr<platform::ProcessOwner> owner, GitTimeLimits limits)
    : m_owner(std::move(owner))
    , m_limits(limits)
{
}

void RepositoryService::when_destination_free(const std::string& key, util::FairLock::OnTurn on_turn)
{
    std::shared_ptr<util::FairLock> lock;
    {
        util::MutexLock guard(m_mutex);
        std::erase_if(m_locks, [](const auto& entry) { return entry.second.use_count() == 1; });
        auto& slot = m_locks[key];
        if (!slot)
            slot = std::make_shared<util::FairLock>();
        lock = slot;
    }
    // The continuation keeps its lock alive until it has run.
    lock->acquire_async([lock, on_turn = std::move(on_turn)](util::FairLock::Guard guard) mutable {
        on_turn(std::move(guard));
    });
}

} // namespace repository
