/*
 * Page requests and posted tasks go into one queue, which either the blocking loop or run_pending
 * drains in order on the main thread. Window operations, menu changes, dialogs and emitted events
 * just alter or append to records, and the accessors return copies of those records. One mutex
 * guards all of this state. Queued tasks and window notifications run with it released, because
 * they may call back into methods that lock it. An exit request is itself a queued task, and the
 * loop ends only when an exit code is stored and the queue is empty.
 */
#include "shell/headless/headless_shell.h"

#include "shell/window_fit.h"
#include "util/blocking.h"
#include "util/mutex.h"

namespace shell {

namespace {

// A request as window `label`'s page sends it.
InvokeRequest page_request(std::string label, std::string command, std::variant<Json, BytesBody> body)
{
    InvokeRequest request;
    request.command = std::move(command);
    request.body = std::move(body);
    // The label fills two fields, so it is copied here first and moved only into the second; the
    // other order would copy an emptied string.
    request.window_label = label;
    request.webview_label = std::move(label);
    return request;
}

util::Error window_not_found() { return util::Error::not_found("window not found"); }

// The window named `label` in `windows` (the shell's, under its lock), or
// the answer for a label that names none.
template<typename Windows>
auto window_in(Windows& windows, std::string_view label) -> Result<decltype(&windows.begin()->second)>
{
    // The pointer handed back refers into the map itself, so callers may use it only while they
    // still hold the lock: destroying the window frees the record.
    auto it = windows.find(label);
    if (it == windows.end())
        return util::fail(window_not_found());
    return &it->second;
}

} // namespace

std::future<Answer> HeadlessShell::send(InvokeRequest request)
{
    // std::promise can only be moved, so it is held through a shared pointer to keep the callback
    // copyable. If the loop has already ended, the future is ready by the time this returns.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    send(std::move(request), [promise](Answer answer) { promise->set_value(std::move(answer)); });
    return future;
}

void HeadlessShell::send(InvokeRequest request, Responder::Deliver done)
{
    // The responder is attached before the queue is looked at, so that both outcomes, dispatch on
    // the main thread or refusal below, answer through the same callback.
    request.responder = Responder(std::move(done));
    {
        // Checked under the queue's lock: a request queued after the loop's end would never run.
        util::MutexLock lock(m_mutex);
        if (!m_loop_ended) {
            // The request is moved only inside this branch, which leaves its responder intact for
            // the refusal below. The lambda is mutable so that it can move the request on again
            // when it runs.
            m_queue.push_back([this, request = std::move(request)]() mutable { dispatch_request(std::move(request)); });
            m_wake.notify_one();
            return;
        }
    }
    // Reached with the lock released, so the callback may use the shell.
    request.responder.reject_message("the application has exited");
}

std::future<Answer> HeadlessShell::invoke(std::string label, std::string command, Json args)
{
    return send(page_request(std::move(label), std::move(command), std::move(args)));
}

void HeadlessShell::invoke(std::string label, std::string command, Json args, Responder::Deliver done)
{
    send(page_request(std::move(label), std::move(command), std::move(args)), std::move(done));
}

std::future<Answer> HeadlessShell::invoke_bytes(std::string label, std::string command, std::string bytes)
{
    return send(page_request(std::move(label), std::move(command), BytesBody{std::move(bytes)}));
}

void HeadlessShell::inject_close_request(std::string label)
{
    // The close runs later on the main thread, when the window may already be gone; that result
    // has nobody to go to and is dropped.
    post_to_main([this, label = std::move(label)] { (void)close_window(label); });
}

void HeadlessShell::inject_page_load(std::string label, WindowEvent::Kind phase, std::string url)
{
    post_to_main([this, label = std::move(label), phase, url = std::move(url)] {
        // The window is looked up when the task runs, not when it was injected, so a load reported
        // for a window closed in between is dropped.
        if (has_window(label))
            notify_window_event({label, phase, url});
    });
}

bool HeadlessShell::inject_minimize(std::string_view label)
{
    // Unlike the two injections above, this takes effect at once on the calling thread and raises
    // no event.
    util::MutexLock lock(m_mutex);
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return false;
    it->second.minimized = true;
    it->second.focused = false;
    return true;
}

void HeadlessShell::run_pending()
{
    // The calling thread takes the main-thread role before the first task runs, and the mark below
    // stays in force until the queue is drained.
    set_main_thread();
    util::blocking::MainThreadMark no_waiting;
    while (true) {
        std::function<void()> task;
        {
            util::MutexLock lock(m_mutex);
            if (m_queue.empty())
                return;
            // The task is taken out and the lock released before it runs, since tasks lock the
            // same mutex and may post more. Work posted meanwhile is run too: if A posts B, both
            // have run on return. A stored exit code does not stop this loop, and requests are
            // still accepted after it.
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        task();
    }
}

std::optional<HeadlessShell::Window> HeadlessShell::window(std::string_view label) const
{
    util::MutexLock lock(m_mutex);
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return std::nullopt;
    // A copy, so the caller's snapshot does not follow later changes.
    return it->second;
}

std::vector<HeadlessShell::Emitted> HeadlessShell::emitted() const
{
    util::MutexLock lock(m_mutex);
    return m_emitted;
}

std::optional<int> HeadlessShell::exit_code() const
{
    util::MutexLock lock(m_mutex);
    return m_exit_code;
}

void HeadlessShell::fail_window_creation(std::string label, std::string message)
{
    util::MutexLock lock(m_mutex);
    // Naming the same label again replaces its message. The entry is not used up by a failed
    // creation, so each later attempt fails as well.
    m_failing_windows[std::move(label)] = std::move(message);
}

Result<void> HeadlessShell::create_window_impl(const config::WindowConfig& window)
{
    util::MutexLock lock(m_mutex);
    // Tested before the duplicate check, so a label set to fail gives its own message even if such
    // a window exists.
    if (auto failing = m_failing_windows.find(window.label); failing != m_failing_windows.end())
        return util::fail(util::Error::internal(failing->second));
    if (m_windows.contains(window.label))
        return util::fail(util::Error::invalid("a window with label `" + window.label + "` already exists"));
    Window created;
    created.config = window;
    created.visible = window.visible;
    // A hidden window does not start focused: visible false with focus true gives false.
    created.focused = window.visible && window.focus;
    m_windows.emplace(window.label, std::move(created));
    return {};
}

bool HeadlessShell::has_window_impl(std::string_view label) const
{
    util::MutexLock lock(m_mutex);
    return m_windows.find(label) != m_windows.end();
}

std::vector<std::string> HeadlessShell::window_labels_impl() const
{
    util::MutexLock lock(m_mutex);
    std::vector<std::string> labels;
    // The map is ordered by label, so the result is sorted by name and not by creation.
    for (const auto& [label, window] : m_windows)
        labels.push_back(label);
    return labels;
}

void HeadlessShell::destroy(const std::string& label)
{
    {
        util::MutexLock lock(m_mutex);
        m_windows.erase(label);
    }
    // Sent after the record is erased and the lock released, so a handler that looks for the
    // window finds it gone and can call the shell freely.
    notify_window_event({label, WindowEvent::Kind::Destroyed});
}

Result<void> HeadlessShell::window_op_impl(std::string_view label, WindowOp op)
{
    // An owned copy, because the view might refer to text that goes away with the window's record,
    // while the label is still needed for the Destroyed event.
    std::string name(label);
    {
        util::MutexLock lock(m_mutex);
        // An unknown label returns the not-found error here, before any operation is considered.
        auto& window = *TRY(window_in(m_windows, label));
        switch (op) {
        case WindowOp::Show:
            window.visible = true;
            return {};
        case WindowOp::Hide:
            window.visible = false;
            window.focused = false;
            return {};
        case WindowOp::Focus:
            // Focus is cleared on every window, the target included, before the target gets it;
            // setting it first would lose it again in this loop.
            for (auto& [other, w] : m_windows)
                w.focused = false;
            window.focused = true;
            return {};
        case WindowOp::Unminimize:
            // Only this flag changes. Minimizing took the focus away, and it takes a separate
            // Focus to bring it back.
            window.minimized = false;
            return {};
        case WindowOp::Minimize:
            window.minimized = true;
            window.focused = false;
            return {};
        case WindowOp::Maximize:
            window.maximized = true;
            return {};
        case WindowOp::Unmaximize:
            window.maximized = false;
            return {};
        case WindowOp::ToggleMaximize:
            window.maximized = !window.maximized;
            return {};
        case WindowOp::EnterFullscreen:
            window.fullscreen = true;
            return {};
        case WindowOp::ExitFullscreen:
            window.fullscreen = false;
            return {};
        case WindowOp::Center:
            // Nothing lasting changes, so the call is recorded in the window's list of moves
            // instead.
            window.moves.emplace_back("center");
            return {};
        case WindowOp::StartDragging:
            window.moves.emplace_back("start_dragging");
            return {};
        case WindowOp::Close:
        case WindowOp::Destroy:
            // The two operations that notify leave the switch so that the lock is released first;
            // the others return from inside it.
            break;
        }
    }
    // Close announces itself and then goes on to destroy the window; Destroy skips the
    // announcement. The record still exists while CloseRequested handlers run.
    if (op == WindowOp::Close)
        notify_window_event({name, WindowEvent::Kind::CloseRequested});
    destroy(name);
    return {};
}

Result<void> HeadlessShell::set_title_impl(std::string_view label, const std::string& title)
{
    util::MutexLock lock(m_mutex);
    auto* window = TRY(window_in(m_windows, label));
    window->config.title = title;
    return {};
}

Result<WindowGeometry> HeadlessShell::geometry_impl(std::string_view label) const
{
    util::MutexLock lock(m_mutex);
    auto* window = TRY(window_in(m_windows, label));
    const auto& config = window->config;
    WindowGeometry geometry;
    // Geometry is worked out from the stored configuration, so a window without a position reports
    // 0, 0. After a resize to 800 by 600 both the outer and inner sizes read 800 by 600, as there
    // is no frame. Maximizing or going fullscreen does not alter these numbers.
    geometry.x = saturate_to_int(config.x.value_or(0));
    geometry.y = saturate_to_int(config.y.value_or(0));
    geometry.width = saturate_to_int(config.width);
    geometry.height = saturate_to_int(config.height);
    geometry.inner_width = geometry.width;
    geometry.inner_height = geometry.height;
    return geometry;
}

Result<WindowFlags> HeadlessShell::flags_impl(std::string_view label) const
{
    util::MutexLock lock(m_mutex);
    const auto& w = *TRY(window_in(m_windows, label));
    // The values go by position, with maximized before minimized, the reverse of their order in
    // Window.
    return WindowFlags{w.visible, w.focused, w.maximized, w.minimized, w.fullscreen};
}

Result<void> HeadlessShell::set_size_impl(std::string_view label, double width, double height)
{
    util::MutexLock lock(m_mutex);
    auto* window = TRY(window_in(m_windows, label));
    window->config.width = width;
    window->config.height = height;
    return {};
}

Result<void> HeadlessShell::resize_drag_impl(std::string_view label, ResizeEdge)
{
    util::MutexLock lock(m_mutex);
    auto* window = TRY(window_in(m_windows, label));
    // The edge is not recorded, so drags from different edges leave the same entry.
    window->moves.emplace_back("start_resize_dragging");
    return {};
}

void HeadlessShell::eval_script_impl(std::string_view label, const std::string&, ScriptDone done)
{
    // This lookup takes the lock and releases it again, so neither callback below runs with it
    // held. The answer arrives before this method returns.
    if (!has_window(label)) {
        done(util::fail(window_not_found()));
        return;
    }
    // The four-letter JSON text, not an absent value.
    done(std::string("null"));
}

std::optional<MenuBar> HeadlessShell::menu() const
{
    util::MutexLock lock(m_mutex);
    return m_menu;
}

std::vector<std::string> HeadlessShell::popups() const
{
    util::MutexLock lock(m_mutex);
    return m_popups;
}

void HeadlessShell::set_clipboard_text(std::optional<std::string> text)
{
    util::MutexLock lock(m_mutex);
    m_clipboard = std::move(text);
}

void HeadlessShell::fail_zoom(bool fail)
{
    util::MutexLock lock(m_mutex);
    m_fail_zoom = fail;
}

void HeadlessShell::set_menu_impl(const MenuBar& bar)
{
    util::MutexLock lock(m_mutex);
    m_menu = bar;
}

Result<void> HeadlessShell::set_menu_item_enabled_impl(const std::string& id, bool enabled)
{
    util::MutexLock lock(m_mutex);
    // Having no menu and having no such item give the same error. The pointer leads into the
    // stored menu, so the change shows in the next menu() copy.
    MenuItem* item = m_menu ? m_menu->find(id) : nullptr;
    if (!item)
        return util::fail(util::Error::not_found("menu item not found: " + id));
    item->enabled = enabled;
    return {};
}

Result<void> HeadlessShell::popup_menu_impl(std::string_view label)
{
    util::MutexLock lock(m_mutex);
    // Called only for its early return: a popup on an unknown window is refused and not recorded.
    TRY(window_in(m_windows, label));
    m_popups.emplace_back(label);
    return {};
}

bool HeadlessShell::window_focused_impl(std::string_view label) const
{
    util::MutexLock lock(m_mutex);
    auto it = m_windows.find(label);
    // An unknown label counts as unfocused here, where most window calls report an error.
    return it != m_windows.end() && it->second.focused;
}

Result<void> HeadlessShell::set_zoom_impl(std::string_view label, double factor)
{
    util::MutexLock lock(m_mutex);
    auto* window = TRY(window_in(m_windows, label));
    // The window is looked up first, so an unknown label is reported as not found even while zoom
    // is set to fail. A refused zoom keeps the previous factor.
    if (m_fail_zoom)
        return util::fail(util::Error::internal("zoom refused"));
    window->zoom = factor;
    return {};
}

Result<double> HeadlessShell::zoom_impl(std::string_view label) const
{
    util::MutexLock lock(m_mutex);
    auto* window = TRY(window_in(m_windows, label));
    return window->zoom;
}

void HeadlessShell::read_clipboard_text_impl(ClipboardDone done)
{
    std::optional<std::string> text;
    {
        util::MutexLock lock(m_mutex);
        // Copied under the lock so that the callback can run without it, and may itself write to
        // the clipboard.
        text = m_clipboard;
    }
    if (!text)
        done(util::fail(util::Error::not_found("the clipboard holds no text")));
    else
        done(std::move(*text));
}

Result<void> HeadlessShell::write_clipboard_text_impl(const std::string& text)
{
    util::MutexLock lock(m_mutex);
    m_clipboard = text;
    return {};
}

void HeadlessShell::set_folder_choice(std::optional<std::vector<std::string>> folders)
{
    util::MutexLock lock(m_mutex);
    // The choice stays in place for every later picker until it is set again.
    m_folder_choice = std::move(folders);
}

void HeadlessShell::set_message_answer(bool confirmed)
{
    util::MutexLock lock(m_mutex);
    m_message_answer = confirmed;
}

std::vector<std::pair<std::string, FolderPickerOptions>> HeadlessShell::folder_pickers() const
{
    util::MutexLock lock(m_mutex);
    return m_folder_pickers;
}

std::vector<std::pair<std::string, MessageDialogOptions>> HeadlessShell::messages() const
{
    util::MutexLock lock(m_mutex);
    return m_messages;
}

void HeadlessShell::pick_folder_impl(std::string_view label, const FolderPickerOptions& options, FolderPicked done)
{
    std::optional<std::vector<std::string>> choice;
    {
        util::MutexLock lock(m_mutex);
        if (auto found = window_in(m_windows, label); !found) {
            done(tl::unexpected(found.error()));
            return;
        }
        // Only a picker on an existing window is recorded. The choice is then copied, not moved,
        // so that the next picker gets it too.
        m_folder_pickers.emplace_back(std::string(label), options);
        choice = m_folder_choice;
    }
    done(std::move(choice));
}

void HeadlessShell::message_dialog_impl(std::string_view label, const MessageDialogOptions& options, MessageDone done)
{
    bool answer = false;
    {
        util::MutexLock lock(m_mutex);
        if (auto found = window_in(m_windows, label); !found) {
            done(tl::unexpected(found.error()));
            return;
        }
        m_messages.emplace_back(std::string(label), options);
        // Read when the dialog is opened, so a later change affects only the dialogs after it.
        answer = m_message_answer;
    }
    done(answer);
}

void HeadlessShell::emit_impl(std::optional<std::string> label, std::string event, std::string payload_json)
{
    util::MutexLock lock(m_mutex);
    // Events are kept in the order emitted, and the label is stored without checking that such a
    // window exists.
    m_emitted.push_back({std::move(label), std::move(event), std::move(payload_json)});
}

void HeadlessShell::post_to_main_impl(std::function<void()> task)
{
    {
        util::MutexLock lock(m_mutex);
        m_queue.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void HeadlessShell::exit_impl(int code, bool restart)
{
    // Exiting is queued, so work posted earlier runs first. Only the first request counts: after
    // exit codes 0 and then 3, the second task finds 0 stored and returns, and its restart wish is
    // ignored with it.
    post_to_main([this, code, restart] {
        {
            util::MutexLock lock(m_mutex);
            if (m_exit_code)
                return;
        }
        // Handlers run without the lock and before the code is stored. One that asks to exit again
        // merely queues another task, which then finds the code set.
        notify_run_event(RunEvent::ExitRequested);
        if (restart)
            mark_restart();
        // The code is stored last, so the loop cannot end before the handlers have run and the
        // restart is marked.
        util::MutexLock lock(m_mutex);
        m_exit_code = code;
    });
}

bool HeadlessShell::loop_ended() const
{
    util::MutexLock lock(m_mutex);
    return m_loop_ended;
}

int HeadlessShell::run_loop_impl()
{
    while (true) {
        std::function<void()> task;
        {
            util::MutexLock lock(m_mutex);
            // The condition is tested again after each wake, as a condition variable may wake
            // without cause. Queued work or a stored exit code ends the wait.
            while (m_queue.empty() && !m_exit_code)
                m_wake.wait(lock);
            // An empty queue here means the wait ended because of the exit code, so reading it
            // below is valid. With both present, the remaining tasks run first.
            if (m_queue.empty()) {
                // Set under the same lock that found the queue empty, so a request either got in
                // before and has been run, or sees the flag and is refused.
                m_loop_ended = true;
                return *m_exit_code;
            }
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        task();
        util::MutexLock lock(m_mutex);
        // The task just run may have stored the exit code; if it left nothing queued, the loop
        // ends here under the same rule as above.
        if (m_exit_code && m_queue.empty()) {
            m_loop_ended = true;
            return *m_exit_code;
        }
    }
}

} // namespace shell
