// The built-in configuration: the product's identity, its one start-up
// window, the security policy of its pages, where the pages come from, its
// packaging icons and its plugins' settings; also the package information,
// the default window icon and the plugin page scripts that go with it.
//
// All of it is fixed data. Every setting not given here keeps the shell's
// default, which is what the member initialisers hold.
//
// Thread-safety: plain values; the builders are pure and may run anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/window_labels.h"
#include "util/ascii.h"
#include "util/json_text.h"

namespace config {

inline constexpr std::string_view k_product_name = "Halvets";
inline constexpr std::string_view k_version_text = "2.19.0";
inline constexpr std::string_view k_identifier = "app.halvets.desktop";

// True for a development build's identifier: one ending in ".dev",
// compared with case.
constexpr bool is_development_identifier(std::string_view identifier) { return identifier.ends_with(".dev"); }

enum class TitleBarStyle {
    Visible,
    Overlay,
};

// One window entry, by the shell's window setting names.
struct WindowConfig {
    std::string label = std::string(k_main_window_label);
    bool create = true;
    std::string url = "index.html";
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool decorations = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool shadow = true;
    bool drag_drop_enabled = true;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    bool hidden_title = false;
    bool allow_link_preview = true;
    bool general_autofill_enabled = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool javascript_disabled = false;
    // Set by the program, never read from a configuration: the page starts
    // loading once no other window's page is loading (or after the shell's
    // bounded wait), so a hidden window doesn't slow the one being shown.
    bool load_after_other_pages = false;
};

struct SecurityConfig {
    std::string content_security_policy;
    bool freeze_prototype = false;
    std::vector<std::string> capabilities;
};

struct AppSection {
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    // The plugin page scripts are injected only while this is on.
    bool expose_page_global = true;
};

struct BuildConfig {
    std::string dev_url;
    std::string frontend_dist;
};

struct BundleConfig {
    std::vector<std::string> icons;
};

// The configuration record.
struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    AppSection app;
    BuildConfig build;
    BundleConfig bundle;
    // Keyed by plugin name; each value is that plugin's own settings object.
    util::Json plugins = util::Json::object();
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH" in decimal without leading zeros; none for anything
// else, pre-release and build parts included.
constexpr std::optional<SemanticVersion> parse_semantic_version(std::string_view text)
{
    std::uint64_t parts[3] = {};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.')
                return std::nullopt;
            ++at;
        }
        std::size_t start = at;
        std::uint64_t value = 0;
        while (at < text.size() && util::ascii::is_digit(text[at])) {
            std::uint64_t digit = static_cast<std::uint64_t>(text[at] - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                return std::nullopt;
            value = value * 10 + digit;
            ++at;
        }
        if (at == start || (text[start] == '0' && at - start > 1))
            return std::nullopt;
        parts[i] = value;
    }
    if (at != text.size())
        return std::nullopt;
    return SemanticVersion {parts[0], parts[1], parts[2]};
}

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// 8-bit RGBA, rows from the top.
struct WindowIcon {
    static constexpr std::uint32_t k_size = 16;

    std::uint32_t width = k_size;
    std::uint32_t height = k_size;
    std::vector<std::uint8_t> rgba;
};

// A page script that the shell adds to every page. The first defines the
// page global; each other one attaches its plugin's interface to it under
// `property`.
struct PluginScript {
    std::uint32_t order = 0;
    std::string serves;
    std::optional<std::string> property;
    // Supplied by the shell backend that injects it.
    std::string text;
};

// The main window: the one entry of the window list.
WindowConfig main_window_config();

// The nine directives joined by "; ", hosts from the build settings.
std::string content_security_policy();

// The pages the Help menu opens: the online help, and a new issue in the
// public issue tracker. Build settings.
std::string help_url();
std::string report_issue_url();

// Identity, main window, security, build, packaging icons, plugin settings.
AppConfig build_app_config();

PackageInfo build_package_info();

// The product's small logo: a rounded square with an "H".
WindowIcon default_window_icon();

// The ten page scripts in injection order, their texts empty.
std::vector<PluginScript> plugin_api_scripts();

} // namespace config
