/*
 * Decides whether a page request may run a command, and whether the opener may open a URL.
 * check_access looks the command up in the deny table and then in the allow table, keeps the
 * entries whose origin and label globs fit the request, and gathers the scopes that go with them.
 * Those scopes are then what check_open_url tests a URL against, deny values before allow values.
 * Labels and URLs go through the same glob matcher.
 */
#include "config/permissions.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace config {

namespace {

constexpr std::string_view k_plugin_prefix = "plugin:";

// `*` matches any run of characters, `/` included; every other character
// only itself.
bool glob_matches(std::string_view pattern, std::string_view text)
{
    std::size_t p = 0;
    std::size_t t = 0;
    // Index of the last `*` seen; star_text is where the run it stands for currently ends. On a
    // mismatch the scan goes back there and lets the star take one character more. Earlier stars
    // never need another try.
    std::size_t star = std::string_view::npos;
    std::size_t star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    // The text is used up, so what is left of the pattern must be stars, which also match an empty
    // run: "meeting-*" takes "meeting-".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view label)
{
    return std::any_of(patterns.begin(), patterns.end(),
        [&](const std::string& pattern) { return glob_matches(pattern, label); });
}

// Remote entries would also need the page's URL; the set has none.
bool entry_matches(const GrantEntry& entry, const AccessRequest& request)
{
    if (entry.context != request.origin)
        return false;
    // An empty pattern list matches nothing, so an entry without webview patterns is decided by
    // the window label alone.
    return any_matches(entry.webview_patterns, request.webview_label)
        || any_matches(entry.window_patterns, request.window_label);
}

std::vector<const GrantEntry*> matching_entries(const CommandTable& table, const AccessRequest& request)
{
    // The pointers lead into the table and hold only while it lives unchanged.
    std::vector<const GrantEntry*> matches;
    auto found = table.find(std::string(request.command));
    if (found == table.end())
        return matches;
    for (const auto& entry : found->second) {
        if (entry_matches(entry, request))
            matches.push_back(&entry);
    }
    return matches;
}

util::Error not_allowed(std::string_view command)
{
    return util::Error::invalid("Command " + std::string(command) + " not allowed by ACL");
}

void append(ScopeLists& to, const ScopeLists& from)
{
    to.allow.insert(to.allow.end(), from.allow.begin(), from.allow.end());
    to.deny.insert(to.deny.end(), from.deny.begin(), from.deny.end());
}

// A value with only a "url" key holds for the system's default handler
// alone, so naming a program never matches it.
bool scope_value_matches(const util::Json& value, std::string_view url, std::optional<std::string_view> program)
{
    if (program || !value.is_object())
        return false;
    auto found = value.find("url");
    if (found == value.end() || !found->is_string())
        return false;
    return glob_matches(found->get_ref<const std::string&>(), url);
}

} // namespace

util::Result<ScopeLists> check_access(const PermissionSet& set, const AccessRequest& request)
{
    bool is_plugin_command = request.command.starts_with(k_plugin_prefix);
    // These requests leave before either table is read, whatever the window label, and carry no
    // scopes.
    if (!is_plugin_command && !set.has_app_manifest && request.origin == PageOrigin::Local)
        return ScopeLists {};

    // One matching deny entry refuses the request, whatever the allow table holds.
    if (!matching_entries(set.denied_commands, request).empty())
        return util::fail(not_allowed(request.command));
    auto matches = matching_entries(set.allowed_commands, request);
    if (matches.empty())
        return util::fail(not_allowed(request.command));

    ScopeLists scopes;
    for (const GrantEntry* entry : matches) {
        if (!entry->scope_id)
            continue;
        auto found = set.command_scopes.find(*entry->scope_id);
        if (found != set.command_scopes.end())
            append(scopes, found->second);
    }
    if (is_plugin_command) {
        std::string_view rest = request.command.substr(k_plugin_prefix.size());
        // "plugin:opener|open_url" gives "opener". Without a `|`, find returns npos and the whole
        // rest is the name.
        std::string plugin(rest.substr(0, rest.find('|')));
        auto found = set.global_scopes.find(plugin);
        if (found != set.global_scopes.end())
            append(scopes, found->second);
    }
    return scopes;
}

util::Result<void> check_open_url(const ScopeLists& scopes, std::string_view url, std::optional<std::string_view> program)
{
    auto matches = [&](const util::Json& value) { return scope_value_matches(value, url, program); };
    bool denied = std::any_of(scopes.deny.begin(), scopes.deny.end(), matches);
    // With an empty allow list every URL is refused.
    if (!denied && std::any_of(scopes.allow.begin(), scopes.allow.end(), matches))
        return {};

    std::string message = "Not allowed to open url " + std::string(url);
    if (program)
        message += " with " + std::string(*program);
    return util::fail(util::Error::invalid(std::move(message)));
}

} // namespace config
