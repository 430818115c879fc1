/*
 * Queues the end of the vault's opening on the fair lock, runs it on the pool, and then either
 * releases the lock or keeps it.
 */
#include "auth/vault_sequence.h"

namespace auth {

void VaultSequence::finish_opening(OpenedVault::Finish finish, util::ThreadPool& pool,
    std::function<void(AuthVaultErrorCode)> failed)
{
    m_lock.acquire_async([self = shared_from_this(), &pool, finish = std::move(finish), failed = std::move(failed)](
                             util::FairLock::Guard guard) mutable {
        // The pool task's closure is const, so the guard sits behind a pointer, where it can still
        // be released or moved out.
        auto held = std::make_shared<util::FairLock::Guard>(std::move(guard));
        pool.post([self, held, finish = std::move(finish), failed = std::move(failed)] {
            tl::expected<void, AuthVaultErrorCode> finished;
            try {
                finished = finish();
            } catch (...) {
                finished = tl::unexpected(AuthVaultErrorCode::OpenFailed);
            }
            if (finished) {
                held->release();
                return;
            }
            {
                // The guard is parked before the callback runs, so the sequence is already closed
                // when the caller hears of the failure.
                util::MutexLock lock(self->m_mutex);
                self->m_refused = std::move(*held);
            }
            failed(finished.error());
        });
    });
}

} // namespace auth
