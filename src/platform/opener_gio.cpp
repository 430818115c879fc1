/*
 * Opens targets with GIO's default handler and shows files through the file manager's D-Bus
 * interface. reveal() tries show_items() first; if that fails for whatever reason, its error is
 * dropped and the caller gets the result of open() on the parent folder. No state is kept between
 * calls.
 */
#include "platform/opener.h"

#include <filesystem>

#include <gio/gio.h>

#include "platform/environment_gio.h"
#include "platform/gerror.h"

namespace platform {

namespace {

// A file manager that is not running may take a while to start.
constexpr int k_show_items_timeout_ms = 5000;

util::Result<void> show_items(const std::string& uri)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus)
        return util::fail(util::Error::io(gerror_text(error)));
    const char* uris[] = {uri.c_str(), nullptr};
    // The format reads `uris` up to its null entry as the array, then one more string. The call
    // consumes the floating variant, so nothing here releases it.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1",
        "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, k_show_items_timeout_ms, nullptr, &error);
    if (!reply)
        return util::fail(util::Error::io(gerror_text(error)));
    return {};
}

class GioOpener final : public Opener {
public:
    util::Result<void> open(const std::string& target) override
    {
        g_autoptr(GError) error = nullptr;
        // Only a leading slash marks a path: "/tmp/a b" becomes a file URI with the space as %20,
        // and other text is copied unchanged. Both branches allocate, so one g_autofree fits
        // either.
        g_autofree gchar* uri = !target.empty() && target[0] == '/'
            ? g_filename_to_uri(target.c_str(), nullptr, &error)
            : g_strdup(target.c_str());
        if (!uri)
            return util::fail(util::Error::io(gerror_text(error)));
        // The app starts with the program's environment, as every child does.
        g_autoptr(GAppLaunchContext) context = environment::launch_context();
        if (!g_app_info_launch_default_for_uri(uri, context, &error))
            return util::fail(util::Error::io(gerror_text(error)));
        return {};
    }

    util::Result<void> reveal(const std::string& path) override
    {
        g_autoptr(GError) error = nullptr;
        // The conversion refuses a relative path, so such a path fails here as invalid before the
        // bus is asked.
        g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
        if (!uri)
            return util::fail(util::Error::invalid(gerror_text(error)));
        if (show_items(uri))
            return {};
        return open(std::filesystem::path(path).parent_path().string());
    }
};

} // namespace

std::unique_ptr<Opener> make_gio_opener() { return std::make_unique<GioOpener>(); }

} // namespace platform
