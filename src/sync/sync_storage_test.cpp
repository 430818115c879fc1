/*
 * Checks the sync store's rules on databases held in memory: which input it refuses and in what
 * order, how the parts of a change combine, and what is left after a failure. Each test gets a
 * fresh store from the fixture, changes it through apply, clear or clear_except, and reads it back
 * with load. Where a state can't be reached through those calls, such as a full database,
 * malformed rows or a poisoned lock, SyncStorageTestAccess works on the connection directly. Tests
 * whose cases would disturb one another open a store for each case.
 */
#include "sync/sync_storage.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync/testing/storage_access.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace sync_storage {
namespace {

using records::SyncLaneChange;
using records::SyncLaneSnapshot;
using records::SyncMetaEntry;
using records::SyncRecord;

// Takes results without a value. A load is first passed through map with a lambda that drops the
// snapshot.
std::string message_of(const Result<void>& result) { return result ? std::string("<ok>") : result.error().message(); }

// `times` counts copies of the unit, not bytes: a two-byte unit repeated 256 times gives 512
// bytes.
std::string repeat(std::string_view unit, std::size_t times)
{
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

// The length is given because a string made from the bare literal would stop at the NUL and be
// "a", a valid key.
const std::string k_nul_key("a\0b", 3);

class SyncStorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = SyncStorage::open_in_memory();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // m_store.
        ASSERT_THAT(opened, IsOk());
        m_store = std::move(*opened);
    }

    // A failed load is recorded and gives an empty snapshot, so the test goes on to its own
    // comparisons.
    SyncLaneSnapshot load(std::string_view lane = "notes", std::string_view scope = "ws-1")
    {
        auto snapshot = m_store->load(lane, scope);
        EXPECT_THAT(snapshot, IsOk());
        return snapshot ? *snapshot : SyncLaneSnapshot{};
    }

    void apply_ok(const SyncLaneChange& change, std::string_view lane = "notes", std::string_view scope = "ws-1")
    {
        auto applied = m_store->apply(lane, scope, change);
        // On failure this returns from the helper alone. The test is marked as failed but
        // continues.
        ASSERT_THAT(applied, IsOk());
    }

    // Two records and one meta entry in notes/ws-1.
    void seed()
    {
        SyncLaneChange change;
        change.put = {{"a", "1"}, {"b", "2"}};
        change.meta = {{"cursor", "7"}};
        apply_ok(change);
    }

    std::unique_ptr<SyncStorage> m_store;
};

TEST_F(SyncStorageTest, KeyRuleLimits)
{
    // The limit is 512 bytes, not characters: 256 two-byte characters make exactly 512 and pass,
    // while 200 three-byte ones make 600 and fail. Empty text and a NUL at any place are refused
    // too.
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"x", true},
        {repeat("x", 512), true},
        {repeat("\xC3\xA9", 256), true},     // 512 bytes in 256 characters
        {"", false},
        {repeat("x", 513), false},
        {repeat("\xE2\x82\xAC", 200), false}, // 600 bytes in 200 characters
        {k_nul_key, false},
        {std::string("\0", 1), false},
    };
    // `name` is the word expected in the error. Keys to put and keys to delete share "record key",
    // so both are reported alike.
    struct Field {
        const char* name;
        std::function<Result<void>(SyncStorage&, const std::string&)> call;
    } fields[] = {
        {"lane", [](SyncStorage& s, const std::string& t) { return s.apply(t, "s", {}); }},
        {"scope", [](SyncStorage& s, const std::string& t) { return s.apply("l", t, {}); }},
        {"record key", [](SyncStorage& s, const std::string& t) {
             SyncLaneChange c;
             c.put = {{t, "v"}};
             return s.apply("l", "s", c);
         }},
        {"record key", [](SyncStorage& s, const std::string& t) {
             SyncLaneChange c;
             c.delete_keys = {t};
             return s.apply("l", "s", c);
         }},
        {"meta key", [](SyncStorage& s, const std::string& t) {
             SyncLaneChange c;
             // A null value asks for a deletion, and the key is checked even so.
             c.meta = {{t, std::nullopt}};
             return s.apply("l", "s", c);
         }},
        {"lane", [](SyncStorage& s, const std::string& t) { return s.load(t, "s").map([](auto&&) {}); }},
        {"scope", [](SyncStorage& s, const std::string& t) { return s.load("l", t).map([](auto&&) {}); }},
        {"lane", [](SyncStorage& s, const std::string& t) { return s.clear(t, "s"); }},
        {"scope", [](SyncStorage& s, const std::string& t) { return s.clear("l", t); }},
        {"lane", [](SyncStorage& s, const std::string& t) { return s.clear_except(t, "s"); }},
        {"scope", [](SyncStorage& s, const std::string& t) { return s.clear_except("l", t); }},
    };
    // Every operation is tried with every text. The valid calls leave rows in the shared store,
    // which doesn't matter, as just the messages are compared.
    for (const auto& field : fields) {
        for (const auto& c : cases) {
            auto got = message_of(field.call(*m_store, c.text));
            // An empty lane, for example, has to give "Invalid sync storage lane."
            auto expected = c.valid ? std::string("<ok>") : "Invalid sync storage " + std::string(field.name) + ".";
            EXPECT_EQ(got, expected) << field.name << " of " << c.text.size() << " bytes";
        }
    }
}

TEST_F(SyncStorageTest, PayloadLimits)
{
    const std::string at_limit(k_max_value_bytes, 'v');
    // One byte over is enough to be refused, and exactly k_max_value_bytes still passes.
    const std::string over_limit(k_max_value_bytes + 1, 'v');
    struct Case {
        const char* name;
        SyncLaneChange change;
        const char* expected;
    } cases[] = {
        {"record at limit", {false, {{"r", at_limit}}, {}, {}}, "<ok>"},
        {"meta at limit", {false, {}, {}, {{"m", at_limit}}}, "<ok>"},
        {"record over limit", {false, {{"r", over_limit}}, {}, {}}, "Sync storage record exceeds the payload limit."},
        {"meta over limit", {false, {}, {}, {{"m", over_limit}}}, "Sync storage meta value exceeds the payload limit."},
        {"null meta is not measured", {false, {}, {}, {{"m", std::nullopt}}}, "<ok>"},
    };
    for (const auto& c : cases) {
        auto store = SyncStorage::open_in_memory().value();
        EXPECT_EQ(message_of(store->apply("l", "s", c.change)), c.expected) << c.name;
    }

    // The limit holds for each value by itself: a record and a meta value that are both at the
    // limit fit in one change and come back at full length.
    auto store = SyncStorage::open_in_memory().value();
    ASSERT_TRUE(store->apply("l", "s", {false, {{"r", at_limit}}, {}, {{"m", at_limit}}}));
    auto snapshot = store->load("l", "s").value();
    ASSERT_EQ(snapshot.records.size(), 1u);
    EXPECT_EQ(snapshot.records[0].value.size(), k_max_value_bytes);
    ASSERT_EQ(snapshot.meta.size(), 1u);
    EXPECT_EQ(snapshot.meta[0].value.size(), k_max_value_bytes);
}

TEST_F(SyncStorageTest, FirstFailingCheckDecidesAndNothingIsWritten)
{
    // Rows have to be there first, or a refused change that had deleted something would go
    // unnoticed.
    seed();
    const std::string over_limit(k_max_value_bytes + 1, 'v');
    // Most cases carry two faults, and the message shows which is found first: lane, scope, puts,
    // deletes, then meta, with a key before its value. The malformed texts differ in kind: \xff
    // occurs nowhere in UTF-8, \xc3 needs a continuation byte and gets "(", \xed\xa0\x80 encodes a
    // surrogate, and \x80 is a continuation byte without a start.
    struct Case {
        const char* name;
        std::string lane;
        std::string scope;
        SyncLaneChange change;
        const char* expected;
    } cases[] = {
        {"scope before payload", "notes", "", {false, {{"r", over_limit}}, {}, {}}, "Invalid sync storage scope."},
        {"lane before scope", "", "", {}, "Invalid sync storage lane."},
        {"earlier puts are not written", "notes", "ws-1", {true, {{"a", "new"}, {"z", over_limit}}, {}, {}},
            "Sync storage record exceeds the payload limit."},
        {"put key before its payload", "notes", "ws-1", {false, {{"", over_limit}}, {}, {}},
            "Invalid sync storage record key."},
        {"puts before deletes", "notes", "ws-1", {false, {{"a", over_limit}}, {""}, {}},
            "Sync storage record exceeds the payload limit."},
        {"deletes before meta", "notes", "ws-1", {false, {}, {""}, {{"", std::nullopt}}},
            "Invalid sync storage record key."},
        {"meta key before its value", "notes", "ws-1", {false, {}, {}, {{"", over_limit}}},
            "Invalid sync storage meta key."},
        // Stored text is read back as UTF-8: anything else would fail every later load.
        {"record key not UTF-8", "notes", "ws-1", {false, {{"k\xff", "v"}}, {}, {}}, "Invalid sync storage record key."},
        {"record value not UTF-8", "notes", "ws-1", {true, {{"k", "\xc3("}}, {}, {}},
            "Invalid sync storage record value."},
        {"meta key not UTF-8", "notes", "ws-1", {false, {}, {}, {{"\xed\xa0\x80", "v"}}}, "Invalid sync storage meta key."},
        {"meta value not UTF-8", "notes", "ws-1", {false, {{"k", "v"}}, {}, {{"m", "\x80"}}},
            "Invalid sync storage meta value."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_of(m_store->apply(c.lane, c.scope, c.change)), c.expected) << c.name;

    // One refused case had replace set and a valid put of "a" before the faulty one. Neither the
    // deletion nor the new value may show here.
    auto snapshot = load();
    EXPECT_EQ(snapshot.records, (std::vector<SyncRecord>{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(snapshot.meta, (std::vector<SyncRecord>{{"cursor", "7"}}));
}

TEST_F(SyncStorageTest, EmptyScopeLoadsEmpty)
{
    // A lane and scope that were never written are no error: load succeeds with nothing in it.
    auto snapshot = load("nothing", "here");
    EXPECT_TRUE(snapshot.meta.empty());
    EXPECT_TRUE(snapshot.records.empty());
}

TEST_F(SyncStorageTest, DeletesRunBeforePutsAndLaterEntriesWin)
{
    seed();
    SyncLaneChange change;
    // "missing" has no row, and deleting it is not a failure.
    change.delete_keys = {"a", "b", "missing"};
    // "a" is deleted and put in the same change and survives with the new value, which it would
    // not if the deletes ran last. "c" is put twice and keeps "second".
    change.put = {{"a", "put-after-delete"}, {"c", "first"}, {"c", "second"}};
    // Meta entries run in order: "cursor" ends at 9, "x" is set and then removed by its null, and
    // the null for "gone" has nothing to remove.
    change.meta = {{"cursor", "8"}, {"cursor", "9"}, {"gone", std::nullopt}, {"x", "1"}, {"x", std::nullopt}};
    apply_ok(change);

    auto snapshot = load();
    EXPECT_EQ(snapshot.records, (std::vector<SyncRecord>{{"a", "put-after-delete"}, {"c", "second"}}));
    EXPECT_EQ(snapshot.meta, (std::vector<SyncRecord>{{"cursor", "9"}}));
}

TEST_F(SyncStorageTest, ReplaceLeavesExactlyTheChangeInThatScope)
{
    seed();
    // The neighbours differ from notes/ws-1 in scope alone or in lane alone, so a delete that
    // matched just one of the two would be caught.
    apply_ok({false, {{"other", "o"}}, {}, {{"m", "o"}}}, "notes", "ws-2");
    apply_ok({false, {{"a", "other-lane"}}, {}, {}}, "tasks", "ws-1");

    // In a replace a null meta entry simply leaves no row, so "dropped" is missing from the
    // result.
    apply_ok({true, {{"n", "new"}}, {}, {{"kept", "1"}, {"dropped", std::nullopt}}});

    auto snapshot = load();
    EXPECT_EQ(snapshot.records, (std::vector<SyncRecord>{{"n", "new"}}));
    EXPECT_EQ(snapshot.meta, (std::vector<SyncRecord>{{"kept", "1"}}));
    EXPECT_EQ(load("notes", "ws-2").records, (std::vector<SyncRecord>{{"other", "o"}}));
    EXPECT_EQ(load("notes", "ws-2").meta, (std::vector<SyncRecord>{{"m", "o"}}));
    EXPECT_EQ(load("tasks", "ws-1").records, (std::vector<SyncRecord>{{"a", "other-lane"}}));
}

TEST_F(SyncStorageTest, ClearEmptiesOnlyThatLaneAndScope)
{
    seed();
    apply_ok({false, {{"other", "o"}}, {}, {{"m", "o"}}}, "notes", "ws-2");

    ASSERT_TRUE(m_store->clear("notes", "ws-1"));
    // Clearing a scope without rows succeeds.
    ASSERT_TRUE(m_store->clear("notes", "never-written"));

    auto cleared = load();
    EXPECT_TRUE(cleared.records.empty());
    EXPECT_TRUE(cleared.meta.empty());
    EXPECT_EQ(load("notes", "ws-2").records.size(), 1u);
    EXPECT_EQ(load("notes", "ws-2").meta.size(), 1u);
}

TEST_F(SyncStorageTest, ClearExceptKeepsOneScopeOfTheLane)
{
    // Each scope stores its own name as the value, so the check on "keep" also shows whose rows
    // were kept.
    for (auto scope : {"keep", "drop-1", "drop-2"})
        apply_ok({false, {{"r", scope}}, {}, {{"m", scope}}}, "notes", scope);
    // Same scope name in another lane: it has to outlast both calls to clear_except.
    apply_ok({false, {{"r", "x"}}, {}, {{"m", "x"}}}, "tasks", "drop-1");

    ASSERT_TRUE(m_store->clear_except("notes", "keep"));

    EXPECT_EQ(load("notes", "keep").records, (std::vector<SyncRecord>{{"r", "keep"}}));
    EXPECT_EQ(load("notes", "keep").meta, (std::vector<SyncRecord>{{"m", "keep"}}));
    for (auto scope : {"drop-1", "drop-2"}) {
        EXPECT_TRUE(load("notes", scope).records.empty()) << scope;
        EXPECT_TRUE(load("notes", scope).meta.empty()) << scope;
    }
    EXPECT_EQ(load("tasks", "drop-1").records.size(), 1u);

    // The scope to keep needn't exist. With no rows to match, the whole lane is emptied, "keep"
    // included.
    ASSERT_TRUE(m_store->clear_except("notes", "holds-nothing"));
    EXPECT_TRUE(load("notes", "keep").records.empty());
    EXPECT_EQ(load("tasks", "drop-1").records.size(), 1u);
}

TEST_F(SyncStorageTest, KeysLoadInByteOrderAndValuesUnchanged)
{
    // A NUL is refused in keys but allowed in values, and all three bytes have to come back.
    const std::string with_nul("x\0y", 3);
    apply_ok({false,
        {{"a", "{\"quoted\":\"\\u00e9\"}"}, {"B", "\xF0\x9F\x98\x80"}, {"Z", with_nul}, {"\xC3\xA9", ""}, {"aa", " "}},
        {}, {{"z", "1"}, {"A", "2"}, {"_", "3"}}});

    auto snapshot = load();
    EXPECT_EQ(snapshot.records, (std::vector<SyncRecord>{{"B", "\xF0\x9F\x98\x80"}, {"Z", with_nul},
                                    {"a", "{\"quoted\":\"\\u00e9\"}"}, {"aa", " "}, {"\xC3\xA9", ""}}));
    EXPECT_EQ(snapshot.meta, (std::vector<SyncRecord>{{"A", "2"}, {"_", "3"}, {"z", "1"}}));
}

TEST_F(SyncStorageTest, FailureInTheMiddleOfAChangeLeavesNoTrace)
{
    seed();
    auto pages = SyncStorageTestAccess::query(*m_store, "PRAGMA page_count");
    ASSERT_TRUE(pages);
    // Leaves room for four more pages. The change needs 200 * 4096 = 819,200 bytes, and four pages
    // hold 262,144 at SQLite's largest page size, so it fails after the replace has deleted rows
    // and some puts have run.
    ASSERT_TRUE(SyncStorageTestAccess::exec(*m_store, "PRAGMA max_page_count = " + std::to_string(std::stoi(*pages) + 4)));

    SyncLaneChange big;
    big.replace = true;
    for (int i = 0; i < 200; ++i)
        big.put.push_back({"k" + std::to_string(i), std::string(4096, 'x')});
    big.meta = {{"cursor", "big"}};
    EXPECT_EQ(message_of(m_store->apply("notes", "ws-1", big)), "database or disk is full");

    auto snapshot = load();
    EXPECT_EQ(snapshot.records, (std::vector<SyncRecord>{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(snapshot.meta, (std::vector<SyncRecord>{{"cursor", "7"}}));

    // Still usable: a change that fits is applied.
    apply_ok({false, {{"c", "3"}}, {"a"}, {}});
    // The page limit is still in force here, and the small change fits under it.
    EXPECT_EQ(load().records, (std::vector<SyncRecord>{{"b", "2"}, {"c", "3"}}));
}

TEST_F(SyncStorageTest, RowsThatAreNotUtf8TextFailTheLoad)
{
    // Written with plain SQL because apply would refuse such text. C328 is a two-byte start
    // followed by "(", and X'00' is a blob, which SQLite leaves a blob even in a text column. The
    // error names the column at fault.
    struct Case {
        const char* sql;
        const char* expected;
    } cases[] = {
        {"INSERT INTO sync_records VALUES ('l', 's', 'k', CAST(X'C328' AS TEXT))",
            "Stored sync column payload is not valid UTF-8."},
        {"INSERT INTO sync_records VALUES ('l', 's', 'k', X'00')", "Stored sync column payload does not hold text."},
        {"INSERT INTO sync_meta VALUES ('l', 's', CAST(X'FF' AS TEXT), 'v')",
            "Stored sync column meta_key is not valid UTF-8."},
        {"INSERT INTO sync_records VALUES ('l', 's', 'k', 12)", "<ok>"}, // text affinity stores "12"
    };
    for (const auto& c : cases) {
        auto store = SyncStorage::open_in_memory().value();
        // The valid row beside the bad one shows that load fails as a whole and does not return
        // the rows it could read.
        ASSERT_TRUE(store->apply("l", "s", {false, {{"good", "1"}}, {}, {}}));
        ASSERT_TRUE(SyncStorageTestAccess::exec(*store, c.sql)) << c.sql;
        auto snapshot = store->load("l", "s");
        EXPECT_EQ(snapshot ? std::string("<ok>") : snapshot.error().message(), c.expected) << c.sql;
    }
}

TEST_F(SyncStorageTest, PoisonedLockRefusesEveryOperationAfterItsChecks)
{
    seed();
    // It throws, so there is no result to look at.
    EXPECT_THROW((void)SyncStorageTestAccess::with_connection(*m_store,
                     [](sqlite3*) -> Result<void> { throw std::runtime_error("unexpected"); }),
        std::runtime_error);

    EXPECT_EQ(message_of(m_store->load("notes", "ws-1").map([](auto&&) {})), k_poisoned_message);
    EXPECT_EQ(message_of(m_store->apply("notes", "ws-1", {})), k_poisoned_message);
    EXPECT_EQ(message_of(m_store->clear("notes", "ws-1")), k_poisoned_message);
    EXPECT_EQ(message_of(m_store->clear_except("notes", "ws-1")), k_poisoned_message);
    // Arguments are checked before the lock is looked at, so bad input gets its own message even
    // from a poisoned store.
    EXPECT_EQ(message_of(m_store->load("", "ws-1").map([](auto&&) {})), "Invalid sync storage lane.");
    EXPECT_EQ(message_of(m_store->apply("notes", "ws-1", {false, {{"k", std::string(k_max_value_bytes + 1, 'v')}}, {}, {}})),
        "Sync storage record exceeds the payload limit.");
}

} // namespace
} // namespace sync_storage
