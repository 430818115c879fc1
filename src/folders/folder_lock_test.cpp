/*
 * Exercises the folder-change lock through PendingAnswer and a real thread pool. Work is queued
 * from the test thread, runs on pool threads, and its answers are collected by a responder that
 * wakes the waiting test. One test holds the first run at a gate to observe the queue and the
 * order of runs; the other lets a run throw and checks that the next still gets its turn.
 */
#include "folders/folder_lock.h"

#include "dispatch/pending_answer.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "util/mutex.h"

namespace folders {
namespace {

// Answers as the page would receive them, in settling order.
class Answers {
public:
    dispatch::DeferredAnswer make(std::string name)
    {
        shell::Responder responder([this, name](shell::Answer answer) {
            util::MutexLock lock(m_mutex);
            // Recorded as name, status and JSON, for example: thrower failed "Bundled CLI task
            // failed: boom", with the JSON quotes kept.
            m_settled.push_back(name + (answer.ok ? " ok " : " failed ") + answer.json);
            m_changed.notify_all();
        });
        return dispatch::DeferredAnswer(name, std::move(responder), m_gate, nullptr);
    }

    // Blocks until at least `count` answers have settled, with no time limit, then returns a copy
    // taken under the mutex.
    std::vector<std::string> wait_for(std::size_t count)
    {
        util::MutexLock lock(m_mutex);
        while (m_settled.size() < count)
            m_changed.wait(lock);
        return m_settled;
    }

private:
    std::shared_ptr<dispatch::AnswerGate> m_gate = std::make_shared<dispatch::AnswerGate>();
    util::Mutex m_mutex;
    util::CondVar m_changed;
    std::vector<std::string> m_settled GUARDED_BY(m_mutex);
};

// Queues `work` behind the folder-change lock as a command does.
template<typename Work>
void run_locked(FolderChangeLock& lock, util::ThreadPool& blocking, dispatch::DeferredAnswer answer, Work work,
    const char* failure_prefix)
{
    dispatch::PendingAnswer(std::move(answer), failure_prefix, blocking).run_locked(lock.fair_lock(), std::move(work));
}

// A gate the test opens by hand.
class Gate {
public:
    void open()
    {
        util::MutexLock lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void wait()
    {
        util::MutexLock lock(m_mutex);
        // The flag is tested in a loop because a condition variable may wake without a
        // notification; it also lets a wait that begins after open() return at once.
        while (!m_open)
            m_changed.wait(lock);
    }

private:
    util::Mutex m_mutex;
    util::CondVar m_changed;
    bool m_open GUARDED_BY(m_mutex) = false;
};

TEST(FolderChangeLockTest, QueuedWorkRunsOneAtATimeInArrivalOrderWithoutHoldingAThread)
{
    // Four threads for four pieces of work: the pool could run them all at once, so only the lock
    // can account for their order.
    util::ThreadPool blocking("test-blocking", 4);
    FolderChangeLock lock;
    Answers answers;
    Gate first_may_end;
    std::mutex log_mutex;
    std::vector<std::string> log;
    auto note = [&](std::string line) {
        std::lock_guard guard(log_mutex);
        log.push_back(std::move(line));
    };

    run_locked(lock, blocking, answers.make("first"), [&]() -> dispatch::Outcome {
        note("first starts");
        // Keeps the lock held until the test opens the gate, so the three runs queued next must
        // still be waiting when they are counted.
        first_may_end.wait();
        note("first ends");
        return dispatch::ok_null();
    }, "Task failed: ");
    for (const char* name : {"second", "third", "fourth"}) {
        run_locked(lock, blocking, answers.make(name), [&, name]() -> dispatch::Outcome {
            note(std::string(name) + " runs");
            // The text is the answer's JSON, so it carries its own quotes.
            return std::string("\"") + name + "\"";
        }, "Task failed: ");
    }
    // Three queued callers and no thread spent on them: this one returned.
    EXPECT_EQ(lock.waiting(), 3u);
    first_may_end.open();

    // The lock goes before the answer, so answers may cross; the runs may not.
    auto settled = answers.wait_for(4);
    std::sort(settled.begin(), settled.end());
    EXPECT_EQ(settled, (std::vector<std::string>{
                           "first ok null", "fourth ok \"fourth\"", "second ok \"second\"", "third ok \"third\""}));
    // Compared unsorted, since the order is what is being tested. Reading without log_mutex is
    // fine here: each run wrote its lines before its answer settled, and all four answers have
    // been seen.
    EXPECT_EQ(log, (std::vector<std::string>{"first starts", "first ends", "second runs", "third runs", "fourth runs"}));
}

TEST(FolderChangeLockTest, FailedWorkReleasesTheLockAndAnswersWithItsDescription)
{
    util::ThreadPool blocking("test-blocking", 2);
    FolderChangeLock lock;
    Answers answers;
    run_locked(lock, blocking, answers.make("thrower"), []() -> dispatch::Outcome {
        // If the exception left the lock held, the second run would never start and the wait for
        // two answers would not end.
        throw std::runtime_error("boom");
    }, "Bundled CLI task failed: ");
    run_locked(lock, blocking, answers.make("next"), [&]() -> dispatch::Outcome {
        // The lock is held here, so nobody else can take it.
        EXPECT_FALSE(lock.fair_lock().try_acquire());
        return dispatch::ok_null();
    }, "Bundled CLI task failed: ");

    auto settled = answers.wait_for(2);
    std::sort(settled.begin(), settled.end());
    EXPECT_EQ(settled, (std::vector<std::string>{"next ok null", "thrower failed \"Bundled CLI task failed: boom\""}));
    // Both runs released the lock before settling, so once both answers are in, it must be free to
    // take.
    EXPECT_TRUE(lock.fair_lock().try_acquire());
}

} // namespace
} // namespace folders
