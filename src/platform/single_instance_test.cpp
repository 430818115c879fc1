/*
 * Runs SingleInstance over real Unix sockets in a scratch folder. The fixture becomes the primary
 * first, so a start made inside its tests turns out Secondary. The listener's thread queues each
 * handover under m_mutex, and next() takes them off in order of arrival on the test's thread.
 * Tests reach the primary through acquire() or with raw bytes on a plain socket, then check what
 * was queued. The race test does without the fixture because it needs a path where nobody listens
 * yet.
 */
#include "platform/single_instance.h"
#include "util/mutex.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace platform {
namespace {

namespace fs = std::filesystem;
using Dropped = SingleInstance::Dropped;

class SingleInstanceTest : public ::testing::Test {
protected:
    SingleInstanceTest()
    {
        // mkdtemp() writes the final name over the X's, so it needs a writable string, not a
        // temporary path.
        std::string pattern = (fs::temp_directory_path() / "single_instance.XXXXXX").string();
        m_root = ::mkdtemp(pattern.data());
        auto acquired = SingleInstance::acquire(socket(), {"halvets-desktop"}, "/", [this](SingleInstance::Handover h) {
            util::MutexLock lock(m_mutex);
            m_received.push_back(std::move(h));
            m_arrived.notify_all();
        });
        EXPECT_TRUE(acquired && acquired->role == SingleInstance::Role::Primary);
        if (acquired)
            m_primary = std::move(acquired->listener);
    }
    ~SingleInstanceTest() override
    {
        // The listener goes first: its destructor joins the thread whose callback uses the mutex
        // and the queue, which as later members would otherwise be destroyed before it. It also
        // opens the lock file in the folder, so the folder must still exist.
        m_primary.reset();
        fs::remove_all(m_root);
    }

    fs::path socket() const { return m_root / "app.sock"; }

    // The next start the primary heard of; the wait is only a safety net.
    std::optional<SingleInstance::Handover> next()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        util::MutexLock lock(m_mutex);
        // The loop absorbs wake-ups that come with an empty queue, and the fixed deadline keeps
        // them from stretching the wait. After a timeout the queue is looked at once more, as a
        // handover may have come in at the last moment.
        while (m_received.empty()) {
            if (m_arrived.wait_until(lock, deadline) == std::cv_status::timeout && m_received.empty())
                return std::nullopt;
        }
        auto handover = std::move(m_received.front());
        m_received.erase(m_received.begin());
        return handover;
    }

    // Returns a connected socket that the caller must close, or -1 when it could not be made or
    // nobody answers.
    int connect_raw()
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket().c_str());
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Sends `bytes` as a peer that is not a later start of ours would.
    void send_raw(const std::string& bytes)
    {
        int fd = connect_raw();
        ASSERT_GE(fd, 0);
        // The primary stops reading past its limit: the rest may not go out.
        for (std::size_t at = 0; at < bytes.size();) {
            ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            // MSG_NOSIGNAL turns a connection closed by the primary into an error here instead of
            // a SIGPIPE that would end the test program.
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }

    fs::path m_root;
    std::unique_ptr<SingleInstance> m_primary;
    util::Mutex m_mutex;
    util::CondVar m_arrived;
    std::vector<SingleInstance::Handover> m_received GUARDED_BY(m_mutex);
};

TEST_F(SingleInstanceTest, LaterStartsHandOverWhatTheMessageCanCarryAndAreAlwaysHeard)
{
    // 100 KiB is over the 64 KiB limit by itself, so a command line holding it is dropped whole,
    // short arguments included. A lone \xe9 is not UTF-8 while \xc3\xa9 is: in an argument it
    // drops all the arguments, in the folder it only empties cwd.
    const std::string long_arg(100 * 1024, 'x');
    struct Case {
        std::vector<std::string> args;
        std::string cwd;
        std::vector<std::string> received_args;
        std::string received_cwd;
        Dropped dropped;
    } cases[] = {
        {{"halvets-desktop", "halvets://open/a"}, "/home/u", {"halvets-desktop", "halvets://open/a"}, "/home/u",
            Dropped::Nothing},
        {{"halvets-desktop", "halvets://open/\xc3\xa9"}, "/caf\xe9", {"halvets-desktop", "halvets://open/\xc3\xa9"}, "",
            Dropped::Nothing},
        {{"halvets-desktop", "halvets://open?halvet=caf\xe9"}, "/", {}, "", Dropped::NotUtf8},
        {{"halvets-desktop", "halvets://open?halvet=" + long_arg}, "/", {}, "", Dropped::TooLong},
        {{"halvets-desktop", "a", long_arg}, "/", {}, "", Dropped::TooLong},
    };
    for (const auto& c : cases) {
        // The primary from the fixture is listening, so the callback would have no use and is
        // null.
        auto acquired = SingleInstance::acquire(socket(), c.args, c.cwd, nullptr);
        ASSERT_THAT(acquired, IsOk());
        EXPECT_EQ(acquired->role, SingleInstance::Role::Secondary);
        // The reason is checked at both ends: here as the later start reports it, below as the
        // primary read it from the message.
        EXPECT_EQ(acquired->dropped, c.dropped) << c.args.back().substr(0, 40);
        auto received = next();
        ASSERT_TRUE(received) << c.args.back().substr(0, 40);
        EXPECT_EQ(received->args, c.received_args) << c.args.back().substr(0, 40);
        EXPECT_EQ(received->cwd, c.received_cwd);
        EXPECT_EQ(received->dropped, c.dropped) << c.args.back().substr(0, 40);
    }
}

TEST_F(SingleInstanceTest, WhatIsNotAMessageStillCountsAsALaterStart)
{
    struct Case {
        std::string bytes;
        Dropped dropped;
    } cases[] = {
        {"", Dropped::Unreadable},
        {"[\"halvets-desktop\"]", Dropped::Unreadable},
        {"{\"args\":[\"halvets-desktop\",\"caf\xe9\"],\"cwd\":\"/\"}", Dropped::Unreadable},
        {"{\"args\":[],\"cwd\":\"\",\"dropped\":\"something-else\"}", Dropped::Unreadable},
        {std::string(SingleInstance::k_max_message, ' ') + "{}", Dropped::TooLong},
    };
    // The empty row connects and closes without sending, which still yields a handover. The last
    // row is 65536 spaces and two more bytes, 65538 in all, so it is refused for its size before
    // any parsing.
    for (const auto& c : cases) {
        send_raw(c.bytes);
        auto received = next();
        ASSERT_TRUE(received) << c.bytes.substr(0, 40);
        EXPECT_TRUE(received->args.empty()) << c.bytes.substr(0, 40);
        EXPECT_EQ(received->dropped, c.dropped) << c.bytes.substr(0, 40);
    }
    // A message of exactly the limit is still read.
    send_raw("{\"args\":[\"p\"]}" + std::string(SingleInstance::k_max_message - 14, ' '));
    // The JSON is 14 bytes and the padding 65522, 65536 together; only a larger text is cut off.
    // The missing cwd does not make the message unreadable.
    auto received = next();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->args, std::vector<std::string> {"p"});
}

TEST_F(SingleInstanceTest, APeerThatTricklesItsMessageDoesNotHoldBackTheNextStart)
{
    // Connected before the later start, so the listener, which serves one client at a time, takes
    // this one first and the other has to wait behind it.
    int slow = connect_raw();
    ASSERT_GE(slow, 0);
    // One byte at a time, each well inside any per-read limit, until the
    // start behind it has been heard (or a safety net runs out).
    std::atomic<bool> heard = false;
    std::atomic<bool> still_sending = true;
    std::thread trickle([&] {
        // Ends when both waits are over, when a send fails because the primary has closed the
        // connection, or after 240 rounds of 250 ms, one minute.
        for (int i = 0; i < 240 && !heard; ++i) {
            if (::send(slow, " ", 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        still_sending = false;
    });
    // Returns without waiting for the slow peer: the connection sits in the listen backlog and the
    // short message in the socket's buffer until the primary gets to them.
    auto acquired = SingleInstance::acquire(socket(), {"halvets-desktop", "halvets://open/next"}, "/", nullptr);
    // The slow peer's handover comes once its 2 seconds are up. By then only spaces have arrived,
    // which are no JSON object, hence Unreadable.
    auto first = next();
    auto second = first ? next() : std::nullopt;
    // Read before `heard` is set, since setting it lets the loop end and clear still_sending.
    bool heard_while_sending = still_sending;
    heard = true;
    // Joined before the assertions, as returning early with a joinable thread would terminate the
    // program, and before the close, so the thread can't send on a closed descriptor.
    trickle.join();
    ::close(slow);
    ASSERT_THAT(acquired, IsOk());
    EXPECT_EQ(acquired->role, SingleInstance::Role::Secondary);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->dropped, Dropped::Unreadable);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->args, (std::vector<std::string> {"halvets-desktop", "halvets://open/next"}));
    EXPECT_TRUE(heard_while_sending);
}

TEST(SingleInstanceRaceTest, StartsAtTheSameInstantFindExactlyOnePrimary)
{
    std::string pattern = (fs::temp_directory_path() / "single_instance_race.XXXXXX").string();
    fs::path root = ::mkdtemp(pattern.data());
    constexpr int k_starts = 16;
    for (int round = 0; round < 10; ++round) {
        std::latch ready(k_starts);
        // Each thread writes only its own slot, so no lock is needed. The slots also keep the
        // winner's listener alive until the round ends, so slower starts find it answering; its
        // destruction then removes the socket, and the next round begins with no primary.
        std::vector<std::optional<util::Result<SingleInstance::Acquired>>> results(k_starts);
        std::vector<std::thread> starts;
        for (int i = 0; i < k_starts; ++i) {
            starts.emplace_back([&, i] {
                // Holds every thread until all 16 have arrived, so that the calls to acquire()
                // overlap.
                ready.arrive_and_wait();
                results[i] = SingleInstance::acquire(root / "app.sock", {"halvets-desktop"}, "/", nullptr);
            });
        }
        for (auto& start : starts)
            start.join();
        int primaries = 0;
        for (const auto& result : results) {
            ASSERT_TRUE(*result) << result->error().message();
            primaries += (*result)->role == SingleInstance::Role::Primary;
        }
        EXPECT_EQ(primaries, 1) << "round " << round;
    }
    fs::remove_all(root);
}

} // namespace
} // namespace platform
