// The command-line tool's pending sign-in request: the file
// "desktop-login-request.json" that the tool keeps in its configuration
// folder, and the page's two commands over it. The desktop side only reads
// the file and deletes it; it never writes it.
//
// Every call reads the environment and the file afresh and nothing fails
// towards the page: a missing folder, a missing, unreadable or malformed
// file, or another code all count as no match. Nothing is logged.
//
// Thread-safety: no state and no lock; the tool may change the file at any
// time, and a half-written file reads as no match.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/dispatcher.h"
#include "platform/cli_config_dir.h"

namespace bundled_tool {

inline constexpr std::string_view k_login_request_file_name = "desktop-login-request.json";

using platform::cli_config_dir;

// The ASCII letters and digits of `code` in order, letters upper-cased;
// everything else is dropped. May be empty.
std::string normalize_user_code(std::string_view code);

// True when the request file in `folder` holds `user_code` (both
// normalised, the given one not empty) and its expiresAtMs is strictly
// greater than `bound_ms`.
bool login_request_matches(const std::filesystem::path& folder, std::string_view user_code, std::uint64_t bound_ms);

// Milliseconds since 1970-01-01 UTC on the wall clock, rounded down; 0 for
// a clock set before 1970.
std::uint64_t unix_time_ms();

// Whether the tool on this computer has `user_code` pending, unexpired at
// `now_ms`.
bool login_request_is_local(std::string_view user_code, std::uint64_t now_ms);

// Deletes the request file when it holds `user_code`, whatever its expiry
// (only an expiresAtMs of 0 keeps it). A failed deletion is ignored.
void clear_login_request(std::string_view user_code);

// Commands; both take `userCode` (text). The first answers a boolean, the
// second null.
dispatch::Outcome cli_login_request_is_local(dispatch::Invocation& call);
dispatch::Outcome clear_cli_login_request(dispatch::Invocation& call);

} // namespace bundled_tool
