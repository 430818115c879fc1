/*
 * Shows desktop notifications through libnotify and asks over plain D-Bus whether a service is
 * there. show() initialises libnotify when a call finds it uninitialised, then builds one
 * notification, shows it and releases it. available() touches neither libnotify nor m_app_name, so
 * it shares nothing with show() that a second thread could disturb. show() returns its failures as
 * text, while available() turns each of its own into false.
 */
#include "platform/notifier.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include "platform/gerror.h"
#include "util/handle.h"

namespace platform {

namespace {

class LibnotifyNotifier final : public Notifier {
public:
    explicit LibnotifyNotifier(std::string app_name) : m_app_name(std::move(app_name)) { }

    util::Result<void> show(const std::string& title, const std::optional<std::string>& body,
        const std::optional<std::string>& icon) override
    {
        // Initialising fails without a session; a later call tries again.
        if (!notify_is_initted() && !notify_init(m_app_name.c_str()))
            return util::fail(util::Error::io("the notification service is not available"));
        // An absent body or icon is passed as null, which is how libnotify is told there is none.
        util::Handle<NotifyNotification, g_object_unref> notification(notify_notification_new(title.c_str(),
            body ? body->c_str() : nullptr, icon ? icon->c_str() : nullptr));
        g_autoptr(GError) error = nullptr;
        if (!notify_notification_show(notification.get(), &error))
            return util::fail(util::Error::io(gerror_text(error, "the notification could not be shown")));
        return {};
    }

    bool available() override
    {
        // Plain GIO rather than libnotify, which is not for other threads.
        g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus)
            return false;
        // GLib rejects a reply that isn't four strings, so a null reply covers an absent service,
        // a timeout and a malformed answer alike.
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications",
            "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "GetServerInformation", nullptr,
            G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, k_server_timeout_ms, nullptr, nullptr);
        return reply != nullptr;
    }

private:
    // A service started on demand has this long to answer.
    static constexpr int k_server_timeout_ms = 3000;

    const std::string m_app_name;
};

} // namespace

std::unique_ptr<Notifier> make_libnotify_notifier(std::string app_name)
{
    return std::make_unique<LibnotifyNotifier>(std::move(app_name));
}

} // namespace platform
