// The application's shell on GTK 3 and WebKitGTK: one GtkWindow with one
// WebKitWebView per label, pages served from our own URI scheme, a
// promise-based message channel from each page, and window placement
// memory. Test hooks live in the test-support library (testing/).
//
// Thread-safety: as Shell. Everything GTK or WebKit runs on the main thread;
// other threads reach it through post_to_main().
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/scheme.h"
#include "shell/shell.h"
#include "shell/window_state.h"

namespace shell {

class GtkShell final : public Shell {
public:
    struct Options {
        AppFolders folders;
        // Called on a thread of the shell's own, never the main thread.
        SchemeHandler serve;
        // Opens http, https, mailto and tel links that the page sends out.
        std::function<void(const std::string& url)> open_external;
        // The longest a window with load_after_other_pages waits for the
        // other pages before its own starts loading.
        std::chrono::milliseconds load_after_others_wait = std::chrono::seconds(2);
    };

    // The URI scheme our pages are served from, and the page origin.
    static constexpr const char* k_scheme = "halvets-app";
    static constexpr const char* k_origin = "halvets-app://localhost";

    // Fails when there is no display to open.
    static Result<std::unique_ptr<GtkShell>> create(Options options);
    ~GtkShell() override;

    // Tells whoever started the application why it could not start and
    // what to do, in a dialog of its own; returns once that is dismissed.
    // After the loop has ended, on the main thread.
    void show_start_failure(const std::string& reason, const std::string& what_to_do);

    struct Impl;

protected:
    Result<void> create_window_impl(const config::WindowConfig& window) override;
    bool has_window_impl(std::string_view label) const override;
    std::vector<std::string> window_labels_impl() const override;
    Result<void> window_op_impl(std::string_view label, WindowOp op) override;
    Result<void> set_title_impl(std::string_view label, const std::string& title) override;
    Result<WindowGeometry> geometry_impl(std::string_view label) const override;
    Result<WindowFlags> flags_impl(std::string_view label) const override;
    Result<void> set_size_impl(std::string_view label, double width, double height) override;
    Result<void> resize_drag_impl(std::string_view label, ResizeEdge edge) override;
    void eval_script_impl(std::string_view label, const std::string& script, ScriptDone done) override;
    void emit_impl(std::optional<std::string> label, std::string event, std::string payload_json) override;
    void set_menu_impl(const MenuBar& bar) override;
    Result<void> set_menu_item_enabled_impl(const std::string& id, bool enabled) override;
    Result<void> popup_menu_impl(std::string_view label) override;
    bool window_focused_impl(std::string_view label) const override;
    Result<void> set_zoom_impl(std::string_view label, double factor) override;
    Result<double> zoom_impl(std::string_view label) const override;
    void read_clipboard_text_impl(ClipboardDone done) override;
    Result<void> write_clipboard_text_impl(const std::string& text) override;
    void pick_folder_impl(std::string_view label, const FolderPickerOptions& options, FolderPicked done) override;
    void message_dialog_impl(std::string_view label, const MessageDialogOptions& options, MessageDone done) override;
    void post_to_main_impl(std::function<void()> task) override;
    void exit_impl(int code, bool restart) override;
    int run_loop_impl() override;

private:
    // The test-support library drives windows and keys through the inside.
    friend class GtkShellDriver;

    explicit GtkShell(Options options);

    std::unique_ptr<Impl> m_impl;
};

} // namespace shell
