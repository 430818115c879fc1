// A command's answer on its way through the blocking pool: the one way a
// command answers from blocking work (Invocation::answer_on_blocking), so
// that no worker ever waits for it.
//
// The work runs on a blocking-pool thread (behind a first-come-first-served
// lock where the command needs one) and its result settles the answer from
// there: an Outcome as it is, a Result<T> (or any tl::expected) through
// dispatch::answer(), any other value by its writer, nothing as "null". An
// exception escaping the work is answered by the command's TaskFailure,
// usually a prefix naming the task followed by the exception's description.
//
// Thread-safety: a PendingAnswer is a shared handle; copies may be used on
// any thread, and the first settle counts.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dispatch/deferred_answer.h"
#include "dispatch/outcome.h"
#include "util/fair_lock.h"
#include "util/mutex.h"
#include "util/task_failure.h"
#include "util/thread_pool.h"

namespace dispatch {

// How an exception escaping a command's blocking work is answered.
class TaskFailure {
public:
    // `prefix` and the exception's description ("… task failed: " + what()).
    TaskFailure(const char* prefix) : m_text(prefix) { }
    TaskFailure(std::string_view prefix) : m_text(prefix) { }
    TaskFailure(const std::string& prefix) : m_text(prefix) { }

    // One fixed message, whatever the exception.
    static TaskFailure fixed(std::string text)
    {
        TaskFailure failure(text);
        failure.m_fixed = true;
        return failure;
    }

    // What the dispatcher answers for an exception escaping a body:
    // "Command <name> failed: " and the description ("Command <name>
    // failed" for one that is not a std::exception).
    static TaskFailure of_command(const std::string& command)
    {
        TaskFailure failure("Command " + command + " failed");
        failure.m_command = true;
        return failure;
    }

    // `prefix` and the description, shaped into the command's own failure
    // (a typed domain error's record).
    static TaskFailure shaped(std::string_view prefix, std::function<Failure(std::string)> shape)
    {
        TaskFailure failure(prefix);
        failure.m_shape = std::move(shape);
        return failure;
    }

    // REQUIRES: called inside a catch block.
    Failure operator()() const
    {
        std::string text = m_fixed ? m_text : m_command ? command_failure() : util::current_task_failure(m_text);
        return m_shape ? m_shape(std::move(text)) : Failure::message(std::move(text));
    }

private:
    std::string command_failure() const
    {
        try {
            throw;
        } catch (const std::exception& error) {
            return m_text + ": " + error.what();
        } catch (...) {
            return m_text;
        }
    }

    std::string m_text;
    bool m_fixed = false;
    bool m_command = false;
    std::function<Failure(std::string)> m_shape;
};

class PendingAnswer {
public:
    PendingAnswer(DeferredAnswer answer, TaskFailure failure, util::ThreadPool& blocking)
        : m_state(std::make_shared<State>(std::move(answer), std::move(failure), blocking))
    {
    }

    // Runs `work` on this thread; its result, or the task failure, is the
    // answer.
    template<typename Work>
    void finish(Work&& work)
    {
        settle(run(work));
    }

    // Answers `outcome`; false when already settled.
    bool settle(Outcome outcome)
    {
        util::MutexLock lock(m_state->mutex);
        return m_state->answer.settle(std::move(outcome));
    }

    // Queues `work` on the blocking pool and answers from there. Work that
    // takes a PendingAnswer hands the answer on itself (to a lock's turn,
    // with finish()); only an exception escaping it is answered here.
    template<typename Work>
    void run_on_blocking(Work work)
    {
        auto shared = std::make_shared<Work>(std::move(work));
        m_state->blocking.post([self = *this, shared]() mutable {
            if constexpr (std::is_invocable_v<Work&, PendingAnswer>) {
                try {
                    (*shared)(self);
                } catch (...) {
                    self.settle(tl::unexpected(self.m_state->failure()));
                }
            } else {
                self.finish(*shared);
            }
        });
    }

    // Queues `work` behind `lock` (first come, first served; no thread
    // waits): when its turn comes the work runs on the blocking pool with
    // the lock held, the lock is released as soon as it returns, and only
    // then is the answer settled. `lock` must outlive the queued work.
    template<typename Work>
    void run_locked(util::FairLock& lock, Work work)
    {
        auto shared = std::make_shared<Work>(std::move(work));
        lock.acquire_async([self = *this, shared](util::FairLock::Guard guard) mutable {
            auto held = std::make_shared<util::FairLock::Guard>(std::move(guard));
            self.m_state->blocking.post([self, shared, held]() mutable {
                Outcome outcome = self.run(*shared);
                held->release();
                self.settle(std::move(outcome));
            });
        });
    }

private:
    struct State {
        State(DeferredAnswer a, TaskFailure f, util::ThreadPool& pool)
            : answer(std::move(a))
            , failure(std::move(f))
            , blocking(pool)
        {
        }
        util::Mutex mutex; // serialises settles
        DeferredAnswer answer GUARDED_BY(mutex);
        const TaskFailure failure;
        util::ThreadPool& blocking;
    };

    template<typename Work>
    Outcome run(Work& work)
    {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
                work();
                return ok_null();
            } else {
                return answer_of(work());
            }
        } catch (...) {
            return tl::unexpected(m_state->failure());
        }
    }

    std::shared_ptr<State> m_state;
};

} // namespace dispatch
