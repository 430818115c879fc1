#include "agent/delegation_service.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent_service.h"
#include "auth/memory_credential_store.h"
#include "auth/vault.h"
#include "platform/environment.h"
#include "tests/fixtures/fake_tool.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/manual_clock.h"
#include "util/json_text.h"
#include "util/mutex.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using fake::json;
using namespace std::chrono_literals;

constexpr const char* k_target = "halvets_desktop_lib::agent_serve";
// The supervisor looks at its service and the session once a second.
constexpr auto k_pass = 1s;

std::string read_file(const fs::path& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether `pid` has set `sig` to be ignored (its SigIgn mask).
bool ignores(int pid, int sig)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("SigIgn:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
    return false;
}

bool always() { return true; }
bool never() { return false; }

// A credential store whose reads, while it is held, wait until it is
// released: a keyring that stopped answering.
class GatedStore final : public auth::CredentialBackend {
public:
    explicit GatedStore(auth::MemoryCredentialStore* inner) : m_inner(inner) { }

    void hold()
    {
        util::MutexLock lock(m_mutex);
        m_held = true;
    }

    void release()
    {
        {
            util::MutexLock lock(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }

    // Reads waiting at the gate now, and reads that went through it after waiting.
    int waiting() const
    {
        util::MutexLock lock(m_mutex);
        return m_waiting;
    }
    int released() const
    {
        util::MutexLock lock(m_mutex);
        return m_released;
    }

protected:
    auth::VaultResult<std::optional<std::string>> read_entry_impl(std::string_view service, std::string_view key) override
    {
        {
            util::MutexLock lock(m_mutex);
            if (m_held) {
                ++m_waiting;
                while (m_held)
                    m_changed.wait(lock);
                --m_waiting;
                ++m_released;
            }
        }
        return m_inner->read_entry(service, key);
    }
    auth::VaultResult<void> write_entry_impl(std::string_view service, std::string_view key, std::string_view text) override
    {
        return m_inner->write_entry(service, key, text);
    }
    auth::VaultResult<void> delete_entry_impl(std::string_view service, std::string_view key) override
    {
        return m_inner->delete_entry(service, key);
    }

private:
    const std::unique_ptr<auth::MemoryCredentialStore> m_inner;
    mutable util::Mutex m_mutex;
    util::CondVar m_changed;
    bool m_held GUARDED_BY(m_mutex) = false;
    int m_waiting GUARDED_BY(m_mutex) = 0;
    int m_released GUARDED_BY(m_mutex) = 0;
};

class DelegationTest : public ::testing::Test {
protected:
    DelegationTest()
    {
        m_tool = m_sandbox.install("bin", "halvets");
        fs::create_directories(home());
        m_old_home = platform::environment::get("HOME");
        platform::environment::set("HOME", home().c_str());
        platform::environment::unset("HALVETS_DELEGATION");
    }

    ~DelegationTest() override
    {
        // A failed test may leave a read waiting at the gate.
        m_gate->release();
        stop(true);
        m_old_home ? platform::environment::set("HOME", m_old_home->c_str()) : platform::environment::unset("HOME");
    }

    // The services over the test's clock. The default grace after the input
    // closes is far longer than a pass, so a pass that races the start of a
    // stop never runs it out.
    void build(DelegationLimits limits = {5s, 10min, 2s})
    {
        m_agent = std::make_shared<AgentService>(m_stores, "app.halvets.desktop", m_owner, m_clock,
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

    // Asks the supervisor to stop and waits for it. Without `graces` no time
    // passes, so the service must end at its end of input.
    void stop(bool graces = false)
    {
        if (!m_thread.joinable())
            return;
        m_thread.request_stop();
        if (graces)
            until([&] { return state().phase == SupervisorPhase::Ended; }, never, always);
        m_thread.join();
    }

    // Waits for `condition` while moving the supervisor's time each time it
    // waits on it: a pass while it waits for a session, a whole back-off,
    // and, where the gates allow, a pass of a running service or the graces
    // of a stopping one. So a run lasts as long as the test lets it, however
    // slow the machine.
    bool until(const std::function<bool()>& condition, const std::function<bool()>& running = never,
        const std::function<bool()>& stopping = never)
    {
        return fake::eventually([&] {
            // Read first: a back-off seen here was seen by the condition too.
            const auto phase = state().phase;
            if (condition())
                return true;
            if (!m_clock.awaited())
                return false;
            if (phase == SupervisorPhase::WaitingForSession || (phase == SupervisorPhase::Running && running()))
                m_clock.advance(k_pass);
            else if (phase == SupervisorPhase::BackingOff || (phase == SupervisorPhase::Stopping && stopping()))
                m_clock.advance_to_awaited();
            return false;
        });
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

    // Waits for the service lines to be exactly `expected`; `running` as for until().
    bool lines_become(const std::vector<std::vector<std::string>>& expected,
        const std::function<bool()>& running = never)
    {
        return until([&] { return lines_by_service() == expected; }, running);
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

    // The pid of the latest start's service, once it has recorded its call.
    std::optional<int> current_service() const
    {
        auto calls = m_sandbox.calls();
        if (calls.empty() || calls.size() != state().starts)
            return std::nullopt;
        return calls.back()["pid"].get<int>();
    }

    bool service_ended() const
    {
        auto pid = current_service();
        return pid && !fake::alive(*pid);
    }

    // The wait the supervisor chose after each of its next `count` runs; a
    // run's time moves only once its service has ended, so each lasts the
    // same on any machine.
    std::vector<std::chrono::seconds> waits_after_runs(std::size_t count)
    {
        std::vector<std::chrono::seconds> waits;
        std::uint64_t seen = 0;
        until(
            [&] {
                auto s = state();
                if (s.phase == SupervisorPhase::BackingOff && s.starts > seen) {
                    seen = s.starts;
                    waits.push_back(s.current_wait);
                }
                return waits.size() >= count;
            },
            [&] { return service_ended(); });
        return waits;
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

    fake::LogCapture m_log;
    fake::Sandbox m_sandbox;
    std::optional<std::string> m_old_home;
    fs::path m_tool;
    fake::ManualClock m_clock;
    std::shared_ptr<platform::ProcessOwner> m_owner = std::make_shared<platform::ProcessOwner>();
    auth::MemoryCredentialStore* m_store = new auth::MemoryCredentialStore();
    GatedStore* m_gate = new GatedStore(m_store);
    std::shared_ptr<auth::AuthVault> m_vault
        = std::make_shared<auth::AuthVault>("app.halvets.desktop", std::unique_ptr<GatedStore>(m_gate));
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
    // A few passes of the supervisor's time go by without a service.
    for (int pass = 0; pass < 5; ++pass)
        ASSERT_TRUE(fake::eventually([&] { return m_clock.advance_to_awaited(); }));
    EXPECT_EQ(state().starts, 0u);
    EXPECT_EQ(m_store->calls(auth::MemoryCredentialStore::Op::Read), reads);

    target("acme");
    ASSERT_TRUE(lines_become({{session("tok-1", "acme"), R"({"announceRunId":"aprun_early","instructionSeq":2})"}}));
    ASSERT_TRUE(m_agent->delegation().announcements().queue_agent_pane_run("aprun_late", 4294967295u));
    ASSERT_TRUE(lines_become({{session("tok-1", "acme"), R"({"announceRunId":"aprun_early","instructionSeq":2})",
                                 R"({"announceRunId":"aprun_late","instructionSeq":4294967295})"}},
        always));
    EXPECT_EQ(state().starts, 1u);
}

TEST_F(DelegationTest, ANewRevisionIsSentWithoutARestart)
{
    ASSERT_NO_FATAL_FAILURE(serve_acme());
    // The same target again changes nothing.
    target("acme");
    sign_in("tok-2");
    ASSERT_TRUE(lines_become({{session("tok-1", "acme"), session("tok-2", "acme")}}, always));
    EXPECT_EQ(state().starts, 1u);
    EXPECT_TRUE(m_sandbox.calls().empty()); // still reading
}

TEST_F(DelegationTest, AnotherWorkspaceRestartsTheServiceAfterTheWait)
{
    ASSERT_NO_FATAL_FAILURE(serve_acme());
    target("globex", "https://api.globex.test");
    // Its input closes: the fake records its call once it has read the end.
    ASSERT_TRUE(until([&] { return m_sandbox.calls().size() == 1; }, always));
    ASSERT_TRUE(lines_become({{session("tok-1", "acme")}, {session("tok-1", "globex", "https://api.globex.test")}}));
    EXPECT_EQ(state().starts, 2u);
    EXPECT_EQ(state().current_wait, 60s);
}

TEST_F(DelegationTest, ClearedCredentialsStopTheService)
{
    ASSERT_NO_FATAL_FAILURE(serve_acme());
    sign_out();
    ASSERT_TRUE(until([&] { return m_sandbox.calls().size() == 1; }, always));
    ASSERT_TRUE(until([&] { return state().phase == SupervisorPhase::WaitingForSession; }));
    EXPECT_EQ(state().starts, 1u);
}

TEST_F(DelegationTest, CrashLoopWaitsGrowAndALongRunResetsThem)
{
    fs::path release = m_sandbox.dir() / "release";
    serve({{"wait", "file"}, {"wait_file", release.string()}, {"exit", 3}});
    // The first run lasts ten minutes of the supervisor's time.
    sign_in("tok-1");
    start();
    target("acme");
    ASSERT_TRUE(until([&] { return current_service().has_value(); }));
    m_clock.advance(10min);
    std::ofstream(release) << "go";

    auto waits = waits_after_runs(7);
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{30s, 60s, 120s, 240s, 300s, 300s, 300s}));
    EXPECT_TRUE(logged(std::string("INFO ") + k_target + ": Delegation service exited: exit code: 3"));
}

TEST_F(DelegationTest, AServiceThatFailsToStartIsTriedAgainAfterTheWait)
{
    sign_in("tok-1");
    start(m_sandbox.dir() / "bin" / "missing");
    target("acme");
    auto waits = waits_after_runs(2);
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{60s, 120s}));
    auto lines = m_log.lines();
    auto failures = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with(std::string("WARN ") + k_target + ": Delegation service failed to start: ");
    });
    EXPECT_GE(failures, 2);
}

TEST_F(DelegationTest, AServiceThatIgnoresItsEndOfInputIsStoppedWithinTheBound)
{
    build({5s, 5s, 2s});
    serve({{"wait", "forever"}});
    sign_in("tok-1");
    start();
    target("acme");
    ASSERT_TRUE(until([&] { return current_service().has_value(); }));
    int pid = *current_service();
    // Only a service that ignores its termination is left for the kill.
    ASSERT_TRUE(fake::eventually([&] { return ignores(pid, SIGTERM); }));
    stop(true);
    EXPECT_FALSE(fake::alive(pid));
    EXPECT_TRUE(logged(std::string("INFO ") + k_target + ": Delegation service exited: signal: 9"));
    EXPECT_EQ(state().phase, SupervisorPhase::Ended);
}

TEST_F(DelegationTest, AServiceThatNeverReadsEndsItsRunInsteadOfBlocking)
{
    build({5s, 5s, 2s});
    serve({{"wait", "forever"}});
    // More than a pipe holds.
    sign_in(std::string(1 << 20, 't'));
    start();
    target("acme");
    // The write bound and then each stop's graces run out once the service
    // ignores its termination.
    auto ignoring = [&] {
        auto pid = current_service();
        return pid && ignores(*pid, SIGTERM);
    };
    ASSERT_TRUE(until([&] { return state().starts >= 2; }, ignoring, ignoring));
    EXPECT_TRUE(logged(std::string("INFO ") + k_target + ": Delegation service exited: signal: 9"));
    stop(true);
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

// The service has no parent-death signal: it ends when its input ends,
// also when the application dies (as halvets_invoke_agent_test shows).
TEST_F(DelegationTest, TheServiceHasNoParentDeathSignal)
{
    ASSERT_NO_FATAL_FAILURE(serve_acme());
    stop();
    auto calls = m_sandbox.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["pdeathsig"], 0);
    EXPECT_TRUE(logged(std::string("INFO ") + k_target + ": Delegation service exited: exit code: 0"));
}

// A vault read that hangs (a keyring that stopped answering) holds neither
// the application's exit nor a stop request: the supervisor ends, stopping
// its service, while the read still waits.
TEST_F(DelegationTest, AHangingVaultReadDoesNotHoldTheExit)
{
    ASSERT_NO_FATAL_FAILURE(serve_acme());
    m_gate->hold();
    // The next pass reads the vault, and waits.
    ASSERT_TRUE(until([&] { return m_gate->waiting() == 1; }, always));
    m_owner->begin_exit();
    ASSERT_TRUE(fake::eventually([&] { return state().phase == SupervisorPhase::Ended; }));
    EXPECT_EQ(m_gate->waiting(), 1);
    EXPECT_EQ(m_gate->released(), 0);
    stop();
    // The service read the end of its input and ended by itself.
    EXPECT_EQ(m_sandbox.calls().size(), 1u);
    EXPECT_TRUE(logged(std::string("INFO ") + k_target + ": Delegation service exited: exit code: 0"));

    // The abandoned read ends by itself once the keyring answers, and lets
    // the vault go.
    m_gate->release();
    ASSERT_TRUE(fake::eventually([&] { return m_vault.use_count() == 1; }));
    EXPECT_EQ(m_gate->released(), 1);
}

TEST_F(DelegationTest, AHangingVaultReadDoesNotHoldAStopRequest)
{
    sign_in("tok-1");
    m_gate->hold();
    start();
    target("acme");
    ASSERT_TRUE(until([&] { return m_gate->waiting() == 1; }));
    m_thread.request_stop();
    ASSERT_TRUE(fake::eventually([&] { return state().phase == SupervisorPhase::Ended; }));
    EXPECT_EQ(m_gate->waiting(), 1);
    m_thread.join();
    EXPECT_EQ(state().starts, 0u);

    m_gate->release();
    ASSERT_TRUE(fake::eventually([&] { return m_vault.use_count() == 1; }));
    EXPECT_EQ(m_gate->released(), 1);
}

// A write the service does not take waits for room on the supervisor's
// clock, up to its bound; the exit or a stop request ends it at once.
class BlockedWriteTest : public DelegationTest, public ::testing::WithParamInterface<bool> { };

TEST_P(BlockedWriteTest, ABlockedWriteDoesNotHoldTheExit)
{
    const bool by_exit = GetParam();
    constexpr auto bound = 1h;
    build({bound, 5s, 2s});
    serve({{"wait", "forever"}});
    // More than a pipe holds. With the session there at once, nothing
    // waits on the clock before the write.
    sign_in(std::string(1 << 20, 't'));
    target("acme");
    const auto written_at = m_clock.now();
    start();
    ASSERT_TRUE(fake::eventually([&] { return current_service().has_value(); }));
    const int pid = *current_service();
    ASSERT_TRUE(fake::eventually([&] { return ignores(pid, SIGTERM); }));
    // The session line waits for room, on the clock, until the bound.
    ASSERT_TRUE(fake::eventually([&] { return m_clock.awaited() == written_at + bound; }));
    m_clock.advance(bound - 1min);
    ASSERT_TRUE(fake::eventually([&] { return m_clock.awaited() == written_at + bound; }));
    EXPECT_EQ(state().phase, SupervisorPhase::Running);

    if (by_exit)
        m_owner->begin_exit();
    else
        m_thread.request_stop();
    // Only the stop's graces pass (the service ignores its end of input and
    // its termination): the write's bound never comes. (The clock moves
    // only to a wait that ends before that bound.)
    ASSERT_TRUE(until([&] { return state().phase == SupervisorPhase::Ended; }, never, [&] {
        auto awaited = m_clock.awaited();
        return awaited && *awaited < written_at + bound;
    }));
    EXPECT_LT(m_clock.now(), written_at + bound);
    m_thread.join();
    EXPECT_FALSE(fake::alive(pid));
    EXPECT_EQ(state().starts, 1u);
    EXPECT_TRUE(logged(std::string("INFO ") + k_target + ": Delegation service exited: signal: 9"));
}

INSTANTIATE_TEST_SUITE_P(ExitOrStop, BlockedWriteTest, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Exit" : "StopRequest"; });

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
        platform::environment::set("HALVETS_DELEGATION", c.value);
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
    platform::environment::unset("HALVETS_DELEGATION");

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
