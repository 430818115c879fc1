#include "repository/reference.h"

#include <vector>

#include "repository/hosts.h"
#include "util/ascii.h"
#include "util/text.h"

namespace repository {

namespace {

constexpr std::size_t k_max_reference_bytes = 1024;
constexpr std::size_t k_max_path_bytes = 700;
constexpr std::size_t k_max_host_bytes = 253;
constexpr std::size_t k_max_label_bytes = 63;

constexpr std::string_view k_invalid_reference = "The repository reference is invalid.";
constexpr std::string_view k_unsupported_protocol = "The repository URL protocol is not supported.";
constexpr std::string_view k_https_or_ssh = "The repository clone URL must use HTTPS or credential-free SSH.";
constexpr std::string_view k_missing_path = "The repository URL is missing its repository path.";
constexpr std::string_view k_query = "Repository clone URLs cannot contain query strings or fragments.";
constexpr std::string_view k_invalid_url = "The repository URL is invalid.";
constexpr std::string_view k_invalid_host = "The repository host is invalid.";
constexpr std::string_view k_ssh_user = "Repository SSH URLs must use the credential-free git user.";
constexpr std::string_view k_credentials = "Repository clone URLs cannot contain credentials.";
constexpr std::string_view k_bad_encoding = "The repository path contains invalid URL encoding.";
constexpr std::string_view k_invalid_path = "The repository path is invalid.";
constexpr std::string_view k_invalid_fingerprint = "The repository fingerprint is invalid.";

using util::refuse;

using util::ascii::iequals;
using util::ascii::is_alpha;
using util::ascii::is_digit;

using util::ascii::to_lower;

bool ends_with_git(std::string_view text) { return text.size() >= 4 && iequals(text.substr(text.size() - 4), ".git"); }

using util::ascii::hex_value;

std::vector<std::string_view> split_at(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    while (true) {
        auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return pieces;
        text.remove_prefix(at + 1);
    }
}

bool has_white_space(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (util::is_unicode_whitespace(util::next_scalar(text, pos)))
            return true;
    }
    return false;
}

bool is_local_path(std::string_view text)
{
    return text.front() == '/' || text.front() == '~'
        || (text.size() >= 2 && is_alpha(text[0]) && text[1] == ':');
}

enum class CloneForm { None, Https, Ssh };

// The fingerprint from the written host and the normalised path, and the
// clone URL in `form`.
RepositoryReference compose(std::string_view host, const NormalizedRepositoryPath& path, CloneForm form)
{
    std::string host_lower = to_lower(host);
    auto [fp_host, fp_path] = normalize_azure_devops_repository(host_lower, path.path);
    RepositoryReference reference;
    reference.fingerprint = fp_host + "/" + to_lower(fp_path);
    std::string suffix = path.had_git_suffix ? ".git" : "";
    if (form == CloneForm::Https)
        reference.clone_url = "https://" + host_lower + "/" + path.url_path + suffix;
    else if (form == CloneForm::Ssh)
        reference.clone_url = "git@" + host_lower + ":" + path.url_path + suffix;
    return reference;
}

// A user part and a host split at the last "@".
struct Authority {
    std::optional<std::string_view> user;
    std::string_view host;
};

Authority split_authority(std::string_view text)
{
    auto at = text.rfind('@');
    if (at == std::string_view::npos)
        return {std::nullopt, text};
    return {text.substr(0, at), text.substr(at + 1)};
}

bool is_git_user(const std::optional<std::string_view>& user) { return user && iequals(*user, "git"); }

} // namespace

util::Result<RepositoryReference> parse_repository_reference(std::string_view text, ReferenceMode mode)
{
    std::string_view trimmed = util::trim_unicode(text);
    if (trimmed.empty() || trimmed.size() > k_max_reference_bytes || util::contains_control(trimmed))
        return refuse(k_invalid_reference);
    if (is_local_path(trimmed) || (trimmed.size() >= 5 && iequals(trimmed.substr(0, 5), "file:")))
        return refuse(k_invalid_reference);
    if (auto scheme_end = trimmed.find("://"); scheme_end != std::string_view::npos)
        return parse_repository_url(trimmed, scheme_end, mode);
    auto colon = trimmed.find(':');
    if (colon != std::string_view::npos && trimmed.substr(0, colon).find('/') == std::string_view::npos)
        return parse_scp_repository_url(trimmed, colon, mode);
    return parse_repository_fingerprint(trimmed);
}

util::Result<RepositoryReference> parse_repository_url(std::string_view text, std::size_t scheme_end,
    ReferenceMode mode)
{
    std::string scheme = to_lower(text.substr(0, scheme_end));
    if (scheme != "https" && scheme != "ssh" && scheme != "http" && scheme != "git")
        return refuse(k_unsupported_protocol);
    const bool strict = mode == ReferenceMode::Strict;
    if (strict && (scheme == "http" || scheme == "git"))
        return refuse(k_https_or_ssh);

    std::string_view rest = text.substr(scheme_end + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return refuse(k_missing_path);
    std::string_view authority_text = rest.substr(0, slash);
    std::string_view path = TRY(reject_url_query(rest.substr(slash + 1), mode));
    if (authority_text.empty() || path.empty())
        return refuse(k_invalid_url);

    Authority authority = split_authority(authority_text);
    if (authority.host.find(':') != std::string_view::npos || !is_valid_repository_host(authority.host))
        return refuse(k_invalid_host);
    if (strict && scheme == "ssh" && !is_git_user(authority.user))
        return refuse(k_ssh_user);
    if (strict && scheme == "https" && authority.user)
        return refuse(k_credentials);

    auto normalized = TRY(normalize_repository_path(path));
    CloneForm form = scheme == "https" ? CloneForm::Https : scheme == "ssh" ? CloneForm::Ssh : CloneForm::None;
    return compose(authority.host, normalized, form);
}

util::Result<RepositoryReference> parse_scp_repository_url(std::string_view text, std::size_t colon,
    ReferenceMode mode)
{
    std::string_view path = TRY(reject_url_query(text.substr(colon + 1), mode));
    Authority authority = split_authority(text.substr(0, colon));
    if (!is_valid_repository_host(authority.host))
        return refuse(k_invalid_host);
    if (mode == ReferenceMode::Strict && !is_git_user(authority.user))
        return refuse(k_ssh_user);
    auto normalized = TRY(normalize_repository_path(path));
    return compose(authority.host, normalized, CloneForm::Ssh);
}

util::Result<RepositoryReference> parse_repository_fingerprint(std::string_view text)
{
    auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return refuse(k_invalid_fingerprint);
    std::string_view host = text.substr(0, slash);
    if (!is_valid_repository_host(host))
        return refuse(k_invalid_host);
    auto normalized = TRY(normalize_repository_path(text.substr(slash + 1)));
    return compose(host, normalized, CloneForm::None);
}

util::Result<std::string_view> reject_url_query(std::string_view path, ReferenceMode mode)
{
    auto hit = path.find_first_of("?#");
    if (hit == std::string_view::npos)
        return path;
    if (mode == ReferenceMode::Strict)
        return refuse(k_query);
    return path.substr(0, hit);
}

util::Result<NormalizedRepositoryPath> normalize_repository_path(std::string_view path)
{
    if (path.find_first_of("?#") != std::string_view::npos)
        return refuse(k_query);
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    NormalizedRepositoryPath normalized;
    if (ends_with_git(path)) {
        path.remove_suffix(4);
        normalized.had_git_suffix = true;
    }
    normalized.url_path = std::string(path);
    normalized.path = TRY(percent_decode_repository_path(path));
    const std::string& decoded = normalized.path;
    if (decoded.empty() || decoded.size() > k_max_path_bytes || decoded.find_first_of("\\@#?") != std::string::npos
        || util::contains_control(decoded) || has_white_space(decoded) || has_unsafe_path_segment(decoded))
        return refuse(k_invalid_path);
    return normalized;
}

util::Result<std::string> percent_decode_repository_path(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size())
            return refuse(k_bad_encoding);
        int high = hex_value(text[i + 1]);
        int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0)
            return refuse(k_bad_encoding);
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (!util::is_valid_utf8(out))
        return refuse(k_bad_encoding);
    return out;
}

bool is_valid_repository_host(std::string_view host)
{
    if (host.empty() || host.size() > k_max_host_bytes || host.front() == '.' || host.back() == '.')
        return false;
    for (std::string_view label : split_at(host, '.')) {
        if (label.empty() || label.size() > k_max_label_bytes || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            if (!is_alpha(c) && !is_digit(c) && c != '-')
                return false;
        }
    }
    return true;
}

bool has_unsafe_path_segment(std::string_view path)
{
    for (std::string_view segment : split_at(path, '/')) {
        if (segment.empty() || segment == "." || segment == "..")
            return true;
    }
    return false;
}

std::pair<std::string, std::string> normalize_azure_devops_repository(std::string host, std::string path)
{
    if (host == hosts::k_azure_ssh || host == hosts::k_azure_legacy_ssh) {
        auto segments = split_at(path, '/');
        if (segments.size() >= 4 && iequals(segments[0], "v3")) {
            std::string repository(segments[3]);
            for (std::size_t i = 4; i < segments.size(); ++i)
                repository += "/" + std::string(segments[i]);
            return {std::string(hosts::k_azure_web),
                std::string(segments[1]) + "/" + std::string(segments[2]) + "/_git/" + repository};
        }
    }
    const std::string_view suffix = hosts::k_azure_legacy_domain;
    if (host.size() > suffix.size() && std::string_view(host).substr(host.size() - suffix.size()) == suffix) {
        std::string organisation = host.substr(0, host.size() - suffix.size());
        return {std::string(hosts::k_azure_web), organisation + "/" + path};
    }
    return {std::move(host), std::move(path)};
}

} // namespace repository
