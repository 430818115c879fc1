#include "util/fair_lock.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <string>

#include "util/log.h"
#include "util/mutex.h"

namespace util {

struct FairLock::Waiter {
    OnTurn on_turn;      // guarded by State::mutex until taken
    bool queued = true;  // guarded by State::mutex
    // Destroyed with the waiter, never under State::mutex: its destructor
    // waits for a stop callback running on another thread.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

struct FairLock::State : std::enable_shared_from_this<FairLock::State> {
    Mutex mutex;
    bool held GUARDED_BY(mutex) = false;
    std::deque<std::shared_ptr<Waiter>> queue GUARDED_BY(mutex);
    // A guard released inside a continuation on the thread that is running
    // it; that thread hands the lock on when the continuation returns, so
    // a chain of continuations does not grow the stack.
    bool release_pending GUARDED_BY(mutex) = false;

    void release();
    // Runs `on_turn` with the lock, then keeps handing it on while the
    // continuations release it synchronously.
    void run_turns(OnTurn on_turn);
    // Removes a queued waiter; false when its turn had already come.
    bool cancel(const std::shared_ptr<Waiter>& waiter);
    // Takes the next continuation, or frees the lock.
    OnTurn next_turn_locked(std::shared_ptr<Waiter>& taken) REQUIRES(mutex);
};

namespace {

thread_local const void* t_running_turn = nullptr;

} // namespace

FairLock::OnTurn FairLock::State::next_turn_locked(std::shared_ptr<Waiter>& taken)
{
    if (queue.empty()) {
        held = false;
        return {};
    }
    taken = std::move(queue.front());
    queue.pop_front();
    taken->queued = false;
    return std::move(taken->on_turn);
}

void FairLock::State::release()
{
    std::shared_ptr<Waiter> taken;
    OnTurn next;
    {
        MutexLock lock(mutex);
        if (t_running_turn == this) {
            release_pending = true;
            return;
        }
        next = next_turn_locked(taken);
    }
    if (next)
        run_turns(std::move(next));
}

void FairLock::State::run_turns(OnTurn on_turn)
{
    while (on_turn) {
        const void* outer = std::exchange(t_running_turn, this);
        try {
            on_turn(Guard(shared_from_this()));
        } catch (const std::exception& error) {
            log::error(log::k_target, std::string("A lock waiter failed: ") + error.what());
        } catch (...) {
            log::error(log::k_target, "A lock waiter failed");
        }
        t_running_turn = outer;
        on_turn = nullptr;
        std::shared_ptr<Waiter> taken;
        {
            MutexLock lock(mutex);
            if (!std::exchange(release_pending, false))
                return;
            on_turn = next_turn_locked(taken);
        }
    }
}

bool FairLock::State::cancel(const std::shared_ptr<Waiter>& waiter)
{
    OnTurn dropped;
    {
        MutexLock lock(mutex);
        if (!waiter->queued)
            return false;
        waiter->queued = false;
        queue.erase(std::find(queue.begin(), queue.end(), waiter));
        dropped = std::move(waiter->on_turn);
    }
    return true;
}

FairLock::Guard& FairLock::Guard::operator=(Guard&& other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void FairLock::Guard::release()
{
    if (auto state = std::move(m_state))
        state->release();
}

FairLock::FairLock() : m_state(std::make_shared<State>()) { }

FairLock::~FairLock()
{
    std::deque<std::shared_ptr<Waiter>> dropped;
    {
        MutexLock lock(m_state->mutex);
        dropped.swap(m_state->queue);
        for (auto& waiter : dropped)
            waiter->queued = false;
    }
}

std::optional<FairLock::Guard> FairLock::try_acquire()
{
    MutexLock lock(m_state->mutex);
    if (m_state->held)
        return std::nullopt;
    m_state->held = true;
    return Guard(m_state);
}

std::optional<FairLock::Guard> FairLock::acquire(std::stop_token stop)
{
    struct Slot {
        Mutex mutex;
        // The _any form, for its stop-token wait.
        std::condition_variable_any granted;
        std::optional<Guard> guard GUARDED_BY(mutex);
    };
    auto slot = std::make_shared<Slot>();
    auto waiter = std::make_shared<Waiter>();
    waiter->on_turn = [slot](Guard guard) {
        MutexLock lock(slot->mutex);
        slot->guard = std::move(guard);
        slot->granted.notify_all();
    };
    {
        MutexLock lock(m_state->mutex);
        if (!m_state->held) {
            m_state->held = true;
            return Guard(m_state);
        }
        if (stop.stop_requested())
            return std::nullopt;
        m_state->queue.push_back(waiter);
    }
    MutexLock lock(slot->mutex);
    auto granted = [&]() REQUIRES(slot->mutex) { return slot->guard.has_value(); };
    slot->granted.wait(lock, stop, granted);
    if (!slot->guard) {
        lock.unlock();
        if (m_state->cancel(waiter))
            return std::nullopt;
        // Its turn came while it was leaving: take the lock after all.
        lock.lock();
        slot->granted.wait(lock, granted);
    }
    return std::move(slot->guard);
}

void FairLock::acquire_async(OnTurn on_turn, std::stop_token stop)
{
    auto waiter = std::make_shared<Waiter>();
    {
        MutexLock lock(m_state->mutex);
        if (m_state->held) {
            if (stop.stop_requested())
                return;
            waiter->on_turn = std::move(on_turn);
            m_state->queue.push_back(waiter);
        } else {
            m_state->held = true;
        }
    }
    if (on_turn) {
        m_state->run_turns(std::move(on_turn));
        return;
    }
    if (!stop.stop_possible())
        return;
    std::weak_ptr<State> weak_state = m_state;
    std::weak_ptr<Waiter> weak_waiter = waiter;
    // Runs at once when a stop was asked for since the check above.
    waiter->on_stop.emplace(stop, std::function<void()>([weak_state, weak_waiter] {
        auto state = weak_state.lock();
        auto self = weak_waiter.lock();
        if (state && self)
            state->cancel(self);
    }));
}

std::size_t FairLock::waiting() const
{
    MutexLock lock(m_state->mutex);
    return m_state->queue.size();
}

} // namespace util
