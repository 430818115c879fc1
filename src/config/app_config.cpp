/*
 * Turns compile-time constants and the build settings into the records that the shell starts with.
 * build_app_config gathers the identity, the window from main_window_config and the policy text
 * that content_security_policy joins from csp_directives; separate builders return the package
 * details, the icon and the plugin scripts. The icon's pixels and the version check are worked out
 * at compile time. The rest is made afresh on each call, so a caller owns what it gets and no
 * mutable state is shared.
 */
#include "config/app_config.h"

#include <array>
#include <initializer_list>

#include "config/build_settings.h"

namespace config {

namespace {

constexpr std::string_view k_dev_url = "http://localhost:5173/";
constexpr std::string_view k_frontend_dist = "../dist";
constexpr std::string_view k_deep_link_scheme = "halvets";

constexpr std::string_view k_script_api_host = "https://apis.google.com";
// The array size must match the list: a larger size would leave empty views at the end, and each
// would become an empty source in frame-src. The test's count for frame-src includes these hosts.
constexpr std::array<std::string_view, 6> k_embed_hosts = {
    "https://www.youtube-nocookie.com",
    "https://www.youtube.com",
    "https://player.vimeo.com",
    "https://www.loom.com",
    "https://docs.google.com",
    "https://drive.google.com",
};

// Stops the build when the version text doesn't parse, which lets build_package_info dereference
// the parsed result without a check.
static_assert(parse_semantic_version(k_version_text).has_value());

std::string https(std::string_view host) { return "https://" + std::string(host); }

// In a CSP source the "*." form matches subdomains but not the host itself, so a directive that
// needs both lists https(host) as well.
std::string https_subdomains(std::string_view host) { return "https://*." + std::string(host); }

struct Directive {
    std::string_view name;
    std::vector<std::string> sources;
};

// Lists the directives in output order. A CSP directive that is present replaces default-src
// instead of adding to it, which is why each list repeats 'self'. The test fixes the order and the
// number of sources, so a change here needs one there.
std::vector<Directive> csp_directives()
{
    using build::k_gcs_host;
    using build::k_spaces_host;
    using build::k_web_domain;

    std::vector<std::string> frames = {
        "'self'",
        "http://localhost:*",
        https("preview." + std::string(build::k_usercontent_domain)),
        https(build::k_usercontent_domain),
    };
    frames.insert(frames.end(), k_embed_hosts.begin(), k_embed_hosts.end());

    return {
        {"default-src", {"'self'"}},
        {"connect-src",
         {
             "'self'",
             "http://ipc.localhost",
             "http://localhost:*",
             "ws://localhost:*",
             https(k_web_domain),
             https_subdomains(k_web_domain),
             https(build::k_updates_host),
             https(k_spaces_host),
             https_subdomains(k_spaces_host),
             https(k_gcs_host),
             https_subdomains(k_gcs_host),
             std::string(build::k_container_service_url),
             "wss://*",
         }},
        {"font-src", {"'self'", "data:"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "data:", "blob:", "http://localhost:*", "https:"}},
        {"media-src",
         {
             "'self'",
             "data:",
             "blob:",
             "mediastream:",
             https_subdomains(k_web_domain),
             https(k_spaces_host),
             https_subdomains(k_spaces_host),
             https(k_gcs_host),
             https_subdomains(k_gcs_host),
         }},
        {"frame-src", std::move(frames)},
        {"script-src", {"'self'", "blob:", std::string(k_script_api_host)}},
        {"worker-src", {"'self'", "blob:"}},
    };
}

constexpr std::size_t k_icon_bytes = WindowIcon::k_size * WindowIcon::k_size * 4;

// Alpha of a pixel of the rounded square, from 4 x 4 samples so the corners
// come out smooth at this size.
constexpr std::uint8_t rounded_square_alpha(std::uint32_t px, std::uint32_t py)
{
    // Working in eighths puts the four samples of a pixel at the odd offsets 1, 3, 5 and 7, so
    // integers are enough. The icon is 128 units wide and the corner radius of 28 is 3.5 pixels.
    constexpr int size = WindowIcon::k_size * 8; // in eighths of a pixel
    constexpr int radius = 28;
    int inside = 0;
    for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
            int x = static_cast<int>(px) * 8 + sx * 2 + 1;
            int y = static_cast<int>(py) * 8 + sy * 2 + 1;
            // Clamping the sample to 28..100 gives the nearest point of the inner square. Away
            // from the corners at least one difference is 0, so only corner samples can fall
            // outside the radius.
            int cx = x < radius ? radius : (x > size - radius ? size - radius : x);
            int cy = y < radius ? radius : (y > size - radius ? size - radius : y);
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius)
                ++inside;
        }
    }
    // Scales 0..16 hits to 0..255, rounding down. Pixel (0, 0) has no hit and gets 0; pixel (1, 0)
    // has 5 hits and gets 5 * 255 / 16 = 79; a pixel with all 16 gets 255.
    return static_cast<std::uint8_t>(inside * 255 / 16);
}

// Two stems, two pixels wide and eight high, joined by a bar in rows 7 and 8. The shape is
// symmetric in the 16-pixel square: column 4 mirrors column 11, and row 4 mirrors row 11.
constexpr bool in_letter(std::uint32_t x, std::uint32_t y)
{
    bool stems = y >= 4 && y <= 11 && ((x >= 4 && x <= 5) || (x >= 10 && x <= 11));
    bool bar = (y == 7 || y == 8) && x >= 6 && x <= 9;
    return stems || bar;
}

constexpr std::array<std::uint8_t, k_icon_bytes> draw_icon()
{
    std::array<std::uint8_t, k_icon_bytes> pixels {};
    for (std::uint32_t y = 0; y < WindowIcon::k_size; ++y) {
        for (std::uint32_t x = 0; x < WindowIcon::k_size; ++x) {
            // Byte offset in row order with four bytes a pixel: x = 5, y = 4 gives (4 * 16 + 5) *
            // 4 = 276.
            std::size_t at = (y * WindowIcon::k_size + x) * 4;
            bool letter = in_letter(x, y);
            pixels[at + 0] = letter ? 0xFF : 0x1F;
            pixels[at + 1] = letter ? 0xFF : 0x6F;
            pixels[at + 2] = letter ? 0xFF : 0x8B;
            // The colour bytes are not multiplied by alpha, so a fully transparent corner pixel
            // still holds the background colour.
            pixels[at + 3] = rounded_square_alpha(x, y);
        }
    }
    return pixels;
}

constexpr auto k_icon_pixels = draw_icon();

} // namespace

WindowConfig main_window_config()
{
    WindowConfig window;
    window.label = std::string(k_main_window_label);
    window.create = true;
    window.url = "index.html";
    window.title = std::string(k_product_name);
    window.width = 1200;
    window.height = 800;
    window.min_width = 800;
    window.min_height = 600;
    window.center = true;
    // Shown by the window-state plugin once it has restored the placement.
    window.visible = false;
    // Dropped files reach the page as ordinary drag-and-drop events.
    window.drag_drop_enabled = false;
    window.title_bar_style = TitleBarStyle::Overlay;
    window.hidden_title = true;
    return window;
}

std::string content_security_policy()
{
    std::string policy;
    for (const auto& directive : csp_directives()) {
        // The separator goes before every directive but the first, so the text has no trailing ";
        // ". policy_with_hashes later splits at ";" and at the first space, so no name or source
        // may contain either character.
        if (!policy.empty())
            policy += "; ";
        policy += directive.name;
        for (const auto& source : directive.sources) {
            policy += ' ';
            policy += source;
        }
    }
    return policy;
}

AppConfig build_app_config()
{
    AppConfig config;
    config.product_name = std::string(k_product_name);
    config.version = std::string(k_version_text);
    config.identifier = std::string(k_identifier);

    config.app.windows.push_back(main_window_config());
    config.app.security.content_security_policy = content_security_policy();
    config.app.security.freeze_prototype = false;
    config.app.security.capabilities = {"default"};
    config.app.expose_page_global = true;

    config.build.dev_url = std::string(k_dev_url);
    config.build.frontend_dist = std::string(k_frontend_dist);

    config.bundle.icons = {
        "icons/32x32.png",
        "icons/128x128.png",
        "icons/128x128@2x.png",
        "icons/256x256.png",
        "icons/512x512.png",
        "icons/icon.icns",
        "icons/icon.ico",
    };

    config.plugins = util::Json::object();
    // Each inner pair of name and value becomes an object member, while Json::array keeps a single
    // value a list: the result is desktop.schemes = ["halvets"].
    config.plugins["deep-link"] = {
        {"desktop", {{"schemes", util::Json::array({k_deep_link_scheme})}}},
    };
    config.plugins["updater"] = {
        {"endpoints", util::Json::array({build::k_updater_endpoint})},
        {"pubkey", build::k_updater_pubkey},
        {"windows", {{"installMode", "passive"}}},
    };
    return config;
}

PackageInfo build_package_info()
{
    PackageInfo info;
    info.name = std::string(k_product_name);
    info.version = *parse_semantic_version(k_version_text);
    info.authors = "Halvets";
    info.description = "Halvets Desktop Application";
    info.package_name = "halvets-desktop";
    return info;
}

WindowIcon default_window_icon()
{
    WindowIcon icon;
    icon.rgba.assign(k_icon_pixels.begin(), k_icon_pixels.end());
    return icon;
}

std::vector<PluginScript> plugin_api_scripts()
{
    struct Entry {
        std::string_view serves;
        std::string_view property;
    };
    // As with the embed hosts, the size must match the list, or empty entries would become extra
    // scripts. The position sets the injection order, and "core" must stay first because it
    // defines the global that the others attach to.
    static constexpr std::array<Entry, 10> entries = {{
        {"core", ""},
        {"clipboard-manager", "clipboardManager"},
        {"deep-link", "deepLink"},
        {"dialog", "dialog"},
        {"log", "log"},
        {"notification", "notification"},
        {"opener", "opener"},
        {"store", "store"},
        {"updater", "updater"},
        {"window-state", "windowState"},
    }};

    std::vector<PluginScript> scripts;
    scripts.reserve(entries.size());
    std::uint32_t order = 1;
    for (const auto& entry : entries) {
        PluginScript script;
        script.order = order++;
        script.serves = std::string(entry.serves);
        // An empty property leaves the optional unset, which marks the script that attaches
        // nothing; an empty string would be a different value.
        if (!entry.property.empty())
            script.property = std::string(entry.property);
        scripts.push_back(std::move(script));
    }
    return scripts;
}

} // namespace config

namespace config {

std::string help_url() { return std::string(build::k_help_url); }
std::string report_issue_url() { return std::string(build::k_report_issue_url); }

} // namespace config
