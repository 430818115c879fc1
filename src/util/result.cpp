/*
 * Turns errno values into text and errors; an error made here also keeps the number, so callers
 * can compare it without parsing the message.
 */
#include "util/result.h"

#include <system_error>

namespace util {

Error Error::from_errno(const std::string& context, int err)
{
    Error error(ErrorKind::Io, context + ": " + errno_text(err));
    error.m_os_error = err;
    return error;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

std::string os_error_text(int err)
{
    std::string message = errno_text(err);
    // The empty check comes first because back() on an empty string is undefined.
    while (!message.empty() && (message.back() == ' ' || message.back() == '\n' || message.back() == '\r' || message.back() == '\t'))
        message.pop_back();
    return message + " (os error " + std::to_string(err) + ")";
}

} // namespace util
