/*
 * Answers page requests from the embedded asset table. serve_asset decodes the URL path into a
 * relative path, turns that into a table key and tries a fixed list of fallbacks, taking the first
 * that exists. The key that matched, not the requested one, decides the content type and the page
 * hashes that policy_with_hashes merges into the policy. No state is kept between requests.
 */
#include "config/asset_serving.h"

#include <algorithm>
#include <array>
#include <optional>

#include "util/ascii.h"
#include "util/log.h"
#include "util/text.h"

namespace config {

namespace {

constexpr std::string_view k_log_target = util::log::target<"assets">;
constexpr std::string_view k_index_key = "/index.html";

using util::ascii::hex_value;

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound makes sure that both digits exist before they are read. Decoded output isn't
        // scanned again, so "%2541" becomes "%41" and not "A".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The decoded request path without its leading "/"; what the error names.
std::string relative_request_path(std::string_view url_path)
{
    if (url_path.ends_with('/'))
        url_path.remove_suffix(1);
    // Escapes are decoded to bytes before the UTF-8 step because one character may span several of
    // them: "%C3%A9" is a single two-byte character.
    std::string path = util::decode_utf8_lossy(percent_decode(url_path));
    if (path.empty())
        return "index.html";
    if (path.starts_with('/'))
        path.erase(0, 1);
    return path;
}

// Rebuilds the path with one "/" before each component and drops empty ones, so "docs//intro"
// becomes "/docs/intro". A path with no components gives "/".
std::string key_from_relative(std::string_view relative)
{
    std::string key;
    key.reserve(relative.size() + 1);
    std::size_t at = 0;
    while (at <= relative.size()) {
        std::size_t end = relative.find('/', at);
        if (end == std::string_view::npos)
            end = relative.size();
        if (end > at) {
            key += '/';
            key.append(relative.substr(at, end - at));
        }
        // Steps past the separator. At the last component end equals the size, so at becomes size
        // + 1 and the loop ends.
        at = end + 1;
    }
    if (key.empty())
        key = "/";
    return key;
}

// Only the text is lowered, so the suffix must be given in lower case.
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix)
{
    if (text.size() < suffix.size())
        return false;
    return util::ascii::to_lower(text.substr(text.size() - suffix.size())) == suffix;
}

std::string_view trim_ascii(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// One directive of a parsed policy; value holds its sources as a single space-separated string,
// empty when it has none.
struct PolicyDirective {
    std::string name;
    std::string value;
};

} // namespace

std::string asset_key_for_url_path(std::string_view url_path)
{
    return key_from_relative(relative_request_path(url_path));
}

std::string_view content_type_for_path(std::string_view path)
{
    struct Type {
        std::string_view extension;
        std::string_view mime;
    };
    // The leading dot keeps similar endings apart: "app.mjs" doesn't end in ".js", nor "a.woff2"
    // in ".woff". The order of the rows therefore doesn't matter.
    static constexpr std::array<Type, 13> k_types = {{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".ico", "image/x-icon"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
    }};
    for (const Type& type : k_types) {
        if (ends_with_ascii_ci(path, type.extension))
            return type.mime;
    }
    return "application/octet-stream";
}

std::string policy_with_hashes(std::string_view policy, std::span<const PolicyHash> hashes)
{
    std::vector<PolicyDirective> directives;
    std::size_t at = 0;
    while (at <= policy.size()) {
        std::size_t end = policy.find(';', at);
        if (end == std::string_view::npos)
            end = policy.size();
        std::string_view part = trim_ascii(policy.substr(at, end - at));
        // Empty parts, such as the one after a trailing ";", are dropped and don't come back when
        // the text is joined again.
        if (!part.empty()) {
            std::size_t space = part.find(' ');
            PolicyDirective directive;
            directive.name = std::string(part.substr(0, space));
            if (space != std::string_view::npos)
                directive.value = std::string(trim_ascii(part.substr(space + 1)));
            directives.push_back(std::move(directive));
        }
        at = end + 1;
    }

    // Finds the first directive with exactly this name and adds the hashes of one kind to it. A
    // missing directive is created only at the first matching hash, so a policy without such
    // hashes gains no empty directive.
    auto append = [&](std::string_view name, PolicyKind kind) {
        auto it = std::find_if(directives.begin(), directives.end(),
                               [&](const PolicyDirective& d) { return d.name == name; });
        for (const PolicyHash& hash : hashes) {
            if (hash.kind != kind)
                continue;
            if (it == directives.end()) {
                directives.push_back({std::string(name), {}});
                // push_back may move the elements and invalidate the iterator, so it is set again;
                // later hashes then go to the same new directive.
                it = directives.end() - 1;
            }
            if (!it->value.empty())
                it->value += ' ';
            it->value.append(hash.source);
        }
    };
    append("script-src", PolicyKind::Script);
    append("style-src", PolicyKind::Style);

    std::string out;
    for (const PolicyDirective& directive : directives) {
        if (!out.empty())
            out += "; ";
        out += directive.name;
        if (!directive.value.empty()) {
            out += ' ';
            out += directive.value;
        }
    }
    return out;
}

AssetResponse serve_asset(const EmbeddedAssetTable& table, std::string_view url_path, std::string_view policy)
{
    const std::string relative = relative_request_path(url_path);
    const std::string key = key_from_relative(relative);

    // For "/docs/" these are "/docs", "/docs.html", "/docs/index.html" and "/index.html". The
    // exact key comes first so that an existing file wins over a page, and the entry page comes
    // last because it would otherwise answer every request.
    const std::array<std::string, 4> candidates = {
        key,
        key + ".html",
        key + "/index.html",
        std::string(k_index_key),
    };
    for (const std::string& candidate : candidates) {
        std::optional<std::vector<std::uint8_t>> data = table.find_asset(candidate);
        if (!data) {
            util::log::debug(k_log_target, "asset " + candidate + " not found; trying the next fallback");
            continue;
        }
        AssetResponse response;
        // Taken from the candidate, so a client-side route such as "/settings" that falls back to
        // the entry page is sent as text/html.
        response.content_type = std::string(content_type_for_path(candidate));
        response.body = std::move(*data);
        if (candidate.ends_with(".html") && !policy.empty()) {
            // The hashes belong to the page actually served, so they are looked up by the
            // candidate and not by the requested key.
            std::vector<PolicyHash> hashes = table.page_policy_hashes(candidate);
            response.headers.emplace_back(std::string(k_csp_header), policy_with_hashes(policy, hashes));
        }
        return response;
    }

    // Reached only when even "/index.html" is absent from the table. The message names the decoded
    // path without its leading "/", and the same text goes to the log and the body.
    std::string message = "asset not found: " + relative;
    util::log::error(k_log_target, message);
    AssetResponse response;
    response.status = 404;
    response.content_type = "text/plain";
    response.body.assign(message.begin(), message.end());
    return response;
}

} // namespace config
