// The permission set: every permission that the shell's core and its
// plugins offer (their manifests), and what the product's one capability,
// "default", grants from them, resolved into command tables and scopes.
// The shell checks each page request against it before dispatch.
//
// Thread-safety: plain values; built once before the shell runs, then only
// read. The checks are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_text.h"
#include "util/result.h"

namespace config {

struct PermissionGroup {
    std::string identifier;
    std::string description;
    // A bare identifier names a permission of the same manifest;
    // "<manifest>:<identifier>" one of another manifest.
    std::vector<std::string> members;
};

// Scope values are objects with one "url" key holding a URL glob.
struct ScopeLists {
    std::vector<util::Json> allow;
    std::vector<util::Json> deny;
};

struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allow_commands;
    std::vector<std::string> deny_commands;
    std::optional<std::vector<util::Json>> scope_allow;
    std::optional<std::vector<util::Json>> scope_deny;
    // None: every platform.
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint64_t> version;
};

struct PluginManifest {
    std::optional<PermissionGroup> default_group;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionGroup> permission_groups;
    std::optional<util::Json> global_scope_schema;
};

enum class PageOrigin {
    // A page of the application's own origin.
    Local,
    Remote,
};

struct GrantEntry {
    PageOrigin context = PageOrigin::Local;
    // Globs over the whole label; `*` stands for any run of characters.
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<std::uint64_t> scope_id;
};

// Keys of the command tables: "plugin:<plugin>|<command>".
using CommandTable = std::map<std::string, std::vector<GrantEntry>>;

struct PermissionSet {
    std::map<std::string, PluginManifest> manifests;
    CommandTable allowed_commands;
    CommandTable denied_commands;
    std::map<std::uint64_t, ScopeLists> command_scopes;
    // Keyed by plugin name as it stands in command keys.
    std::map<std::string, ScopeLists> global_scopes;
    // Without an application manifest the program's own commands pass from
    // local pages unchecked.
    bool has_app_manifest = false;
};

// The permission set, from the fixed data. Throws only when memory runs out.
PermissionSet build_permission_set();

struct AccessRequest {
    // As the page sent it; compared as exact text.
    std::string_view command;
    std::string_view window_label;
    std::string_view webview_label;
    PageOrigin origin = PageOrigin::Local;
};

// The scopes in force for a granted request: the command scopes of its
// matching entries, in entry order, then its plugin's global scope. A
// refused request fails with "Command <command> not allowed by ACL".
util::Result<ScopeLists> check_access(const PermissionSet& set, const AccessRequest& request);

// The opener's test of a URL against the scopes in force: no deny value and
// at least one allow value must match. `program`, when given, names what
// the URL is to be opened with; no value here allows naming one. Fails with
// "Not allowed to open url <url>[ with <program>]".
util::Result<void> check_open_url(const ScopeLists& scopes, std::string_view url,
    std::optional<std::string_view> program = std::nullopt);

} // namespace config
