#include "platform/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/blocking.h"
#include "util/text.h"
#include "util/thread_pool.h"

namespace platform {

namespace {

constexpr std::chrono::milliseconds k_poll_interval{100};
constexpr std::size_t k_chunk = 4096;
// Chunks read from one stream before the other gets its turn.
constexpr int k_chunks_per_turn = 16;

// One captured output stream: read to its end whatever the cap, so the
// child never blocks on a full pipe.
class Capture {
public:
    Capture(UniqueFd fd, std::uint64_t cap, KeptPart kept, const OutputSink& sink)
        : m_fd(std::move(fd))
        , m_cap(cap)
        , m_kept(kept)
        , m_sink(sink)
    {
        if (m_fd) {
            int flags = ::fcntl(m_fd.get(), F_GETFL);
            if (flags >= 0)
                ::fcntl(m_fd.get(), F_SETFL, flags | O_NONBLOCK);
        }
    }

    bool open() const { return static_cast<bool>(m_fd); }
    int fd() const { return m_fd.get(); }

    // Reads what the pipe holds now; closes it at its end or on an error.
    void read_available()
    {
        char chunk[k_chunk];
        for (int turn = 0; m_fd && turn < k_chunks_per_turn; ++turn) {
            ssize_t got = ::read(m_fd.get(), chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno == EAGAIN)
                return;
            if (got <= 0) {
                m_fd.reset();
                return;
            }
            std::string_view bytes(chunk, static_cast<std::size_t>(got));
            if (m_sink && *m_sink) {
                try {
                    (*m_sink)(bytes);
                } catch (...) {
                    // A failing sink loses its chunk; the capture goes on.
                }
            }
            keep(bytes);
        }
    }

    std::string take_bytes()
    {
        if (m_broken)
            return {};
        if (m_buffer.size() > m_cap)
            m_buffer.erase(0, m_buffer.size() - static_cast<std::size_t>(m_cap));
        return std::move(m_buffer);
    }
    bool truncated() const { return m_truncated; }

private:
    void keep(std::string_view bytes)
    {
        if (m_broken)
            return;
        std::uint64_t held = m_buffer.size();
        std::uint64_t room = held < m_cap ? m_cap - held : 0;
        if (room < bytes.size())
            m_truncated = true;
        try {
            if (m_kept == KeptPart::Head) {
                m_buffer.append(bytes.data(), static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size())));
                return;
            }
            m_buffer.append(bytes);
            // Cut back only once a whole cap has piled up beyond it, so each
            // byte is moved at most once.
            if (m_buffer.size() > m_cap && m_buffer.size() - m_cap >= std::max<std::uint64_t>(m_cap, k_chunk))
                m_buffer.erase(0, m_buffer.size() - static_cast<std::size_t>(m_cap));
        } catch (...) {
            // Out of memory: this buffer is given up, reading goes on.
            m_broken = true;
            m_buffer.clear();
        }
    }

    UniqueFd m_fd;
    const std::uint64_t m_cap;
    const KeptPart m_kept;
    const OutputSink& m_sink;
    std::string m_buffer;
    bool m_broken = false;
    bool m_truncated = false;
};

// Both captures of a run and the waits on them.
class Captures {
public:
    Captures(Capture& out, Capture& err) : m_out(out), m_err(err) { }

    bool drained() const { return !m_out.open() && !m_err.open(); }

    // Waits at most `timeout` for output, the child's end (`pidfd`) or the
    // exit token (`exit_fd`), and reads what came. -1 descriptors are left out.
    void wait(std::chrono::nanoseconds timeout, int pidfd, int exit_fd)
    {
        pollfd fds[4] = {
            {m_out.fd(), POLLIN, 0}, {m_err.fd(), POLLIN, 0}, {pidfd, POLLIN, 0}, {exit_fd, POLLIN, 0}};
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
        int rc = ::poll(fds, 4, static_cast<int>(std::max<decltype(ms)>(ms, 0)));
        if (rc <= 0)
            return;
        if (fds[0].revents)
            m_out.read_available();
        if (fds[1].revents)
            m_err.read_available();
    }

    // Reads until both streams end or `deadline` passes; true when they ended.
    bool drain_until(const Clock& clock, Clock::time_point deadline)
    {
        while (!drained()) {
            auto left = clock.real_wait_until(deadline);
            if (left <= Clock::duration::zero())
                break;
            wait(left, -1, -1);
        }
        return drained();
    }

private:
    Capture& m_out;
    Capture& m_err;
};

tl::unexpected<SupervisionError> failed(SupervisionFailure failure, std::string detail = {})
{
    return tl::unexpected(SupervisionError{failure, std::move(detail)});
}

util::Expected<SupervisedOutput, SupervisionError> supervise_impl(
    ProcessOwner& owner, RunRequest run, const ProcessOps& ops)
{
    const CancelFlag& cancel = run.cancel;
    auto cancelled = [&cancel] { return cancel && cancel->load(); };
    if (cancelled() || owner.exiting())
        return failed(SupervisionFailure::Cancelled);

    const Containment mode = run.containment;
    const SupervisionLimits limits = run.limits;
    const KillScope scope = kill_scope_of(mode);
    const bool capture_out = run.stdout_target.kind == OutputTarget::Kind::Pipe;
    const bool capture_err = run.stderr_target.kind == OutputTarget::Kind::Pipe;
    SpawnRequest request;
    request.command = std::move(run.command);
    request.stdin_mode = run.stdin_mode;
    request.stdout_target = std::move(run.stdout_target);
    request.stderr_target = std::move(run.stderr_target);
    // The supervisor decides itself whether a run's descendants outlive it.
    request.containment = mode == Containment::Breakaway ? Containment::Breakaway
                                                         : Containment::KeepDescendantsAfterExit;

    auto spawned = ops.spawn(request);
    if (!spawned) {
        const auto& failure = spawned.error();
        if (failure.error.kind() == util::ErrorKind::Cancelled)
            return failed(SupervisionFailure::Cancelled);
        switch (failure.stage) {
        case SpawnStage::Session:
            return failed(SupervisionFailure::CleanupUnavailable, failure.error.message());
        case SpawnStage::DeathSignal:
            return failed(SupervisionFailure::SupervisionUnavailable, failure.error.message());
        default:
            return failed(SupervisionFailure::StartFailed, failure.error.message());
        }
    }
    ChildProcess child = std::move(*spawned);

    if ((capture_out && !child.stdout_pipe()) || (capture_err && !child.stderr_pipe())) {
        ops.kill(child, KillScope::Group);
        return failed(SupervisionFailure::OutputUnavailable);
    }
    Capture out(std::move(child.stdout_pipe()), run.stdout_cap, KeptPart::Head, run.sink);
    Capture err(std::move(child.stderr_pipe()), run.stderr_cap, run.stderr_kept, run.sink);
    Captures captures(out, err);

    const Clock& clock = owner.clock();
    const auto start = clock.now();
    std::optional<Clock::time_point> stop_at;
    bool timed_out = false;
    ExitStatus exit;
    for (;;) {
        auto now = clock.now();
        if (now - start > limits.total_time_limit)
            timed_out = true;
        if (cancelled() || timed_out || owner.exiting()) {
            if (!stop_at) {
                if (child.stdin_pipe()) {
                    // Never block on a child that doesn't read: the line is dropped instead.
                    (void)child.write_stdin("cancel\n", std::chrono::milliseconds(0));
                }
                stop_at = now;
            }
            if (now - *stop_at > limits.stop_grace)
                ops.kill(child, scope);
            if (now - *stop_at > limits.stop_grace + limits.drain_wait) {
                ops.kill(child, scope);
                return failed(SupervisionFailure::DidNotStop);
            }
        }
        auto status = child.try_wait();
        if (!status) {
            ops.kill(child, scope);
            return failed(SupervisionFailure::ExitCheckFailed, status.error().message());
        }
        if (*status) {
            exit = **status;
            break;
        }
        // The next moment something is due: a check, the limit, the grace's end.
        auto next = now + k_poll_interval;
        if (!stop_at)
            next = std::min(next, start + limits.total_time_limit + std::chrono::nanoseconds(1));
        else
            next = std::min({next, *stop_at + limits.stop_grace + std::chrono::nanoseconds(1),
                *stop_at + limits.stop_grace + limits.drain_wait + std::chrono::nanoseconds(1)});
        // The exit token stays readable: once stopping, it has said what it had to.
        captures.wait(clock.real_wait_until(next), child.pidfd(), stop_at ? -1 : owner.exit_fd());
    }

    bool drained = captures.drain_until(clock, clock.now() + limits.drain_wait);
    if (!drained) {
        // Descendants that still hold the pipes die here (not in breakaway mode).
        ops.kill(child, scope);
        drained = captures.drain_until(clock, clock.now() + limits.drain_wait);
    }

    bool release = mode == Containment::KeepDescendantsAfterExit && !stop_at && !timed_out && drained;
    if (!release)
        ops.kill(child, scope);
    // Last, so the group id can't be taken by a new process while we signal it.
    child.reap();

    SupervisedOutput output;
    output.stdout_bytes = out.take_bytes();
    output.stderr_bytes = err.take_bytes();
    output.exit = exit;
    output.timed_out = timed_out;
    output.drained = drained;
    output.stdout_truncated = out.truncated();
    output.stderr_truncated = err.truncated();
    return output;
}

} // namespace

util::ErrorKind error_kind(SupervisionFailure failure)
{
    switch (failure) {
    case SupervisionFailure::Cancelled:
        return util::ErrorKind::Cancelled;
    case SupervisionFailure::DidNotStop:
        return util::ErrorKind::TimedOut;
    case SupervisionFailure::ExitCheckFailed:
        return util::ErrorKind::Io;
    case SupervisionFailure::StartFailed:
    case SupervisionFailure::CleanupUnavailable:
    case SupervisionFailure::SupervisionUnavailable:
    case SupervisionFailure::OutputUnavailable:
        break;
    }
    return util::ErrorKind::Unavailable;
}

ProcessOps ProcessOps::of(ProcessOwner& owner)
{
    return ProcessOps{
        [&owner](const SpawnRequest& request) { return owner.spawn(request); },
        [](ChildProcess& child, KillScope scope) { child.kill(scope); },
    };
}

util::Expected<SupervisedOutput, SupervisionError> supervise(
    ProcessOwner& owner, RunRequest request, const ProcessOps* ops)
{
    util::blocking::check("supervised child run");
    // A run may take minutes: short work queued on the same pool goes on.
    util::LongWait waiting;
    try {
        if (ops)
            return supervise_impl(owner, std::move(request), *ops);
        return supervise_impl(owner, std::move(request), ProcessOps::of(owner));
    } catch (const std::exception& e) {
        // The child, if any, was killed and reaped by its destructor.
        return failed(SupervisionFailure::SupervisionUnavailable, e.what());
    }
}

SupervisedRun decode_run(const SupervisedOutput& output)
{
    SupervisedRun run;
    run.stdout_text = util::decode_utf8_lossy(output.stdout_bytes);
    run.stderr_text = util::decode_utf8_lossy(output.stderr_bytes);
    run.success = output.exit.success();
    run.timed_out = output.timed_out;
    run.drained = output.drained;
    run.stdout_truncated = output.stdout_truncated;
    run.stderr_truncated = output.stderr_truncated;
    return run;
}

SupervisedRunResult supervise_run(ProcessOwner& owner, RunRequest request, const ProcessOps* ops)
{
    auto output = supervise(owner, std::move(request), ops);
    if (!output)
        return tl::unexpected(std::move(output.error()));
    return decode_run(*output);
}

} // namespace platform
