/*
 * Carries the program's environment over to a GIO launch context. The context starts from the C
 * library's environment, so one pass sets each variable of snapshot() on it and a second unsets
 * the names that only g_listenv() reports.
 */
#include "platform/environment_gio.h"

#include <set>
#include <string>

#include <gio/gio.h>

#include "platform/environment.h"

namespace platform::environment {

GAppLaunchContext* launch_context()
{
    GAppLaunchContext* context = g_app_launch_context_new();
    std::set<std::string, std::less<>> names;
    for (const auto& entry : snapshot()) {
        // Always found, since snapshot() writes each entry as "NAME=value".
        auto equals = entry.find('=');
        std::string name = entry.substr(0, equals);
        g_app_launch_context_setenv(context, name.c_str(), entry.c_str() + equals + 1);
        names.insert(std::move(name));
    }
    g_auto(GStrv) started_with = g_listenv();
    for (gchar** name = started_with; name && *name; ++name) {
        if (!names.contains(std::string_view(*name)))
            g_app_launch_context_unsetenv(context, *name);
    }
    return context;
}

} // namespace platform::environment
