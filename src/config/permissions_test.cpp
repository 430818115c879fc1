/*
 * Exercises the built permission set through check_access and check_open_url, and compares its
 * tables directly. The tests share one set, built on first use and read as const; the test that
 * alters scopes does so on a copy that check_access returned. Requests go through a small helper
 * that fills in the webview label. The expected counts, window patterns and URL patterns are
 * written out here rather than taken from the data tables, so a change of the grants has to be
 * made in both places.
 */
#include "config/permissions.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/app_context.h"

namespace config {
namespace {

// The static is built once, on the first call, and lives to the end of the run, so references into
// it stay good across tests.
const PermissionSet& permission_set()
{
    static const PermissionSet set = build_permission_set();
    return set;
}

// An empty webview argument stands for "same as the window", so a test that gives the window alone
// sends equal labels.
util::Result<ScopeLists> check(std::string_view command, std::string_view window,
    PageOrigin origin = PageOrigin::Local, std::string_view webview = "")
{
    // The braces follow the member order of AccessRequest. Command and labels are all string
    // views, so a swap would compile.
    return check_access(permission_set(), {command, window, webview.empty() ? window : webview, origin});
}

std::string refusal(std::string_view command)
{
    return "Command " + std::string(command) + " not allowed by ACL";
}

TEST(PermissionsTest, GrantedCommandFollowsTheWindowGlobs)
{
    // "meeting-" passes because `*` also matches an empty run.
    const std::string_view allowed[] = {
        "main", "meeting", "meeting-2", "meeting-", "workspace-abc", "workspace-3",
        "account-portal", "local-ai-settings", "settings", "sync-host", "team-setup",
    };
    // Near misses: "workspace" and "meeting2" lack the hyphen, "sync-host-2" meets a pattern
    // without a star, "Main" differs in case, and "main " and "xmain" have a character too many
    // for a whole-label match.
    const std::string_view refused[] = {
        "workspace", "meetingroom", "meeting2", "other", "preferences", "Main", "main ", "",
        "xmain", "sync-host-2",
    };
    for (auto window : allowed)
        EXPECT_TRUE(check("plugin:window|show", window)) << window;
    for (auto window : refused) {
        auto result = check("plugin:window|show", window);
        ASSERT_FALSE(result) << window;
        EXPECT_EQ(result.error().message(), "Command plugin:window|show not allowed by ACL") << window;
    }
}

// The labels are crossed: first the webview has the granted label, then the window. Just the
// second request passes, as the capability's entries have no webview patterns.
TEST(PermissionsTest, WebViewLabelGrantsNothing)
{
    EXPECT_FALSE(check("plugin:window|show", "other", PageOrigin::Local, "main"));
    EXPECT_TRUE(check("plugin:window|show", "main", PageOrigin::Local, "other"));
}

TEST(PermissionsTest, CommandsAllowedAndRefusedFromMain)
{
    const std::string_view allowed[] = {
        "plugin:dialog|open", "plugin:deep-link|get_current", "plugin:opener|open_url",
        "plugin:opener|reveal_item_in_dir", "plugin:marlice|show_snap_overlay",
        "plugin:app|version", "plugin:app|vessa_version", "plugin:webview|create_webview_window",
        "plugin:window|set_title", "plugin:window|is_maximized", "plugin:menu|popup",
        "plugin:notification|notify", "plugin:store|get", "plugin:updater|check", "plugin:log|log",
    };
    // Refused for different reasons: "plugin:dialog|save" belongs to a default group that is not
    // granted, "plugin:core:window|show" uses the manifest's name instead of the key's, and "Show"
    // and "show " differ from the exact text. "plugin:window" and "plugin:" have the prefix, so
    // they count as plugin commands and find no key.
    const std::string_view refused[] = {
        "plugin:window|hide", "plugin:window|set_always_on_top", "plugin:window|set_badge_count",
        "plugin:dialog|save", "plugin:dialog|message", "plugin:deep-link|register",
        "plugin:deep-link|unregister", "plugin:deep-link|is_registered", "plugin:opener|open_path",
        "plugin:app|app_hide", "plugin:webview|create_webview", "plugin:clipboard-manager|read_text",
        "plugin:window-state|save_window_state", "plugin:window|Show", "plugin:core:window|show",
        "plugin:window|show ", "plugin:nothing|show", "plugin:window", "plugin:",
    };
    for (auto command : allowed)
        EXPECT_TRUE(check(command, "main")) << command;
    for (auto command : refused) {
        auto result = check(command, "main");
        ASSERT_FALSE(result) << command;
        EXPECT_EQ(result.error().message(), refusal(command)) << command;
    }
}

TEST(PermissionsTest, ClipboardAndWindowStateAreRefusedWhole)
{
    // The commands come from the manifests, so one added to either plugin is covered without a
    // change here.
    for (const auto& [name, manifest] : permission_set().manifests) {
        if (name != "clipboard-manager" && name != "window-state")
            continue;
        for (const auto& [id, permission] : manifest.permissions) {
            for (const auto& command : permission.allow_commands) {
                std::string key = "plugin:" + name + "|" + command;
                EXPECT_FALSE(check(key, "main")) << key;
            }
        }
    }
}

TEST(PermissionsTest, RemotePageIsRefusedEverything)
{
    // The first three have table entries, but for local pages. The last three are program
    // commands: the early pass in check_access needs a local origin, so from a remote page they go
    // to the table, which has no such key.
    const std::string_view commands[] = {
        "plugin:window|show", "plugin:app|version", "plugin:opener|open_url",
        "show_app_menu", "get_auth_secret", "take_launch_deep_links",
    };
    for (auto command : commands) {
        for (auto window : {"main", "workspace-1", "meeting"}) {
            auto result = check(command, window, PageOrigin::Remote);
            ASSERT_FALSE(result) << command << " " << window;
            EXPECT_EQ(result.error().message(), refusal(command)) << command;
        }
    }
}

TEST(PermissionsTest, ProgramCommandsAreOutsideTheSetAndPassFromLocalPages)
{
    const PermissionSet& set = permission_set();
    EXPECT_FALSE(set.has_app_manifest);
    EXPECT_FALSE(set.manifests.contains("__app-acl__"));
    for (const auto& [key, entries] : set.allowed_commands)
        EXPECT_TRUE(key.starts_with("plugin:")) << key;

    for (auto command : {"show_app_menu", "get_auth_secret", "inspect_halvet_repository_destination"}) {
        // The labels "other" and "" match no pattern, yet the commands pass: check_access returns
        // before it looks at labels.
        for (auto window : {"main", "other", ""}) {
            auto result = check(command, window);
            ASSERT_TRUE(result) << command << " " << window;
            EXPECT_TRUE(result->allow.empty());
            EXPECT_TRUE(result->deny.empty());
        }
    }
    EXPECT_FALSE(check("plugin:window|show", "other"));
}

TEST(PermissionsTest, ResolvedTablesHoldTheCapabilityGrants)
{
    const PermissionSet& set = permission_set();
    // Distinct command keys by plugin: "window" has 28 from its default group and 14 granted
    // singly, 42 in all. "opener" counts 2, because the two entries of open_url share a key.
    const std::map<std::string, std::size_t> keys_per_plugin = {
        {"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8}, {"resources", 1},
        {"tray", 12}, {"webview", 5}, {"window", 42}, {"marlice", 1}, {"deep-link", 1},
        {"dialog", 1}, {"log", 1}, {"notification", 16}, {"opener", 2}, {"store", 14},
        {"updater", 4},
    };
    std::map<std::string, std::size_t> counted;
    // 7 is the length of "plugin:". In "plugin:app|version" the bar is at 10, so substr(7, 3)
    // gives "app".
    for (const auto& [key, entries] : set.allowed_commands)
        ++counted[key.substr(7, key.find('|') - 7)];
    EXPECT_EQ(counted, keys_per_plugin);

    const std::vector<std::string> windows = {
        "account-portal", "local-ai-settings", "main", "meeting", "meeting-*", "settings",
        "sync-host", "team-setup", "workspace-*",
    };
    for (const auto& [key, entries] : set.allowed_commands) {
        ASSERT_EQ(entries.size(), key == "plugin:opener|open_url" ? 2u : 1u) << key;
        for (const auto& entry : entries) {
            EXPECT_EQ(entry.context, PageOrigin::Local) << key;
            EXPECT_EQ(entry.window_patterns, windows) << key;
            EXPECT_TRUE(entry.webview_patterns.empty()) << key;
        }
        EXPECT_FALSE(entries.front().scope_id) << key;
    }
    EXPECT_EQ(set.allowed_commands.at("plugin:opener|open_url")[1].scope_id, std::optional<std::uint64_t>(1));
    EXPECT_TRUE(set.denied_commands.empty());

    ASSERT_EQ(set.command_scopes.size(), 1u);
    EXPECT_EQ(set.command_scopes.at(1).allow, std::vector<util::Json>({{{"url", "webcal://*"}}}));
    EXPECT_TRUE(set.command_scopes.at(1).deny.empty());
    ASSERT_EQ(set.global_scopes.size(), 1u);
    const std::vector<util::Json> default_urls = {
        {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}},
    };
    EXPECT_EQ(set.global_scopes.at("opener").allow, default_urls);
    EXPECT_TRUE(set.global_scopes.at("opener").deny.empty());
}

TEST(PermissionsTest, ManifestsHoldTheirPermissionsAndDefaultGroups)
{
    struct Expected {
        std::string_view name;
        std::size_t permissions;
        // nullopt means no default group, 0 a group without members.
        std::optional<std::size_t> group_members;
    };
    // Each command gives two permissions: "core:window" has 28 + 14 + 36 commands, so 156.
    // "dialog" adds four for ask and confirm to its 6, and "opener" adds "allow-default-urls" to
    // its 6.
    const Expected expected[] = {
        {"clipboard-manager", 12, 0}, {"core", 0, 9}, {"core:app", 30, 8},
        {"core:event", 8, 4}, {"core:image", 10, 5}, {"core:menu", 44, 22},
        {"core:path", 16, 8}, {"core:resources", 2, 1}, {"core:tray", 24, 12},
        {"core:webview", 36, 4}, {"core:window", 156, 28}, {"deep-link", 8, 1},
        {"dialog", 10, 3}, {"log", 2, 1}, {"marlice", 2, std::nullopt},
        {"notification", 32, 16}, {"opener", 7, 3}, {"store", 28, 14}, {"updater", 8, 4},
        {"window-state", 6, 3},
    };
    const auto& manifests = permission_set().manifests;
    ASSERT_EQ(manifests.size(), std::size(expected));
    for (const auto& e : expected) {
        ASSERT_TRUE(manifests.contains(std::string(e.name))) << e.name;
        const PluginManifest& manifest = manifests.at(std::string(e.name));
        EXPECT_EQ(manifest.permissions.size(), e.permissions) << e.name;
        // Also guards the dereference of group_members below: once this holds, a group in the
        // manifest means a number in the table.
        ASSERT_EQ(manifest.default_group.has_value(), e.group_members.has_value()) << e.name;
        if (manifest.default_group) {
            EXPECT_EQ(manifest.default_group->identifier, "default") << e.name;
            EXPECT_EQ(manifest.default_group->members.size(), *e.group_members) << e.name;
        }
        EXPECT_TRUE(manifest.permission_groups.empty()) << e.name;
        for (const auto& [id, permission] : manifest.permissions)
            EXPECT_EQ(id, permission.identifier) << e.name;
        EXPECT_FALSE(manifest.global_scope_schema) << e.name;
    }

    for (const auto& [name, manifest] : manifests) {
        // "core" is left out because its members name default groups of other manifests and it has
        // no permissions itself.
        if (!manifest.default_group || name == "core")
            continue;
        for (const auto& member : manifest.default_group->members)
            EXPECT_TRUE(manifest.permissions.contains(member)) << name << " " << member;
    }
    EXPECT_EQ(manifests.at("core").default_group->members.front(), "core:path:default");
    EXPECT_EQ(manifests.at("dialog").default_group->members,
        (std::vector<std::string> {"allow-message", "allow-save", "allow-open"}));
    EXPECT_EQ(manifests.at("opener").default_group->members,
        (std::vector<std::string> {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));

    const Permission& menu = manifests.at("core:menu").permissions.at("deny-set-as-app-menu");
    EXPECT_EQ(menu.deny_commands, std::vector<std::string> {"set_as_app_menu"});
    EXPECT_TRUE(menu.allow_commands.empty());
    const Permission& ask = manifests.at("dialog").permissions.at("allow-ask");
    EXPECT_EQ(ask.allow_commands, std::vector<std::string> {"message"});
    const Permission& urls = manifests.at("opener").permissions.at("allow-default-urls");
    EXPECT_TRUE(urls.allow_commands.empty());
    EXPECT_TRUE(urls.deny_commands.empty());
    ASSERT_TRUE(urls.scope_allow);
    EXPECT_EQ(urls.scope_allow->size(), 4u);
}

TEST(PermissionsTest, OpenUrlGetsBothScopes)
{
    auto scopes = check("plugin:opener|open_url", "workspace-9");
    ASSERT_TRUE(scopes);
    const std::vector<util::Json> allow = {
        {{"url", "webcal://*"}}, {{"url", "mailto:*"}}, {{"url", "tel:*"}},
        {{"url", "http://*"}}, {{"url", "https://*"}},
    };
    EXPECT_EQ(scopes->allow, allow);
    EXPECT_TRUE(scopes->deny.empty());
    EXPECT_TRUE(check("plugin:window|show", "main")->allow.empty());
}

TEST(PermissionsTest, OpenerAllowsItsSchemesOnly)
{
    ScopeLists scopes = *check("plugin:opener|open_url", "main");
    const std::string_view allowed[] = {
        "mailto:someone@example.com", "tel:+15551234", "http://localhost:5173/a",
        "https://example.com/path?q=1#x", "webcal://example.com/cal.ics", "https://",
    };
    // "http:/example.com" and "webcal:/x" lack the second slash, the leading space breaks the
    // match at the first character, and an empty URL cannot supply the literal characters each
    // pattern has.
    const std::string_view refused[] = {
        "file:///etc/passwd", "ftp://example.com", "javascript:alert(1)", "http:/example.com",
        "halvets://open", "webcal:/x", " https://example.com", "",
    };
    for (auto url : allowed)
        EXPECT_TRUE(check_open_url(scopes, url)) << url;
    for (auto url : refused) {
        auto result = check_open_url(scopes, url);
        ASSERT_FALSE(result) << url;
        EXPECT_EQ(result.error().message(), "Not allowed to open url " + std::string(url)) << url;
    }
}

TEST(PermissionsTest, OpenerRefusesANamedProgram)
{
    ScopeLists scopes = *check("plugin:opener|open_url", "main");
    auto result = check_open_url(scopes, "https://example.com", "firefox");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Not allowed to open url https://example.com with firefox");
}

TEST(PermissionsTest, OpenerDenyWins)
{
    ScopeLists scopes = *check("plugin:opener|open_url", "main");
    scopes.deny.push_back({{"url", "https://blocked.example/*"}});
    EXPECT_FALSE(check_open_url(scopes, "https://blocked.example/x"));
    EXPECT_TRUE(check_open_url(scopes, "https://other.example/x"));
}

TEST(PermissionsTest, ContextCarriesThePermissionSet)
{
    AppContext context = build_app_context();
    EXPECT_FALSE(context.permissions.has_app_manifest);
    EXPECT_EQ(context.permissions.manifests.size(), 20u);
    EXPECT_TRUE(context.permissions.allowed_commands.contains("plugin:window|show"));
}

} // namespace
} // namespace config
