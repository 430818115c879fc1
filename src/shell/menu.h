// A backend-neutral application menu: menus, items, separators and the
// shell's predefined items, as the program builds them and the backends
// render them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace shell {

// Items whose action is the shell's own.
enum class PredefinedItem {
    About,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize,
    Maximize,
    CloseWindow,
};

struct MenuItem {
    enum class Kind { Item, Separator, Predefined, Submenu };

    Kind kind = Kind::Item;
    std::string id;          // Item: handed to the menu handler when picked
    std::string label;       // Item and Submenu; shown as it stands, never as a mnemonic
    std::string accelerator; // Item: "CmdOrCtrl+Shift+N" and the like; empty for none
    bool enabled = true;
    PredefinedItem predefined = PredefinedItem::About;
    std::vector<MenuItem> children; // Submenu

    static MenuItem item(std::string id, std::string label, std::string accelerator = {}, bool enabled = true)
    {
        MenuItem m;
        m.id = std::move(id);
        m.label = std::move(label);
        m.accelerator = std::move(accelerator);
        m.enabled = enabled;
        return m;
    }
    static MenuItem separator()
    {
        MenuItem m;
        m.kind = Kind::Separator;
        return m;
    }
    static MenuItem predefined_item(PredefinedItem which)
    {
        MenuItem m;
        m.kind = Kind::Predefined;
        m.predefined = which;
        return m;
    }
    static MenuItem submenu(std::string label, std::vector<MenuItem> children)
    {
        MenuItem m;
        m.kind = Kind::Submenu;
        m.label = std::move(label);
        m.children = std::move(children);
        return m;
    }
};

// The menu bar: its top-level menus in order (each a Submenu item).
struct MenuBar {
    std::vector<MenuItem> menus;

    // The item with `id` anywhere in the bar, or null.
    const MenuItem* find(const std::string& id) const;
    MenuItem* find(const std::string& id);
};

// A shell accelerator ("CmdOrCtrl+Alt+Left") as its modifiers and key.
struct Accelerator {
    bool control = false;
    bool shift = false;
    bool alt = false;
    std::string key; // "N", "0", "=", "Left", "Escape", ","…
};

// None for an empty or malformed accelerator.
std::optional<Accelerator> parse_accelerator(const std::string& text);

} // namespace shell
