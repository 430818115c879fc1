// Child processes: the spawn primitive under the process owner
// (platform/process_owner.h, through which the program starts every child),
// and the child handle; a child's environment comes from
// platform/environment.h.
//
// The one way to say what runs is a Command (program, arguments,
// environment, working folder), and the one way to say what a run takes
// with it when it ends is a Containment. A SpawnRequest wraps them for a
// start through the owner; a run to its end goes through the supervisor
// (platform/supervisor.h, a RunRequest), and such a run of the bundled tool
// through bundled_tool/runner.h. A caller stops a child through its handle
// (terminate(), kill()), never by signalling its pid or group itself.
//
// Each child runs in a session and process group of its own (so it has no
// controlling terminal and its group can be killed as a whole), dies with
// the thread that started it (PR_SET_PDEATHSIG) unless it is detached,
// starts with default signal dispositions and an empty mask, and inherits
// no descriptor but its three standard streams.
//
// A child may be started under a keeper: a process of ours, forked for the
// run (by the keeper helper, platform/keeper_helper.h, where it can be
// had; else from this process), that starts the child and holds its whole
// tree; one of the helper's whose run is over and whose tree is empty may
// keep another run after it. The keeper is a
// child subreaper, so whatever a descendant does (a new session, an empty
// environment, not dumpable, its parent gone) it stays in the keeper's tree;
// the keeper kills that tree when asked, and also when this process dies
// (it watches a pipe only we hold), then ends. The child then dies with
// its keeper instead of with our thread. Its exit status reaches us over a
// second pipe, so the handle works as for a direct child.
//
// The run is outside code and may turn on what holds it: a keeper it
// stopped is continued whenever we ask it anything (and, once let go,
// until it has killed the tree); what a keeper it killed held comes to
// the helper, which kills it; a helper that died or stopped answering is
// killed and replaced, and no wait for it outlasts a deadline or the exit
// token. A keeper takes another run only in the state it started with.
//
// Thread-safety: spawn() may be called from any thread. A ChildProcess
// belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/clock.h"
#include "platform/environment.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace platform {

// Environment pairs in order; a later pair replaces an earlier one of the
// same name.
using EnvPairs = environment::Pairs;

// An owned file descriptor.
using UniqueFd = util::UniqueFd;

enum class StdinMode {
    Null, // the null device
    Pipe, // a pipe whose writing end the caller holds
    Inherit, // ours (the null device when ours is closed)
};

// Where standard output or standard error goes.
struct OutputTarget {
    enum class Kind {
        Pipe,   // a pipe whose reading end the caller holds
        Null,   // the null device
        Append, // `file`, created 0600 when missing, appended to; never through a link
        Inherit, // ours (the null device when ours is closed)
    };
    Kind kind = Kind::Pipe;
    std::filesystem::path file;

    static OutputTarget pipe() { return {}; }
    static OutputTarget null() { return {Kind::Null, {}}; }
    static OutputTarget append(std::filesystem::path file) { return {Kind::Append, std::move(file)}; }
    static OutputTarget inherit() { return {Kind::Inherit, {}}; }
};

// What a kill reaches.
enum class KillScope {
    Process, // the child alone; what it started lives on
    Group,   // everything the run contains: its process group and, for a
             // child started by a process owner, every descendant
};

// Whether the child dies with the thread that started it (with a keeper:
// whether the keeper kills the run's tree when this process dies).
enum class Lifetime {
    Run,      // parent-death signal armed
    Detached, // outlives us
};

// What a run takes with it when it is killed or ends.
enum class Containment {
    Contained,                // the child and every descendant die when the run ends
    KeepDescendantsAfterExit, // as Contained, unless the run lets them go after a normal exit
    Breakaway,                // only the child itself is ever killed
};

// How a run's descendants are held.
enum class ContainmentMechanism {
    Keeper,        // a keeper process per run (see above)
    SubreaperWalk, // the child is ours directly; the owner knows a run's processes by their mark
};

// What runs.
struct Command {
    std::filesystem::path program; // run as given, never searched on PATH
    std::vector<std::string> args; // after the program's own name
    EnvPairs env;                  // after the overrides
    std::optional<std::filesystem::path> working_dir; // none: ours
};

struct SpawnRequest {
    Command command;
    StdinMode stdin_mode = StdinMode::Null;
    OutputTarget stdout_target;
    OutputTarget stderr_target;
    // Breakaway: dropping an unreaped ChildProcess kills the child alone;
    // otherwise its group and, under an owner, everything the run holds.
    Containment containment = Containment::Contained;
    Lifetime lifetime = Lifetime::Run;
    // Set by the owner; a bare spawn has no keeper unless asked.
    ContainmentMechanism mechanism = ContainmentMechanism::SubreaperWalk;
    // Set by the owner: readable once the program exits, when a start that
    // waits for its keeper gives up (a Cancelled error).
    int exit_fd = -1;
};

// What killing a run with `containment` reaches.
inline KillScope kill_scope_of(Containment containment)
{
    return containment == Containment::Breakaway ? KillScope::Process : KillScope::Group;
}

// Where a start failed: the parent's preparation, the child's new session
// (or its keeper's set-up), its death signal, or the rest of its set-up and
// exec.
enum class SpawnStage { Prepare, Session, DeathSignal, Exec };

struct SpawnFailure {
    SpawnStage stage;
    util::Error error; // "<what>: <strerror>"
};

struct ExitStatus {
    enum class Kind { Exited, Signaled };
    Kind kind = Kind::Exited;
    int value = 0; // exit code or signal number

    bool success() const { return kind == Kind::Exited && value == 0; }
    bool operator==(const ExitStatus&) const = default;
};

// "exit code: N", or "signal: N" for a death by signal.
std::string exit_status_text(const ExitStatus& status);

// The owner that started a child, as the child's handle sees it
// (implemented by platform/process_owner.cpp).
class ChildOwner {
public:
    virtual ~ChildOwner() = default;
    // Kills every process of run `run` (whose child is `pid`, not yet
    // reaped; `ended` when it is known to have ended).
    virtual void kill_contents(std::uint64_t run, pid_t pid, bool ended) = 0;
    // The run's child was reaped; what it left behind stays unless the run
    // was killed.
    virtual void run_ended(std::uint64_t run, pid_t pid) = 0;
    // Reaps `pid` (killed, not yet reaped) when it ends.
    virtual void reap_later(std::uint64_t run, pid_t pid, UniqueFd pidfd) = 0;
    // Sees a let-go keeper (`pidfd`) through the kill of its run's tree:
    // continued while it works, killed should it not be done in time; done
    // at the end of `status`.
    virtual void watch_keeper(UniqueFd pidfd, UniqueFd status) = 0;
};

// A started child. It is reaped only by reap() or by the drop: until then
// its process id, which is also its process group id, can't be reused, so
// killing it or its group never reaches a stranger. (A keeper reaps its
// child only once the handle has let the run go.) With a keeper every kill
// is a request to the keeper, carried out at once but not waited for.
class ChildProcess {
public:
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // An unreaped child is killed (its containment scope) and reaped, by
    // its owner's thread when it doesn't end at once.
    ~ChildProcess();

    pid_t pid() const { return m_pid; }

    // Readable once the child has ended; -1 when the kernel has no pidfd.
    // With a keeper, the pipe its exit status comes through.
    int pidfd() const { return m_keeper.pid > 0 ? m_keeper.status.get() : m_pidfd.get(); }

    // The parent's ends of the pipes; unset ones for other targets. The
    // caller may take them.
    UniqueFd& stdin_pipe() { return m_stdin; }
    UniqueFd& stdout_pipe() { return m_stdout; }
    UniqueFd& stderr_pipe() { return m_stderr; }

    // The exit status once the child has ended, without reaping it; none
    // while it runs. Fails when the system can't tell.
    util::Result<std::optional<ExitStatus>> try_wait();

    // Waits at most `timeout` for the child to end (or returns early for
    // another reason); the caller asks try_wait() afterwards.
    void wait_for_exit(std::chrono::milliseconds timeout);

    // SIGKILL to the child, or to its whole group. Failures are ignored;
    // nothing happens once it is reaped.
    void kill(KillScope scope);

    // SIGTERM to the child, or to its process group: a request to finish,
    // which the child may ignore (kill() is the answer to that). Failures
    // are ignored; nothing happens once it is reaped.
    void terminate(KillScope scope);

    // Waits for the child to end and reaps it.
    util::Result<ExitStatus> wait();

    // Reaps a child that try_wait() saw end. No-op when already reaped.
    void reap();

    // Writes all of `bytes` to the stdin pipe, waiting at most `bound` for
    // room; fails ("stdin: …") when the pipe is unset, closed or still full.
    util::Result<void> write_stdin(std::string_view bytes, std::chrono::milliseconds bound);

private:
    friend util::Expected<ChildProcess, SpawnFailure> spawn(const SpawnRequest& request);
    friend class ProcessOwner;
    ChildProcess(pid_t pid, KillScope kill_scope, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err);
    // Once the child has ended, before its id is given up.
    void kill_contents_before_reaping();

    // The keeper's side of a run that has one.
    struct KeeperLink {
        pid_t pid = -1;
        bool ours = true; // our child (the keeper's holder, `pid`); else the keeper helper's, which reaps it
        UniqueFd pidfd;   // the keeper's own
        UniqueFd holder;  // ours: its holder's
        UniqueFd control; // our end: one command byte each
        UniqueFd status;  // its end: the child's exit status, then end of file
    };
    util::Result<std::optional<ExitStatus>> keeper_try_wait();
    void keeper_send(std::string_view commands);
    // Undoes a stop of the keeper.
    void keeper_continue();
    // Lets the run go: the keeper reaps the child and ends or waits for
    // another run (after killing the tree when the run asks for that).
    void keeper_end();

    pid_t m_pid = -1;
    bool m_reaped = false; // also set when someone else reaped it
    bool m_ended = false;  // seen ended, not yet reaped
    KillScope m_kill_scope = KillScope::Group;
    std::shared_ptr<ChildOwner> m_owner; // none for a bare spawn()
    std::uint64_t m_run = 0;
    bool m_contents_killed = false;
    bool m_kill_contents_at_end = false; // a contained run's descendants die with it
    UniqueFd m_pidfd; // unset when the kernel has none
    KeeperLink m_keeper;
    std::optional<ExitStatus> m_exit; // as the keeper reported it
    UniqueFd m_stdin;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
};

// Starts `request`, once check_spawn_request() (platform/spawn_request.h)
// has passed it. The environment is environment::for_child(request.env):
// the program's, then the development build's overrides, then request.env.
// A relative program is taken from the current folder. The program's children go through a
// ProcessOwner; a bare spawn is for that owner and for tests.
util::Expected<ChildProcess, SpawnFailure> spawn(const SpawnRequest& request);

// Starts the keeper helper, where there is one, unless it runs already: a
// process owner does so when it begins, so that its first run does not wait
// for it. The helper is then a child of this process until it dies or stops
// answering, when the next run starts another and kills it.
void start_keeper_helper();

// The program exits: a helper that a run stopped is killed, as it would
// otherwise stay stopped for good.
void end_stopped_keeper_helper();

// Writes all of `bytes` to `fd` (made non-blocking), waiting at most `bound`
// on `clock` for room; fails with ETIMEDOUT when the reader never makes
// room, and with a Cancelled error, before the next write, once one of the
// `watched` descriptors (an exit token, a stop request) is readable.
util::Result<void> write_with_bound(int fd, std::string_view bytes, std::chrono::milliseconds bound,
    std::span<const int> watched = {}, const Clock& clock = steady_clock());

} // namespace platform
