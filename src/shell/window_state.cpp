/*
 * Keeps a map from window label to placement and moves it between memory and a JSON file. load()
 * replaces the map with what the file holds, reading fields separately so that a bad size does not
 * lose the rest of the entry. get() and set() work on the map alone, so a change reaches the disk
 * only with a later save(). The label filter sits on both ways into the map, which is why save()
 * needs none.
 */
#include "shell/window_state.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "util/atomic_file.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/read_file.h"

namespace shell {

namespace {

// An integer within int, or a double with an integral value within it
// (other writers put "900.0"); anything else, beyond int above all, would
// be another size or place than the one remembered.
std::optional<int> read_int(const util::Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    // Asked before is_number_integer(), which is true for unsigned numbers too: read as int64,
    // 18446744073709551615 would turn into -1 and pass the range check.
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        return std::in_range<int>(value) ? std::optional(static_cast<int>(value)) : std::nullopt;
    }
    if (it->is_number_integer()) {
        auto value = it->get<std::int64_t>();
        return std::in_range<int>(value) ? std::optional(static_cast<int>(value)) : std::nullopt;
    }
    if (it->is_number_float()) {
        double value = it->get<double>();
        // Both tests come before the cast, since casting a double outside int's range is
        // undefined. NaN fails the first because it equals nothing; infinity passes it and fails
        // the range.
        bool integral = std::trunc(value) == value;
        bool in_range = value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
        return integral && in_range ? std::optional(static_cast<int>(value)) : std::nullopt;
    }
    return std::nullopt;
}

// Absent, unusable, zero and negative sides all become 0, the value WindowPlacement uses for none.
int read_side(const util::Json& object, const char* key)
{
    auto side = read_int(object, key);
    return side && *side > 0 ? *side : 0;
}

bool read_bool(const util::Json& object, const char* key, bool fallback)
{
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

} // namespace

void WindowStateStore::load()
{
    // Cleared before reading, so each early return below leaves an empty store, not the entries of
    // an earlier load.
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
        placement.width = read_side(value, "width");
        placement.height = read_side(value, "height");
        auto x = read_int(value, "x");
        auto y = read_int(value, "y");
        // Half a position is none: x without a usable y is dropped.
        if (x && y)
            placement.position = Point {*x, *y};
        placement.maximized = read_bool(value, "maximized", false);
        placement.visible = read_bool(value, "visible", true);
        placement.fullscreen = read_bool(value, "fullscreen", false);
        m_windows[label] = placement;
    }
}

util::Result<void> WindowStateStore::save() const
{
    // An explicit object, so that an empty store is written as {}; a default Json would be null,
    // which load() rejects.
    util::Json root = util::Json::object();
    for (const auto& [label, p] : m_windows) {
        util::Json window = {{"width", p.width}, {"height", p.height}};
        if (p.position) {
            window["x"] = p.position->x;
            window["y"] = p.position->y;
        }
        window["maximized"] = p.maximized;
        window["visible"] = p.visible;
        window["fullscreen"] = p.fullscreen;
        root[label] = std::move(window);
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
