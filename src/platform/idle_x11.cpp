/*
 * Reads the idle time from the X screen-saver extension. The first idle_ms call opens a display
 * connection, which later calls reuse and the destructor closes. A failed step gives none, and a
 * failed open is tried again on the next call.
 */
#include "platform/idle.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace platform {

namespace {

class X11IdleSource final : public IdleSource {
public:
    ~X11IdleSource() override
    {
        if (m_display)
            XCloseDisplay(m_display);
    }

    std::optional<std::uint64_t> idle_ms() override
    {
        // Opened lazily: no display at start-up must not fail the command later.
        if (!m_display)
            m_display = XOpenDisplay(nullptr);
        if (!m_display)
            return std::nullopt;
        int event_base = 0;
        int error_base = 0;
        if (!XScreenSaverQueryExtension(m_display, &event_base, &error_base))
            return std::nullopt;
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        if (!info)
            return std::nullopt;
        std::optional<std::uint64_t> idle;
        // A failed query leaves idle empty, and info is still freed below.
        if (XScreenSaverQueryInfo(m_display, DefaultRootWindow(m_display), info))
            idle = info->idle;
        XFree(info);
        return idle;
    }

private:
    Display* m_display = nullptr;
};

} // namespace

std::unique_ptr<IdleSource> make_x11_idle_source() { return std::make_unique<X11IdleSource>(); }

} // namespace platform
