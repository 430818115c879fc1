// Desktop notifications: a title with an optional body and icon, shown by
// the desktop's notification service.
//
// Thread-safety: main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "util/result.h"

namespace platform {

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows one notification; `icon` is an icon name or a file path. The
    // failure is the notification service's own text.
    virtual util::Result<void> show(const std::string& title, const std::optional<std::string>& body,
        const std::optional<std::string>& icon)
        = 0;
    // Whether a notification service answers on the session bus. May be
    // called from any thread; it waits for the service a short while. One
    // that cannot tell answers no.
    virtual bool available() { return false; }
};

// libnotify, as application `app_name`.
std::unique_ptr<Notifier> make_libnotify_notifier(std::string app_name);

} // namespace platform
