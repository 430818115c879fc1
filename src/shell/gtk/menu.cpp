// The application menu on GTK: a menu bar per window and pop-ups at the
// pointer, built from the backend-neutral model. Each window owns the
// widgets of its menus, so none outlives its window or a rebuilt menu.
#include "shell/gtk/shell_impl.h"
#include "util/log.h"

namespace shell {

namespace {

// Turns the menu model into GTK widgets and carries the user's picks back to the shell.
// render_menu and popup_menu both hand the model to MenuBuilder, which connects each clickable
// item to on_menu_activate with its own copy of the item. A pick then leaves as an id through
// menu_activated, or is carried out by run_predefined. Widgets of items with an id are recorded
// per bar and per pop-up, so set_menu_item_enabled can reach them. Those records hold raw
// pointers, so they must be dropped together with the widgets they name.
constexpr std::string_view k_log_target = util::log::target<"shell">;

// By label, not by window: a pop-up menu can outlive the window it was shown in.
struct MenuActivation {
    GtkShell::Impl* impl;
    std::string label;
    // A copy, so a pick still reads valid data after the model it was built from is replaced.
    MenuItem item;
};

// GTK calls this from C code, which an exception must not unwind through, so both catch clauses
// end it here with a log line.
void on_menu_activate(GtkMenuItem*, gpointer data)
{
    auto* activation = static_cast<MenuActivation*>(data);
    auto* impl = activation->impl;
    try {
        if (activation->item.kind != MenuItem::Kind::Predefined) {
            impl->menu_activated(activation->item.id);
            return;
        }
        // The window is looked up at the moment of the pick; if its label is no longer known, the
        // pick does nothing.
        if (WindowEntry* entry = impl->find(activation->label))
            impl->run_predefined(*entry, activation->item.predefined);
    } catch (const std::exception& error) {
        util::log::error(k_log_target, std::string("A menu action failed: ") + error.what());
    } catch (...) {
        util::log::error(k_log_target, "A menu action failed");
    }
}

// Runs when the signal's closure is let go, which happens at the latest when the widget goes, so
// the activation lives exactly as long as its connection.
void free_activation(gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); }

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

// Uses the same notation as the model's own accelerators, since build() passes either one to
// parse_accelerator. About and Maximize fall to the default and have no shortcut.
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

// Builds the widgets of one menu of `entry`, recording each item's widget in `items`.
class MenuBuilder {
public:
    MenuBuilder(GtkShell::Impl& impl, WindowEntry& entry, MenuItemWidgets& items)
        : m_impl(impl)
        , m_entry(entry)
        , m_items(items)
    {
    }

    // Appends in model order, skipping items for which build() gives null, and returns the shell
    // it was given so that calls can be nested.
    GtkWidget* fill(GtkWidget* shell_widget, const std::vector<MenuItem>& items)
    {
        for (const auto& item : items) {
            if (GtkWidget* widget = build(item))
                gtk_menu_shell_append(GTK_MENU_SHELL(shell_widget), widget);
        }
        return shell_widget;
    }

private:
    GtkWidget* build(const MenuItem& item)
    {
        switch (item.kind) {
        case MenuItem::Kind::Separator:
            return gtk_separator_menu_item_new();
        case MenuItem::Kind::Submenu: {
            GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
            // Recurses to any depth. Nested items land in the same m_items, so they can be enabled
            // by id like top-level ones.
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), fill(gtk_menu_new(), item.children));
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
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_activate),
            new MenuActivation{&m_impl, m_entry.label, item}, free_activation, GConnectFlags(0));
        std::string accelerator_text = predefined ? predefined_accelerator(item.predefined) : item.accelerator;
        // A shortcut that cannot be parsed, or whose key GDK does not know, is left out; the item
        // itself still appears and can be clicked.
        if (auto accelerator = parse_accelerator(accelerator_text)) {
            guint key = accelerator_keyval(accelerator->key);
            if (key != GDK_KEY_VoidSymbol && key != 0)
                gtk_widget_add_accelerator(widget, "activate", m_entry.accelerators, key,
                    accelerator_modifiers(*accelerator), GTK_ACCEL_VISIBLE);
        }
        // One id may stand at several places in the menu, hence a list per id. Predefined items
        // are not recorded, so enabling by id never touches them.
        if (!predefined)
            m_items[item.id].push_back(widget);
        return widget;
    }

    GtkShell::Impl& m_impl;
    WindowEntry& m_entry;
    MenuItemWidgets& m_items;
};

// The idle source holds its own reference until it is removed, so the caller may drop its own
// straight away.
void destroy_later(GtkWidget* widget)
{
    // After "deactivate" GTK still delivers the picked item's "activate": destroy once that is done.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) {
            gtk_widget_destroy(GTK_WIDGET(data));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(widget), g_object_unref);
}

void on_popup_deactivate(GtkMenuShell* menu, gpointer data)
{
    auto* impl = static_cast<GtkShell::Impl*>(data);
    for (auto& [label, entry] : impl->windows) {
        auto& popups = entry->menu.popups;
        auto it = std::find_if(popups.begin(), popups.end(),
            [&](const auto& popup) { return popup->widget.get() == GTK_WIDGET(menu); });
        if (it == popups.end())
            continue;
        // The handler id is stored in the record, so it is used before erase() frees that record.
        // Erasing also invalidates the iterators, so the search stops here.
        g_signal_handler_disconnect(menu, (*it)->deactivate_handler);
        destroy_later(GTK_WIDGET(menu));
        popups.erase(it);
        return;
    }
}

} // namespace

// Translates a key as written in an accelerator to its GDK name: "=" becomes "equal", "Z" becomes
// "z", and "F5" passes unchanged. Shift is carried by accelerator_modifiers, not by the letter's
// case. An unknown name gives GDK_KEY_VoidSymbol, which build() checks for.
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

GdkModifierType accelerator_modifiers(const Accelerator& accelerator)
{
    return GdkModifierType((accelerator.control ? GDK_CONTROL_MASK : 0) | (accelerator.shift ? GDK_SHIFT_MASK : 0)
        | (accelerator.alt ? GDK_MOD1_MASK : 0));
}

void GtkShell::Impl::render_menu(WindowEntry& entry)
{
    if (entry.menu.bar) {
        // The recorded pointers go before the widgets they point to. With no menu set, the window
        // is then left without a bar.
        entry.menu.items.clear();
        gtk_widget_destroy(std::exchange(entry.menu.bar, nullptr));
    }
    if (!menu)
        return;
    entry.menu.bar = MenuBuilder(*this, entry, entry.menu.items).fill(gtk_menu_bar_new(), menu->menus);
    gtk_box_pack_start(GTK_BOX(entry.box), entry.menu.bar, FALSE, FALSE, 0);
    // Packing puts the bar after the box's existing children; this moves it to the top.
    gtk_box_reorder_child(GTK_BOX(entry.box), entry.menu.bar, 0);
    gtk_widget_show_all(entry.menu.bar);
}

Result<void> GtkShell::Impl::popup_menu(WindowEntry& entry)
{
    if (!menu)
        return util::fail(util::Error::not_found("no menu is set"));
    auto popup = std::make_unique<PopupMenu>();
    GtkWidget* widget = gtk_menu_new();
    // The record's own reference keeps the pointer valid for on_popup_deactivate and release_menu.
    popup->widget = ref_object(widget);
    MenuBuilder(*this, entry, popup->items).fill(widget, menu->menus);
    gtk_menu_attach_to_widget(GTK_MENU(widget), entry.window, nullptr);
    gtk_widget_show_all(widget);
    popup->deactivate_handler = g_signal_connect(widget, "deactivate", G_CALLBACK(on_popup_deactivate), this);
    // Recorded before it is shown, because on_popup_deactivate finds the pop-up only through this
    // list.
    entry.menu.popups.push_back(std::move(popup));
    gtk_menu_popup_at_pointer(GTK_MENU(widget), nullptr);
    return {};
}

// Updates bars and open pop-ups in all windows; an unknown id changes nothing. Only widgets change
// here, while build() takes the state of new ones from the model.
void GtkShell::Impl::set_menu_item_enabled(const std::string& id, bool enabled)
{
    auto update = [&](MenuItemWidgets& items) {
        if (auto it = items.find(id); it != items.end()) {
            for (GtkWidget* widget : it->second)
                gtk_widget_set_sensitive(widget, enabled);
        }
    };
    for (auto& [label, entry] : windows) {
        update(entry->menu.items);
        for (auto& popup : entry->menu.popups)
            update(popup->items);
    }
}

void GtkShell::Impl::release_menu(WindowEntry& entry)
{
    entry.menu.items.clear();
    entry.menu.bar = nullptr; // destroyed with its window
    for (auto& popup : entry.menu.popups) {
        // Disconnected first, so that destroying the menu cannot call on_popup_deactivate, which
        // would erase from the list this loop is walking.
        g_signal_handler_disconnect(popup->widget.get(), popup->deactivate_handler);
        gtk_widget_destroy(popup->widget.get());
    }
    entry.menu.popups.clear();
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
        // One item serves both ways: a maximized window is restored, any other is maximized.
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
    // is_rendered keeps these out of the menus; they are listed so the switch covers them, and do
    // nothing.
    case PredefinedItem::Hide:
    case PredefinedItem::HideOthers:
    case PredefinedItem::ShowAll:
        break;
    }
}

} // namespace shell
