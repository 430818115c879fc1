// The repository service: what the repository commands share — the process
// owner git runs go through, their time limits, and first-come-first-served
// turns on destination folders, so that two preparations of one folder, or
// of a folder and one inside it, never overlap (the clean-up of a failed
// clone empties its whole destination).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/process_owner.h"
#include "repository/git.h"
#include "util/unique_function.h"

namespace repository {

class DestinationTurns;

// A turn on a destination, held until released or destroyed; move-only,
// and may be released on any thread.
class DestinationGuard {
public:
    DestinationGuard() = default;
    ~DestinationGuard() { release(); }
    DestinationGuard(DestinationGuard&& other) noexcept = default;
    DestinationGuard& operator=(DestinationGuard&& other) noexcept;
    DestinationGuard(const DestinationGuard&) = delete;
    DestinationGuard& operator=(const DestinationGuard&) = delete;

    // Lets the next waiters whose folders meet this one have their turn; a
    // no-op when already released.
    void release();

private:
    friend class DestinationTurns;
    DestinationGuard(std::shared_ptr<DestinationTurns> turns, std::uint64_t id)
        : m_turns(std::move(turns))
        , m_id(id)
    {
    }
    std::shared_ptr<DestinationTurns> m_turns;
    std::uint64_t m_id = 0;
};

class RepositoryService {
public:
    using OnTurn = util::UniqueFunction<void(DestinationGuard)>;

    explicit RepositoryService(std::shared_ptr<platform::ProcessOwner> owner, GitTimeLimits limits = {});

    RepositoryService(const RepositoryService&) = delete;
    RepositoryService& operator=(const RepositoryService&) = delete;

    GitRunner git() const { return {*m_owner, m_limits}; }

    // Runs `on_turn` with a turn on destination `key` (an absolute,
    // normalised path, destination_lock_key) once every earlier caller for
    // that folder, a folder inside it or one that holds it has released
    // its turn; at once when there is none (on this thread), else on the
    // thread that releases the last of them. An exception escaping
    // `on_turn` is logged and dropped (its turn is released).
    void when_destination_free(const std::string& key, OnTurn on_turn);

private:
    const std::shared_ptr<platform::ProcessOwner> m_owner;
    const GitTimeLimits m_limits;
    const std::shared_ptr<DestinationTurns> m_turns;
};

} // namespace repository
