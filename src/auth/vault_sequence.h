// The order of the page's vault commands: each runs on the blocking pool,
// one at a time, in the order the page sent them (first come, first
// served: no thread waits for its turn). The end of the vault's opening
// runs first, so a command that comes while the store is still being
// asked waits behind it instead of finding no vault.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <memory>

#include "auth/vault.h"
#include "util/fair_lock.h"
#include "util/mutex.h"
#include "util/thread_pool.h"

namespace auth {

class VaultSequence : public std::enable_shared_from_this<VaultSequence> {
public:
    util::FairLock& lock() { return m_lock; }

    // Runs `finish` (OpenedVault::finish) first in the sequence, on `pool`.
    // When it fails (an exception counts as OPEN_FAILED), `failed` gets the
    // code on the pool's thread and the sequence stays held for good: no
    // command reaches a store that the vault refused. REQUIRES: held by a
    // shared_ptr.
    void finish_opening(OpenedVault::Finish finish, util::ThreadPool& pool,
        std::function<void(AuthVaultErrorCode)> failed);

private:
    // Declared before the lock so that the lock, and the commands still
    // queued on it, are gone when this guard lets go.
    util::Mutex m_mutex;
    util::FairLock::Guard m_refused GUARDED_BY(m_mutex);
    util::FairLock m_lock;
};

} // namespace auth
