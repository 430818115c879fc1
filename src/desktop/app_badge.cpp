#include "desktop/app_badge.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "util/log.h"

namespace desktop {

namespace {

const std::string k_log_target = util::log::module_target("app_badge");

} // namespace

AppBadge::AppBadge(std::shared_ptr<ShellLink> link, std::shared_ptr<platform::Badge> badge, Hooks hooks)
    : m_link(std::move(link))
    , m_badge(std::move(badge))
    , m_hooks(std::move(hooks))
{
    if (!m_hooks.now)
        m_hooks.now = [] { return std::chrono::steady_clock::now(); };
    if (!m_hooks.sleep_until)
        m_hooks.sleep_until = [](Instant until) { std::this_thread::sleep_until(until); };
    if (!m_hooks.start_thread) {
        m_hooks.start_thread = [](std::function<void()> body) {
            try {
                std::thread(std::move(body)).detach();
                return true;
            } catch (const std::system_error&) {
                return false;
            }
        };
    }
}

void AppBadge::set_count(const std::string& label, std::uint32_t count)
{
    std::lock_guard lock(m_mutex);
    if (m_poisoned)
        return;
    try {
        auto it = m_counts.find(label);
        if (it != m_counts.end() && it->second == count)
            return;
        m_counts[label] = count;
        note_change();
        start_worker_if_due();
    } catch (...) {
        m_poisoned = true;
    }
}

void AppBadge::forget(const std::string& label)
{
    std::lock_guard lock(m_mutex);
    if (m_poisoned)
        return;
    try {
        if (m_counts.erase(label) != 0)
            note_change();
        start_worker_if_due();
    } catch (...) {
        m_poisoned = true;
    }
}

bool AppBadge::worker_running() const
{
    std::lock_guard lock(m_mutex);
    return m_worker_running;
}

void AppBadge::note_change()
{
    auto now = m_hooks.now();
    if (!m_first_pending)
        m_first_pending = now;
    m_last_change = now;
}

void AppBadge::start_worker_if_due()
{
    if (!m_first_pending || m_worker_running)
        return;
    m_worker_running = true;
    // A worker that cannot start leaves the change pending; the next change tries again.
    if (!m_hooks.start_thread([self = shared_from_this()] { self->run_worker(); }))
        m_worker_running = false;
}

void AppBadge::run_worker()
{
    while (true) {
        std::unique_lock lock(m_mutex);
        if (m_poisoned)
            return;
        try {
            if (!m_first_pending) {
                m_worker_running = false;
                return;
            }
            Instant deadline = std::min(*m_last_change + k_badge_quiet_time, *m_first_pending + k_badge_max_delay);
            if (m_hooks.now() < deadline) {
                lock.unlock();
                m_hooks.sleep_until(deadline);
                continue;
            }
            m_first_pending.reset();
            m_last_change.reset();
            Shown wanted;
            for (const auto& [label, count] : m_counts) {
                if (count > 0 && (!wanted || count > *wanted))
                    wanted = count;
            }
            const auto& expected = m_queued ? m_queued : m_last_applied;
            bool shown_already = expected.has_value() && *expected == wanted;
            if (!shown_already) {
                m_queued = wanted;
                std::weak_ptr<AppBadge> weak = weak_from_this();
                auto task = [weak, wanted](shell::Shell& shell) {
                    if (auto self = weak.lock())
                        self->apply(shell, wanted);
                };
                if (m_link)
                    m_link->post(std::move(task));
            }
            m_worker_running = false;
            return;
        } catch (...) {
            // The worker stays marked as running, so no badge is applied again.
            if (!lock.owns_lock())
                lock.lock();
            m_poisoned = true;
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
    std::lock_guard lock(m_mutex);
    if (m_queued && *m_queued == wanted)
        m_queued.reset();
    if (applied)
        m_last_applied = wanted;
}

} // namespace desktop
