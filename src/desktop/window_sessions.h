// Desktop window sessions: the windows the page asked to remember, kept in
// the key-value store file "halvets-window-session.json" under the key
// "windows" so that the page can reopen them at the next start.
//
// Thread-safety: any thread. One lock is held across every
// read-modify-write of the file, the save included. The page's commands
// and the forgetting of closed windows reach the file through in_turn(),
// off the main thread and in the order they came.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/window_session.h"
#include "util/guarded.h"
#include "util/kv_store.h"
#include "util/thread_pool.h"

namespace desktop {

using records::DesktopWindowSessionEntry;

inline constexpr std::string_view k_window_session_file = "halvets-window-session.json";
inline constexpr std::string_view k_window_session_key = "windows";
inline constexpr std::size_t k_max_window_sessions = 35;

inline constexpr std::string_view k_poisoned_lock_message = "poisoned lock: another task failed inside";
inline constexpr std::string_view k_invalid_window_session_message = "Invalid desktop window session entry.";
inline constexpr std::string_view k_window_not_open_message = "Cannot remember a desktop window that is not open.";

// Whether the label fits the role, and the workspace, route and title
// keep to their lengths and characters (lengths in bytes).
bool is_valid_window_session_entry(const DesktopWindowSessionEntry& entry);

class WindowSessions {
public:
    explicit WindowSessions(std::shared_ptr<util::KvStores> stores) : m_stores(std::move(stores)) { }

    // The stored entries: invalid ones and those past the 35th are dropped,
    // and the file is rewritten when any were. Content that does not read
    // as a list of entries is an empty list and is left as it is.
    util::Result<std::vector<DesktopWindowSessionEntry>> list();
    // Stores an empty list without reading the old one.
    util::Result<void> clear();
    // Replaces the entry of its label, keeps the list in label order and
    // cuts it to 35 entries (which may drop the new one). `is_open` says
    // whether a window of a label is open.
    util::Result<void> upsert(const DesktopWindowSessionEntry& entry,
        const std::function<bool(std::string_view label)>& is_open);
    // Removes every entry of `label`; saves only when one was removed.
    util::Result<void> forget(const std::string& label);

    // One thread that runs its tasks one after another, in the order they
    // were given; tasks still queued when the sessions go run first.
    util::ThreadPool& turns() { return m_turns; }

private:
    // Runs `body` with the stores under the lock, or fails with the
    // poisoned-lock message.
    template<typename F>
    auto locked(F body) -> decltype(body(std::declval<util::KvStores&>()));

    // The file is read, changed and saved under this lock. An exception
    // escaped while it was held: every operation fails.
    util::Guarded<std::shared_ptr<util::KvStores>, util::OnPoison::Refuse> m_stores;
    // Declared last, so its queued tasks finish while the stores remain.
    util::ThreadPool m_turns {"halvets-sessions", 1};
};

} // namespace desktop
