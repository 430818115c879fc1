/*
 * Sends page commands through a headless shell and a dispatcher to a vault over an in-memory
 * store, then compares each answer, announced event and log line as exact text. A request is
 * queued by the shell, handled when the pending loop runs, and answered through a future that a
 * worker may complete later. The gate on the store holds its calls, which lets the tests look at
 * the state in between. The later fixtures cover the opening of the vault: which store an
 * identifier gets, and how commands line up around the question whether that store is persistent.
 */
#include "auth/auth_commands.h"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/dev_credential_file_store.h"
#include "auth/memory_credential_store.h"
#include "auth/vault.h"
#include "auth/vault_sequence.h"
#include "shell/headless/headless_shell.h"
#include "tests/fixtures/log_capture.h"

namespace auth {
namespace {

namespace fs = std::filesystem;
using records::AuthVaultErrorCode;
using Lines = std::vector<std::string>;

// The expected log lines spell this identifier out, so a change here has to be made in those
// strings too.
constexpr const char* k_service = "app.halvets.desktop";
const std::string k_log = "halvets_desktop_lib::auth_vault";
// Only a safety net: the waits end on the event they wait for.
constexpr auto k_safety_net = std::chrono::seconds(60);

// A synchronous command that touches no vault, besides the vault's own.
constexpr const char* k_probe = "answer_at_once_probe";
// Copies the real command table and appends the probe. Since the probe is synchronous and needs no
// store, its answer shows that the page's loop is free even while a vault command is held.
std::vector<dispatch::CommandEntry> commands_and_probe()
{
    std::vector<dispatch::CommandEntry> table(k_auth_commands.begin(), k_auth_commands.end());
    table.push_back({k_probe, dispatch::Mode::Sync, [](dispatch::Invocation&) { return dispatch::ok_null(); }});
    return table;
}

// Puts the outcome in front of the raw JSON, so one string comparison checks both. A null answer
// becomes "ok null", while a string answer keeps its JSON quotes.
std::string text_of(const shell::Answer& got) { return (got.ok ? "ok " : "err ") + got.json; }

// A shell with a managed vault and sequence, ready for commands. The dispatcher is built from the
// shell, the command table and the pools, so those three must stay declared before it.
class AuthCommandsTest : public ::testing::Test {
protected:
    // Members are initialised in the order of their declaration, not of this list, so m_commands
    // is already filled when m_dispatcher receives it.
    AuthCommandsTest() : m_shell(shell::AppFolders{}), m_dispatcher(m_shell, m_commands, m_pools)
    {
        m_shell.set_invoke_handler([this](shell::InvokeRequest& request) { return m_dispatcher.handle(request); });
        auto store = std::make_unique<MemoryCredentialStore>();
        // The pointer is taken before the move, because the unique_ptr is empty afterwards. The
        // vault owns the store from then on, and m_store may be used only while that vault lives.
        m_store = store.get();
        m_shell.manage(std::make_shared<AuthVault>(k_service, std::move(store)));
        m_shell.manage(std::make_shared<VaultSequence>());
    }

    // "ok <json>" or "err <json>".
    std::string call(const std::string& command, util::Json args = util::Json::object(), std::string window = "main")
    {
        auto answer = m_shell.invoke(std::move(window), command, std::move(args));
        // The loop runs on this thread, so it must be run before the wait below; in the other
        // order nothing would be left to handle the request.
        m_shell.run_pending();
        return text_of(answer.get());
    }

    // Gives one line for each emitted event, in order, as target, name and payload. An event
    // without a window label is written with "*", which is how the tests recognise a broadcast.
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        for (const auto& e : m_shell.emitted())
            out.push_back((e.label ? *e.label : "*") + " " + e.event + " " + e.payload);
        return out;
    }

    fake::LogCapture m_log;
    shell::HeadlessShell m_shell;
    dispatch::Pools m_pools;
    const std::vector<dispatch::CommandEntry> m_commands = commands_and_probe();
    dispatch::Dispatcher m_dispatcher;
    MemoryCredentialStore* m_store = nullptr;
};

// The revision goes from 0 to 1 with the write and from 1 to 2 with the clear, and each call must
// name the revision it found. The origin in the payload is the label of the calling window, though
// the event itself goes to all of them.
TEST_F(AuthCommandsTest, VerifiedChangesAreAnnouncedToEveryWindow)
{
    EXPECT_EQ(call("read_auth_credentials"), R"(ok {"status":"missing","revision":0})");
    EXPECT_EQ(call("write_auth_credentials",
                  {{"input", {{"accessToken", "a1"}, {"expectedRevision", 0}, {"reason", "login"}}}}, "workspace-1"),
        R"(ok {"revision":1})");
    EXPECT_EQ(call("clear_auth_credentials",
                  {{"input", {{"expectedRevision", 1}, {"reason", "trustedInvalidation"}}}}, "settings"),
        R"(ok {"revision":2})");
    EXPECT_EQ(events(), (Lines{
        R"(* desktop-auth-credentials-changed {"kind":"changed","revision":1,"reason":"login","origin":"workspace-1"})",
        R"(* desktop-auth-credentials-changed {"kind":"cleared","revision":2,"reason":"trustedInvalidation","origin":"settings"})",
    }));
}

// No rejected command moves the revision, so each structured answer reports 0. The last call names
// revision 5, which would be a conflict, yet the answer is about the missing field: arguments are
// parsed before revisions are compared.
TEST_F(AuthCommandsTest, RejectionsAreStructuredAndAnnounceNothing)
{
    EXPECT_EQ(call("write_auth_credentials",
                  {{"input", {{"accessToken", "a1"}, {"expectedRevision", 4}, {"reason", "refresh"}}}}),
        R"(err {"revision":0,"status":"conflict"})");
    EXPECT_EQ(call("write_auth_credentials",
                  {{"input", {{"accessToken", " "}, {"expectedRevision", 0}, {"reason", "refresh"}}}}),
        R"(err {"errorCode":"INVALID_INPUT","revision":0,"status":"unavailable"})");
    // Makes the next store read fail. The clear below uses this fault up, so the calls after it
    // meet a working store again.
    m_store->script({.op = MemoryCredentialStore::Op::Read, .code = AuthVaultErrorCode::ReadFailed, .message = "m"});
    EXPECT_EQ(call("clear_auth_credentials", {{"input", {{"expectedRevision", 0}, {"reason", "userReset"}}}}),
        R"(err {"errorCode":"READ_FAILED","revision":0,"status":"unavailable"})");
    EXPECT_EQ(call("get_or_create_device_refresh_secret", {{"input", {{"expectedRevision", 2}}}}),
        R"(err {"revision":0,"status":"conflict"})");
    // The revision matches here, so the answer comes from the form of the rejected secret and not
    // from a conflict.
    EXPECT_EQ(call("rotate_device_refresh_secret", {{"input", {{"expectedRevision", 0}, {"rejectedSecret", "short"}}}}),
        R"(err {"errorCode":"INVALID_INPUT","revision":0,"status":"unavailable"})");
    // A bad argument stops the command before the vault is touched.
    EXPECT_EQ(call("clear_auth_credentials", {{"input", {{"expectedRevision", 5}}}}),
        "err \"invalid args `input` for command `clear_auth_credentials`: missing field `reason`\"");
    EXPECT_EQ(events(), Lines{});
}

// Unlike the credential commands, these fail with a plain string that holds the error code, not
// with a structured object.
TEST_F(AuthCommandsTest, SecretCommands)
{
    struct Case {
        const char* command;
        util::Json args;
        const char* answer;
    };
    // The rows share one vault and depend on their order. The third row stores "s3", the fourth
    // reads it, and the second delete is what makes the following read answer null again. Deleting
    // an absent key succeeds, as the second row shows.
    const Case cases[] = {
        {"get_auth_secret", {{"key", "app_guest_a"}}, "ok null"},
        {"delete_auth_secret", {{"key", "app_guest_a"}}, "ok null"},
        {"set_auth_secret", {{"key", "app_guest_a"}, {"value", "s3"}}, "ok null"},
        {"get_auth_secret", {{"key", "app_guest_a"}}, R"(ok "s3")"},
        {"set_auth_secret", {{"key", "app_guest_a"}, {"value", ""}}, R"x(err "Credential vault unavailable (INVALID_INPUT)")x"},
        {"get_auth_secret", {{"key", "ACCESS_TOKEN"}}, R"x(err "Credential vault unavailable (INVALID_SECRET_KEY)")x"},
        {"delete_auth_secret", {{"key", "app_guest_a"}}, "ok null"},
        {"get_auth_secret", {{"key", "app_guest_a"}}, "ok null"},
        {"get_auth_secret", util::Json::object(), "err \"invalid args `key` for command `get_auth_secret`: command get_auth_secret missing required key key\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
}

TEST_F(AuthCommandsTest, DeviceSecretCommandsAnswerTheSecretAsAString)
{
    auto created = call("get_or_create_device_refresh_secret", {{"input", {{"expectedRevision", 0}}}});
    // The empty form has 5 characters, so a secret of 43 makes an answer of 48. This is an ASSERT
    // because the substr below relies on that length.
    ASSERT_EQ(created.size(), std::string("ok \"\"").size() + 43) << created;
    // A second request returns the stored secret and does not make a new one. Revision 0 still
    // matches, so creating a device secret does not count as a credential change.
    EXPECT_EQ(call("get_or_create_device_refresh_secret", {{"input", {{"expectedRevision", 0}}}}), created);
    // Skips the four characters before the secret, which are "ok", a space and the opening quote.
    auto secret = created.substr(4, 43);
    auto rotated = call("rotate_device_refresh_secret", {{"input", {{"expectedRevision", 0}, {"rejectedSecret", secret}}}});
    EXPECT_EQ(rotated.size(), created.size());
    EXPECT_NE(rotated, created);
}

TEST_F(AuthCommandsTest, MissingVaultIsTheShellsMissingStateError)
{
    // The fixture's own shell already manages a vault, so the missing state needs a second shell
    // with its own dispatcher. Only the pools are shared.
    shell::HeadlessShell bare(shell::AppFolders{});
    dispatch::Dispatcher dispatcher(bare, k_auth_commands, m_pools);
    bare.set_invoke_handler([&](shell::InvokeRequest& r) { return dispatcher.handle(r); });
    auto answer = bare.invoke("main", "read_auth_credentials");
    bare.run_pending();
    auto got = answer.get();
    EXPECT_FALSE(got.ok);
    EXPECT_NE(got.json.find("vault"), std::string::npos) << got.json;
}

TEST_F(AuthCommandsTest, ALaterCommandIsAnsweredWhileTheStoreWaits)
{
    // The gate has to be closed before the loop starts, or the store call could finish before the
    // test looks at it.
    m_store->close_gate();
    auto waiting = m_shell.invoke("main", "get_auth_secret", {{"key", "app_guest_a"}});
    auto later = m_shell.invoke("main", k_probe);
    // The page's loop runs on a thread of its own, so that a store call
    // made on it would hold that thread and not the test.
    std::thread loop([this] { m_shell.run_pending(); });

    // Returns once the call is inside the store, so the checks below cannot pass merely because
    // the command had not started.
    m_store->wait_for_held_calls();
    // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable, which
    // ends the whole process.
    EXPECT_EQ(later.wait_for(k_safety_net), std::future_status::ready) << "the loop waited on the store";
    // A wait of zero only polls. The first command must still be open, which proves that the probe
    // overtook it.
    EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    // Opened before the join, since a loop that was stuck in the store could not end while the
    // gate is closed.
    m_store->open_gate();
    loop.join();
    EXPECT_EQ(text_of(waiting.get()), "ok null");
}

// The rows mix secret and credential commands on purpose: they must share one order, not one for
// each kind. The two reads of the key answer "1" and then "2", so a swapped pair of commands shows
// up as a wrong answer.
TEST_F(AuthCommandsTest, VaultCommandsRunInTheOrderThePageSentThem)
{
    const struct {
        const char* command;
        util::Json args;
        const char* answer;
    } cases[] = {
        {"set_auth_secret", {{"key", "app_guest_a"}, {"value", "1"}}, "ok null"},
        {"get_auth_secret", {{"key", "app_guest_a"}}, R"(ok "1")"},
        {"write_auth_credentials", {{"input", {{"accessToken", "a1"}, {"expectedRevision", 0}, {"reason", "login"}}}},
            R"(ok {"revision":1})"},
        {"set_auth_secret", {{"key", "app_guest_a"}, {"value", "2"}}, "ok null"},
        {"read_auth_credentials", util::Json::object(),
            R"(ok {"status":"present","accessToken":"a1","refreshToken":null,"revision":1})"},
        {"get_auth_secret", {{"key", "app_guest_a"}}, R"(ok "2")"},
        {"clear_auth_credentials", {{"input", {{"expectedRevision", 1}, {"reason", "userReset"}}}},
            R"(ok {"revision":2})"},
        {"delete_auth_secret", {{"key", "app_guest_a"}}, "ok null"},
        {"get_auth_secret", {{"key", "app_guest_a"}}, "ok null"},
        {"read_auth_credentials", util::Json::object(), R"(ok {"status":"missing","revision":2})"},
    };
    // Everything is sent while the first store call is held, so each
    // command finds the ones before it queued.
    m_store->close_gate();
    std::vector<std::future<shell::Answer>> answers;
    for (const auto& c : cases)
        answers.push_back(m_shell.invoke("main", c.command, c.args));
    // Returns although the gate is closed, because the vault commands do their store work away
    // from the loop.
    m_shell.run_pending();
    m_store->wait_for_held_calls();
    m_store->open_gate();

    for (std::size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(text_of(answers[i].get()), cases[i].answer) << i << " " << cases[i].command;
    // Only the write and the clear are announced; the secret commands in between leave no event.
    EXPECT_EQ(events(), (Lines{
        R"(* desktop-auth-credentials-changed {"kind":"changed","revision":1,"reason":"login","origin":"main"})",
        R"(* desktop-auth-credentials-changed {"kind":"cleared","revision":2,"reason":"userReset","origin":"main"})",
    }));
}

// The application's opening: the vault managed at once, its store asked in
// the sequence.
class OpeningSequenceTest : public ::testing::Test {
protected:
    // Manages the vault right away but keeps the finish step for later, so each test chooses what
    // is sent before and after it. The factory runs inside open_auth_vault, which is why m_store
    // can be used before the opening is finished.
    OpeningSequenceTest()
    {
        m_shell.set_invoke_handler([this](shell::InvokeRequest& request) { return m_dispatcher.handle(request); });
        auto opened = open_auth_vault(k_service, "/data", [this] {
            auto store = std::make_unique<MemoryCredentialStore>();
            m_store = store.get();
            return store;
        });
        EXPECT_TRUE(opened);
        m_shell.manage(opened->vault);
        m_shell.manage(m_sequence);
        m_finish = std::move(opened->finish);
    }

    // Queues the finish step in the same sequence as the commands and runs it on the blocking
    // pool. A failure code lands in the promise, which can be set once, so a test calls this once.
    void finish_opening()
    {
        m_sequence->finish_opening(m_finish, m_pools.blocking,
            [failed = m_failed](AuthVaultErrorCode code) { failed->set_value(code); });
    }

    fake::LogCapture m_log;
    shell::HeadlessShell m_shell {shell::AppFolders{}};
    dispatch::Pools m_pools;
    dispatch::Dispatcher m_dispatcher {m_shell, k_auth_commands, m_pools};
    std::shared_ptr<VaultSequence> m_sequence = std::make_shared<VaultSequence>();
    OpenedVault::Finish m_finish;
    // Shared with the failure callback, so the promise lives as long as the callback does, even
    // past the fixture.
    std::shared_ptr<std::promise<AuthVaultErrorCode>> m_failed = std::make_shared<std::promise<AuthVaultErrorCode>>();
    MemoryCredentialStore* m_store = nullptr;
};

TEST_F(OpeningSequenceTest, CommandsThatComeWhileTheStoreIsAskedWaitBehindIt)
{
    m_store->close_gate();
    finish_opening();
    // The call held here is the question about persistence, not a read.
    m_store->wait_for_held_calls();

    auto early = m_shell.invoke("main", "read_auth_credentials");
    m_shell.run_pending();
    EXPECT_NE(early.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // No read has reached the store, so the command is waiting in the sequence and not at the
    // gate.
    EXPECT_EQ(m_store->calls(MemoryCredentialStore::Op::Read), 0);

    m_store->open_gate();
    EXPECT_EQ(text_of(early.get()), R"(ok {"status":"missing","revision":0})");
    // The early answer comes after the finish step, so the log line is complete by now and needs
    // no wait of its own.
    EXPECT_EQ(m_log.lines(), Lines{"INFO " + k_log
                                  + ": Persistent authentication credential vault initialized (backend=secret-service, service=app.halvets.desktop)"});
}

// One command is sent before the opening is queued and one after it. The first still runs on the
// store, while the second stays unanswered once the store is refused.
TEST_F(OpeningSequenceTest, AStoreThatIsRefusedIsNeverReached)
{
    m_store->set_persistence({false, "only the session collection"});
    auto early = m_shell.invoke("main", "set_auth_secret", {{"key", "app_guest_a"}, {"value", "s"}});
    m_shell.run_pending();
    finish_opening();
    auto later = m_shell.invoke("main", "get_auth_secret", {{"key", "app_guest_a"}});
    m_shell.run_pending();

    // Waits for the refusal, so the checks below look at the sequence after the opening has
    // failed.
    EXPECT_EQ(m_failed->get_future().get(), AuthVaultErrorCode::BackendNotPersistent);
    EXPECT_EQ(text_of(early.get()), "ok null") << "sent before the opening was queued";
    EXPECT_NE(later.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(m_store->calls(MemoryCredentialStore::Op::Read), 1) << "the early command's read, and no other";
}

// ---------------------------------------------------------------------------
// Opening

class OpenAuthVaultTest : public ::testing::Test {
protected:
    // A native store that reports `persistence`, counting its makings.
    BackendFactory native(Persistence persistence)
    {
        // The counter goes up when the factory is called, not when it is made, so it tells whether
        // the native store was used at all.
        return [this, persistence] {
            ++m_native_made;
            auto store = std::make_unique<MemoryCredentialStore>();
            store->set_persistence(persistence);
            return store;
        };
    }

    fake::LogCapture m_log;
    int m_native_made = 0;
};

// The ending ".dev" alone selects the file, even with nothing in front of it.
TEST_F(OpenAuthVaultTest, DevelopmentIdentifiersUseTheCredentialFile)
{
    for (std::string identifier : {"app.halvets.desktop.dev", ".dev"}) {
        m_log.clear();
        auto vault = open_auth_vault(identifier, "/data/folder", native({}));
        ASSERT_TRUE(vault) << identifier;
        EXPECT_EQ(vault->vault->service(), identifier);
        EXPECT_TRUE(vault->finish());
        EXPECT_EQ(m_log.lines(), Lines{"INFO " + k_log + ": Halvets Dev credential vault initialized (backend=file, service="
                                      + identifier + ", path=/data/folder/dev-credentials.json)"});
    }
    EXPECT_EQ(m_native_made, 0);

    m_log.clear();
    // Without a data folder there is no place for the file, and the opening itself fails instead
    // of the finish step.
    auto no_folder = open_auth_vault("app.halvets.desktop.dev", "", native({}));
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), AuthVaultErrorCode::OpenFailed);
    EXPECT_EQ(m_log.lines(), Lines{});
}

// The ending is compared with its case, so ".DEV" counts as a production identifier and gets the
// native store.
TEST_F(OpenAuthVaultTest, ProductionIdentifiersNeedAPersistentNativeStore)
{
    auto vault = open_auth_vault("app.halvets.desktop.DEV", "/data", native({}));
    ASSERT_TRUE(vault);
    EXPECT_EQ(m_log.lines(), Lines{}) << "nothing is said before the store has been asked";
    EXPECT_TRUE(vault->finish());
    EXPECT_EQ(m_native_made, 1);
    EXPECT_EQ(m_log.lines(), Lines{"INFO " + k_log
                                  + ": Persistent authentication credential vault initialized (backend=secret-service, service=app.halvets.desktop.DEV)"});

    m_log.clear();
    auto session_only = open_auth_vault(k_service, "/data", native({false, "only the session collection"}));
    // Opening succeeds even for a store that does not persist; the refusal comes from finish,
    // where the store is asked.
    ASSERT_TRUE(session_only);
    auto refused = session_only->finish();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AuthVaultErrorCode::BackendNotPersistent);
    EXPECT_EQ(m_log.lines(), Lines{"ERROR " + k_log
                                  + ": Authentication credential backend is unavailable (backend=secret-service, service=app.halvets.desktop): only the session collection"});

    m_log.clear();
    // The last value is the ideographic space, so blank means Unicode white space and not just
    // ASCII.
    for (std::string blank : {"", " \t", "\u3000"}) {
        auto refused = open_auth_vault(blank, "/data", native({}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), AuthVaultErrorCode::InvalidService);
    }
    EXPECT_EQ(m_log.lines(), Lines{});
}

} // namespace
} // namespace auth
