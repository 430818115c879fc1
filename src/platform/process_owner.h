// The process owner: the one component through which the program starts
// every child, and which ends everything a run contains.
//
// Containment: a run that contains its descendants has a keeper process of
// its own (platform/process.h): a child subreaper that holds the run's
// whole tree whatever its processes do (a new session, an empty
// environment, not dumpable), kills it when the run is killed or ends
// contained, and also when this process dies without a word. Where no
// keeper can be had, the subreaper walk stands in: each run's child starts
// in a session and process group of its own with a mark in its environment
// (HALVETS_PROCESS_RUN) that its descendants inherit, and while an owner
// exists this process is a child subreaper, so a descendant whose parent
// ends (also one that called setsid() or setpgid()) becomes our child
// instead of init's. Killing what a run contains then kills its group,
// every process found by walking the child's tree
// (/proc/<pid>/task/*/children), and every adopted process carrying the
// run's mark, repeated until a pass finds nothing new; a process whose mark
// can't be read escapes it. The log says once which of the two is in use.
//
// Breakaway runs and detached children have no keeper. Adopted processes
// (a breakaway run's, a released run's, another program's orphans) are
// reaped by their own pid once known to be ours. A live child of ours
// without our mark (a library's own) is never touched; one that ended
// before we saw it, outside our session, is taken for a run's and reaped;
// one that stays ended and unreaped past a grace (an orphan of other code
// that came to us) is reaped too. Nothing ever waits for "any child".
//
// Exit token: begin_exit() makes exit_fd() readable for good; every run in
// progress watches it and stops as if cancelled. Detached children are left
// alone.
//
// Thread-safety: every call from any thread. The owner has one thread of
// its own that reaps adopted and detached children and ended keepers, and
// joins its followers' threads when it ends; ending it trips the exit token
// first.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "util/mutex.h"
#include "util/result.h"

namespace platform {

class OwnerCore;

class ProcessOwner {
public:
    // `unclaimed_grace`: how long an ended child that is no run's (an orphan
    // of another program's launcher) may stay unreaped before the owner
    // reaps it; whoever started a child of its own reaps it well within it.
    // `mechanism`: the containment to use; by default a keeper where the
    // system allows one.
    explicit ProcessOwner(const Clock& clock = steady_clock(),
        std::chrono::milliseconds unclaimed_grace = std::chrono::seconds(10),
        std::optional<ContainmentMechanism> mechanism = std::nullopt);
    ~ProcessOwner();
    ProcessOwner(const ProcessOwner&) = delete;
    ProcessOwner& operator=(const ProcessOwner&) = delete;

    // Starts a run. The handle kills what `request.containment` says when
    // it is killed with KillScope::Group or dropped; a Contained run's
    // descendants also die when wait() or reap() see the child end. The
    // owner picks `request.mechanism`. `request.lifetime`
    // Lifetime::Detached starts the child without a parent-death signal, so
    // it outlives the application's death (a crash, kill -9); the handle
    // still kills it as above.
    util::Expected<ChildProcess, SpawnFailure> spawn(SpawnRequest request);

    // Starts a child that outlives the application: no parent-death signal,
    // never killed by us, reaped when it ends. Its streams must not be
    // pipes. Its process id.
    util::Expected<pid_t, SpawnFailure> spawn_detached(SpawnRequest request);

    // Trips the exit token. Idempotent.
    void begin_exit();
    bool exiting() const;
    // Readable once the exit token is tripped.
    int exit_fd() const;

    // Runs `body` on a thread that the owner joins when it ends; `body`
    // must return soon after exit_fd() turns readable. Fails when no thread
    // can be made.
    util::Result<void> follow(std::function<void()> body);

    const Clock& clock() const { return m_clock; }

    ContainmentMechanism mechanism() const;

    // What the owner holds now: runs with a live handle, and processes it
    // will reap (adopted, detached, or killed and handed over).
    struct Counts {
        std::size_t runs = 0;
        std::size_t to_reap = 0;
    };
    Counts counts() const;

private:
    struct Follower {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    const Clock& m_clock;
    std::shared_ptr<OwnerCore> m_core;
    util::Mutex m_followers_mutex;
    std::vector<Follower> m_followers GUARDED_BY(m_followers_mutex);
    std::thread m_loop;
};

} // namespace platform
