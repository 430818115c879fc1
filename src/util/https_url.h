// A strict parser for the one URL form the program trusts from outside:
// "https://host[:443][/path][?query][#fragment]".
//
// It accepts a subset of what browsers accept and refuses everything a
// browser would rewrite before use, so the host and path it answers are the
// ones a browser would reach and an allowed-host or prefix check over them
// cannot be bypassed: no backslash, no user information, no percent sign,
// trailing dot or number trick in the host, no port but 443, no dot
// segments in the path (plain or percent-encoded), no white space, controls
// or non-ASCII bytes anywhere, and the scheme exactly "https" in lower case.
// Host letters are folded to lower case, as a browser does.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

struct HttpsUrl {
    std::string host;                    // lower case; a DNS name or dotted-decimal IPv4 address
    std::string path;                    // "/" at least
    std::optional<std::string> query;    // without the "?"
    std::optional<std::string> fragment; // without the "#"

    // The canonical text: the default port left out, an empty path as "/".
    std::string text() const;

    bool operator==(const HttpsUrl&) const = default;
};

// The parsed URL, or an Invalid error saying which rule refused it (the
// message never quotes the input).
Result<HttpsUrl> parse_https_url(std::string_view text);

// True when `host` is `domain` or a subdomain of it ("a.example.com" for
// "example.com", never "badexample.com"). Both lower case.
bool host_within(std::string_view host, std::string_view domain);

} // namespace util
