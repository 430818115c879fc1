/*
 * Keeps the remembered windows as one JSON list in a key-value store, reading the whole list and
 * writing it back on a change. The operations reach the store through locked(), so a load, the
 * change and the save run under one lock. load() filters what it reads and may save by itself.
 * upsert() checks the entry and the window before it takes the lock, so a refused entry touches no
 * file.
 */
#include "desktop/window_sessions.h"

#include <algorithm>

#include "config/window_labels.h"

namespace desktop {

namespace {

using records::DesktopWindowSessionRole;

constexpr std::string_view k_workspace_prefix = "workspace-";
constexpr std::size_t k_max_workspace = 255;
constexpr std::size_t k_max_route = 4096;
constexpr std::size_t k_max_title = 512;

bool label_fits_role(const DesktopWindowSessionEntry& entry)
{
    switch (entry.role) {
    case DesktopWindowSessionRole::Workspace:
        // The size test refuses the bare prefix: "workspace-" has 10 bytes, so a numbered label
        // needs at least 11.
        return entry.label == config::k_main_window_label
            || (entry.label.starts_with(k_workspace_prefix) && entry.label.size() > k_workspace_prefix.size());
    case DesktopWindowSessionRole::Settings:
        return entry.label == "settings";
    case DesktopWindowSessionRole::AccountPortal:
        return entry.label == "account-portal";
    }
    return false;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

util::Error failure(std::string_view message) { return util::Error::invalid(std::string(message)); }

} // namespace

bool is_valid_window_session_entry(const DesktopWindowSessionEntry& entry)
{
    if (!label_fits_role(entry))
        return false;
    const auto& workspace = entry.workspace;
    // The explicit length 4 keeps the leading NUL in the set; a view made from the literal alone
    // would end there and forbid nothing.
    if (workspace.empty() || workspace.size() > k_max_workspace
        || workspace.find_first_of(std::string_view("\0#/?", 4)) != std::string::npos)
        return false;
    const auto& route = entry.route;
    if (route.empty() || route[0] != '/' || has_nul(route))
        return false;
    // A browser reads "//host" as another host's address, so a second slash is refused.
    if (route.size() > 1 && (route[1] == '/' || route.size() > k_max_route))
        return false;
    if (entry.title && (entry.title->size() > k_max_title || has_nul(*entry.title)))
        return false;
    return true;
}

template<typename F>
auto WindowSessions::locked(F body) -> decltype(body(std::declval<util::KvStores&>()))
{
    auto stores = m_stores.lock();
    if (!stores)
        return util::fail(failure(k_poisoned_lock_message));
    // Three dereferences: the lock result, its guard, the shared pointer. The guard lives until
    // `body` has returned.
    return body(***stores);
}

namespace {

util::Result<void> save(util::KvStores& stores, const std::vector<DesktopWindowSessionEntry>& entries)
{
    auto store = TRY(stores.store(std::string(k_window_session_file)));
    store->set(std::string(k_window_session_key), records::to_json_value(entries));
    return store->save();
}

util::Result<std::vector<DesktopWindowSessionEntry>> load(util::KvStores& stores)
{
    auto store = TRY(stores.store(std::string(k_window_session_file)));
    std::vector<DesktopWindowSessionEntry> stored;
    // A missing key, a value of another type or one malformed element leaves `stored` empty. Then
    // 0 is compared with 0 below and nothing is overwritten.
    if (auto value = store->get(k_window_session_key); value && value->is_array()) {
        if (auto read = records::read_from_value<std::vector<DesktopWindowSessionEntry>>(*value))
            stored = std::move(*read);
    }
    std::vector<DesktopWindowSessionEntry> kept;
    for (auto& entry : stored) {
        if (kept.size() == k_max_window_sessions)
            break;
        if (is_valid_window_session_entry(entry))
            kept.push_back(std::move(entry));
    }
    // Moving entries out leaves the size of `stored` as it was, so 40 valid entries give 35
    // against 40 and a save.
    if (kept.size() < stored.size())
        TRY(save(stores, kept));
    return kept;
}

} // namespace

util::Result<std::vector<DesktopWindowSessionEntry>> WindowSessions::list()
{
    return locked([](util::KvStores& stores) { return load(stores); });
}

util::Result<void> WindowSessions::clear()
{
    return locked([](util::KvStores& stores) { return save(stores, {}); });
}

util::Result<void> WindowSessions::upsert(const DesktopWindowSessionEntry& entry,
    const std::function<bool(std::string_view label)>& is_open)
{
    if (!is_valid_window_session_entry(entry))
        return util::fail(failure(k_invalid_window_session_message));
    if (!is_open(entry.label))
        return util::fail(failure(k_window_not_open_message));
    return locked([&](util::KvStores& stores) -> util::Result<void> {
        auto entries = TRY(load(stores));
        std::erase_if(entries, [&](const auto& stored) { return stored.label == entry.label; });
        entries.push_back(entry);
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
        // With workspace-00 to workspace-34 stored, adding main makes 36 and drops workspace-34.
        if (entries.size() > k_max_window_sessions)
            entries.resize(k_max_window_sessions);
        return save(stores, entries);
    });
}

util::Result<void> WindowSessions::forget(const std::string& label)
{
    return locked([&](util::KvStores& stores) -> util::Result<void> {
        auto entries = TRY(load(stores));
        // Skips only this save; load() may already have rewritten the file after dropping entries.
        if (std::erase_if(entries, [&](const auto& stored) { return stored.label == label; }) == 0)
            return {};
        return save(stores, entries);
    });
}

} // namespace desktop
