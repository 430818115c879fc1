/*
 * Queues run announcements under a mutex and writes them out as JSON lines. queue_agent_pane_run
 * checks its arguments and inserts through push_pane_announcement; send_pending_announcements
 * takes the whole queue out, formats each entry and calls the writer with the lock released. A
 * failed entry and its successors re-enter by the same insertion rule, so a newer instruction of
 * the same run that was queued meanwhile still wins.
 */
#include "agent/pane_announcements.h"

#include <algorithm>

#include "util/ascii.h"
#include "util/json_text.h"
#include "util/mutex.h"

namespace agent {

namespace {

constexpr std::string_view k_run_prefix = "aprun_";

} // namespace

bool is_pane_run_instruction(std::string_view run_id, std::uint32_t instruction_seq)
{
    // With the 6-character prefix this admits 7 to 70 characters. The lower bound matters: for a
    // bare prefix the all_of below would run over an empty range and be true.
    if (instruction_seq == 0 || run_id.size() < k_run_prefix.size() + 1 || run_id.size() > k_run_prefix.size() + 64)
        return false;
    if (!run_id.starts_with(k_run_prefix))
        return false;
    return std::all_of(run_id.begin() + k_run_prefix.size(), run_id.end(), util::ascii::is_identifier_char);
}

void push_pane_announcement(std::deque<PaneAnnouncement>& queue, PaneAnnouncement announcement)
{
    // The comparison is strict, so an equal number is not dropped: it replaces its twin and moves
    // to the end.
    const bool newer_queued = std::any_of(queue.begin(), queue.end(), [&](const PaneAnnouncement& entry) {
        return entry.run_id == announcement.run_id && entry.instruction_seq > announcement.instruction_seq;
    });
    if (newer_queued)
        return;
    std::erase_if(queue, [&](const PaneAnnouncement& entry) { return entry.run_id == announcement.run_id; });
    queue.push_back(std::move(announcement));
    while (queue.size() > k_max_pane_announcements)
        queue.pop_front();
}

std::string session_line(std::string_view access_token, std::string_view api_url, std::string_view workspace)
{
    std::string line;
    // Room for the worst escaping at once, so no reallocation leaves a copy
    // of the token behind.
    line.reserve(64 + 6 * (access_token.size() + api_url.size() + workspace.size()));
    line += "{\"accessToken\":";
    util::append_json_string(line, access_token);
    line += ",\"apiUrl\":";
    util::append_json_string(line, api_url);
    line += ",\"workspace\":";
    util::append_json_string(line, workspace);
    line += "}\n";
    return line;
}

std::string announcement_line(const PaneAnnouncement& announcement)
{
    std::string line = "{\"announceRunId\":";
    util::append_json_string(line, announcement.run_id);
    line += ",\"instructionSeq\":" + std::to_string(announcement.instruction_seq) + "}\n";
    return line;
}

util::Result<void> PaneAnnouncementQueue::queue_agent_pane_run(std::string run_id, std::uint32_t instruction_seq)
{
    if (!is_pane_run_instruction(run_id, instruction_seq))
        return util::refuse(k_not_a_pane_run);
    util::MutexLock lock(m_mutex);
    push_pane_announcement(m_queue, {std::move(run_id), instruction_seq});
    return {};
}

util::Result<void> PaneAnnouncementQueue::send_pending_announcements(const LineWriter& write)
{
    std::deque<PaneAnnouncement> pending;
    {
        util::MutexLock lock(m_mutex);
        // From here a concurrent sender finds an empty queue, and the writer may itself queue
        // entries without blocking on this lock.
        pending.swap(m_queue);
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
        auto written = write(announcement_line(pending[i]));
        if (written)
            continue;
        util::MutexLock lock(m_mutex);
        // Starts at i because the failed line counts as unsent. If run r failed with 5 while 6 was
        // queued, the 5 is dropped here.
        for (std::size_t j = i; j < pending.size(); ++j)
            push_pane_announcement(m_queue, std::move(pending[j]));
        return written;
    }
    return {};
}

std::deque<PaneAnnouncement> PaneAnnouncementQueue::entries()
{
    // The lock is held until the returned copy has been made.
    util::MutexLock lock(m_mutex);
    return m_queue;
}

} // namespace agent
