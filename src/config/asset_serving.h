// How a page request of the shell's custom scheme is answered from the
// embedded front end: the URL path becomes a table key, a miss falls back
// to the entry page (so every client-side route gets the page), HTML pages
// carry the content security policy with the front end's hashes, and the
// content type comes from the path.
//
// Thread-safety: pure functions over an immutable table; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/embedded_assets.h"

namespace config {

inline constexpr std::string_view k_csp_header = "Content-Security-Policy";

struct AssetResponse {
    // 200, or 404 when nothing at all was found; then `body` holds the
    // error text "asset not found: <path>".
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
};

// The table key for the path of a request URL: one trailing "/" dropped,
// percent-escapes decoded (ill-formed UTF-8 becomes U+FFFD), empty becoming
// "index.html", then "/" followed by the path's components joined by "/".
std::string asset_key_for_url_path(std::string_view url_path);

// The MIME type for a table key, from its extension (any case);
// "application/octet-stream" when the extension is not known.
std::string_view content_type_for_path(std::string_view path);

// `policy` with the hashes appended: script hashes to script-src, style
// hashes to style-src, after the configured sources. A directive that is
// missing is added at the end.
std::string policy_with_hashes(std::string_view policy, std::span<const PolicyHash> hashes);

// Answers one request for `url_path` (the path part of the request URL,
// still percent-encoded). Tries the key, then key + ".html", key +
// "/index.html" and "/index.html", logging each miss at debug level. An
// HTML answer gets the Content-Security-Policy header when `policy` is not
// empty. When nothing is found, logs the error and answers 404.
AssetResponse serve_asset(const EmbeddedAssetTable& table, std::string_view url_path, std::string_view policy);

} // namespace config
