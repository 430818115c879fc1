#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/fixtures/fake_tool.h"

namespace platform {
namespace {

TEST(ExitStatusTest, TextNamesCodeOrSignal)
{
    EXPECT_EQ(exit_status_text({ExitStatus::Kind::Exited, 0}), "exit code: 0");
    EXPECT_EQ(exit_status_text({ExitStatus::Kind::Exited, 3}), "exit code: 3");
    EXPECT_EQ(exit_status_text({ExitStatus::Kind::Signaled, 9}), "signal: 9");
}

class SpawnTest : public ::testing::Test {
protected:
    fake::Sandbox m_sandbox;
};

TEST_F(SpawnTest, ChildHasItsOwnSessionOnlyStandardDescriptorsAndDefaultSignals)
{
    m_sandbox.answer({{"stdin", "lines"}, {"exit", 0}}, {"FAKE_EXTRA"});
    // A descriptor of ours without close-on-exec must not reach the child.
    int leaked = ::dup(1);
    SpawnRequest request;
    request.program = fake::binary();
    request.args = {"one word", "it's \"quoted\"; $(not run)"};
    request.env = {{"FAKE_EXTRA", "value"}};
    request.working_dir = m_sandbox.dir();
    auto child = spawn(request);
    ::close(leaked);
    ASSERT_TRUE(child) << child.error().error.message();
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());

    auto calls = m_sandbox.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call["argv"], fake::json(request.args));
    EXPECT_EQ(call["pid"], child->pid());
    EXPECT_EQ(call["pgid"], child->pid());
    EXPECT_EQ(call["sid"], child->pid());
    EXPECT_EQ(call["ppid"], ::getpid());
    EXPECT_EQ(call["fds"], fake::json({0, 1, 2}));
    EXPECT_EQ(call["sigign"], "0000000000000000");
    EXPECT_EQ(call["sigblk"], "0000000000000000");
    EXPECT_EQ(call["stdin"], fake::json::array());
    EXPECT_EQ(call["cwd"], m_sandbox.dir().string());
    EXPECT_EQ(call["env"]["FAKE_EXTRA"], "value");
}

TEST_F(SpawnTest, InheritedStreamsAreOursOrTheNullDevice)
{
    m_sandbox.answer({{"stdin", "lines"}, {"stdout", "to our out"}, {"stderr", "to our err"}});
    auto in_file = m_sandbox.dir() / "in";
    std::ofstream(in_file) << "first\nsecond\n";
    int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
    auto redirect = [](int fd, const std::filesystem::path& file, int flags) {
        int opened = ::open(file.c_str(), flags, 0600);
        ::dup2(opened, fd);
        ::close(opened);
    };
    redirect(0, in_file, O_RDONLY);
    redirect(1, m_sandbox.dir() / "out", O_WRONLY | O_CREAT | O_TRUNC);
    redirect(2, m_sandbox.dir() / "err", O_WRONLY | O_CREAT | O_TRUNC);
    SpawnRequest request{.program = fake::binary(), .stdin_mode = StdinMode::Inherit,
        .stdout_target = OutputTarget::inherit(), .stderr_target = OutputTarget::inherit()};
    auto child = spawn(request);
    // One after the other, so the record holds their calls in this order.
    bool child_ended = child && child->wait();
    ::close(0);
    auto without_stdin = spawn(request);
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(saved[fd], fd);
        ::close(saved[fd]);
    }
    ASSERT_TRUE(child_ended);
    ASSERT_TRUE(without_stdin);
    ASSERT_TRUE(without_stdin->wait());

    auto calls = m_sandbox.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["stdin"], fake::json({"first", "second"}));
    EXPECT_EQ(calls[1]["stdin"], fake::json::array());
    auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(read(m_sandbox.dir() / "out"), "to our outto our out");
    EXPECT_EQ(read(m_sandbox.dir() / "err"), "to our errto our err");
}

TEST_F(SpawnTest, DeathBySignalIsReported)
{
    m_sandbox.answer({{"signal", SIGTERM}});
    auto child = spawn({.program = fake::binary()});
    ASSERT_TRUE(child);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Signaled, SIGTERM}));
}

TEST_F(SpawnTest, StartFailuresAreErrorsNotCrashes)
{
    auto missing = spawn({.program = m_sandbox.dir() / "no-such-program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().stage, SpawnStage::Exec);
    EXPECT_NE(missing.error().error.message().find("No such file or directory"), std::string::npos)
        << missing.error().error.message();

    auto bad_dir = spawn({.program = fake::binary(), .working_dir = m_sandbox.dir() / "missing"});
    ASSERT_FALSE(bad_dir);
    EXPECT_EQ(bad_dir.error().stage, SpawnStage::Exec);
    EXPECT_TRUE(m_sandbox.calls().empty());
}

TEST_F(SpawnTest, DroppingARunningChildKillsItsGroup)
{
    m_sandbox.answer({{"grandchild_ms", 30000}, {"wait", "forever"}});
    int pid = 0;
    {
        auto child = spawn({.program = fake::binary()});
        ASSERT_TRUE(child);
        pid = child->pid();
        ASSERT_TRUE(fake::eventually([&] { return !m_sandbox.grandchildren().empty(); }));
    }
    int grandchild = m_sandbox.grandchildren().at(0);
    EXPECT_TRUE(fake::eventually([&] { return !fake::alive(pid) && !fake::alive(grandchild); }));
}

} // namespace
} // namespace platform
