// Which URL schemes have an application on this computer: the desktop's
// default handler for "x-scheme-handler/<scheme>" (from the
// default-application lists and MIME caches under the XDG folders), or any
// desktop entry there that claims that type.
//
// Thread-safety: implementations are safe to call from any thread.
#pragma once

#include <memory>
#include <string_view>

namespace platform {

class UrlSchemes {
public:
    virtual ~UrlSchemes() = default;
    // True when some application would open a URL of `scheme`.
    virtual bool is_registered(std::string_view scheme) const = 0;
};

// GIO's default-handler lookup.
std::unique_ptr<UrlSchemes> make_gio_url_schemes();

} // namespace platform
