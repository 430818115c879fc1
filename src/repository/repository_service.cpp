/*
 * Serialises work on overlapping folders while unrelated folders proceed side by side. Requests
 * join one list in arrival order. Both enqueue and release rescan it under the mutex, mark as
 * running whatever no earlier entry blocks, and call those callbacks after unlocking. Each
 * callback receives a DestinationGuard, whose release removes the entry and starts the next scan.
 */
#include "repository/repository_service.h"

#include <algorithm>
#include <list>
#include <vector>

#include "util/log.h"
#include "util/mutex.h"

namespace repository {

namespace {

// Whether one of the two folders is the other or lies inside it.
bool meet(std::string_view a, std::string_view b)
{
    if (a.size() > b.size())
        std::swap(a, b);
    // A shared prefix counts only at a folder boundary: "/a/b" meets "/a/b/c" but not "/a/bc",
    // where the character at index 4 is 'c'. The ends_with test covers the root, since "/" meets
    // "/a" although no slash follows it.
    return b.starts_with(a) && (a.size() == b.size() || a.ends_with('/') || b[a.size()] == '/');
}

} // namespace

class DestinationTurns : public std::enable_shared_from_this<DestinationTurns> {
public:
    void enqueue(const std::string& key, RepositoryService::OnTurn on_turn)
    {
        std::vector<Ready> ready;
        {
            util::MutexLock guard(m_mutex);
            m_entries.push_back({m_next_id++, key, false, std::move(on_turn)});
            ready = take_ready();
        }
        // Callbacks run without the mutex because one may release its guard before returning,
        // which locks the mutex again.
        run(ready);
    }

    void release(std::uint64_t id)
    {
        std::vector<Ready> ready;
        {
            util::MutexLock guard(m_mutex);
            std::erase_if(m_entries, [id](const Entry& entry) { return entry.id == id; });
            ready = take_ready();
        }
        run(ready);
    }

private:
    struct Entry {
        std::uint64_t id;
        std::string key;
        bool running;
        RepositoryService::OnTurn on_turn;
    };
    struct Ready {
        std::uint64_t id;
        RepositoryService::OnTurn on_turn;
    };

    // The waiters that no earlier entry (running or waiting) stands in the
    // way of, now marked running.
    std::vector<Ready> take_ready() REQUIRES(m_mutex)
    {
        std::vector<Ready> ready;
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->running)
                continue;
            // Waiting entries block as well as running ones. With "/a/x" running and "/a" waiting,
            // a new "/a/y" queues behind "/a", so later requests cannot starve it.
            bool blocked = std::any_of(
                m_entries.begin(), it, [&](const Entry& earlier) { return meet(earlier.key, it->key); });
            if (blocked)
                continue;
            it->running = true;
            ready.push_back({it->id, std::move(it->on_turn)});
        }
        return ready;
    }

    void run(std::vector<Ready>& ready)
    {
        for (auto& turn : ready) {
            try {
                // If the callback throws, unwinding destroys the guard and frees the turn;
                // catching here lets the remaining turns still run.
                turn.on_turn(DestinationGuard(shared_from_this(), turn.id));
            } catch (const std::exception& error) {
                util::log::error(util::log::k_target, std::string("A destination waiter failed: ") + error.what());
            } catch (...) {
                util::log::error(util::log::k_target, "A destination waiter failed");
            }
        }
    }

    util::Mutex m_mutex;
    // In the order they asked; an entry stays until its turn is released.
    std::list<Entry> m_entries GUARDED_BY(m_mutex);
    std::uint64_t m_next_id GUARDED_BY(m_mutex) = 1;
};

DestinationGuard& DestinationGuard::operator=(DestinationGuard&& other) noexcept
{
    if (this != &other) {
        release();
        m_turns = std::move(other.m_turns);
        m_id = other.m_id;
    }
    return *this;
}

void DestinationGuard::release()
{
    // Moving the pointer out leaves it null, which makes a second release do nothing.
    if (auto turns = std::move(m_turns))
        turns->release(m_id);
}

RepositoryService::RepositoryService(std::shared_ptr<platform::ProcessOwner> owner, GitTimeLimits limits)
    : m_owner(std::move(owner))
    , m_limits(limits)
    , m_turns(std::make_shared<DestinationTurns>())
{
}

void RepositoryService::when_destination_free(const std::string& key, OnTurn on_turn)
{
    m_turns->enqueue(key, std::move(on_turn));
}

} // namespace repository
