/*
 * Answers whether the tool's pending sign-in request holds a given code, and deletes the request
 * file on demand. Both commands take the code from the page, look up the configuration folder and
 * go through login_request_matches, so they agree on what a match is. They differ in the expiry
 * bound: the current time for the question, 0 for the deletion.
 */
#include "bundled_tool/login_request.h"

#include <chrono>
#include <system_error>

#include "records/bundled_tool.h"
#include "util/ascii.h"
#include "util/read_file.h"

namespace bundled_tool {

namespace fs = std::filesystem;

std::string normalize_user_code(std::string_view code)
{
    std::string out;
    for (char c : code) {
        if (util::ascii::is_alnum(c))
            out += util::ascii::to_upper(c);
    }
    return out;
}

bool login_request_matches(const fs::path& folder, std::string_view user_code, std::uint64_t bound_ms)
{
    auto text = util::read_file(folder / k_login_request_file_name, util::k_config_file_limit);
    if (!text)
        return false;
    auto request = records::read_from_text<records::LoginRequestFile>(*text);
    if (!request)
        return false;
    // Without the empty check, a given ".." would equal a stored "--", since both normalise to
    // nothing.
    std::string given = normalize_user_code(user_code);
    if (given.empty() || normalize_user_code(request->user_code) != given)
        return false;
    return request->expires_at_ms > bound_ms;
}

std::uint64_t unix_time_ms()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A negative count would wrap to a huge unsigned time and make practically any request look
    // expired.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool login_request_is_local(std::string_view user_code, std::uint64_t now_ms)
{
    auto folder = cli_config_dir();
    return folder && login_request_matches(*folder, user_code, now_ms);
}

void clear_login_request(std::string_view user_code)
{
    auto folder = cli_config_dir();
    if (!folder || !login_request_matches(*folder, user_code, 0))
        return;
    // The error_code overload keeps a failed deletion from throwing.
    std::error_code ignored;
    fs::remove(*folder / k_login_request_file_name, ignored);
}

dispatch::Outcome cli_login_request_is_local(dispatch::Invocation& call)
{
    auto user_code = TRY(call.arg<std::string>("userCode"));
    return dispatch::ok(login_request_is_local(user_code, unix_time_ms()));
}

dispatch::Outcome clear_cli_login_request(dispatch::Invocation& call)
{
    auto user_code = TRY(call.arg<std::string>("userCode"));
    clear_login_request(user_code);
    return dispatch::ok_null();
}

} // namespace bundled_tool
