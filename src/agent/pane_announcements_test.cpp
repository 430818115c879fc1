/*
 * Checks the run id limits, the insertion rule, the exact bytes of both lines and the requeueing
 * after a failed write. The free functions are tested directly on a plain deque, the class through
 * writers that collect lines or fail on demand. No service process is involved.
 */
#include "agent/pane_announcements.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

// The length counts what follows the prefix, so 64 gives the longest accepted id and 65 the
// shortest that is too long.
std::string run_of(std::size_t tail_length, char c = 'a') { return "aprun_" + std::string(tail_length, c); }

TEST(PaneAnnouncementTest, RunIdsAndSequenceNumbers)
{
    struct Case {
        std::string run_id;
        std::uint32_t seq;
    };
    // The rows cover the shortest and the longest tail, the largest 32-bit sequence number and the
    // ends of each accepted character range.
    const Case accepted[] = {
        {"aprun_x", 1},
        {run_of(64), 4294967295u},
        {"aprun_AZaz09-_", 7},
    };
    for (const auto& c : accepted)
        EXPECT_TRUE(is_pane_run_instruction(c.run_id, c.seq)) << c.run_id << " " << c.seq;
    // One rule is broken per row: tail length, allowed characters (the \xC3\xA9 row is a two-byte
    // UTF-8 letter), the prefix and its case, and the zero sequence number.
    const Case refused[] = {
        {"aprun_", 1},
        {run_of(65), 1},
        {"aprun_a.b", 1},
        {"aprun_a b", 1},
        {"aprun_\xC3\xA9", 1},
        {"Aprun_x", 1},
        {"run_x", 1},
        {"aprun_x", 0},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(is_pane_run_instruction(c.run_id, c.seq)) << c.run_id << " " << c.seq;
}

TEST(PaneAnnouncementTest, QueueKeepsTheLatestInstructionOfEachRun)
{
    struct Case {
        const char* name;
        std::vector<PaneAnnouncement> pushed;
        std::vector<PaneAnnouncement> queued;
    };
    // aprun_s sits between the two pushes of aprun_r so that a replacement made in place would
    // show as a wrong order.
    const Case cases[] = {
        {"older after newer is dropped", {{"aprun_r", 5}, {"aprun_r", 3}}, {{"aprun_r", 5}}},
        {"equal replaces and moves last", {{"aprun_r", 5}, {"aprun_s", 1}, {"aprun_r", 5}}, {{"aprun_s", 1}, {"aprun_r", 5}}},
        {"newer replaces", {{"aprun_r", 3}, {"aprun_s", 1}, {"aprun_r", 5}}, {{"aprun_s", 1}, {"aprun_r", 5}}},
    };
    for (const auto& c : cases) {
        std::deque<PaneAnnouncement> queue;
        for (const auto& a : c.pushed)
            push_pane_announcement(queue, a);
        EXPECT_EQ(std::vector<PaneAnnouncement>(queue.begin(), queue.end()), c.queued) << c.name;
    }

    std::deque<PaneAnnouncement> queue;
    // The 51st push exceeds the limit of 50 by one, so aprun_0 goes and aprun_1 becomes the front.
    for (int i = 0; i < 51; ++i)
        push_pane_announcement(queue, {"aprun_" + std::to_string(i), 1});
    ASSERT_EQ(queue.size(), 50u);
    EXPECT_EQ(queue.front().run_id, "aprun_1");
    EXPECT_EQ(queue.back().run_id, "aprun_50");
}

TEST(PaneAnnouncementTest, LineBytes)
{
    // Quotes and line feeds are escaped, while the UTF-8 letter passes through as its raw bytes.
    // The last \n is the line's own end.
    EXPECT_EQ(session_line("tok\"en", "https://api.example.test/v1", "acme \xC3\xA9\n"),
        "{\"accessToken\":\"tok\\\"en\",\"apiUrl\":\"https://api.example.test/v1\",\"workspace\":\"acme \xC3\xA9\\n\"}\n");
    EXPECT_EQ(announcement_line({"aprun_r-1", 4294967295u}), "{\"announceRunId\":\"aprun_r-1\",\"instructionSeq\":4294967295}\n");
}

TEST(PaneAnnouncementTest, RefusedArgumentsLeaveTheQueueAlone)
{
    PaneAnnouncementQueue queue;
    ASSERT_TRUE(queue.queue_agent_pane_run("aprun_a", 1));
    // Same run id, but sequence number 0 fails validation before the queue is touched.
    auto refused = queue.queue_agent_pane_run("aprun_a", 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), k_not_a_pane_run);
    EXPECT_EQ(queue.entries().size(), 1u);
}

TEST(PaneAnnouncementTest, AFailedWritePutsItAndTheLaterOnesBackBehindNewOnes)
{
    PaneAnnouncementQueue queue;
    for (const char* id : {"aprun_a", "aprun_b", "aprun_c"})
        ASSERT_TRUE(queue.queue_agent_pane_run(id, 1));
    std::vector<std::string> written;
    // The first line succeeds and the second fails. Queueing from inside the writer would hang
    // here if the sender still held its lock.
    auto sent = queue.send_pending_announcements([&](std::string_view line) -> util::Result<void> {
        if (written.size() == 1) {
            // Queued while the others are being written.
            EXPECT_TRUE(queue.queue_agent_pane_run("aprun_d", 1));
            return util::fail(util::Error::io("stdin: Broken pipe"));
        }
        written.emplace_back(line);
        return {};
    });
    ASSERT_FALSE(sent);
    EXPECT_EQ(written, std::vector<std::string>{announcement_line({"aprun_a", 1})});
    auto left = queue.entries();
    // aprun_a was written and is gone; aprun_d went in during the write, ahead of the two put
    // back.
    EXPECT_EQ(std::vector<PaneAnnouncement>(left.begin(), left.end()),
        (std::vector<PaneAnnouncement>{{"aprun_d", 1}, {"aprun_b", 1}, {"aprun_c", 1}}));

    // A later send delivers all three and leaves nothing behind.
    written.clear();
    ASSERT_TRUE(queue.send_pending_announcements([&](std::string_view line) -> util::Result<void> {
        written.emplace_back(line);
        return {};
    }));
    EXPECT_EQ(written.size(), 3u);
    EXPECT_TRUE(queue.entries().empty());
}

} // namespace
} // namespace agent
