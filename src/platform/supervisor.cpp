#include "platform/supervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/text.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds k_poll_interval{100};
constexpr std::size_t k_chunk = 4096;

// One output stream: its reader thread keeps reading after the cap is
// reached, so the child never blocks on a full pipe.
class PipeReader {
public:
    PipeReader(UniqueFd fd, std::uint64_t cap, OutputSink sink)
        : m_fd(std::move(fd))
        , m_cap(cap)
        , m_sink(std::move(sink))
    {
    }

    // Starts the detached reader thread. Throws std::system_error when no
    // thread can be made.
    static std::shared_ptr<PipeReader> spawn(UniqueFd fd, std::uint64_t cap, OutputSink sink)
    {
        auto reader = std::make_shared<PipeReader>(std::move(fd), cap, std::move(sink));
        std::thread([reader] { reader->read_chunks(); }).detach();
        return reader;
    }

    // True when the thread ended before `deadline` (no wait once it passed).
    bool join_until(Clock::time_point deadline)
    {
        std::unique_lock lock(m_done_mutex);
        return m_done_cv.wait_until(lock, deadline, [this] { return m_done; });
    }

    std::string bytes() const
    {
        std::lock_guard lock(m_buffer_mutex);
        return m_broken ? std::string() : m_buffer;
    }

    bool truncated() const { return m_truncated.load(); }

private:
    void read_chunks()
    {
        char chunk[k_chunk];
        for (;;) {
            ssize_t got = ::read(m_fd.get(), chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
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
        m_fd.reset();
        {
            std::lock_guard lock(m_done_mutex);
            m_done = true;
        }
        m_done_cv.notify_all();
    }

    void keep(std::string_view bytes)
    {
        std::lock_guard lock(m_buffer_mutex);
        if (m_broken)
            return;
        std::uint64_t held = m_buffer.size();
        std::uint64_t room = held < m_cap ? m_cap - held : 0;
        if (room < bytes.size())
            m_truncated = true;
        try {
            m_buffer.append(bytes.data(), static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size())));
        } catch (...) {
            // Out of memory: this buffer is given up, reading goes on.
            m_broken = true;
            m_buffer.clear();
        }
    }

    UniqueFd m_fd;
    const std::uint64_t m_cap;
    const OutputSink m_sink;

    mutable std::mutex m_buffer_mutex;
    std::string m_buffer; // guarded by m_buffer_mutex
    bool m_broken = false; // guarded by m_buffer_mutex
    std::atomic<bool> m_truncated{false};

    std::mutex m_done_mutex;
    std::condition_variable m_done_cv;
    bool m_done = false; // guarded by m_done_mutex
};

tl::unexpected<SupervisionError> failed(SupervisionFailure failure, std::string detail = {})
{
    return tl::unexpected(SupervisionError{failure, std::move(detail)});
}

KillScope scope_of(SupervisionMode mode)
{
    return mode == SupervisionMode::BreakawayAllowed ? KillScope::Process : KillScope::Group;
}

void write_cancel_line(UniqueFd& in)
{
    if (!in)
        return;
    // Never block on a child that doesn't read: the line is dropped instead.
    int flags = ::fcntl(in.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(in.get(), F_SETFL, flags | O_NONBLOCK);
    ssize_t ignored = ::write(in.get(), "cancel\n", 7);
    (void)ignored;
}

tl::expected<SupervisedOutput, SupervisionError> supervise_impl(SupervisedProgram program, SupervisionMode mode,
    const CancelFlag& cancel, SupervisionLimits limits, std::uint64_t stdout_cap, std::uint64_t stderr_cap,
    OutputSink sink, const ProcessOps& ops)
{
    auto cancelled = [&cancel] { return cancel && cancel->load(); };
    if (cancelled())
        return failed(SupervisionFailure::Cancelled);

    const KillScope scope = scope_of(mode);
    SpawnRequest request;
    request.program = std::move(program.program);
    request.args = std::move(program.args);
    request.env = std::move(program.env);
    request.working_dir = std::move(program.working_dir);
    request.stdin_mode = program.stdin_mode;
    request.containment = scope;

    auto spawned = ops.spawn(request);
    if (!spawned) {
        const auto& failure = spawned.error();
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

    if (!child.stdout_pipe() || !child.stderr_pipe()) {
        ops.kill(child, KillScope::Group);
        return failed(SupervisionFailure::OutputUnavailable);
    }
    std::shared_ptr<PipeReader> out_reader, err_reader;
    try {
        out_reader = PipeReader::spawn(std::move(child.stdout_pipe()), stdout_cap, sink);
        err_reader = PipeReader::spawn(std::move(child.stderr_pipe()), stderr_cap, std::move(sink));
    } catch (const std::system_error& e) {
        ops.kill(child, KillScope::Group);
        return failed(SupervisionFailure::OutputUnavailable, e.what());
    }

    const auto start = Clock::now();
    std::optional<Clock::time_point> stop_at;
    bool timed_out = false;
    ExitStatus exit;
    for (;;) {
        auto now = Clock::now();
        if (now - start > limits.total_time_limit)
            timed_out = true;
        if (cancelled() || timed_out) {
            if (!stop_at) {
                write_cancel_line(child.stdin_pipe());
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
        // Returns early when the child ends, so a quick child isn't held a whole interval.
        child.wait_for_exit(k_poll_interval);
    }

    auto deadline = Clock::now() + limits.drain_wait;
    bool out_done = out_reader->join_until(deadline);
    bool err_done = err_reader->join_until(deadline);
    bool drained = out_done && err_done;
    if (!drained) {
        // Descendants that still hold the pipes die here (not in breakaway mode).
        ops.kill(child, scope);
        deadline = Clock::now() + limits.drain_wait;
        out_done = out_reader->join_until(deadline);
        err_done = err_reader->join_until(deadline);
        drained = out_done && err_done;
    }

    bool release = mode == SupervisionMode::KeepDescendantsAfterExit && !stop_at && !timed_out && drained;
    if (!release)
        ops.kill(child, scope);
    // Last, so the group id can't be taken by a new process while we signal it.
    child.reap();

    SupervisedOutput output;
    output.stdout_bytes = out_reader->bytes();
    output.stderr_bytes = err_reader->bytes();
    output.exit = exit;
    output.timed_out = timed_out;
    output.drained = drained;
    output.stdout_truncated = out_reader->truncated();
    output.stderr_truncated = err_reader->truncated();
    return output;
}

} // namespace

std::string_view failure_sentence(SupervisionFailure failure)
{
    switch (failure) {
    case SupervisionFailure::Cancelled:
        return "cancelled";
    case SupervisionFailure::StartFailed:
        return "Could not start the assistant command. Check that the app is installed.";
    case SupervisionFailure::CleanupUnavailable:
        return "Could not prepare safe assistant command cleanup";
    case SupervisionFailure::SupervisionUnavailable:
        return "Could not safely supervise the assistant command. Restart Halvets and try again.";
    case SupervisionFailure::OutputUnavailable:
        return "Command output unavailable";
    case SupervisionFailure::ExitCheckFailed:
        return "Could not check the assistant command";
    case SupervisionFailure::DidNotStop:
        return "The assistant command did not stop in time. Retry after restarting the assistant.";
    }
    return "Could not check the assistant command";
}

const ProcessOps& ProcessOps::system()
{
    static const ProcessOps ops{
        [](const SpawnRequest& request) { return platform::spawn(request); },
        [](ChildProcess& child, KillScope scope) { child.kill(scope); },
    };
    return ops;
}

tl::expected<SupervisedOutput, SupervisionError> supervise(SupervisedProgram program, SupervisionMode mode,
    CancelFlag cancel, SupervisionLimits limits, std::uint64_t stdout_cap, std::uint64_t stderr_cap,
    OutputSink sink, const ProcessOps& ops)
{
    try {
        return supervise_impl(std::move(program), mode, cancel, limits, stdout_cap, stderr_cap, std::move(sink), ops);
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

SupervisedRunResult supervise_assistant_command(SupervisedProgram program, SupervisionMode mode, CancelFlag cancel,
    SupervisionLimits limits, std::uint64_t stdout_cap, std::uint64_t stderr_cap, OutputSink sink,
    const ProcessOps& ops)
{
    auto output = supervise(std::move(program), mode, std::move(cancel), limits, stdout_cap, stderr_cap,
        std::move(sink), ops);
    if (!output)
        return tl::unexpected(std::string(failure_sentence(output.error().failure)));
    return decode_run(*output);
}

SupervisionMode command_mode_for(const std::vector<std::string>& args)
{
    if (args.size() >= 2 && args[0] == "mcp" && (args[1] == "configure" || args[1] == "connect"))
        return SupervisionMode::BreakawayAllowed;
    return SupervisionMode::Contained;
}

tl::expected<SupervisedCommandOutput, std::string> run_supervised_command(
    std::filesystem::path program, std::vector<std::string> args, CancelFlag cancel)
{
    SupervisionMode mode = command_mode_for(args);
    SupervisedProgram prepared;
    prepared.program = std::move(program);
    prepared.args = std::move(args);
    auto run = supervise_assistant_command(std::move(prepared), mode, std::move(cancel), k_command_limits,
        k_command_output_cap, k_command_output_cap, nullptr);
    if (!run)
        return tl::unexpected(std::move(run.error()));
    return SupervisedCommandOutput{
        std::move(run->stdout_text), std::move(run->stderr_text), run->success && !run->timed_out && run->drained};
}

namespace {

SupervisedProgram from_spec(SupervisedCommandSpec& spec)
{
    SupervisedProgram prepared;
    prepared.program = std::move(spec.program);
    prepared.args = std::move(spec.args);
    prepared.env = std::move(spec.env);
    prepared.working_dir = std::move(spec.working_dir);
    return prepared;
}

} // namespace

SupervisedRunResult run_supervised_with_sink(SupervisedCommandSpec spec, OutputSink sink, CancelFlag cancel,
    SupervisionMode mode)
{
    SupervisionLimits limits{spec.time_limit, k_sink_stop_grace, k_variant_drain_wait};
    auto stdout_cap = spec.stdout_cap;
    auto stderr_cap = spec.stderr_cap;
    SupervisedProgram prepared = from_spec(spec);
    if (!prepared.working_dir)
        prepared.working_dir = ".";
    return supervise_assistant_command(std::move(prepared), mode, std::move(cancel), limits, stdout_cap, stderr_cap,
        std::move(sink));
}

SupervisedRunResult run_supervised_in_dir(SupervisedCommandSpec spec, CancelFlag cancel)
{
    SupervisionLimits limits{spec.time_limit, k_in_dir_stop_grace, k_variant_drain_wait};
    auto stdout_cap = spec.stdout_cap;
    auto stderr_cap = spec.stderr_cap;
    return supervise_assistant_command(from_spec(spec), SupervisionMode::Contained, std::move(cancel), limits,
        stdout_cap, stderr_cap, nullptr);
}

} // namespace platform
