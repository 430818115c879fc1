// Repository references: the text the page sends (or a working tree's
// remote URL) read into the repository fingerprint, "{host}/{path}" folded
// to one form whichever way the repository is written, and, where Git may
// be told to clone it, one canonical clone URL.
//
// Strict mode judges what the page sends: https, or ssh as the user "git",
// with no credentials, port, query or fragment. Lenient mode reads remote
// URLs: it also takes http and git, any user part, and cuts a query or
// fragment away. Both give the same fingerprint for the same repository.
//
// Every failure is one user-readable message (the Error's message).
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace repository {

enum class ReferenceMode { Strict, Lenient };

struct RepositoryReference {
    std::string fingerprint;
    std::optional<std::string> clone_url;

    bool operator==(const RepositoryReference&) const = default;
};

struct NormalizedRepositoryPath {
    std::string path;     // percent-decoded: the fingerprint's source
    std::string url_path; // as written: the clone URL's source
    bool had_git_suffix = false;

    bool operator==(const NormalizedRepositoryPath&) const = default;
};

// The entry point: a URL ("://"), an scp address ("user@host:path") or a
// bare "{host}/{path}".
util::Result<RepositoryReference> parse_repository_reference(std::string_view text, ReferenceMode mode);

// The URL form; `scheme_end` is where the first "://" begins.
util::Result<RepositoryReference> parse_repository_url(std::string_view text, std::size_t scheme_end,
    ReferenceMode mode);

// The scp form; `colon` is the position of the first ":".
util::Result<RepositoryReference> parse_scp_repository_url(std::string_view text, std::size_t colon,
    ReferenceMode mode);

// The bare "{host}/{path}" form: a fingerprint and no clone URL, alike in
// both modes.
util::Result<RepositoryReference> parse_repository_fingerprint(std::string_view text);

// The path, cut before its first "?" or "#" in lenient mode; refused in
// strict mode when it holds one.
util::Result<std::string_view> reject_url_query(std::string_view path, ReferenceMode mode);

util::Result<NormalizedRepositoryPath> normalize_repository_path(std::string_view path);

util::Result<std::string> percent_decode_repository_path(std::string_view text);

bool is_valid_repository_host(std::string_view host);

// True when a "/"-separated segment is empty, "." or "..".
bool has_unsafe_path_segment(std::string_view path);

// Brings the Azure DevOps host forms to the web host's; other hosts pass
// unchanged. `host` is lower-cased, `path` decoded.
std::pair<std::string, std::string> normalize_azure_devops_repository(std::string host, std::string path);

} // namespace repository
