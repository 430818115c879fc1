// GLib's errors as text: the one adapter for every GError we meet.
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

#include <glib.h>

namespace platform {

// The error's message; `fallback` when there is no error or no message.
inline std::string gerror_text(const GError* error, std::string_view fallback = "unknown error")
{
    return error && error->message ? std::string(error->message) : std::string(fallback);
}

} // namespace platform
