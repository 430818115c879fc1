/*
 * Shows the application's badge by broadcasting a D-Bus signal on the session bus. The constructor
 * derives the entry's URI and object path once; set_count() then takes the mutex, connects if no
 * connection is held yet, and emits the count with its visibility.
 */
#include "platform/badge.h"

#include <mutex>

#include <gio/gio.h>

#include "platform/gerror.h"
#include "util/handle.h"
#include "util/mutex.h"

namespace platform {

namespace {

constexpr const char* k_interface = "com.canonical.Unity.LauncherEntry";

class LauncherEntryBadge final : public Badge {
public:
    // A D-Bus path element may hold only letters, digits and underscores, so the path ends in the
    // URI's hash in decimal rather than the URI itself.
    explicit LauncherEntryBadge(std::string desktop_file)
        : m_app_uri("application://" + desktop_file)
        , m_object_path("/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(m_app_uri.c_str())))
    {
    }

    LauncherEntryBadge(const LauncherEntryBadge&) = delete;
    LauncherEntryBadge& operator=(const LauncherEntryBadge&) = delete;

    util::Result<void> set_count(std::optional<std::uint32_t> count) override
    {
        util::MutexLock lock(m_mutex);
        g_autoptr(GError) error = nullptr;
        // A failed connection leaves m_bus null, so the next call tries again.
        if (!m_bus) {
            m_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
            if (!m_bus)
                return util::fail(util::Error::io(gerror_text(error, "no session bus")));
        }
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        // None goes out as count 0 with count-visible false, while a count of 0 stays visible.
        g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
        g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
        GVariant* parameters = g_variant_new("(sa{sv})", m_app_uri.c_str(), &properties);
        // Sinks the floating `parameters`, so there is no reference to drop here.
        if (!g_dbus_connection_emit_signal(m_bus.get(), nullptr, m_object_path.c_str(), k_interface, "Update", parameters,
                &error))
            return util::fail(util::Error::io(gerror_text(error, "the launcher entry signal could not be sent")));
        return {};
    }

private:
    const std::string m_app_uri;
    const std::string m_object_path;
    util::Mutex m_mutex;
    util::Handle<GDBusConnection, g_object_unref> m_bus GUARDED_BY(m_mutex);
};

} // namespace

std::unique_ptr<Badge> make_launcher_entry_badge(std::string desktop_file)
{
    return std::make_unique<LauncherEntryBadge>(std::move(desktop_file));
}

} // namespace platform
