#include "platform/url_schemes.h"

#include <string>

#include <gio/gio.h>

namespace platform {

namespace {

class GioUrlSchemes final : public UrlSchemes {
public:
    bool is_registered(std::string_view scheme) const override
    {
        // GIO takes C strings: a NUL would ask about another scheme.
        if (scheme.empty() || scheme.find('\0') != std::string_view::npos)
            return false;
        std::string name(scheme);
        g_autoptr(GAppInfo) handler = g_app_info_get_default_for_uri_scheme(name.c_str());
        if (handler)
            return true;
        // GIO's association tables come from the default lists and the MIME
        // caches that update-desktop-database writes; an entry that claims
        // the scheme in a folder nobody indexed still counts.
        std::string type = "x-scheme-handler/" + name;
        GList* all = g_app_info_get_all();
        bool claimed = false;
        for (GList* item = all; item && !claimed; item = item->next) {
            const char** types = g_app_info_get_supported_types(G_APP_INFO(item->data));
            for (; types && *types && !claimed; ++types)
                claimed = type == *types;
        }
        g_list_free_full(all, g_object_unref);
        return claimed;
    }
};

} // namespace

std::unique_ptr<UrlSchemes> make_gio_url_schemes() { return std::make_unique<GioUrlSchemes>(); }

} // namespace platform
