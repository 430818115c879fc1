#include "bundled_tool/sign_in.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "bundled_tool/bundled_tool_service.h"
#include "bundled_tool/runner.h"
#include "platform/process_owner.h"
#include "util/log.h"
#include "util/task_failure.h"
#include "util/text.h"
#include "util/thread_pool.h"

namespace bundled_tool {

namespace {

namespace fs = std::filesystem;
using records::CliDesktopSignInState;
using State = util::Result<CliDesktopSignInState>;

constexpr std::string_view k_unexpected_reply = "The bundled CLI returned an unexpected sign-in response.";
constexpr std::size_t k_read_buffer_size = 8192;
// How soon a pending run notices that the tool has exited while its output
// is still held open.
constexpr std::chrono::milliseconds k_exit_check_interval{100};

// A constant, so a pending run's follower may still log during exit.
constexpr std::string_view k_log_target = util::log::target<"cli_desktop_sign_in">;

tl::unexpected<util::Error> failure(std::string text) { return util::fail(util::Error::io(std::move(text))); }

// The slot of one accepted sign-in. It is given back explicitly at the
// moment the sign-in ends, or by the drop on a path that never got there
// (an exception, a task the pool dropped).
class BusyClaim {
public:
    static std::optional<BusyClaim> acquire(std::shared_ptr<SignInSlot> slot)
    {
        if (!slot->try_take())
            return std::nullopt;
        return BusyClaim(std::move(slot));
    }

    BusyClaim(BusyClaim&& other) noexcept : m_slot(std::move(other.m_slot)) { }
    BusyClaim& operator=(BusyClaim&&) = delete;
    ~BusyClaim() { clear(); }

    void clear()
    {
        if (auto slot = std::exchange(m_slot, nullptr))
            slot->give_back();
    }

private:
    explicit BusyClaim(std::shared_ptr<SignInSlot> slot) : m_slot(std::move(slot)) { }
    std::shared_ptr<SignInSlot> m_slot; // null once given back
};

// The tool's output as whole lines: every non-blank line, in order, until
// the output ends, a line is not UTF-8 or a read fails (then the output is
// closed, as if it had ended). Read on the thread that waits for it.
class ToolLines {
public:
    explicit ToolLines(platform::UniqueFd out) : m_out(std::move(out)) { }

    bool ended() const { return !m_out && m_lines.empty(); }

    std::optional<std::string> next()
    {
        if (m_lines.empty())
            return std::nullopt;
        std::string line = std::move(m_lines.front());
        m_lines.pop_front();
        return line;
    }

    // Waits at most `timeout` for output, the tool's end (`pidfd`) or the
    // exit token (`exit_fd`), and reads what came. True when the exit token
    // is readable.
    bool wait(std::chrono::nanoseconds timeout, int pidfd, int exit_fd)
    {
        pollfd fds[3] = {{m_out.get(), POLLIN, 0}, {pidfd, POLLIN, 0}, {exit_fd, POLLIN, 0}};
        auto ms = std::max<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count(), 0);
        if (::poll(fds, 3, static_cast<int>(std::min<std::int64_t>(ms, INT32_MAX))) <= 0)
            return false;
        if (fds[0].revents != 0)
            read_out();
        return fds[2].revents != 0;
    }

private:
    void read_out()
    {
        std::string buffer(k_read_buffer_size, '\0');
        ssize_t n = ::read(m_out.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            return;
        if (n <= 0) {
            if (!m_partial.empty())
                deliver(std::exchange(m_partial, {}));
            m_out.reset();
            return;
        }
        std::size_t start = 0;
        std::size_t scan = m_partial.size();
        m_partial.append(buffer.data(), static_cast<std::size_t>(n));
        for (auto end = m_partial.find('\n', scan); end != std::string::npos; end = m_partial.find('\n', start)) {
            std::string line = m_partial.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            start = end + 1;
            if (!deliver(std::move(line))) {
                m_out.reset();
                m_partial.clear();
                return;
            }
        }
        m_partial.erase(0, start);
    }

    // False ends the reading.
    bool deliver(std::string line)
    {
        if (!util::is_valid_utf8(line))
            return false;
        if (!util::is_blank(line))
            m_lines.push_back(std::move(line));
        return true;
    }

    platform::UniqueFd m_out;
    std::string m_partial;
    std::deque<std::string> m_lines;
};

// What follows a pending run; members drop in reverse order, so the child
// is dealt with before the slot is given back.
struct PendingRun {
    BusyClaim claim;
    // Emptied when the tool signs in; shared, so the follower may outlive the service.
    std::shared_ptr<AgentDeviceCache> agent_devices;
    ToolLines lines;
    platform::ChildProcess child;
    std::chrono::nanoseconds drain_limit;
    int exit_fd;
    const platform::Clock* clock;
};

// The last line the tool prints before its output ends or, once it has
// exited, before `drain_limit` has passed: a process it started (a browser,
// say) may hold its output open long after. None with `exiting` set when
// the application began to exit first.
std::optional<std::string> last_tool_line(PendingRun& run, bool& exiting)
{
    const platform::Clock& clock = *run.clock;
    std::optional<std::string> last_line;
    std::optional<platform::Clock::time_point> drain_end;
    for (;;) {
        if (auto line = run.lines.next()) {
            last_line = std::move(line);
            // A steady stream of lines must not hold the end off either.
            if (drain_end && clock.now() >= *drain_end)
                break;
            continue;
        }
        if (run.lines.ended())
            break;
        auto deadline = drain_end.value_or(clock.now() + k_exit_check_interval);
        if (run.lines.wait(clock.real_wait_until(deadline), drain_end ? -1 : run.child.pidfd(), run.exit_fd)) {
            exiting = true;
            return std::nullopt;
        }
        if (drain_end) {
            if (clock.now() >= *drain_end)
                break;
            continue;
        }
        // A failed check ends the run like an exit; the wait that follows reports it.
        auto exited = run.child.try_wait();
        if (!exited || *exited)
            drain_end = clock.now() + run.drain_limit;
    }
    return last_line;
}

void follow_cli_sign_in(PendingRun& run) noexcept
{
    try {
        bool exiting = false;
        auto last_line = last_tool_line(run, exiting);
        if (exiting) {
            // The application is going: the tool goes with it.
            run.child.kill(platform::KillScope::Process);
            run.child.reap();
        } else if (auto status = run.child.wait(); !status) {
            util::log::warn(k_log_target, "Terminal CLI sign-in did not finish: " + status.error().message());
        } else if (!status->success()) {
            util::log::warn(k_log_target,
                "Terminal CLI sign-in exited with " + platform::exit_status_text(*status) + ": "
                    + loggable_tool_line(last_line.value_or("")));
        } else {
            run.agent_devices->invalidate();
            util::log::info(k_log_target, "Terminal CLI signed in as the desktop user");
        }
    } catch (...) {
        // Nobody follows the run any more.
        run.child.kill(platform::KillScope::Process);
        run.child.reap();
    }
    run.claim.clear();
}

// Ends a run that is not pending.
void end_tool(platform::ChildProcess& child, BusyClaim& claim)
{
    child.kill(platform::KillScope::Process);
    (void)child.wait();
    claim.clear();
}

State sign_in_work(platform::ProcessOwner& owner, BusyClaim claim, const fs::path& resources,
    std::shared_ptr<AgentDeviceCache> agent_devices, const DesktopSignInRequest& request,
    std::chrono::nanoseconds first_line_limit, std::chrono::nanoseconds drain_limit)
{
    // The tool's first line may be long in coming: other work goes on.
    util::LongWait waiting;
    auto program = bundled_cli_path_in(resources);
    if (!program) {
        claim.clear();
        return util::fail(util::Error::not_found("Bundled CLI binary not found in app resources."));
    }

    platform::SpawnRequest spawn_request;
    spawn_request.command.program = *program;
    spawn_request.command.args = desktop_sign_in_args(request);
    spawn_request.stdin_mode = platform::StdinMode::Null;
    // Closing its standard error would kill the tool at its first write.
    spawn_request.stderr_target = platform::OutputTarget::null();
    // Ending the tool ends it alone; what it started is its own business.
    spawn_request.containment = platform::Containment::Breakaway;
    auto child = owner.spawn(spawn_request);
    if (!child) {
        claim.clear();
        return failure("Failed to run the bundled CLI: " + child.error().error.message());
    }
    if (!child->stdout_pipe()) {
        end_tool(*child, claim);
        return failure("The bundled CLI has no output stream.");
    }

    ToolLines lines(std::move(child->stdout_pipe()));
    const platform::Clock& clock = owner.clock();
    const auto deadline = clock.now() + first_line_limit;
    std::optional<std::string> line;
    while (!(line = lines.next()) && !lines.ended()) {
        auto left = clock.real_wait_until(deadline);
        if (left <= platform::Clock::duration::zero() || lines.wait(left, -1, owner.exit_fd()))
            break;
    }
    if (!line) {
        end_tool(*child, claim);
        return failure("The bundled CLI did not start sign-in in time.");
    }

    auto state = parse_cli_sign_in_line(*line);
    if (state && std::holds_alternative<records::CliSignInPending>(*state)) {
        auto run = std::make_shared<PendingRun>(PendingRun{std::move(claim), std::move(agent_devices), std::move(lines),
            std::move(*child), drain_limit, owner.exit_fd(), &clock});
        auto followed = owner.follow([run] { follow_cli_sign_in(*run); });
        if (!followed) {
            end_tool(run->child, run->claim);
            return failure("Failed to follow the bundled CLI sign-in: " + followed.error().message());
        }
        return state;
    }
    end_tool(*child, claim);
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

util::Result<CliDesktopSignInState> start_desktop_sign_in(const BundledToolService& cli, DesktopSignInRequest request,
    std::chrono::nanoseconds first_line_limit, std::chrono::nanoseconds drain_limit)
{
    auto owner = TRY(cli.process_owner());
    auto claim = BusyClaim::acquire(cli.sign_in_slot());
    if (!claim)
        return CliDesktopSignInState(records::CliSignInBusy{});
    return sign_in_work(*owner, std::move(*claim), cli.resources(), cli.agent_devices(), request, first_line_limit,
        drain_limit);
}

dispatch::Outcome start_cli_desktop_sign_in(dispatch::Invocation& call)
{
    auto cli = TRY(call.state<BundledToolService>("cli"));
    auto api_url = TRY(call.arg<std::string>("apiUrl"));
    auto user_id = TRY(call.arg<std::string>("userId"));
    auto replace = TRY(call.optional_arg<bool>("replace"));
    return call.answer_on_blocking("CLI sign-in task failed: ",
        [cli, request = DesktopSignInRequest{std::move(api_url), std::move(user_id), replace.value_or(false)}] {
            return start_desktop_sign_in(*cli, request);
        });
}

} // namespace bundled_tool
