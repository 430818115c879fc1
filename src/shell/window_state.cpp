#include "shell/window_state.h"

#include <cstdint>
#include <utility>

#include "util/atomic_file.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/read_file.h"

namespace shell {

namespace {

// A value beyond int would wrap into another size or position: it counts
// as absent.
int read_int(const util::Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return 0;
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        return std::in_range<int>(value) ? static_cast<int>(value) : 0;
    }
    auto value = it->get<std::int64_t>();
    return std::in_range<int>(value) ? static_cast<int>(value) : 0;
}

bool read_bool(const util::Json& object, const char* key, bool fallback)
{
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

} // namespace

void WindowStateStore::load()
{
    m_windows.clear();
    auto text = util::read_file(m_file, util::k_config_file_limit);
    if (!text)
        return;
    auto parsed = util::parse_json(*text);
    if (!parsed || !parsed->is_object()) {
        util::log::warn(util::log::target<"window_state">, "Ignoring an unreadable " + m_file.string());
        return;
    }
    for (const auto& [label, value] : parsed->items()) {
        if (!value.is_object() || !is_remembered(label))
            continue;
        WindowPlacement placement;
        placement.width = read_int(value, "width");
        placement.height = read_int(value, "height");
        placement.x = read_int(value, "x");
        placement.y = read_int(value, "y");
        placement.maximized = read_bool(value, "maximized", false);
        placement.visible = read_bool(value, "visible", true);
        placement.fullscreen = read_bool(value, "fullscreen", false);
        m_windows[label] = placement;
    }
}

util::Result<void> WindowStateStore::save() const
{
    util::Json root = util::Json::object();
    for (const auto& [label, p] : m_windows) {
        root[label] = {{"width", p.width}, {"height", p.height}, {"x", p.x}, {"y", p.y},
            {"maximized", p.maximized}, {"visible", p.visible}, {"fullscreen", p.fullscreen}};
    }
    return util::write_file_atomic(m_file, util::to_compact_json(root));
}

std::optional<WindowPlacement> WindowStateStore::get(const std::string& label) const
{
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return std::nullopt;
    return it->second;
}

void WindowStateStore::set(const std::string& label, const WindowPlacement& placement)
{
    if (is_remembered(label))
        m_windows[label] = placement;
}

} // namespace shell
