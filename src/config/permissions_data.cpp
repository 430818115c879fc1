// The fixed data of the permission set: the manifests, and the tables that
// the "default" capability resolves to.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/permissions.h"

namespace config {

namespace {

using Names = std::span<const std::string_view>;

// Commands that each manifest's default group allows. Every granted default
// group contributes exactly these to the allowed-command table.
constexpr std::string_view k_app_default[] = {
    "bundle_type", "identifier", "name", "register_listener", "remove_listener",
    "supports_multiple_windows", "vessa_version", "version",
};
// Commands with an allow and a deny permission in the manifest but no grant. check_access
// therefore refuses them: "plugin:app|app_hide" fails even from "main".
constexpr std::string_view k_app_other[] = {
    "app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
    "remove_data_store", "set_app_theme", "set_dock_visibility",
};

constexpr std::string_view k_event_default[] = {"emit", "emit_to", "listen", "unlisten"};

constexpr std::string_view k_image_default[] = {"from_bytes", "from_path", "new", "rgba", "size"};

constexpr std::string_view k_menu_default[] = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
    "set_checked", "set_enabled", "set_icon", "set_text", "text",
};

constexpr std::string_view k_path_default[] = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
    "resolve_directory",
};

constexpr std::string_view k_resources_default[] = {"close"};

constexpr std::string_view k_tray_default[] = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
    "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
};

constexpr std::string_view k_webview_default[] = {
    "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size",
};
// Granted by its own permission, outside the default group. The manifest and the grant table both
// read this array, so a name added here is offered and allowed at once.
constexpr std::string_view k_webview_single[] = {"create_webview_window"};
constexpr std::string_view k_webview_other[] = {
    "clear_all_browsing_data", "create_webview", "print", "reparent",
    "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
    "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
    "webview_hide", "webview_show",
};

constexpr std::string_view k_window_default[] = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
    "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
    "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
    "primary_monitor", "scale_factor", "scene_identifier", "theme", "title",
};
constexpr std::string_view k_window_single[] = {
    "center", "close", "maximize", "minimize", "set_focus", "set_fullscreen", "set_size",
    "set_title", "show", "start_dragging", "start_resize_dragging", "toggle_maximize",
    "unmaximize", "unminimize",
};
constexpr std::string_view k_window_other[] = {
    "create", "destroy", "hide", "request_user_attention", "set_always_on_bottom",
    "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
    "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
    "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
    "set_enabled", "set_focusable", "set_icon", "set_ignore_cursor_events", "set_max_size",
    "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
    "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
    "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title_bar_style",
    "set_visible_on_all_workspaces",
};

constexpr std::string_view k_marlice_single[] = {"show_snap_overlay"};

constexpr std::string_view k_deep_link_default[] = {"get_current"};
constexpr std::string_view k_deep_link_other[] = {"is_registered", "register", "unregister"};

// The dialog's default group is not granted; its one grant is single.
constexpr std::string_view k_dialog_default[] = {"message", "save", "open"};
// "open" is in the default list too, so the manifest row leaves granted_singly empty and just the
// grant table reads this array.
constexpr std::string_view k_dialog_single[] = {"open"};

constexpr std::string_view k_log_default[] = {"log"};

constexpr std::string_view k_notification_default[] = {
    "batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
    "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
    "register_action_types", "register_listener", "remove_active", "request_permission",
    "show",
};

constexpr std::string_view k_opener_default[] = {"open_url", "reveal_item_in_dir"};
// A permission identifier, not a command: build_manifest puts it into the group unchanged, and
// add_manifest_extras makes the permission it names.
constexpr std::string_view k_opener_default_extra[] = {"allow-default-urls"};
constexpr std::string_view k_opener_other[] = {"open_path"};

constexpr std::string_view k_store_default[] = {
    "clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
    "reload", "reset", "save", "set", "values",
};

constexpr std::string_view k_updater_default[] = {"check", "download", "download_and_install", "install"};

constexpr std::string_view k_window_state_default[] = {"filename", "restore_state", "save_window_state"};

constexpr std::string_view k_clipboard_other[] = {
    "clear", "read_image", "read_text", "write_html", "write_image", "write_text",
};

// Members of the form "<manifest>:default", each standing for another manifest's whole default
// group. "core" has no commands of its own.
constexpr std::string_view k_core_default_extra[] = {
    "core:path:default", "core:event:default", "core:window:default", "core:webview:default",
    "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
    "core:tray:default",
};

// Tells a manifest without a default group from one whose group is empty: "marlice" has none,
// "clipboard-manager" has one with no members.
enum class DefaultGroup {
    Present,
    Absent,
};

struct ManifestData {
    std::string_view name;
    DefaultGroup group;
    // The group's members: the allow permissions of these commands, then
    // the extra members as they stand.
    Names default_commands;
    Names default_extra;
    Names granted_singly;
    Names other_commands;
};

// Names are manifest names, with the "core:" prefix where there is one; command keys use the names
// in k_grants. A command belongs in one list of its row, since the map would drop a repeated
// permission identifier.
const ManifestData k_manifests[] = {
    {"clipboard-manager", DefaultGroup::Present, {}, {}, {}, k_clipboard_other},
    {"core", DefaultGroup::Present, {}, k_core_default_extra, {}, {}},
    {"core:app", DefaultGroup::Present, k_app_default, {}, {}, k_app_other},
    {"core:event", DefaultGroup::Present, k_event_default, {}, {}, {}},
    {"core:image", DefaultGroup::Present, k_image_default, {}, {}, {}},
    {"core:menu", DefaultGroup::Present, k_menu_default, {}, {}, {}},
    {"core:path", DefaultGroup::Present, k_path_default, {}, {}, {}},
    {"core:resources", DefaultGroup::Present, k_resources_default, {}, {}, {}},
    {"core:tray", DefaultGroup::Present, k_tray_default, {}, {}, {}},
    {"core:webview", DefaultGroup::Present, k_webview_default, {}, k_webview_single, k_webview_other},
    {"core:window", DefaultGroup::Present, k_window_default, {}, k_window_single, k_window_other},
    {"marlice", DefaultGroup::Absent, {}, {}, k_marlice_single, {}},
    {"deep-link", DefaultGroup::Present, k_deep_link_default, {}, {}, k_deep_link_other},
    {"dialog", DefaultGroup::Present, k_dialog_default, {}, {}, {}},
    {"log", DefaultGroup::Present, k_log_default, {}, {}, {}},
    {"notification", DefaultGroup::Present, k_notification_default, {}, {}, {}},
    {"opener", DefaultGroup::Present, k_opener_default, k_opener_default_extra, {}, k_opener_other},
    {"store", DefaultGroup::Present, k_store_default, {}, {}, {}},
    {"updater", DefaultGroup::Present, k_updater_default, {}, {}, {}},
    {"window-state", DefaultGroup::Present, k_window_state_default, {}, {}, {}},
};

// The allowed-command table by plugin: commands from the granted default
// groups, then those granted one permission at a time.
struct GrantData {
    // The name as command keys spell it, without "core:", so "window" here is "core:window" in the
    // manifests. A row with the manifest's spelling would make keys that "plugin:window|show" does
    // not match.
    std::string_view plugin;
    Names from_default_group;
    Names single;
};

// What the allowed-command table is built from. A plugin without a row, such as
// "clipboard-manager", has no key there and is refused whole.
const GrantData k_grants[] = {
    {"app", k_app_default, {}},
    {"event", k_event_default, {}},
    {"image", k_image_default, {}},
    {"menu", k_menu_default, {}},
    {"path", k_path_default, {}},
    {"resources", k_resources_default, {}},
    {"tray", k_tray_default, {}},
    {"webview", k_webview_default, k_webview_single},
    {"window", k_window_default, k_window_single},
    {"marlice", {}, k_marlice_single},
    {"deep-link", k_deep_link_default, {}},
    {"dialog", {}, k_dialog_single},
    {"log", k_log_default, {}},
    {"notification", k_notification_default, {}},
    {"opener", k_opener_default, {}},
    {"store", k_store_default, {}},
    {"updater", k_updater_default, {}},
};

// Exact labels and two globs. "meeting-*" needs the hyphen, so plain "meeting" has its own
// pattern; "workspace" has none and is refused.
constexpr std::string_view k_window_patterns[] = {
    "account-portal", "local-ai-settings", "main", "meeting", "meeting-*", "settings",
    "sync-host", "team-setup", "workspace-*",
};

// Used twice: as the scope of the "allow-default-urls" permission and as the opener's global scope
// in force.
constexpr std::string_view k_default_url_patterns[] = {"mailto:*", "tel:*", "http://*", "https://*"};
constexpr std::string_view k_scoped_open_url_patterns[] = {"webcal://*"};
constexpr std::uint64_t k_open_url_scope_id = 1;

// Permission identifiers use hyphens where commands have underscores: "deny" and "set_as_app_menu"
// give "deny-set-as-app-menu".
std::string permission_id(std::string_view verb, std::string_view command)
{
    std::string id(verb);
    id += '-';
    for (char c : command)
        id += c == '_' ? '-' : c;
    return id;
}

Permission command_permission(std::string_view verb, std::string_view command)
{
    Permission permission;
    // The command keeps its underscores here. A verb other than "allow" lands in the deny list.
    permission.identifier = permission_id(verb, command);
    (verb == "allow" ? permission.allow_commands : permission.deny_commands).emplace_back(command);
    return permission;
}

// Both verbs are made for each command, so a manifest gets two permissions per command: the 15 of
// "core:app" give 30.
void add_command_permissions(PluginManifest& manifest, Names commands)
{
    for (std::string_view command : commands) {
        for (std::string_view verb : {"allow", "deny"}) {
            Permission permission = command_permission(verb, command);
            // Copied first, because the permission is moved in the same call that needs the key.
            std::string id = permission.identifier;
            manifest.permissions.emplace(std::move(id), std::move(permission));
        }
    }
}

// Gives one object per pattern in the order listed, the form scope_value_matches reads. That order
// carries through to the lists check_access returns.
std::vector<util::Json> url_values(Names patterns)
{
    std::vector<util::Json> values;
    for (std::string_view pattern : patterns)
        values.push_back(util::Json {{"url", std::string(pattern)}});
    return values;
}

PluginManifest build_manifest(const ManifestData& data)
{
    PluginManifest manifest;
    // With Absent the optional stays unset; with Present the group is set even when both lists are
    // empty.
    if (data.group == DefaultGroup::Present) {
        PermissionGroup group;
        group.identifier = "default";
        for (std::string_view command : data.default_commands)
            group.members.push_back(permission_id("allow", command));
        group.members.insert(group.members.end(), data.default_extra.begin(), data.default_extra.end());
        manifest.default_group = std::move(group);
    }
    for (Names commands : {data.default_commands, data.granted_singly, data.other_commands})
        add_command_permissions(manifest, commands);
    return manifest;
}

// Adds the permissions that do not follow the one-command pattern. The manifests of "dialog" and
// "opener" must already be in the map, as at() throws for a key that is not there.
void add_manifest_extras(std::map<std::string, PluginManifest>& manifests)
{
    // Ask and confirm are message dialogs.
    PluginManifest& dialog = manifests.at("dialog");
    for (std::string_view kind : {"ask", "confirm"}) {
        for (std::string_view verb : {"allow", "deny"}) {
            // The permission is made for "message" and then renamed, so "allow-ask" allows the
            // command "message". No table holds a command "ask".
            Permission permission = command_permission(verb, "message");
            permission.identifier = permission_id(verb, kind);
            std::string id = permission.identifier;
            dialog.permissions.emplace(std::move(id), std::move(permission));
        }
    }

    Permission default_urls;
    default_urls.identifier = "allow-default-urls";
    default_urls.scope_allow = url_values(k_default_url_patterns);
    manifests.at("opener").permissions.emplace(default_urls.identifier, default_urls);
}

// The entry shared by the grants: a local page whose window label fits one of the patterns. The
// webview patterns stay empty, so a webview label alone never qualifies.
GrantEntry capability_entry()
{
    GrantEntry entry;
    entry.context = PageOrigin::Local;
    entry.window_patterns.assign(std::begin(k_window_patterns), std::end(k_window_patterns));
    return entry;
}

// The result must equal the text a page sends, character for character: "opener" and "open_url"
// give "plugin:opener|open_url".
std::string command_key(std::string_view plugin, std::string_view command)
{
    std::string key = "plugin:";
    key += plugin;
    key += '|';
    key += command;
    return key;
}

CommandTable build_allowed_commands()
{
    const GrantEntry entry = capability_entry();
    CommandTable table;
    for (const GrantData& grant : k_grants) {
        for (Names commands : {grant.from_default_group, grant.single}) {
            for (std::string_view command : commands)
                table[command_key(grant.plugin, command)].push_back(entry);
        }
    }
    GrantEntry scoped = entry;
    scoped.scope_id = k_open_url_scope_id;
    table[command_key("opener", "open_url")].push_back(std::move(scoped));
    return table;
}

} // namespace

// Fills in the parts independently: the manifests say what is offered, and the tables come from
// k_grants rather than from the manifests. A permission added to a manifest alone therefore allows
// nothing.
PermissionSet build_permission_set()
{
    PermissionSet set;
    for (const ManifestData& data : k_manifests)
        set.manifests.emplace(std::string(data.name), build_manifest(data));
    add_manifest_extras(set.manifests);

    set.allowed_commands = build_allowed_commands();
    set.command_scopes.emplace(k_open_url_scope_id, ScopeLists {url_values(k_scoped_open_url_patterns), {}});
    // The key must be the plugin name that check_access cuts from the command. The scope then goes
    // to each granted opener command, reveal_item_in_dir included.
    set.global_scopes.emplace("opener", ScopeLists {url_values(k_default_url_patterns), {}});
    // With true, check_access would look the program's own commands up in the table, whose keys
    // are all plugin commands, and refuse them.
    set.has_app_manifest = false;
    return set;
}

} // namespace config
