// The application badge: each page window reports its own count of unread
// items and the application's icon shows the largest of them. A short-lived
// worker thread applies a burst of changes once: 250 ms after the burst
// goes quiet, but never later than 1 s after its first change.
//
// Thread-safety: reports and forgets come from the main thread, the worker
// runs on its own; one mutex guards the state. The badge itself is set on
// the main thread, and only while some window is open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/shell_link.h"
#include "platform/badge.h"

namespace desktop {

inline constexpr std::chrono::milliseconds k_badge_quiet_time{250};
inline constexpr std::chrono::milliseconds k_badge_max_delay{1000};

class AppBadge : public std::enable_shared_from_this<AppBadge> {
public:
    using Instant = std::chrono::steady_clock::time_point;
    // What the icon shows; none is no badge.
    using Shown = std::optional<std::uint32_t>;

    // The clock, the sleep and the thread of the worker; tests replace them.
    struct Hooks {
        std::function<Instant()> now;
        std::function<void(Instant until)> sleep_until;
        // Runs `body` on a thread of its own; false when none could start.
        std::function<bool(std::function<void()> body)> start_thread;
    };

    // `badge` may be null: then nothing is ever shown.
    AppBadge(std::shared_ptr<ShellLink> link, std::shared_ptr<platform::Badge> badge, Hooks hooks = {});

    // The count `label`'s page reported. The same count again changes nothing.
    void set_count(const std::string& label, std::uint32_t count);
    // Drops a destroyed window's count.
    void forget(const std::string& label);

    // The worker's body: waits for the burst to settle, then hands the
    // wanted badge to the main thread if it differs from what is shown.
    void run_worker();

    bool worker_running() const;

private:
    void note_change();        // REQUIRES: m_mutex held
    void start_worker_if_due(); // REQUIRES: m_mutex held
    void apply(shell::Shell& shell, Shown wanted);

    const std::shared_ptr<ShellLink> m_link;
    const std::shared_ptr<platform::Badge> m_badge;
    Hooks m_hooks;

    mutable std::mutex m_mutex;
    std::map<std::string, std::uint32_t> m_counts; // guarded by m_mutex
    std::optional<Instant> m_first_pending;        // guarded by m_mutex
    std::optional<Instant> m_last_change;          // guarded by m_mutex
    std::optional<Shown> m_last_applied;           // guarded by m_mutex; none: nothing shown yet
    // The badge of the newest apply handed to the main thread and not yet
    // run; a later worker compares against it, not against a stale shown one.
    std::optional<Shown> m_queued;                 // guarded by m_mutex
    bool m_worker_running = false;                 // guarded by m_mutex
    // An exception escaped while the state was held: reports do nothing
    // and no worker runs again.
    bool m_poisoned = false; // guarded by m_mutex
};

} // namespace desktop
