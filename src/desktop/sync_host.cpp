#include "desktop/sync_host.h"

#include <algorithm>

#include "util/log.h"

namespace desktop {

namespace {

constexpr std::string_view k_log_target = util::log::target<"sync_host">;

void recreate_sync_host(shell::Shell& shell, const shell::AppExitingFlag& exiting)
{
    // An exit requested after the task was handed over wins: no window is
    // built while the others are being torn down.
    if (exiting.is_set())
        return;
    create_sync_host_window(shell);
}

} // namespace

config::WindowConfig sync_host_window_config()
{
    config::WindowConfig window;
    window.label = std::string(config::k_sync_host_label);
    window.url = "index.html";
    window.title = "Halvets Sync";
    window.width = 320;
    window.height = 240;
    window.visible = false;
    window.focus = false;
    window.skip_taskbar = true;
    // Its web process and page would compete with the main window's start.
    window.load_after_other_pages = true;
    return window;
}

void create_sync_host_window(shell::Shell& shell)
{
    if (shell.has_window(config::k_sync_host_label))
        return;
    if (auto created = shell.create_window(sync_host_window_config()); !created)
        util::log::warn(k_log_target, "Failed to create the desktop sync host: " + created.error().message());
}

void on_sync_host_window_event(shell::Shell& shell, const std::string& label,
    std::shared_ptr<const shell::AppExitingFlag> exiting)
{
    if (exiting->is_set())
        return;
    auto labels = shell.window_labels();
    if (label != config::k_sync_host_label) {
        // The sync host hears of the window before the application ends.
        shell.emit_to(config::k_sync_host_label, k_window_closed_event, util::Json(label));
        bool only_sync_host_left = std::all_of(labels.begin(), labels.end(),
            [&](const std::string& other) { return other == label || other == config::k_sync_host_label; });
        if (only_sync_host_left)
            shell.exit(0);
        return;
    }
    bool others_remain = std::any_of(labels.begin(), labels.end(),
        [](const std::string& other) { return other != config::k_sync_host_label; });
    if (!others_remain)
        return;
    util::log::warn(k_log_target, "Desktop sync host closed unexpectedly; recreating it");
    shell.post_to_main([&shell, exiting = std::move(exiting)] { recreate_sync_host(shell, *exiting); });
}

void on_sync_host_page_load(PageLoadPhase phase, const std::string& url)
{
    util::log::info(k_log_target,
        std::string("Desktop sync host page ") + (phase == PageLoadPhase::Started ? "Started" : "Finished") + ": " + url);
}

} // namespace desktop
