// The in-process shell: windows are records, pages are event logs, and the
// main-thread loop is a queue. Tests and the command driver run the same
// dispatcher and setup code on it as the application runs on GTK.
//
// Thread-safety: as Shell. The inspection accessors may be called from any
// thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "config/app_context.h"
#include "shell/shell.h"
#include "util/mutex.h"

namespace shell {

// The application's folders, laid out under one test folder.
inline AppFolders folders_under(const std::filesystem::path& root)
{
    AppFolders folders;
    folders.config = root / "config";
    folders.data = root / "data";
    folders.logs = root / "data" / "logs";
    folders.resources = root / "resources";
    return folders;
}

class HeadlessShell final : public Shell {
public:
    struct Window {
        config::WindowConfig config;
        bool visible = false;
        bool focused = false;
        bool minimized = false;
        bool maximized = false;
        bool fullscreen = false;
        double zoom = 1.0;
        // Operations without a lasting state: "center", "start_dragging",
        // "start_resize_dragging", in the order asked.
        std::vector<std::string> moves;
    };

    struct Emitted {
        std::optional<std::string> label; // none: to every window
        std::string event;
        std::string payload;
    };

    explicit HeadlessShell(AppFolders folders) : Shell(std::move(folders)) { }

    // Sends a page request from window `label`, as the page would; the
    // future settles with the answer. Once the loop has ended, at once with
    // the failure "the application has exited".
    std::future<Answer> invoke(std::string label, std::string command, Json args = Json::object());
    std::future<Answer> invoke_bytes(std::string label, std::string command, std::string bytes);
    // The same, with `done` given the answer on whichever thread settles it.
    void invoke(std::string label, std::string command, Json args, Responder::Deliver done);

    // Raises a window event as the platform would (a close request closes).
    void inject_close_request(std::string label);
    // Reports a page load of the window as the web view would; headless
    // pages load nothing on their own.
    void inject_page_load(std::string label, WindowEvent::Kind phase, std::string url);
    // Minimizes a window as the user would; false when there is none.
    bool inject_minimize(std::string_view label);

    // Runs queued main-thread work on the calling thread until the queue is
    // empty; for tests that drive the shell without run().
    void run_pending();

    std::optional<Window> window(std::string_view label) const;
    std::vector<Emitted> emitted() const;
    std::optional<int> exit_code() const;
    // Whether run()'s loop has ended (requests are refused from then on).
    bool loop_ended() const;

    // Picks a menu item as the user would.
    void activate_menu_item(const std::string& id) { menu_item_activated(id); }
    // The menu as last set and changed; the labels of popups so far.
    std::optional<MenuBar> menu() const;
    std::vector<std::string> popups() const;
    // What the clipboard holds as text; none reads as an error.
    void set_clipboard_text(std::optional<std::string> text);
    // When set, setting the zoom of any window fails.
    void fail_zoom(bool fail);
    // What the next dialogs answer: the folders picked (none: cancelled),
    // and whether a message is confirmed. The options of every dialog shown
    // so far, with the label of its window.
    void set_folder_choice(std::optional<std::vector<std::string>> folders);
    void set_message_answer(bool confirmed);
    std::vector<std::pair<std::string, FolderPickerOptions>> folder_pickers() const;
    std::vector<std::pair<std::string, MessageDialogOptions>> messages() const;

    // When set, create_window fails for this label (tests of failure paths).
    void fail_window_creation(std::string label, std::string message);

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
    // Headless pages run no script: the result is always "null".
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
    std::future<Answer> send(InvokeRequest request);
    void send(InvokeRequest request, Responder::Deliver done);
    void destroy(const std::string& label);

    mutable util::Mutex m_mutex;
    util::CondVar m_wake;
    std::deque<std::function<void()>> m_queue GUARDED_BY(m_mutex);
    std::map<std::string, Window, std::less<>> m_windows GUARDED_BY(m_mutex);
    std::vector<Emitted> m_emitted GUARDED_BY(m_mutex);
    std::optional<int> m_exit_code GUARDED_BY(m_mutex);
    bool m_loop_ended GUARDED_BY(m_mutex) = false;
    std::map<std::string, std::string> m_failing_windows GUARDED_BY(m_mutex);
    std::optional<MenuBar> m_menu GUARDED_BY(m_mutex);
    std::vector<std::string> m_popups GUARDED_BY(m_mutex);
    std::optional<std::string> m_clipboard GUARDED_BY(m_mutex);
    bool m_fail_zoom GUARDED_BY(m_mutex) = false;
    std::optional<std::vector<std::string>> m_folder_choice GUARDED_BY(m_mutex);
    bool m_message_answer GUARDED_BY(m_mutex) = true;
    std::vector<std::pair<std::string, FolderPickerOptions>> m_folder_pickers GUARDED_BY(m_mutex);
    std::vector<std::pair<std::string, MessageDialogOptions>> m_messages GUARDED_BY(m_mutex);
};

} // namespace shell
