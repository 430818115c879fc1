#include "cli/sign_in.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "cli/agent_device_cache.h"
#include "cli/runner.h"
#include "cli/task_failure.h"
#include "platform/process.h"
#include "util/log.h"
#include "util/text.h"

namespace cli {

namespace {

namespace fs = std::filesystem;
using records::CliDesktopSignInState;
using State = util::Result<CliDesktopSignInState>;

constexpr std::string_view k_unexpected_reply = "The bundled CLI returned an unexpected sign-in response.";
constexpr std::size_t k_read_buffer_size = 8192;
// How soon a pending run notices that the tool has exited while its output
// is still held open.
constexpr std::chrono::milliseconds k_exit_check_interval{100};

// A constant, so a detached waiter may still log during exit.
constexpr std::string_view k_log_target = util::log::target<"cli_desktop_sign_in">;

tl::unexpected<util::Error> failure(std::string text) { return util::fail(util::Error::io(std::move(text))); }

std::atomic<bool> g_busy{false};

// The busy flag of one accepted sign-in. It is cleared explicitly at the
// moment the sign-in ends, or by the drop on a path that never got there
// (an exception, a task the pool dropped).
class BusyClaim {
public:
    static std::optional<BusyClaim> acquire()
    {
        if (g_busy.exchange(true))
            return std::nullopt;
        return BusyClaim();
    }

    BusyClaim(BusyClaim&& other) noexcept : m_held(std::exchange(other.m_held, false)) { }
    BusyClaim& operator=(BusyClaim&&) = delete;
    ~BusyClaim() { clear(); }

    void clear()
    {
        if (std::exchange(m_held, false))
            g_busy.exchange(false);
    }

private:
    BusyClaim() = default;
    bool m_held = true;
};

// Whole output lines from the reader thread to one receiver at a time (the
// sign-in work, then the waiter), unbounded and in order.
class LineChannel {
public:
    enum class Received { Line, Closed, TimedOut };

    // False once the receiver is gone: the line is dropped.
    bool send(std::string line)
    {
        std::lock_guard lock(m_mutex);
        if (m_receiver_gone)
            return false;
        m_lines.push_back(std::move(line));
        m_ready.notify_one();
        return true;
    }

    void close_sender()
    {
        std::lock_guard lock(m_mutex);
        m_sender_closed = true;
        m_ready.notify_one();
    }

    // Closed only once the sender is gone and every line has been taken.
    Received receive(std::string& out, std::optional<std::chrono::steady_clock::time_point> deadline)
    {
        std::unique_lock lock(m_mutex);
        auto ready = [this] { return !m_lines.empty() || m_sender_closed; };
        if (deadline) {
            if (!m_ready.wait_until(lock, *deadline, ready))
                return Received::TimedOut;
        } else {
            m_ready.wait(lock, ready);
        }
        if (m_lines.empty())
            return Received::Closed;
        out = std::move(m_lines.front());
        m_lines.pop_front();
        return Received::Line;
    }

    void drop_receiver()
    {
        std::lock_guard lock(m_mutex);
        m_receiver_gone = true;
        m_lines.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::string> m_lines; // guarded by m_mutex
    bool m_sender_closed = false;    // guarded by m_mutex
    bool m_receiver_gone = false;    // guarded by m_mutex
};

// The channel's two ends; each lets go of its side when dropped.
class SendEnd {
public:
    explicit SendEnd(std::shared_ptr<LineChannel> channel) : m_channel(std::move(channel)) { }
    SendEnd(SendEnd&&) noexcept = default;
    ~SendEnd() { close(); }

    bool send(std::string line) { return m_channel && m_channel->send(std::move(line)); }
    void close()
    {
        if (auto channel = std::exchange(m_channel, nullptr))
            channel->close_sender();
    }

private:
    std::shared_ptr<LineChannel> m_channel;
};

class ReceiveEnd {
public:
    explicit ReceiveEnd(std::shared_ptr<LineChannel> channel) : m_channel(std::move(channel)) { }
    ReceiveEnd(ReceiveEnd&&) noexcept = default;
    ~ReceiveEnd() { drop(); }

    LineChannel::Received receive(std::string& out, std::optional<std::chrono::steady_clock::time_point> deadline)
    {
        return m_channel ? m_channel->receive(out, deadline) : LineChannel::Received::Closed;
    }
    void drop()
    {
        if (auto channel = std::exchange(m_channel, nullptr))
            channel->drop_receiver();
    }

private:
    std::shared_ptr<LineChannel> m_channel;
};

// Sends every non-blank output line, as read, until the output ends, a line
// is not UTF-8, a read fails or nobody receives any more. Standard error is
// read and thrown away meanwhile and after, as the null device would.
void read_cli_sign_in_output(platform::UniqueFd out, platform::UniqueFd err, SendEnd sender) noexcept
{
    try {
        std::string buffer(k_read_buffer_size, '\0');
        std::string partial;
        // False ends the reading of standard output.
        auto deliver = [&sender](std::string line) {
            if (!util::is_valid_utf8(line))
                return false;
            if (util::is_blank(line))
                return true;
            return sender.send(std::move(line));
        };
        auto end_output = [&] {
            out.reset();
            sender.close();
            partial.clear();
        };

        pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[0].fd >= 0 && fds[0].revents != 0) {
                ssize_t n = ::read(out.get(), buffer.data(), buffer.size());
                bool keep = n > 0 || (n < 0 && errno == EINTR);
                if (n > 0) {
                    std::size_t start = 0;
                    std::size_t scan = partial.size();
                    partial.append(buffer.data(), static_cast<std::size_t>(n));
                    for (auto end = partial.find('\n', scan); end != std::string::npos;
                         end = partial.find('\n', start)) {
                        std::string line = partial.substr(start, end - start);
                        if (!line.empty() && line.back() == '\r')
                            line.pop_back();
                        start = end + 1;
                        if (!deliver(std::move(line))) {
                            keep = false;
                            break;
                        }
                    }
                    partial.erase(0, start);
                } else if (n == 0 && !partial.empty()) {
                    deliver(std::move(partial));
                }
                if (!keep) {
                    end_output();
                    fds[0].fd = -1;
                }
            }
            if (fds[1].fd >= 0 && fds[1].revents != 0) {
                ssize_t n = ::read(err.get(), buffer.data(), buffer.size());
                if (n == 0 || (n < 0 && errno != EINTR)) {
                    err.reset();
                    fds[1].fd = -1;
                }
            }
        }
    } catch (...) {
        // Ends like any read failure: the channel closes below.
    }
    sender.close();
}

// What follows a pending run; members drop in reverse order, so the child
// is dealt with before the flag is cleared.
struct PendingRun {
    BusyClaim claim;
    ReceiveEnd receiver;
    platform::ChildProcess child;
    std::chrono::nanoseconds drain_limit;
};

// The last line the tool prints before its output ends or, once it has
// exited, before `drain_limit` has passed: a process it started (a browser,
// say) may hold its output open long after.
std::optional<std::string> last_tool_line(PendingRun& run)
{
    using Clock = std::chrono::steady_clock;
    std::optional<std::string> last_line;
    std::optional<Clock::time_point> drain_end;
    std::string line;
    for (;;) {
        auto deadline = drain_end.value_or(Clock::now() + k_exit_check_interval);
        auto received = run.receiver.receive(line, deadline);
        if (received == LineChannel::Received::Closed)
            break;
        if (received == LineChannel::Received::Line) {
            last_line = std::move(line);
            // A steady stream of lines must not hold the end off either.
            if (drain_end && Clock::now() >= *drain_end)
                break;
            continue;
        }
        if (drain_end)
            break;
        // A failed check ends the run like an exit; the wait that follows reports it.
        auto exited = run.child.try_wait();
        if (!exited || *exited)
            drain_end = Clock::now() + run.drain_limit;
    }
    return last_line;
}

void wait_cli_sign_in(PendingRun run) noexcept
{
    try {
        auto last_line = last_tool_line(run);
        auto status = run.child.wait();
        if (!status) {
            util::log::warn(k_log_target, "Terminal CLI sign-in did not finish: " + status.error().message());
        } else if (!status->success()) {
            util::log::warn(k_log_target,
                "Terminal CLI sign-in exited with " + platform::exit_status_text(*status) + ": "
                    + loggable_tool_line(last_line.value_or("")));
        } else {
            invalidate_agent_device_cache();
            util::log::info(k_log_target, "Terminal CLI signed in as the desktop user");
        }
    } catch (...) {
        // Nobody follows the run any more.
        run.child.kill(platform::KillScope::Process);
        run.child.reap();
    }
    run.claim.clear();
    run.receiver.drop();
}

// Ends a run that is not pending.
void end_tool(platform::ChildProcess& child, BusyClaim& claim, ReceiveEnd& receiver)
{
    child.kill(platform::KillScope::Process);
    (void)child.wait();
    claim.clear();
    receiver.drop();
}

State sign_in_work(BusyClaim claim, const fs::path& resources, const DesktopSignInRequest& request,
    std::chrono::nanoseconds first_line_limit, std::chrono::nanoseconds drain_limit)
{
    auto program = bundled_cli_path_in(resources);
    if (!program) {
        claim.clear();
        return util::fail(util::Error::not_found("Bundled CLI binary not found in app resources."));
    }

    platform::SpawnRequest spawn_request;
    spawn_request.program = *program;
    spawn_request.args = desktop_sign_in_args(request);
    spawn_request.stdin_mode = platform::StdinMode::Null;
    // Ending the tool ends it alone; what it started is its own business.
    spawn_request.containment = platform::KillScope::Process;
    auto child = platform::spawn(spawn_request);
    if (!child) {
        claim.clear();
        return failure("Failed to run the bundled CLI: " + child.error().error.message());
    }
    if (!child->stdout_pipe()) {
        child->kill(platform::KillScope::Process);
        child->reap();
        claim.clear();
        return failure("The bundled CLI has no output stream.");
    }

    auto channel = std::make_shared<LineChannel>();
    ReceiveEnd receiver(channel);
    std::thread(read_cli_sign_in_output, std::move(child->stdout_pipe()), std::move(child->stderr_pipe()),
        SendEnd(channel))
        .detach();

    std::string line;
    auto received = receiver.receive(line, std::chrono::steady_clock::now() + first_line_limit);
    if (received != LineChannel::Received::Line) {
        end_tool(*child, claim, receiver);
        return failure("The bundled CLI did not start sign-in in time.");
    }

    auto state = parse_cli_sign_in_line(line);
    if (state && std::holds_alternative<records::CliSignInPending>(*state)) {
        std::thread(wait_cli_sign_in,
            PendingRun{std::move(claim), std::move(receiver), std::move(*child), drain_limit})
            .detach();
        return state;
    }
    end_tool(*child, claim, receiver);
    return state;
}

} // namespace

std::vector<std::string> desktop_sign_in_args(const DesktopSignInRequest& request)
{
    std::vector<std::string> args{
        "auth", "login", "--desktop-provision", "--api-url", request.api_url, "--desktop-user", request.user_id};
    if (request.replace)
        args.emplace_back("--desktop-replace");
    return args;
}

util::Result<CliDesktopSignInState> parse_cli_sign_in_line(std::string_view line)
{
    auto value = util::parse_json(util::trim_unicode(line));
    if (!value || !value->is_object())
        return failure(std::string(k_unexpected_reply));
    auto text_member = [&value](const char* key) -> const std::string* {
        auto it = value->find(key);
        return it != value->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    if (auto state = text_member("state"); state && *state == "already_signed_in")
        return CliDesktopSignInState(records::CliAlreadySignedIn{});
    if (auto event = text_member("event"); event && *event == "device_authorization") {
        if (auto code = text_member("userCode"); code && !code->empty())
            return CliDesktopSignInState(records::CliSignInPending{*code});
    }
    if (auto error = text_member("error"))
        return failure(*error);
    return failure(std::string(k_unexpected_reply));
}

std::string loggable_tool_line(std::string_view line)
{
    std::string out;
    std::size_t kept = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        char32_t c = util::next_scalar(line, pos);
        if (util::is_control(c))
            continue;
        if (kept == k_logged_tool_line_limit) {
            out += "…";
            break;
        }
        util::append_utf8(out, c);
        ++kept;
    }
    return out;
}

bool cli_sign_in_busy() { return g_busy.load(); }

util::Result<CliDesktopSignInState> start_desktop_sign_in(util::ThreadPool& blocking, const fs::path& resources,
    DesktopSignInRequest request, std::chrono::nanoseconds first_line_limit, std::chrono::nanoseconds drain_limit)
{
    auto claim = BusyClaim::acquire();
    if (!claim)
        return CliDesktopSignInState(records::CliSignInBusy{});
    try {
        auto task = blocking.spawn([claim = std::move(*claim), resources, request = std::move(request),
                                       first_line_limit, drain_limit]() mutable -> State {
            try {
                return sign_in_work(std::move(claim), resources, request, first_line_limit, drain_limit);
            } catch (...) {
                return util::fail(util::Error::internal(current_task_failure("CLI sign-in task failed: ")));
            }
        });
        return task.get();
    } catch (...) {
        return util::fail(util::Error::internal(current_task_failure("CLI sign-in task failed: ")));
    }
}

dispatch::Outcome start_cli_desktop_sign_in(dispatch::Invocation& call)
{
    auto api_url = TRY(call.arg<std::string>("apiUrl"));
    auto user_id = TRY(call.arg<std::string>("userId"));
    auto replace = TRY(call.optional_arg<bool>("replace"));
    auto state = start_desktop_sign_in(call.pools().blocking, call.shell().folders().resources,
        {std::move(api_url), std::move(user_id), replace.value_or(false)});
    if (!state)
        return dispatch::fail_message(state.error().message());
    return dispatch::ok(*state);
}

} // namespace cli
