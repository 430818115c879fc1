/*
 * Finds menu items by id through nested submenus, and splits accelerator text into modifiers and a
 * key. Both report failure by an empty result, null or none, and not by an error.
 */
#include "shell/menu.h"

namespace shell {

namespace {

// Searches depth first in menu order, so the first of two equal ids wins. Separators, predefined
// items and submenus never match themselves.
template<typename Item>
Item* find_in(std::vector<Item>& items, const std::string& id)
{
    for (auto& item : items) {
        if (item.kind == MenuItem::Kind::Item && item.id == id)
            return &item;
        if (item.kind == MenuItem::Kind::Submenu) {
            if (auto* found = find_in(item.children, id))
                return found;
        }
    }
    return nullptr;
}

} // namespace

const MenuItem* MenuBar::find(const std::string& id) const
{
    // The cast lets both overloads share one search, which changes nothing; the result is const
    // again on return.
    return find_in(const_cast<std::vector<MenuItem>&>(menus), id);
}

MenuItem* MenuBar::find(const std::string& id) { return find_in(menus, id); }

std::optional<Accelerator> parse_accelerator(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    Accelerator accelerator;
    std::size_t start = 0;
    while (true) {
        // In "CmdOrCtrl++" the first plus, at 9, ends a modifier; the second, at 10, is the last
        // character, so the key is "+".
        auto plus = text.find('+', start);
        // A trailing "+" is the key itself ("CmdOrCtrl++").
        if (plus == std::string::npos || plus == text.size() - 1) {
            accelerator.key = text.substr(start);
            break;
        }
        // Modifier names are case-sensitive, and an unknown one such as "ctrl" rejects the whole
        // text. The key itself is taken unchecked.
        std::string part = text.substr(start, plus - start);
        if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control")
            accelerator.control = true;
        else if (part == "Shift")
            accelerator.shift = true;
        else if (part == "Alt" || part == "Option")
            accelerator.alt = true;
        else
            return std::nullopt;
        start = plus + 1;
    }
    if (accelerator.key.empty())
        return std::nullopt;
    return accelerator;
}

} // namespace shell
