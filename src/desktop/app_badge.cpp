#include "desktop/app_badge.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "util/log.h"
#include "util/mutex.h"

namespace desktop {

namespace {

constexpr std::string_view k_log_target = util::log::target<"app_badge">;

} // namespace

AppBadge::AppBadge(std::shared_ptr<ShellLink> link, std::shared_ptr<platform::Badge> badge, Hooks hooks)
    : m_link(std::move(link))
    , m_badge(std::move(badge))
    , m_hooks(std::move(hooks))
{
    if (!m_hooks.now)
        m_hooks.now = [] { return std::chrono::steady_clock::now(); };
    if (!m_hooks.sleep_until)
        m_hooks.sleep_until = [this](Instant until) { sleep_unless_stopped(until); };
    if (!m_hooks.start_thread)
        m_hooks.start_thread = [this](std::function<void()> body) { return start_own_worker(std::move(body)); };
}

AppBadge::~AppBadge() { stop_and_join(); }

void AppBadge::stop_and_join()
{
    std::thread worker;
    {
        util::MutexLock lock(m_worker_mutex);
        m_stopping = true;
        worker = std::move(m_worker);
    }
    m_worker_woken.notify_all();
    if (worker.joinable())
        worker.join();
}

bool AppBadge::start_own_worker(std::function<void()> body)
{
    util::MutexLock lock(m_worker_mutex);
    if (m_stopping)
        return false;
    // The worker before has marked itself done: only its return is left.
    if (m_worker.joinable())
        m_worker.join();
    try {
        m_worker = std::thread(std::move(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void AppBadge::sleep_unless_stopped(Instant until)
{
    util::MutexLock lock(m_worker_mutex);
    while (!m_stopping) {
        if (m_worker_woken.wait_until(lock, until) == std::cv_status::timeout)
            return;
    }
}

bool AppBadge::stopping() const
{
    util::MutexLock lock(m_worker_mutex);
    return m_stopping;
}

void AppBadge::set_count(const std::string& label, std::uint32_t count)
{
    try {
        auto state = m_state.lock();
        if (!state)
            return;
        auto& counts = (*state)->counts;
        auto it = counts.find(label);
        if (it != counts.end() && it->second == count)
            return;
        counts[label] = count;
        note_change(**state);
        start_worker_if_due(**state);
    } catch (...) {
        // The state is poisoned: badges stop.
    }
}

void AppBadge::forget(const std::string& label)
{
    try {
        auto state = m_state.lock();
        if (!state)
            return;
        if ((*state)->counts.erase(label) != 0)
            note_change(**state);
        start_worker_if_due(**state);
    } catch (...) {
        // The state is poisoned: badges stop.
    }
}

bool AppBadge::worker_running() const
{
    auto state = m_state.lock();
    return state && (*state)->worker_running;
}

void AppBadge::note_change(State& state)
{
    auto now = m_hooks.now();
    if (!state.first_pending)
        state.first_pending = now;
    state.last_change = now;
}

void AppBadge::start_worker_if_due(State& state)
{
    if (!state.first_pending || state.worker_running)
        return;
    state.worker_running = true;
    // A worker that cannot start leaves the change pending; the next change tries again.
    // The badge joins its worker before it goes, so the worker may hold it by reference.
    if (!m_hooks.start_thread([this] { run_worker(); }))
        state.worker_running = false;
}

void AppBadge::run_worker()
{
    while (true) {
        Instant deadline;
        try {
            auto locked = m_state.lock();
            if (!locked)
                return;
            State& state = **locked;
            if (!state.first_pending) {
                state.worker_running = false;
                return;
            }
            deadline = std::min(*state.last_change + k_badge_quiet_time, *state.first_pending + k_badge_max_delay);
            if (m_hooks.now() >= deadline) {
                state.first_pending.reset();
                state.last_change.reset();
                Shown wanted;
                for (const auto& [label, count] : state.counts) {
                    if (count > 0 && (!wanted || count > *wanted))
                        wanted = count;
                }
                const auto& expected = state.queued ? state.queued : state.last_applied;
                bool shown_already = expected.has_value() && *expected == wanted;
                if (!shown_already) {
                    state.queued = wanted;
                    std::weak_ptr<AppBadge> weak = weak_from_this();
                    auto task = [weak, wanted](shell::Shell& shell) {
                        if (auto self = weak.lock())
                            self->apply(shell, wanted);
                    };
                    if (m_link)
                        m_link->post(std::move(task));
                }
                state.worker_running = false;
                return;
            }
        } catch (...) {
            // The state is poisoned and the worker stays marked as running,
            // so no badge is applied again.
            return;
        }
        try {
            m_hooks.sleep_until(deadline);
        } catch (...) {
            // As above: still marked as running, no worker starts again.
            return;
        }
        if (stopping()) {
            // The application is exiting: nothing more is shown.
            try {
                if (auto locked = m_state.lock())
                    (*locked)->worker_running = false;
            } catch (...) {
                // Poisoned: it stays marked as running, which starts nothing either.
            }
            return;
        }
    }
}

void AppBadge::apply(shell::Shell& shell, Shown wanted)
{
    util::Result<void> applied = util::fail(util::Error::internal("no window to badge"));
    if (m_badge && !shell.window_labels().empty()) {
        applied = m_badge->set_count(wanted);
        if (!applied)
            util::log::debug(k_log_target, "Failed to set dock badge count: " + applied.error().message());
    }
    auto state = m_state.lock();
    if (!state)
        return;
    if ((*state)->queued && *(*state)->queued == wanted)
        (*state)->queued.reset();
    if (applied)
        (*state)->last_applied = wanted;
}

} // namespace desktop
