#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/main_loop.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "config/app_context.h"
#include "shell/gtk/bridge_script.h"
#include "util/log.h"

namespace shell {

namespace {

const std::string k_log_target = util::log::module_target("shell");

// Unanswered requests held per view (those without the invoke key).
constexpr std::size_t k_max_dropped_replies = 64;

std::string random_invoke_key()
{
    std::random_device random;
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string key;
    for (int i = 0; i < 32; ++i)
        key += k_hex[random() & 0xF];
    return key;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool is_external_scheme(const char* uri)
{
    if (!uri)
        return false;
    for (const char* prefix : {"http:", "https:", "mailto:", "tel:"}) {
        if (g_ascii_strncasecmp(uri, prefix, std::strlen(prefix)) == 0)
            return true;
    }
    return false;
}

struct IdleTask {
    std::function<void()> task;
};

gboolean run_idle_task(gpointer data)
{
    auto* idle = static_cast<IdleTask*>(data);
    try {
        idle->task();
    } catch (const std::exception& error) {
        util::log::error(k_log_target, std::string("A main-thread task failed: ") + error.what());
    } catch (...) {
        util::log::error(k_log_target, "A main-thread task failed");
    }
    return G_SOURCE_REMOVE;
}

void free_idle_task(gpointer data) { delete static_cast<IdleTask*>(data); }

} // namespace

struct WindowEntry {
    GtkShell::Impl* impl = nullptr;
    std::string label;
    config::WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* menu_bar = nullptr;
    GtkAccelGroup* accelerators = nullptr;
    // Whether the document that runs in the view now is one of ours. Set when
    // a load commits: until then the previous document's scripts still run.
    bool committed_local = false;
    // Requests without the invoke key: never answered, released with the view.
    std::vector<WebKitScriptMessageReply*> dropped;
};

struct GtkShell::Impl {
    GtkShell* shell = nullptr;
    Options options;
    std::string invoke_key = random_invoke_key();
    WebKitWebContext* web_context = nullptr;
    std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;
    WindowStateStore window_state;
    std::optional<MenuBar> menu;
    // The rendered widgets of each menu item id, across windows.
    std::map<std::string, std::vector<GtkWidget*>> menu_widgets;
    bool exiting = false;
    int exit_code = 0;

    explicit Impl(Options o)
        : options(std::move(o))
        , window_state(options.folders.config / k_window_state_file)
    {
    }

    // The callbacks below reach the shell's backend hooks through these.
    void notify(const WindowEvent& event) { shell->notify_window_event(event); }
    void dispatch(InvokeRequest request) { shell->dispatch_request(std::move(request)); }
    void menu_activated(const std::string& id) { shell->menu_item_activated(id); }

    WindowEntry* find(std::string_view label) const
    {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    std::string page_url(const std::string& url) const
    {
        if (url.find("://") != std::string::npos || url == "about:blank")
            return url;
        std::string path = url;
        if (path.empty() || path[0] != '/')
            path = "/" + path;
        return std::string(k_origin) + path;
    }

    static bool is_our_page(const char* uri)
    {
        if (!uri)
            return false;
        std::string origin = std::string(k_origin) + "/";
        return std::strncmp(uri, origin.c_str(), origin.size()) == 0;
    }

    void remember(WindowEntry& entry)
    {
        if (!WindowStateStore::is_remembered(entry.label))
            return;
        GtkWindow* window = GTK_WINDOW(entry.window);
        WindowPlacement placement;
        gtk_window_get_size(window, &placement.width, &placement.height);
        gtk_window_get_position(window, &placement.x, &placement.y);
        placement.visible = gtk_widget_get_visible(entry.window);
        if (GdkWindow* gdk = gtk_widget_get_window(entry.window)) {
            auto state = gdk_window_get_state(gdk);
            placement.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
            placement.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
        }
        window_state.set(entry.label, placement);
    }

    void save_window_state()
    {
        for (auto& [label, entry] : windows)
            remember(*entry);
        if (auto saved = window_state.save(); !saved)
            util::log::warn(k_log_target, "Failed to save the window state: " + saved.error().message());
    }

    // Restores the remembered placement, then shows and focuses the window
    // unless it was remembered hidden. The sync host keeps its own settings.
    void restore_placement(WindowEntry& entry)
    {
        if (!WindowStateStore::is_remembered(entry.label)) {
            if (entry.config.visible)
                gtk_widget_show(entry.window);
            return;
        }
        auto placement = window_state.get(entry.label);
        GtkWindow* window = GTK_WINDOW(entry.window);
        if (placement) {
            if (placement->width > 0 && placement->height > 0)
                gtk_window_resize(window, placement->width, placement->height);
            gtk_window_move(window, placement->x, placement->y);
            if (placement->maximized)
                gtk_window_maximize(window);
            if (placement->fullscreen)
                gtk_window_fullscreen(window);
        }
        if (!placement || placement->visible) {
            gtk_widget_show(entry.window);
            gtk_window_present(window);
        }
    }

    GtkWidget* build_menu_item(WindowEntry& entry, const MenuItem& item);
    GtkWidget* build_menu_shell(WindowEntry& entry, const std::vector<MenuItem>& items, GtkWidget* shell_widget);
    void render_menu(WindowEntry& entry);
    void run_predefined(WindowEntry& entry, PredefinedItem which);

    void deliver_event(WindowEntry& entry, const std::string& event, const std::string& payload)
    {
        // Events are for our own pages only, never for a page from elsewhere.
        if (!entry.committed_local)
            return;
        std::string script = "window.__halvetsDeliver && window.__halvetsDeliver(";
        util::append_json_string(script, invoke_key);
        script += ',';
        util::append_json_string(script, event);
        script += ',';
        script += payload;
        script += ");";
        webkit_web_view_evaluate_javascript(entry.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void on_destroyed(WindowEntry* entry)
    {
        std::string label = entry->label;
        // Nothing may reach the entry once it is gone.
        g_signal_handlers_disconnect_by_data(entry->window, entry);
        g_signal_handlers_disconnect_by_data(entry->view, entry);
        g_signal_handlers_disconnect_by_data(entry->content, entry);
        for (auto* reply : entry->dropped)
            webkit_script_message_reply_unref(reply);
        entry->dropped.clear();
        if (!exiting)
            remember(*entry);
        if (entry->menu_bar) {
            for (auto& [id, widgets] : menu_widgets)
                widgets.erase(std::remove_if(widgets.begin(), widgets.end(),
                                  [&](GtkWidget* w) { return gtk_widget_is_ancestor(w, entry->menu_bar); }),
                    widgets.end());
        }
        windows.erase(label);
        shell->notify_window_event({label, WindowEvent::Kind::Destroyed});
        // With no window left there is nothing to show: the application ends.
        if (windows.empty() && !exiting)
            shell->exit(0);
    }
};

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    entry->impl->notify({entry->label, WindowEvent::Kind::CloseRequested});
    return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    entry->impl->on_destroyed(entry);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    entry->impl->notify({entry->label, WindowEvent::Kind::Focused});
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    entry->impl->notify({entry->label, WindowEvent::Kind::Unfocused});
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    if (load_event == WEBKIT_LOAD_COMMITTED)
        entry->committed_local = GtkShell::Impl::is_our_page(webkit_web_view_get_uri(view));
    if (load_event != WEBKIT_LOAD_STARTED && load_event != WEBKIT_LOAD_FINISHED)
        return;
    auto kind = load_event == WEBKIT_LOAD_STARTED ? WindowEvent::Kind::PageLoadStarted : WindowEvent::Kind::PageLoadFinished;
    const char* uri = webkit_web_view_get_uri(view);
    entry->impl->notify({entry->label, kind, uri ? uri : ""});
}

void reply_with(WebKitScriptMessageReply* reply, JSCContext* context, const Answer& answer)
{
    std::string envelope = answer.ok ? "{\"ok\":" : "{\"err\":";
    envelope += answer.json;
    envelope += '}';
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    auto* impl = entry->impl;
    auto drop = [&] {
        // Held unanswered; past a bound the oldest goes, so a noisy frame can't grow the list forever.
        if (entry->dropped.size() >= k_max_dropped_replies) {
            webkit_script_message_reply_unref(entry->dropped.front());
            entry->dropped.erase(entry->dropped.begin());
        }
        entry->dropped.push_back(webkit_script_message_reply_ref(reply));
        return TRUE;
    };
    if (!jsc_value_is_string(message))
        return drop();
    char* text = jsc_value_to_string(message);
    auto parsed = util::parse_json(text ? text : "");
    g_free(text);
    if (!parsed || !parsed->is_object())
        return drop();
    auto key = parsed->find("key");
    auto cmd = parsed->find("cmd");
    if (key == parsed->end() || !key->is_string() || key->get_ref<const std::string&>() != impl->invoke_key)
        return drop();
    if (cmd == parsed->end() || !cmd->is_string())
        return drop();

    InvokeRequest request;
    request.command = cmd->get<std::string>();
    auto args = parsed->find("args");
    request.body = args == parsed->end() ? util::Json::object() : *args;
    request.window_label = entry->label;
    request.webview_label = entry->label;
    request.local_origin = entry->committed_local;

    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(message);
    g_object_ref(context);
    GtkShell* shell = impl->shell;
    request.responder = Responder([shell, reply, context](Answer answer) {
        shell->post_to_main([reply, context, answer = std::move(answer)] {
            reply_with(reply, context, answer);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    });
    impl->dispatch(std::move(request));
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    guint modifiers = webkit_navigation_action_get_modifiers(action);
    guint button = webkit_navigation_action_get_mouse_button(action);
    bool plain_main_click = button <= 1 && !(modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK));
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && plain_main_click;
    bool forced = link && (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    if ((new_window || forced) && is_external_scheme(uri)) {
        if (entry->impl->options.open_external)
            entry->impl->options.open_external(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Pages open windows through the shell, never as bare web views.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& response)
{
    // The body must outlive the stream; the stream owns a copy.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* scheme_response
        = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(scheme_response, static_cast<guint>(response.status), nullptr);
    if (!response.content_type.empty())
        webkit_uri_scheme_response_set_content_type(scheme_response, response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(scheme_response, headers);
    webkit_uri_scheme_request_finish_with_response(request, scheme_response);
    g_object_unref(scheme_response);
    g_object_unref(stream);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* impl = static_cast<GtkShell::Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto response = impl->options.serve ? impl->options.serve(path ? path : "")
                                        : util::fail(util::Error::not_found("no pages are served"));
    if (!response) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().message().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    finish_scheme_request(request, *response);
}

} // namespace

namespace {

// By label, not by window: a pop-up menu can outlive the window it was shown in.
struct MenuActivation {
    GtkShell::Impl* impl;
    std::string label;
    MenuItem item;
};

void on_menu_activate(GtkMenuItem*, gpointer data)
{
    auto* activation = static_cast<MenuActivation*>(data);
    auto* impl = activation->impl;
    try {
        if (activation->item.kind != MenuItem::Kind::Predefined) {
            impl->menu_activated(activation->item.id);
            return;
        }
        if (WindowEntry* entry = impl->find(activation->label))
            impl->run_predefined(*entry, activation->item.predefined);
    } catch (const std::exception& error) {
        util::log::error(k_log_target, std::string("A menu action failed: ") + error.what());
    } catch (...) {
        util::log::error(k_log_target, "A menu action failed");
    }
}

void free_activation(gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); }

// GDK's name for an accelerator key: "=" is "equal", "[" is "bracketleft".
guint accelerator_keyval(const std::string& key)
{
    static const std::map<std::string, const char*> k_names = {
        {"=", "equal"}, {"+", "plus"}, {"-", "minus"}, {"[", "bracketleft"}, {"]", "bracketright"},
        {",", "comma"}, {".", "period"}, {"/", "slash"}, {";", "semicolon"}, {"'", "apostrophe"},
        {"`", "grave"}, {"\\", "backslash"}, {"Esc", "Escape"},
    };
    auto named = k_names.find(key);
    std::string name = named != k_names.end() ? named->second : key;
    if (name.size() == 1 && g_ascii_isalpha(name[0]))
        name[0] = g_ascii_tolower(name[0]);
    return gdk_keyval_from_name(name.c_str());
}

bool is_rendered(PredefinedItem which)
{
    // Hiding the application and its siblings is a macOS notion.
    return which != PredefinedItem::Hide && which != PredefinedItem::HideOthers && which != PredefinedItem::ShowAll;
}

const char* predefined_label(PredefinedItem which)
{
    switch (which) {
    case PredefinedItem::About: return "About Halvets";
    case PredefinedItem::Quit: return "Quit";
    case PredefinedItem::Undo: return "Undo";
    case PredefinedItem::Redo: return "Redo";
    case PredefinedItem::Cut: return "Cut";
    case PredefinedItem::Copy: return "Copy";
    case PredefinedItem::Paste: return "Paste";
    case PredefinedItem::SelectAll: return "Select All";
    case PredefinedItem::Minimize: return "Minimize";
    case PredefinedItem::Maximize: return "Maximize";
    case PredefinedItem::CloseWindow: return "Close Window";
    default: return "";
    }
}

const char* predefined_accelerator(PredefinedItem which)
{
    switch (which) {
    case PredefinedItem::Quit: return "CmdOrCtrl+Q";
    case PredefinedItem::Undo: return "CmdOrCtrl+Z";
    case PredefinedItem::Redo: return "CmdOrCtrl+Shift+Z";
    case PredefinedItem::Cut: return "CmdOrCtrl+X";
    case PredefinedItem::Copy: return "CmdOrCtrl+C";
    case PredefinedItem::Paste: return "CmdOrCtrl+V";
    case PredefinedItem::SelectAll: return "CmdOrCtrl+A";
    case PredefinedItem::Minimize: return "CmdOrCtrl+M";
    case PredefinedItem::CloseWindow: return "CmdOrCtrl+W";
    default: return "";
    }
}

} // namespace

GtkWidget* GtkShell::Impl::build_menu_item(WindowEntry& entry, const MenuItem& item)
{
    switch (item.kind) {
    case MenuItem::Kind::Separator:
        return gtk_separator_menu_item_new();
    case MenuItem::Kind::Submenu: {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
        GtkWidget* submenu = gtk_menu_new();
        build_menu_shell(entry, item.children, submenu);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        return widget;
    }
    case MenuItem::Kind::Predefined:
    case MenuItem::Kind::Item:
        break;
    }
    bool predefined = item.kind == MenuItem::Kind::Predefined;
    if (predefined && !is_rendered(item.predefined))
        return nullptr;
    // Labels are shown as they stand: "a_b" is no mnemonic.
    GtkWidget* widget = gtk_menu_item_new_with_label(predefined ? predefined_label(item.predefined) : item.label.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_activate), new MenuActivation{this, entry.label, item},
        free_activation, GConnectFlags(0));
    std::string accelerator_text = predefined ? predefined_accelerator(item.predefined) : item.accelerator;
    if (auto accelerator = parse_accelerator(accelerator_text)) {
        guint key = accelerator_keyval(accelerator->key);
        int modifiers = (accelerator->control ? GDK_CONTROL_MASK : 0) | (accelerator->shift ? GDK_SHIFT_MASK : 0)
            | (accelerator->alt ? GDK_MOD1_MASK : 0);
        if (key != GDK_KEY_VoidSymbol && key != 0)
            gtk_widget_add_accelerator(widget, "activate", entry.accelerators, key, GdkModifierType(modifiers),
                GTK_ACCEL_VISIBLE);
    }
    if (!predefined)
        menu_widgets[item.id].push_back(widget);
    return widget;
}

GtkWidget* GtkShell::Impl::build_menu_shell(WindowEntry& entry, const std::vector<MenuItem>& items, GtkWidget* shell_widget)
{
    for (const auto& item : items) {
        if (GtkWidget* widget = build_menu_item(entry, item))
            gtk_menu_shell_append(GTK_MENU_SHELL(shell_widget), widget);
    }
    return shell_widget;
}

void GtkShell::Impl::render_menu(WindowEntry& entry)
{
    if (entry.menu_bar) {
        for (auto& [id, widgets] : menu_widgets)
            widgets.erase(std::remove_if(widgets.begin(), widgets.end(),
                              [&](GtkWidget* w) { return gtk_widget_is_ancestor(w, entry.menu_bar) || w == entry.menu_bar; }),
                widgets.end());
        gtk_widget_destroy(entry.menu_bar);
        entry.menu_bar = nullptr;
    }
    if (!menu)
        return;
    entry.menu_bar = build_menu_shell(entry, menu->menus, gtk_menu_bar_new());
    gtk_box_pack_start(GTK_BOX(entry.box), entry.menu_bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(entry.box), entry.menu_bar, 0);
    gtk_widget_show_all(entry.menu_bar);
}

void GtkShell::Impl::run_predefined(WindowEntry& entry, PredefinedItem which)
{
    auto edit = [&](const char* command) { webkit_web_view_execute_editing_command(entry.view, command); };
    GtkWindow* window = GTK_WINDOW(entry.window);
    switch (which) {
    case PredefinedItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case PredefinedItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case PredefinedItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case PredefinedItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case PredefinedItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case PredefinedItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case PredefinedItem::Minimize: gtk_window_iconify(window); break;
    case PredefinedItem::Maximize:
        if (gtk_window_is_maximized(window))
            gtk_window_unmaximize(window);
        else
            gtk_window_maximize(window);
        break;
    case PredefinedItem::CloseWindow: (void)shell->close_window(entry.label); break;
    case PredefinedItem::Quit: shell->exit(0); break;
    case PredefinedItem::About:
        gtk_show_about_dialog(window, "program-name", "Halvets", "version",
            shell->context_ptr() ? shell->context().config.version.c_str() : "", "comments",
            "Halvets Desktop Application", nullptr);
        break;
    case PredefinedItem::Hide:
    case PredefinedItem::HideOthers:
    case PredefinedItem::ShowAll:
        break;
    }
}

GtkShell::GtkShell(Options options)
    : Shell(options.folders)
    , m_impl(std::make_unique<Impl>(std::move(options)))
{
    m_impl->shell = this;
    m_impl->window_state.load();
    m_impl->web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(m_impl->web_context, k_scheme, on_scheme_request, m_impl.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_impl->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, k_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_scheme);
}

GtkShell::~GtkShell()
{
    for (auto& [label, entry] : m_impl->windows) {
        g_signal_handlers_disconnect_by_data(entry->window, entry.get());
        for (auto* reply : entry->dropped)
            webkit_script_message_reply_unref(reply);
        gtk_widget_destroy(entry->window);
    }
    m_impl->windows.clear();
    g_object_unref(m_impl->web_context);
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(Options options)
{
    if (!gtk_init_check(nullptr, nullptr))
        return util::fail(util::Error::internal("cannot open a display"));
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(options)));
}

Result<void> GtkShell::create_window_impl(const config::WindowConfig& config)
{
    if (m_impl->find(config.label))
        return util::fail(util::Error::invalid("a window with label `" + config.label + "` already exists"));

    auto entry = std::make_unique<WindowEntry>();
    entry->impl = m_impl.get();
    entry->label = config.label;
    entry->config = config;

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
    GdkGeometry hints{};
    int hint_mask = 0;
    if (config.min_width || config.min_height) {
        hints.min_width = static_cast<int>(config.min_width.value_or(0));
        hints.min_height = static_cast<int>(config.min_height.value_or(0));
        hint_mask |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        hints.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
        hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
        hint_mask |= GDK_HINT_MAX_SIZE;
    }
    if (hint_mask)
        gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(hint_mask));
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_deletable(window, config.closable);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_keep_below(window, config.always_on_bottom);
    gtk_window_set_accept_focus(window, config.focusable);
    gtk_window_set_focus_on_map(window, config.focus);
    if (config.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    else if (config.x && config.y)
        gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
    if (config.maximized)
        gtk_window_maximize(window);
    if (config.fullscreen)
        gtk_window_fullscreen(window);

    entry->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(entry->content, "halvets", nullptr);
    g_signal_connect(entry->content, "script-message-with-reply-received::halvets", G_CALLBACK(on_script_message), entry.get());
    std::string bridge = replace_all(replace_all(k_bridge_script, "@INVOKE_KEY@", m_impl->invoke_key), "@WINDOW_LABEL@",
        [&] {
            std::string quoted;
            util::append_json_string(quoted, config.label);
            // The label sits inside a string literal of the script.
            return quoted.substr(1, quoted.size() - 2);
        }());
    // The bridge, and its key, go only into our own pages.
    const char* const our_pages[] = {"halvets-app://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, our_pages, nullptr);
    webkit_user_content_manager_add_script(entry->content, script);
    webkit_user_script_unref(script);

    entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", entry->content,
        "web-context", m_impl->web_context, nullptr));
    g_object_unref(entry->content);
    WebKitSettings* settings = webkit_web_view_get_settings(entry->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    g_signal_connect(entry->view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
    g_signal_connect(entry->view, "load-changed", G_CALLBACK(on_load_changed), entry.get());

    entry->accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(window, entry->accelerators);
    g_object_unref(entry->accelerators);
    entry->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(entry->box), GTK_WIDGET(entry->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(widget), entry->box);
    gtk_widget_show(GTK_WIDGET(entry->view));
    gtk_widget_show(entry->box);
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), entry.get());
    g_signal_connect(widget, "destroy", G_CALLBACK(on_window_destroy), entry.get());
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), entry.get());
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), entry.get());
    entry->window = widget;

    std::string url = m_impl->page_url(config.url);
    webkit_web_view_load_uri(entry->view, url.c_str());

    WindowEntry* raw = entry.get();
    m_impl->render_menu(*raw);
    m_impl->windows.emplace(config.label, std::move(entry));
    m_impl->restore_placement(*raw);
    return {};
}

bool GtkShell::has_window_impl(std::string_view label) const { return m_impl->find(label) != nullptr; }

std::vector<std::string> GtkShell::window_labels_impl() const
{
    std::vector<std::string> labels;
    for (const auto& [label, entry] : m_impl->windows)
        labels.push_back(label);
    return labels;
}

Result<void> GtkShell::window_op_impl(std::string_view label, WindowOp op)
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    GtkWindow* window = GTK_WINDOW(entry->window);
    switch (op) {
    case WindowOp::Show:
        gtk_widget_show(entry->window);
        return {};
    case WindowOp::Hide:
        gtk_widget_hide(entry->window);
        return {};
    case WindowOp::Focus:
        gtk_window_present(window);
        return {};
    case WindowOp::Unminimize:
        gtk_window_deiconify(window);
        return {};
    case WindowOp::Close:
        notify_window_event({entry->label, WindowEvent::Kind::CloseRequested});
        gtk_widget_destroy(entry->window);
        return {};
    case WindowOp::Destroy:
        gtk_widget_destroy(entry->window);
        return {};
    }
    return {};
}

Result<void> GtkShell::set_title_impl(std::string_view label, const std::string& title)
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    gtk_window_set_title(GTK_WINDOW(entry->window), title.c_str());
    return {};
}

Result<WindowGeometry> GtkShell::geometry_impl(std::string_view label) const
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    WindowGeometry geometry;
    int scale = gtk_widget_get_scale_factor(entry->window);
    gtk_window_get_position(GTK_WINDOW(entry->window), &geometry.x, &geometry.y);
    gtk_window_get_size(GTK_WINDOW(entry->window), &geometry.width, &geometry.height);
    geometry.x *= scale;
    geometry.y *= scale;
    geometry.width *= scale;
    geometry.height *= scale;
    geometry.scale_factor = scale;
    return geometry;
}

namespace {

struct ScriptCall {
    Shell::ScriptDone done;
};

void on_script_finished(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        std::string message = error ? error->message : "script failed";
        if (error)
            g_error_free(error);
        call->done(util::fail(util::Error::internal(message)));
        return;
    }
    std::string json = "null";
    if (!jsc_value_is_undefined(value)) {
        if (char* text = jsc_value_to_json(value, 0)) {
            json = text;
            g_free(text);
        }
    }
    g_object_unref(value);
    call->done(json);
}

} // namespace

void GtkShell::eval_script_impl(std::string_view label, const std::string& script, ScriptDone done)
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry) {
        done(util::fail(util::Error::not_found("window not found")));
        return;
    }
    auto* call = new ScriptCall{std::move(done)};
    webkit_web_view_call_async_javascript_function(entry->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        on_script_finished, call);
}

void GtkShell::emit_impl(std::optional<std::string> label, std::string event, std::string payload_json)
{
    post_to_main([this, label = std::move(label), event = std::move(event), payload = std::move(payload_json)] {
        if (label) {
            if (WindowEntry* entry = m_impl->find(*label))
                m_impl->deliver_event(*entry, event, payload);
            return;
        }
        for (auto& [name, entry] : m_impl->windows)
            m_impl->deliver_event(*entry, event, payload);
    });
}

void GtkShell::post_to_main_impl(std::function<void()> task)
{
    g_idle_add_full(G_PRIORITY_DEFAULT, run_idle_task, new IdleTask{std::move(task)}, free_idle_task);
}

void GtkShell::exit_impl(int code, bool restart)
{
    post_to_main([this, code, restart] {
        if (m_impl->exiting)
            return;
        notify_run_event(RunEvent::ExitRequested);
        if (restart)
            mark_restart();
        m_impl->exiting = true;
        m_impl->exit_code = code;
        m_impl->save_window_state();
        std::vector<GtkWidget*> widgets;
        for (auto& [label, entry] : m_impl->windows)
            widgets.push_back(entry->window);
        for (auto* widget : widgets)
            gtk_widget_destroy(widget);
        gtk_main_quit();
    });
}

int GtkShell::run_loop_impl()
{
    // A polite stop (logout, kill) ends like a quit: placement saved, windows closed.
    auto on_stop = [](gpointer data) -> gboolean {
        static_cast<GtkShell*>(data)->exit(0);
        return G_SOURCE_CONTINUE;
    };
    guint term = g_unix_signal_add(SIGTERM, on_stop, this);
    guint interrupt = g_unix_signal_add(SIGINT, on_stop, this);
    gtk_main();
    g_source_remove(term);
    g_source_remove(interrupt);
    return m_impl->exit_code;
}

void GtkShell::set_menu_impl(const MenuBar& bar)
{
    m_impl->menu = bar;
    for (auto& [label, entry] : m_impl->windows)
        m_impl->render_menu(*entry);
}

Result<void> GtkShell::set_menu_item_enabled_impl(const std::string& id, bool enabled)
{
    MenuItem* item = m_impl->menu ? m_impl->menu->find(id) : nullptr;
    if (!item)
        return util::fail(util::Error::not_found("menu item not found: " + id));
    item->enabled = enabled;
    for (GtkWidget* widget : m_impl->menu_widgets[id])
        gtk_widget_set_sensitive(widget, enabled);
    return {};
}

Result<void> GtkShell::popup_menu_impl(std::string_view label)
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    if (!m_impl->menu)
        return util::fail(util::Error::not_found("no menu is set"));
    GtkWidget* popup = m_impl->build_menu_shell(*entry, m_impl->menu->menus, gtk_menu_new());
    gtk_menu_attach_to_widget(GTK_MENU(popup), entry->window, nullptr);
    gtk_widget_show_all(popup);
    // The popup's items leave the widget table when it closes.
    g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* menu, gpointer data) {
        auto* impl = static_cast<GtkShell::Impl*>(data);
        for (auto& [id, widgets] : impl->menu_widgets)
            widgets.erase(std::remove_if(widgets.begin(), widgets.end(),
                              [&](GtkWidget* w) { return gtk_widget_is_ancestor(w, GTK_WIDGET(menu)); }),
                widgets.end());
        g_idle_add(+[](gpointer m) { gtk_widget_destroy(GTK_WIDGET(m)); return G_SOURCE_REMOVE; }, menu);
    }), m_impl.get());
    gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
    return {};
}

bool GtkShell::window_focused_impl(std::string_view label) const
{
    WindowEntry* entry = m_impl->find(label);
    return entry && gtk_window_is_active(GTK_WINDOW(entry->window));
}

Result<void> GtkShell::set_zoom_impl(std::string_view label, double factor)
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    webkit_web_view_set_zoom_level(entry->view, factor);
    return {};
}

Result<double> GtkShell::zoom_impl(std::string_view label) const
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    return webkit_web_view_get_zoom_level(entry->view);
}

void GtkShell::read_clipboard_text_impl(ClipboardDone done)
{
    auto* call = new ClipboardDone(std::move(done));
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<ClipboardDone> done(static_cast<ClipboardDone*>(data));
            if (!text)
                (*done)(util::fail(util::Error::not_found("the clipboard holds no text")));
            else
                (*done)(std::string(text));
        },
        call);
}

namespace {

struct SnapshotCall {
    std::string path;
    std::function<void(Result<std::size_t>)> done;
};

std::size_t distinct_colours(cairo_surface_t* surface)
{
    cairo_surface_flush(surface);
    int width = cairo_image_surface_get_width(surface);
    int height = cairo_image_surface_get_height(surface);
    int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    if (!data)
        return 0;
    std::set<std::uint32_t> colours;
    for (int y = 0; y < height; y += 4) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < width; x += 4)
            colours.insert(row[x]);
    }
    return colours.size();
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        std::string message = error ? error->message : "snapshot failed";
        if (error)
            g_error_free(error);
        call->done(util::fail(util::Error::internal(message)));
        return;
    }
    std::size_t colours = cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE ? distinct_colours(surface) : 0;
    auto status = cairo_surface_write_to_png(surface, call->path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        call->done(util::fail(util::Error::io(cairo_status_to_string(status))));
        return;
    }
    call->done(colours);
}

} // namespace

Result<void> GtkShell::send_key_press(std::string_view label, const std::string& accelerator_text)
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry)
        return util::fail(util::Error::not_found("window not found"));
    auto accelerator = parse_accelerator(accelerator_text);
    if (!accelerator)
        return util::fail(util::Error::invalid("not an accelerator: " + accelerator_text));
    guint keyval = accelerator_keyval(accelerator->key);
    GdkWindow* gdk_window = gtk_widget_get_window(entry->window);
    if (!gdk_window)
        return util::fail(util::Error::internal("the window is not realized"));
    GdkKeymapKey* keys = nullptr;
    gint key_count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(gdk_window)), keyval, &keys, &key_count);
    guint16 keycode = key_count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    g_free(keys);
    guint state = (accelerator->control ? GDK_CONTROL_MASK : 0) | (accelerator->shift ? GDK_SHIFT_MASK : 0)
        | (accelerator->alt ? GDK_MOD1_MASK : 0);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(gdk_window));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = state;
        event->key.keyval = keyval;
        event->key.hardware_keycode = keycode;
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(gdk_window))));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    return {};
}

std::optional<bool> GtkShell::window_visible(std::string_view label) const
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry)
        return std::nullopt;
    return gtk_widget_get_visible(entry->window) != FALSE;
}

bool GtkShell::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    return pump_main_loop_until(done, timeout);
}

void GtkShell::snapshot_png(std::string_view label, std::string path, std::function<void(Result<std::size_t>)> done)
{
    WindowEntry* entry = m_impl->find(label);
    if (!entry) {
        done(util::fail(util::Error::not_found("window not found")));
        return;
    }
    auto* call = new SnapshotCall{std::move(path), std::move(done)};
    webkit_web_view_get_snapshot(entry->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        on_snapshot, call);
}

} // namespace shell
