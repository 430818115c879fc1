/*
 * Brings the main window back in a fixed order: make sure it exists, then unminimize, show and
 * focus it. The first step that fails ends the sequence, and its error says which step it was;
 * steps already done are not undone.
 */
#include "shell/activation.h"

#include "config/app_context.h"
#include "config/window_labels.h"

namespace shell {

util::Result<void> activate_main_window(Shell& shell)
{
    if (!shell.has_window(config::k_main_window_label)) {
        const config::WindowConfig* entry = nullptr;
        // The first configured window with the main label supplies the settings for the new one.
        for (const auto& window : shell.context().config.app.windows) {
            if (window.label == config::k_main_window_label) {
                entry = &window;
                break;
            }
        }
        if (!entry)
            return util::fail(util::Error::not_found("The main desktop window is missing from the app configuration"));
        auto created = shell.create_window(*entry);
        // A failed creation is tolerated when the window exists by now, since the steps below need
        // only its presence.
        if (!created && !shell.has_window(config::k_main_window_label))
            return util::fail(util::Error::internal("Could not recreate the main desktop window: " + created.error().message()));
    }
    if (auto result = shell.unminimize_window(config::k_main_window_label); !result)
        return util::fail(util::Error::internal("Could not unminimize the main desktop window: " + result.error().message()));
    if (auto result = shell.show_window(config::k_main_window_label); !result)
        return util::fail(util::Error::internal("Could not show the main desktop window: " + result.error().message()));
    if (auto result = shell.focus_window(config::k_main_window_label); !result)
        return util::fail(util::Error::internal("Could not focus the main desktop window: " + result.error().message()));
    return {};
}

} // namespace shell
