#include "platform/opener.h"

#include <gio/gio.h>

namespace platform {

namespace {

class GioOpener final : public Opener {
public:
    util::Result<void> open(const std::string& target) override
    {
        GError* error = nullptr;
        gchar* uri = nullptr;
        if (!target.empty() && target[0] == '/')
            uri = g_filename_to_uri(target.c_str(), nullptr, &error);
        else
            uri = g_strdup(target.c_str());
        if (!uri)
            return from_gerror(error);
        gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
        g_free(uri);
        if (!launched)
            return from_gerror(error);
        return {};
    }

private:
    static util::Result<void> from_gerror(GError* error)
    {
        std::string message = error && error->message ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        return util::fail(util::Error::io(message));
    }
};

} // namespace

std::unique_ptr<Opener> make_gio_opener() { return std::make_unique<GioOpener>(); }

} // namespace platform
