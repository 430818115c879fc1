// Desktop sign-in: runs the bundled tool's "auth login --desktop-provision"
// and answers from the first line it prints: already signed in, busy
// (another sign-in of this process is under way), or pending with the
// user code of a device authorization that the user must confirm.
//
// A pending run keeps going after the answer: a follower of the process
// owner follows it to its end, logs the outcome and, on success, empties
// the service's agent device cache (the tool's account changed). Every
// other outcome ends the tool, and so does the owner's exit token. Only one
// sign-in of a BundledToolService runs at a time; its SignInSlot says so from the
// moment one is accepted until it has fully ended, the pending wait
// included, which has no time limit but the application's exit.
//
// Thread-safety: any thread but the main one may start a sign-in (it
// blocks while it reads the tool's first line: the command runs it on the
// blocking pool). A
// pending run adds one follower thread, joined by the owner. The log lines
// never carry the arguments or the user code, and the tool's own line only
// capped and without control characters.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/dispatcher.h"
#include "records/bundled_tool.h"
#include "util/result.h"
#include "util/thread_pool.h"

namespace bundled_tool {

class BundledToolService;

inline constexpr std::chrono::seconds k_sign_in_first_line_limit{30};
// Once a pending tool has exited, how long its remaining lines are awaited:
// a process it started may keep its output open.
inline constexpr std::chrono::seconds k_sign_in_drain_limit{2};
// How much of the tool's last line a log record keeps, in characters.
inline constexpr std::size_t k_logged_tool_line_limit = 500;

struct DesktopSignInRequest {
    std::string api_url;
    std::string user_id;
    bool replace = false;
};

// The tool's arguments: "auth", "login", "--desktop-provision", "--api-url",
// the URL, "--desktop-user", the user id, then "--desktop-replace" when
// asked; the two values unchanged.
std::vector<std::string> desktop_sign_in_args(const DesktopSignInRequest& request);

// The tool's first line: already signed in, pending with its user code, the
// tool's `error` text, or "The bundled CLI returned an unexpected sign-in
// response.".
util::Result<records::CliDesktopSignInState> parse_cli_sign_in_line(std::string_view line);

// `line` without control characters, cut after k_logged_tool_line_limit
// characters (marked with "…").
std::string loggable_tool_line(std::string_view line);

// One sign-in at a time: taken when a sign-in is accepted, given back when
// it has fully ended. A pending run's follower keeps it alive.
class SignInSlot {
public:
    // False when it is already taken.
    bool try_take() { return !m_busy.exchange(true); }
    void give_back() { m_busy.store(false); }
    // True from the moment a sign-in is accepted until it has fully ended.
    bool busy() const { return m_busy.load(); }

private:
    std::atomic<bool> m_busy{false};
};

// One sign-in with the service's tool, started by its process owner: the
// state, or the failure text (the Error's message). It blocks until the
// tool's first line; a pending run is followed by an owner's follower
// after this returns, until the tool's output ends or, once the tool has
// exited, for `drain_limit` at most.
// REQUIRES: not on the main thread.
util::Result<records::CliDesktopSignInState> start_desktop_sign_in(const BundledToolService& cli, DesktopSignInRequest request,
    std::chrono::nanoseconds first_line_limit = k_sign_in_first_line_limit,
    std::chrono::nanoseconds drain_limit = k_sign_in_drain_limit);

// The asynchronous command over the managed BundledToolService: `apiUrl` and
// `userId` (text), `replace` (boolean, optional).
dispatch::Outcome start_cli_desktop_sign_in(dispatch::Invocation& call);

} // namespace bundled_tool
