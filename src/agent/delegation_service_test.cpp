#include "agent/delegation_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent_service.h"
#include "auth/log_capture.h"
#include "auth/memory_credential_store.h"
#include "auth/vault.h"
#include "tests/fixtures/fake_tool.h"
#include "tests/fixtures/scaled_clock.h"
#include "util/json_text.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using fake::json;
using namespace std::chrono_literals;

constexpr const char* k_target = "halvets_desktop_lib::agent_serve";

std::string read_file(const fs::path& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DelegationTest : public ::testing::Test {
protected:
    DelegationTest()
    {
        m_tool = m_sandbox.install("bin", "halvets");
        fs::create_directories(home());
        if (const char* old = std::getenv("HOME"))
            m_old_home = old;
        ::setenv("HOME", home().c_str(), 1);
        ::unsetenv("HALVETS_DELEGATION");
    }

    ~DelegationTest() override
    {
        stop();
        m_old_home ? ::setenv("HOME", m_old_home->c_str(), 1) : ::unsetenv("HOME");
    }

    // The services over a clock `factor` times faster than real time. The
    // default grace after the input closes is long enough that a service
    // ending at its end of input is never terminated.
    void build(int factor = 100, DelegationLimits limits = {5s, 10min, 2s})
    {
        m_clock = std::make_unique<fake::ScaledClock>(factor);
        m_agent = std::make_shared<AgentService>(m_stores, "app.halvets.desktop", m_owner, *m_clock,
            BackgroundRunner::Environment::standard(), limits);
    }

    void serve(json rule)
    {
        rule["argv"] = {"agent", "serve"};
        m_sandbox.scenario({{"rules", {rule}}});
    }

    void start(std::optional<fs::path> tool)
    {
        if (!m_agent)
            build();
        start_delegation_service(m_agent, m_vault, std::move(tool), logs(), [this](ThreadBody body) -> util::Result<void> {
            m_thread = std::jthread(std::move(body));
            return {};
        });
    }
    void start() { start(m_tool); }

    void stop()
    {
        if (m_thread.joinable()) {
            m_thread.request_stop();
            m_thread.join();
        }
    }

    void target(const std::string& workspace, const std::string& api_url = "https://api.example.test")
    {
        m_agent->delegation().remember_desktop_session_target(workspace, api_url);
    }

    void sign_in(const std::string& token)
    {
        auto written = auth::write_auth_credentials_bundle(
            *m_vault, {token, std::string("refresh-secret"), m_revision, records::WriteAuthCredentialsReason::Login});
        ASSERT_TRUE(written);
        m_revision = written->revision;
    }

    void sign_out()
    {
        ASSERT_TRUE(auth::clear_auth_credentials_bundle(
            *m_vault, {m_revision, records::ClearAuthCredentialsReason::ExplicitLogout}));
    }

    SupervisorState state() const { return m_agent->delegation().state(); }

    // A service that reads its input to the end, serving "acme" with "tok-1".
    void serve_acme()
    {
        serve({{"stdin", "lines"}});
        sign_in("tok-1");
        start();
        target("acme");
        ASSERT_TRUE(lines_become({{session("tok-1", "acme")}}));
    }

    // The standard input lines each service read, by service, in start order.
    std::vector<std::vector<std::string>> lines_by_service() const
    {
        std::vector<std::vector<std::string>> out;
        std::vector<int> pids;
        for (const auto& r : m_sandbox.records()) {
            if (r.value("event", "") != "stdin")
                continue;
            int pid = r["pid"].get<int>();
            auto at = std::find(pids.begin(), pids.end(), pid);
            if (at == pids.end()) {
                pids.push_back(pid);
                out.emplace_back();
                at = pids.end() - 1;
            }
            out[at - pids.begin()].push_back(r["line"].get<std::string>());
        }
        return out;
    }

    // Waits for the service lines to be exactly `expected`.
    bool lines_become(const std::vector<std::vector<std::string>>& expected) const
    {
        return fake::eventually([&] { return lines_by_service() == expected; });
    }

    // The pid of the service that read the first line.
    int first_service_pid() const
    {
        for (const auto& r : m_sandbox.records()) {
            if (r.value("event", "") == "stdin")
                return r["pid"].get<int>();
        }
        return -1;
    }

    bool logged(const std::string& line) const
    {
        auto lines = m_log.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    fs::path home() const { return m_sandbox.dir() / "home"; }
    fs::path logs() const { return m_sandbox.dir() / "logs"; }
    fs::path data() const { return m_sandbox.dir() / "data"; }

    static std::string session(const std::string& token, const std::string& workspace,
        const std::string& api_url = "https://api.example.test")
    {
        return R"({"accessToken":")" + token + R"(","apiUrl":")" + api_url + R"(","workspace":")" + workspace + "\"}";
    }

    auth::testing::LogCapture m_log;
    fake::Sandbox m_sandbox;
    std::optional<std::string> m_old_home;
    fs::path m_tool;
    std::unique_ptr<fake::ScaledClock> m_clock;
    std::shared_ptr<platform::ProcessOwner> m_owner = std::make_shared<platform::ProcessOwner>();
    auth::MemoryCredentialStore* m_store = new auth::MemoryCredentialStore();
    std::shared_ptr<auth::AuthVault> m_vault
        = std::make_shared<auth::AuthVault>("app.halvets.desktop", std::unique_ptr<auth::MemoryCredentialStore>(m_store));
    std::uint64_t m_revision = 0;
    std::shared_ptr<util::KvStores> m_stores = std::make_shared<util::KvStores>(m_sandbox.dir() / "data");
    std::shared_ptr<AgentService> m_agent;
    std::jthread m_thread;
};

TEST_F(DelegationTest, ServesTheSessionOnItsInputOnly)
{
    serve({{"stdin", "lines"}, {"stderr", "serve log line\n"}});
    sign_in("tok-secret-1");
    start();
    target("acme");
    ASSERT_TRUE(lines_become({{session("tok-secret-1", "acme")}}));

    int pid = first_service_pid();
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string environ = read_file("/proc/" + std::to_string(pid) + "/environ");
    stop();

    auto calls = m_sandbox.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"],
        json({"agent", "serve", "--desktop-session", "--parent-pid", std::to_string(::getpid())}));
    EXPECT_EQ(calls[0]["cwd"], home().string());
    EXPECT_EQ(state().phase, SupervisorPhase::Ended);

    // The token went through the pipe alone.
    EXPECT_FALSE(cmdline.empty());
    EXPECT_FALSE(environ.empty());
    EXPECT_EQ(cmdline.find("tok-secret-1"), std::string::npos);
    EXPECT_EQ(environ.find("tok-secret-1"), std::string::npos);
    for (const auto& line : m_log.lines())
        EXPECT_EQ(line.find("tok-secret-1"), std::string::npos) << line;

    // Standard error goes to the service log, kept private.
    fs::path log = logs() / "agent-serve.log";
    EXPECT_EQ(read_file(log), "serve log line\n");
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(logged(std::string("INFO ") + k_target + ": Delegation service exited: exit code: 0"));

    // The start reconciled the stored wish.
    EXPECT_EQ(util::parse_json(read_file(data() / "agent-background.json")).value_or(json()),
        json::object({{"background.wanted", false}}));
}

TEST_F(DelegationTest, NothingStartsBeforeATargetAndAnnouncementsWait)
{
    serve({{"stdin", "lines"}});
    sign_in("tok-1");
    start();
    ASSERT_TRUE(fake::eventually([&] { return state().phase == SupervisorPhase::WaitingForSession; }));
    ASSERT_TRUE(m_agent->delegation().announcements().queue_agent_pane_run("aprun_early", 2));
    const int reads = m_store->calls(auth::MemoryCredentialStore::Op::Read);
    // A few seconds of the supervisor's time pass without a service.
    auto until = m_clock->now() + 5s;
    while (m_clock->now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(state().starts, 0u);
    EXPECT_EQ(m_store->calls(auth::MemoryCredentialStore::Op::Read), reads);

    target("acme");
    ASSERT_TRUE(lines_become({{session("tok-1", "acme"), R"({"announceRunId":"aprun_early","instructionSeq":2})"}}));
    ASSERT_TRUE(m_agent->delegation().announcements().queue_agent_pane_run("aprun_late", 4294967295u));
    ASSERT_TRUE(lines_become({{session("tok-1", "acme"), R"({"announceRunId":"aprun_early","instructionSeq":2})",
        R"({"announceRunId":"aprun_late","instructionSeq":4294967295})"}}));
    EXPECT_EQ(state().starts, 1u);
}

TEST_F(DelegationTest, ANewRevisionIsSentWithoutARestart)
{
    ASSERT_NO_FATAL_FAILURE(serve_acme());
    // The same target again changes nothing.
    target("acme");
    sign_in("tok-2");
    ASSERT_TRUE(lines_become({{session("tok-1", "acme"), session("tok-2", "acme")}}));
    EXPECT_EQ(state().starts, 1u);
    EXPECT_TRUE(m_sandbox.calls().empty()); // still reading
}

TEST_F(DelegationTest, AnotherWorkspaceRestartsTheServiceAfterTheWait)
{
    ASSERT_NO_FATAL_FAILURE(serve_acme());
    target("globex", "https://api.globex.test");
    // Its input closes: the fake records its call once it has read the end.
    ASSERT_TRUE(fake::eventually([&] { return m_sandbox.calls().size() == 1; }));
    ASSERT_TRUE(lines_become({{session("tok-1", "acme")}, {session("tok-1", "globex", "https://api.globex.test")}}));
    EXPECT_EQ(state().starts, 2u);
    EXPECT_EQ(state().current_wait, 60s);
}

TEST_F(DelegationTest, ClearedCredentialsStopTheService)
{
    ASSERT_NO_FATAL_FAILURE(serve_acme());
    sign_out();
    ASSERT_TRUE(fake::eventually([&] { return m_sandbox.calls().size() == 1; }));
    ASSERT_TRUE(fake::eventually([&] { return state().phase == SupervisorPhase::WaitingForSession; }));
    EXPECT_EQ(state().starts, 1u);
}

// Watches the supervisor and gives the wait it chose after each run.
std::vector<std::chrono::seconds> waits_after_runs(const DelegationService& service, std::size_t count,
    const std::function<void(std::size_t)>& on_wait = {})
{
    std::vector<std::chrono::seconds> waits;
    std::uint64_t seen = 0;
    fake::eventually(
        [&] {
            auto s = service.state();
            if (s.phase == SupervisorPhase::BackingOff && s.starts > seen) {
                seen = s.starts;
                waits.push_back(s.current_wait);
                if (on_wait)
                    on_wait(waits.size());
            }
            return waits.size() >= count;
        },
        60);
    return waits;
}

TEST_F(DelegationTest, CrashLoopWaitsGrowAndALongRunResetsThem)
{
    build(1000);
    fs::path release = m_sandbox.dir() / "release";
    serve({{"wait", "file"}, {"wait_file", release.string()}, {"exit", 3}});
    // The first run lasts ten minutes of the supervisor's time.
    sign_in("tok-1");
    start();
    target("acme");
    ASSERT_TRUE(fake::eventually([&] { return state().starts == 1; }));
    const auto began = m_clock->now();
    while (m_clock->now() - began < 10min)
        std::this_thread::sleep_for(10ms);
    std::ofstream(release) << "go";

    auto waits = waits_after_runs(m_agent->delegation(), 7);
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{30s, 60s, 120s, 240s, 300s, 300s, 300s}));
    EXPECT_TRUE(logged(std::string("INFO ") + k_target + ": Delegation service exited: exit code: 3"));
}

TEST_F(DelegationTest, AServiceThatFailsToStartIsTriedAgainAfterTheWait)
{
    build(1000);
    sign_in("tok-1");
    start(m_sandbox.dir() / "bin" / "missing");
    target("acme");
    auto waits = waits_after_runs(m_agent->delegation(), 2);
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{60s, 120s}));
    auto lines = m_log.lines();
    auto failures = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with(std::string("WARN ") + k_target + ": Delegation service failed to start: ");
    });
    EXPECT_GE(failures, 2);
}

TEST_F(DelegationTest, AServiceThatIgnoresItsEndOfInputIsStoppedWithinTheBound)
{
    build(100, {5s, 5s, 2s});
    serve({{"wait", "forever"}});
    sign_in("tok-1");
    start();
    target("acme");
    ASSERT_TRUE(fake::eventually([&] { return !m_sandbox.calls().empty(); }));
    int pid = m_sandbox.calls()[0]["pid"].get<int>();
    stop();
    EXPECT_FALSE(fake::alive(pid));
    EXPECT_TRUE(logged(std::string("INFO ") + k_target + ": Delegation service exited: signal: 9"));
    EXPECT_EQ(state().phase, SupervisorPhase::Ended);
}

TEST_F(DelegationTest, AServiceThatNeverReadsEndsItsRunInsteadOfBlocking)
{
    build(100, {5s, 5s, 2s});
    serve({{"wait", "forever"}});
    // More than a pipe holds.
    sign_in(std::string(1 << 20, 't'));
    start();
    target("acme");
    ASSERT_TRUE(fake::eventually([&] { return state().starts >= 2; }, 60));
    EXPECT_TRUE(logged(std::string("INFO ") + k_target + ": Delegation service exited: signal: 9"));
    stop();
    for (const auto& call : m_sandbox.calls())
        EXPECT_FALSE(fake::alive(call["pid"].get<int>()));
}

TEST_F(DelegationTest, TheApplicationsExitStopsTheService)
{
    ASSERT_NO_FATAL_FAILURE(serve_acme());
    m_owner->begin_exit();
    ASSERT_TRUE(fake::eventually([&] { return state().phase == SupervisorPhase::Ended; }));
    EXPECT_EQ(m_sandbox.calls().size(), 1u);
    EXPECT_TRUE(logged(std::string("INFO ") + k_target + ": Delegation service exited: exit code: 0"));
}

TEST_F(DelegationTest, TheSwitchAndAMissingToolKeepTheSupervisorFromStarting)
{
    build();
    struct Case {
        const char* value;
        bool starts;
    };
    const Case cases[] = {
        {"off", false},
        {"OFF", false},
        {"oFf", false},
        {" \toff\n", false},
        {"of", true},
        {"offline", true},
        {"false", true},
        {"", true},
        {"\xFF" "off", true},
    };
    for (const auto& c : cases) {
        ::setenv("HALVETS_DELEGATION", c.value, 1);
        m_log.clear();
        bool started = false;
        start_delegation_service(m_agent, m_vault, m_tool, logs(), [&](ThreadBody) -> util::Result<void> {
            started = true;
            return {};
        });
        EXPECT_EQ(started, c.starts) << c.value;
        EXPECT_EQ(logged(std::string("INFO ") + k_target + ": Delegation service not started: HALVETS_DELEGATION is off"),
            !c.starts)
            << c.value;
    }
    ::unsetenv("HALVETS_DELEGATION");

    m_log.clear();
    bool started = false;
    start_delegation_service(m_agent, m_vault, std::nullopt, logs(), [&](ThreadBody) -> util::Result<void> {
        started = true;
        return {};
    });
    EXPECT_FALSE(started);
    EXPECT_EQ(m_log.lines(), std::vector<std::string>{std::string("INFO ") + k_target + ": Delegation service not started: no bundled CLI"});

    m_log.clear();
    start_delegation_service(m_agent, m_vault, m_tool, logs(),
        [&](ThreadBody) -> util::Result<void> { return util::fail(util::Error::io("cannot start a thread: EAGAIN")); });
    EXPECT_EQ(m_log.lines(), std::vector<std::string>{std::string("WARN ") + k_target
                                 + ": Failed to start the delegation supervisor: cannot start a thread: EAGAIN"});
}

TEST(BackoffTest, Waits)
{
    struct Case {
        std::chrono::seconds previous;
        std::chrono::seconds run;
        std::chrono::seconds next;
    };
    const Case cases[] = {
        {30s, 0s, 60s},
        {60s, 299s, 120s},
        {240s, 10s, 300s},
        {300s, 10s, 300s},
        {300s, 300s, 30s},
        {60s, 600s, 30s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_backoff(c.previous, c.run), c.next) << c.previous.count() << " " << c.run.count();
}

} // namespace
} // namespace agent
