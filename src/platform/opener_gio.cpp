#include "platform/opener.h"

#include <gio/gio.h>

#include "platform/gerror.h"

namespace platform {

namespace {

class GioOpener final : public Opener {
public:
    util::Result<void> open(const std::string& target) override
    {
        g_autoptr(GError) error = nullptr;
        g_autofree gchar* uri = !target.empty() && target[0] == '/'
            ? g_filename_to_uri(target.c_str(), nullptr, &error)
            : g_strdup(target.c_str());
        if (!uri || !g_app_info_launch_default_for_uri(uri, nullptr, &error))
            return util::fail(util::Error::io(gerror_text(error)));
        return {};
    }
};

} // namespace

std::unique_ptr<Opener> make_gio_opener() { return std::make_unique<GioOpener>(); }

} // namespace platform
