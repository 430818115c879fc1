// The agent pane run announcements that wait for the delegation service:
// their validation, the queue's insertion rule and the lines that carry
// them (and the session) on the service's standard input.
//
// Thread-safety: PaneAnnouncementQueue may be used from any thread; its one
// lock is held only to take out or insert entries, never while writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "util/mutex.h"
#include "util/result.h"

namespace agent {

inline constexpr std::string_view k_not_a_pane_run = "Not an agent pane run instruction.";
inline constexpr std::size_t k_max_pane_announcements = 50;

struct PaneAnnouncement {
    std::string run_id;
    std::uint32_t instruction_seq = 0;

    bool operator==(const PaneAnnouncement&) const = default;
};

// "aprun_" and 1 to 64 ASCII letters, digits, "-" or "_", with a sequence
// number that is not 0.
bool is_pane_run_instruction(std::string_view run_id, std::uint32_t instruction_seq);

// The insertion rule: a later instruction of a run replaces its earlier
// ones and moves to the end; an older one is dropped; past 50 entries the
// oldest go.
void push_pane_announcement(std::deque<PaneAnnouncement>& queue, PaneAnnouncement announcement);

// One line for the service: a compact JSON object ended by a line feed.
// The session line holds the access token: it is never logged.
std::string session_line(std::string_view access_token, std::string_view api_url, std::string_view workspace);
std::string announcement_line(const PaneAnnouncement& announcement);

class PaneAnnouncementQueue {
public:
    // Validates and queues; k_not_a_pane_run when refused (nothing changes).
    util::Result<void> queue_agent_pane_run(std::string run_id, std::uint32_t instruction_seq);

    // Writes every queued announcement through `write`, oldest first. When
    // a write fails, that announcement and the later ones go back (behind
    // any queued meanwhile) and the failure is returned.
    using LineWriter = std::function<util::Result<void>(std::string_view line)>;
    util::Result<void> send_pending_announcements(const LineWriter& write);

    std::deque<PaneAnnouncement> entries();

private:
    // std::mutex has no poisoning: a failed holder leaves the queue usable.
    util::Mutex m_mutex;
    std::deque<PaneAnnouncement> m_queue GUARDED_BY(m_mutex);
};

} // namespace agent
