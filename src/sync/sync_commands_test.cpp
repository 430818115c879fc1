/*
 * Drives the four sync storage commands from a page's call to its answer, through a headless
 * shell, a dispatcher and an in-memory store. Each call names the window label it comes from,
 * which decides whether it is served. The tests pin the order of the checks by spoiling a call and
 * seeing which message wins: arguments first, then the caller, then the store's key rule, then its
 * lock. The fixture shares m_store with the commands, so tests can fill or inspect it without a
 * call.
 */
#include "sync/sync_commands.h"

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/headless/headless_shell.h"
#include "sync/sync_storage.h"
#include "sync/testing/storage_access.h"

namespace sync_storage {
namespace {

using util::Json;

constexpr const char* k_refusal = "Only the desktop sync host may access sync storage.";

class SyncCommandsTest : public ::testing::Test {
protected:
    SyncCommandsTest()
        : m_shell(shell::AppFolders{})
        , m_dispatcher(m_shell, k_sync_commands, m_pools)
    {
        m_shell.set_invoke_handler([this](shell::InvokeRequest& request) { return m_dispatcher.handle(request); });
        m_store = SyncStorage::open_in_memory().value();
        m_shell.manage(m_store);
    }

    shell::Answer call(const std::string& label, const std::string& command, Json args)
    {
        auto answer = m_shell.invoke(label, command, std::move(args));
        m_shell.run_pending();
        return answer.get();
    }

    // The answer as the page would see it: the JSON text, or the message.
    std::string outcome(const std::string& label, const std::string& command, Json args)
    {
        auto answer = call(label, command, std::move(args));
        if (answer.ok)
            return answer.json;
        // A failure arrives as a JSON string; unwrapping it lets tests compare the bare message.
        // Other JSON is returned as it came.
        auto value = util::parse_json(answer.json);
        return value && value->is_string() ? value->get<std::string>() : answer.json;
    }

    std::string load_text(const std::string& lane = "notes", const std::string& scope = "ws-1")
    {
        return outcome("sync-host", "sync_storage_load", {{"lane", lane}, {"scope", scope}});
    }

    // Fills two scopes of one lane directly through the store, so a test can tell whether a
    // command touched only the scope it should.
    void seed()
    {
        ASSERT_TRUE(m_store->apply("notes", "ws-1", {false, {{"a", "1"}}, {}, {{"m", "x"}}}));
        ASSERT_TRUE(m_store->apply("notes", "ws-2", {false, {{"b", "2"}}, {}, {}}));
    }

    // The order matters: the dispatcher is built from the shell and the pools, so both are
    // declared before it and outlive it.
    shell::HeadlessShell m_shell;
    dispatch::Pools m_pools;
    dispatch::Dispatcher m_dispatcher;
    std::shared_ptr<SyncStorage> m_store;
};

struct CommandCase {
    const char* command;
    Json args;
};

// Complete arguments for each command; tests copy them and spoil one key. The clearing entries aim
// at the data of seed(): keeping "other" would spare neither ws-1 nor ws-2.
const CommandCase k_calls[] = {
    {"sync_storage_load", {{"lane", "notes"}, {"scope", "ws-1"}}},
    {"sync_storage_apply", {{"lane", "notes"}, {"scope", "ws-1"}, {"change", {{"replace", true}}}}},
    {"sync_storage_clear", {{"lane", "notes"}, {"scope", "ws-1"}}},
    {"sync_storage_clear_except", {{"lane", "notes"}, {"keepScope", "other"}}},
};

TEST_F(SyncCommandsTest, OnlyTheSyncHostIsServedAndTheStoreIsUntouched)
{
    seed();
    const std::string before = load_text() + load_text("notes", "ws-2");
    // Three of these are near misses of sync-host: other case, a trailing space, a letter short.
    // The comparison is exact, so they are refused like any other window.
    for (const auto* label : {"main", "Sync-Host", "sync-host ", "sync-hos", "settings"}) {
        for (const auto& c : k_calls) {
            EXPECT_EQ(outcome(label, c.command, c.args), k_refusal) << c.command << " from " << label;
            // The key rule of the store is never reached.
            auto bad = c.args;
            bad["lane"] = "";
            EXPECT_EQ(outcome(label, c.command, bad), k_refusal) << c.command << " from " << label;
        }
    }
    EXPECT_EQ(load_text() + load_text("notes", "ws-2"), before);
}

// The calls come from main, which would be refused, yet the answer names the missing key because
// the commands read their arguments first. Each key is erased from a copy, since the loop is still
// iterating over c.args.
TEST_F(SyncCommandsTest, ArgumentsAreReadBeforeTheCallerCheck)
{
    for (const auto& c : k_calls) {
        for (const auto& key : c.args.items()) {
            auto args = c.args;
            args.erase(key.key());
            std::string name = c.command;
            EXPECT_EQ(outcome("main", name, args),
                "invalid args `" + key.key() + "` for command `" + name + "`: command " + name
                    + " missing required key " + key.key())
                << name;
        }
    }
    EXPECT_EQ(outcome("main", "sync_storage_load", {{"lane", 5}, {"scope", "s"}}).rfind("invalid args `lane`", 0), 0u);
}

// An exception thrown inside with_connection leaves the store answering that its lock is poisoned.
// main still gets the refusal, so its call stops earlier; an empty lane from sync-host gets the
// lane message, so keys are checked before the lock.
TEST_F(SyncCommandsTest, CallerCheckRunsBeforeTheLockIsTaken)
{
    // It throws, so there is no result to look at.
    EXPECT_THROW((void)SyncStorageTestAccess::with_connection(*m_store,
                     [](sqlite3*) -> Result<void> { throw std::runtime_error("unexpected"); }),
        std::runtime_error);

    for (const auto& c : k_calls) {
        EXPECT_EQ(outcome("main", c.command, c.args), k_refusal) << c.command;
        EXPECT_EQ(outcome("sync-host", c.command, c.args), "Sync storage lock is poisoned.") << c.command;
        auto bad = c.args;
        bad["lane"] = "";
        EXPECT_EQ(outcome("sync-host", c.command, bad), "Invalid sync storage lane.") << c.command;
    }
}

TEST_F(SyncCommandsTest, LoadAnswersTheSnapshotMetaFirst)
{
    EXPECT_EQ(load_text("empty", "scope"), R"({"meta":[],"records":[]})");

    // put takes records both as objects and as [key, value] pairs. The snapshot lists B before a
    // although a was put first, and a value that is itself JSON text stays a string.
    auto applied = outcome("sync-host", "sync_storage_apply", util::parse_json(R"({"lane":"notes","scope":"ws-1",
        "change":{"put":[{"key":"a","value":"{\"x\":1}"},["B","2"]],"meta":[["cursor","7"]]}})").value());
    EXPECT_EQ(applied, "null");
    EXPECT_EQ(load_text(), R"({"meta":[{"key":"cursor","value":"7"}],"records":[{"key":"B","value":"2"},)"
                           R"({"key":"a","value":"{\"x\":1}"}]})");
}

TEST_F(SyncCommandsTest, ChangeCommandsAnswerNullAndKeepOtherScopes)
{
    seed();
    const std::string ws1 = load_text();
    const std::string ws2 = load_text("notes", "ws-2");

    EXPECT_EQ(outcome("sync-host", "sync_storage_apply", {{"lane", "notes"}, {"scope", "ws-1"}, {"change", Json::object()}}),
        "null");
    EXPECT_EQ(load_text(), ws1);

    EXPECT_EQ(outcome("sync-host", "sync_storage_clear", {{"lane", "notes"}, {"scope", "ws-1"}}), "null");
    EXPECT_EQ(load_text(), R"({"meta":[],"records":[]})");
    EXPECT_EQ(load_text("notes", "ws-2"), ws2);

    // ws-1 is already empty by now; naming it as the scope to keep must still clear ws-2.
    EXPECT_EQ(outcome("sync-host", "sync_storage_clear_except", {{"lane", "notes"}, {"keepScope", "ws-1"}}), "null");
    EXPECT_EQ(load_text("notes", "ws-2"), R"({"meta":[],"records":[]})");
}

TEST_F(SyncCommandsTest, StoreFailuresPassThroughUnchanged)
{
    // keepScope falls under the same length rule and message as scope. The value in the second
    // call is one byte over the limit.
    EXPECT_EQ(outcome("sync-host", "sync_storage_clear_except",
                  {{"lane", "notes"}, {"keepScope", std::string(513, 's')}}),
        "Invalid sync storage scope.");
    EXPECT_EQ(outcome("sync-host", "sync_storage_apply",
                  {{"lane", "notes"}, {"scope", "ws-1"},
                      {"change", {{"meta", {{{"key", "m"}, {"value", std::string(k_max_value_bytes + 1, 'v')}}}}}}}),
        "Sync storage meta value exceeds the payload limit.");
}

TEST_F(SyncCommandsTest, ConcurrentAppliesBothComplete)
{
    // Different prefixes keep the two sets of keys apart, so 2 x 5000 records must remain; a lost
    // write would show as fewer. Both calls are made before either answer is awaited, so their
    // work may overlap.
    auto change = [](const std::string& prefix) {
        Json put = Json::array();
        for (int i = 0; i < 5000; ++i)
            put.push_back({{"key", prefix + std::to_string(i)}, {"value", std::string(256, 'p')}});
        return Json{{"lane", "notes"}, {"scope", "ws-1"}, {"change", {{"put", put}}}};
    };
    auto first = m_shell.invoke("sync-host", "sync_storage_apply", change("first-"));
    auto second = m_shell.invoke("sync-host", "sync_storage_apply", change("second-"));
    m_shell.run_pending();

    for (auto* answer : {&first, &second}) {
        auto got = answer->get();
        EXPECT_TRUE(got.ok) << got.json;
        EXPECT_EQ(got.json, "null");
    }
    EXPECT_EQ(m_store->load("notes", "ws-1").value().records.size(), 10'000u);
}

TEST_F(SyncCommandsTest, WithoutTheStoreTheStateMessageAnswers)
{
    // The fixture's shell already manages a store, so this needs a shell of its own. The answer is
    // compared as raw JSON here, hence dump(), which adds the quotes.
    shell::HeadlessShell bare(shell::AppFolders{});
    dispatch::Pools pools;
    dispatch::Dispatcher dispatcher(bare, k_sync_commands, pools);
    bare.set_invoke_handler([&](shell::InvokeRequest& request) { return dispatcher.handle(request); });
    auto answer = bare.invoke("sync-host", "sync_storage_load", {{"lane", "l"}, {"scope", "s"}});
    bare.run_pending();
    auto got = answer.get();
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.json, Json("state not managed for field `storage` on command `sync_storage_load`. You must call "
                             "`.manage()` before using this command")
                            .dump());
}

} // namespace
} // namespace sync_storage
