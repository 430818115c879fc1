// The application badge: each page window reports its own count of unread
// items and the application's icon shows the largest of them. A short-lived
// worker thread applies a burst of changes once: 250 ms after the burst
// goes quiet, but never later than 1 s after its first change.
//
// The badge owns its worker thread: one at a time, joined before the next
// starts, and by stop_and_join() when the application exits (or by the
// destructor), which wakes a worker that is waiting and starts no other.
//
// Thread-safety: reports and forgets come from the main thread, the worker
// runs on its own; one lock guards the state, another the worker thread.
// The badge itself is set on the main thread, and only while some window
// is open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop/shell_link.h"
#include "platform/badge.h"
#include "util/guarded.h"
#include "util/mutex.h"

namespace desktop {

inline constexpr std::chrono::milliseconds k_badge_quiet_time{250};
inline constexpr std::chrono::milliseconds k_badge_max_delay{1000};

class AppBadge : public std::enable_shared_from_this<AppBadge> {
public:
    using Instant = std::chrono::steady_clock::time_point;
    // What the icon shows; none is no badge.
    using Shown = std::optional<std::uint32_t>;

    // The clock, the sleep and the thread of the worker; tests replace them.
    // By default the sleep also ends at stop_and_join(), and the thread is
    // the badge's own.
    struct Hooks {
        std::function<Instant()> now;
        std::function<void(Instant until)> sleep_until;
        // Runs `body` on a thread of its own; false when none could start.
        std::function<bool(std::function<void()> body)> start_thread;
    };

    // `badge` may be null: then nothing is ever shown.
    AppBadge(std::shared_ptr<ShellLink> link, std::shared_ptr<platform::Badge> badge, Hooks hooks = {});
    // Stops and joins the worker.
    ~AppBadge();

    AppBadge(const AppBadge&) = delete;
    AppBadge& operator=(const AppBadge&) = delete;

    // The count `label`'s page reported. The same count again changes nothing.
    void set_count(const std::string& label, std::uint32_t count);
    // Drops a destroyed window's count.
    void forget(const std::string& label);

    // The worker's body: waits for the burst to settle, then hands the
    // wanted badge to the main thread if it differs from what is shown.
    void run_worker();

    bool worker_running() const;

    // Wakes a waiting worker, which then ends without applying anything,
    // and joins it; no worker starts after. A second call does nothing.
    // REQUIRES: not on the worker itself.
    void stop_and_join();

private:
    struct State {
        std::map<std::string, std::uint32_t> counts;
        std::optional<Instant> first_pending;
        std::optional<Instant> last_change;
        std::optional<Shown> last_applied; // none: nothing shown yet
        // The badge of the newest apply handed to the main thread and not
        // yet run; a later worker compares against it, not against a stale
        // shown one.
        std::optional<Shown> queued;
        bool worker_running = false;
    };

    void note_change(State& state);
    void start_worker_if_due(State& state);
    void apply(shell::Shell& shell, Shown wanted);

    // The default start_thread and sleep_until.
    bool start_own_worker(std::function<void()> body);
    void sleep_unless_stopped(Instant until);
    bool stopping() const;

    const std::shared_ptr<ShellLink> m_link;
    const std::shared_ptr<platform::Badge> m_badge;
    Hooks m_hooks;

    // An exception escaped while the state was held: reports do nothing
    // and no worker runs again.
    mutable util::Guarded<State, util::OnPoison::Refuse> m_state;

    // Never taken while the worker is joined: a waiting worker takes it to wake.
    mutable util::Mutex m_worker_mutex;
    util::CondVar m_worker_woken;
    bool m_stopping GUARDED_BY(m_worker_mutex) = false;
    std::thread m_worker GUARDED_BY(m_worker_mutex);
};

} // namespace desktop
