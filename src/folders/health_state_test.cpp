/*
 * Tests the scope keys, the JSON equality and the health state command, the last through a command
 * rig over a store in a temporary folder. Delayed saves are put off for an hour, so a test can
 * compare what the store holds, seen through "read", with what was saved at once, seen by reading
 * the file directly. Further tests put something unusable where the file belongs, fill the file to
 * its size limit, and queue calls behind a held lock to check their order.
 */
#include "folders/health_state.h"

#include <chrono>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "folders/folder_state_commands.h"
#include "folders/testing/support.h"
#include "util/atomic_file.h"
#include "util/read_file.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace folders {
namespace {

namespace fs = std::filesystem;
using testing::CommandRig;
using testing::Reply;

TEST(HealthEntryKeyTest, IsTheCompactArrayWithOnlyTheNeededEscapes)
{
    struct Case {
        std::string name_space;
        std::string key;
        std::string entry;
    };
    const Case cases[] = {
        {"a", "b", R"(["a","b"])"},
        {"a,b", "c", R"(["a,b","c"])"},
        {"a", "b,c", R"(["a","b,c"])"},
        {"q\"", "back\\slash", R"(["q\"","back\\slash"])"},
        {std::string("\b\t\n\f\r", 5), std::string("\x01\x1f", 2), R"(["\b\t\n\f\r","\u0001\u001f"])"},
        {"a/b\x7f", "h\xc3\xa9\xe2\x80\xa8", "[\"a/b\x7f\",\"h\xc3\xa9\xe2\x80\xa8\"]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(health_entry_key(c.name_space, c.key), c.entry) << c.entry;
}

TEST(HealthEntryKeyTest, ObservationKeysStartWithTheExactPrefix)
{
    for (const char* key : {"observation:", "observation:last-run"})
        EXPECT_TRUE(is_observation_key(key)) << key;
    // Near misses: no colon, another letter case, a leading space, and the prefix in the middle.
    for (const char* key : {"observation", "Observation:x", " observation:x", "x:observation:"})
        EXPECT_FALSE(is_observation_key(key)) << key;
}

TEST(SameJsonValueTest, TellsNumberKindsApartAndIgnoresMemberOrder)
{
    auto json = [](const char* text) { return util::parse_json(text).value(); };
    struct Case {
        Json a;
        Json b;
        bool same;
    };
    // The second row pairs a parsed 1, stored unsigned, with a signed 1. The value
    // 18446744073709551615 is the largest 64-bit unsigned integer and does not fit a signed one.
    // -0.0 is a double, so it differs from the integer 0 although the two are numerically equal.
    const Case cases[] = {
        {json("1"), json("1.0"), false},
        {json("1"), Json(std::int64_t {1}), true},
        {json("-1"), json("-1"), true},
        {json("-1"), json("-1.0"), false},
        {json("0"), json("-0.0"), false},
        {json("1.5"), json("1.50"), true},
        {json("18446744073709551615"), json("18446744073709551615"), true},
        {json("null"), json("false"), false},
        {json("\"1\""), json("1"), false},
        {json("[1,2]"), json("[1,2]"), true},
        {json("[1,2]"), json("[2,1]"), false},
        {json("[1]"), json("[1.0]"), false},
        {json(R"({"a":1,"b":{"c":[true]}})"), json(R"({"b":{"c":[true]},"a":1})"), true},
        {json(R"({"a":1})"), json(R"({"a":1.0})"), false},
        {json(R"({"a":1})"), json(R"({"a":1,"b":null})"), false},
        {json(R"({"a":null})"), json(R"({"b":null})"), false},
    };
    // Both directions are checked because the object comparison walks `a` and looks names up in
    // `b`. Without its size test, {"a":1} would match {"a":1,"b":null} one way round and not the
    // other.
    for (const auto& c : cases) {
        EXPECT_EQ(same_json_value(c.a, c.b), c.same) << c.a.dump() << " vs " << c.b.dump();
        EXPECT_EQ(same_json_value(c.b, c.a), c.same) << c.b.dump() << " vs " << c.a.dump();
    }
}

class HealthStateTest : public ::testing::Test {
protected:
    HealthStateTest()
    {
        // A delayed save that never comes within a test: only the saves
        // made at once reach the file.
        m_options.save_delay = std::chrono::hours(1);
        // Small enough that a file at the limit is quick to write and read.
        m_options.file_limit = std::size_t {256} << 10;
        // The options are filled in before the store set is built from them.
        m_stores = std::make_shared<util::KvStores>(m_dir.path(), m_options);
        m_health = std::make_shared<CodingFolderHealth>(m_stores);
        // The command looks its state up in the shell, so this has to happen before the first
        // call.
        m_rig.shell().manage(m_health);
    }

    // Leaves "value" out of the arguments when none is given; passing Json(nullptr) sends an
    // explicit null instead, which lets a test try both forms.
    Reply op(const std::string& operation, const std::string& key = "k", std::optional<Json> value = std::nullopt,
        const std::string& name_space = "ns")
    {
        Json args = {{"namespace", name_space}, {"key", key}, {"operation", operation}};
        if (value)
            args["value"] = *value;
        return m_rig.call("coding_folder_health_state", std::move(args));
    }

    fs::path file() const { return m_dir.path() / k_health_state_file; }

    // The file as it is on disk: {} when there is none.
    Json on_disk() const
    {
        auto text = util::read_file(file(), util::k_store_file_limit);
        // A failed read also gives {}, so tests that need the file to be absent check for its
        // existence.
        if (!text)
            return Json::object();
        return util::parse_json(*text).value();
    }

    // Members are destroyed in reverse order: the rig goes first, then the health state and the
    // stores, and the folder last, after its users.
    testing::TempDir m_dir;
    util::KvStore::Options m_options;
    std::shared_ptr<util::KvStores> m_stores;
    std::shared_ptr<CodingFolderHealth> m_health;
    CommandRig m_rig {k_folder_state_commands};
};

TEST_F(HealthStateTest, ReadWriteAndClaimOfOneScope)
{
    EXPECT_EQ(op("read").text, "null");
    // Creates an entry holding null. The reads before and after it both answer null, so the claim
    // and the file are what show that the entry now exists.
    EXPECT_EQ(op("write").text, "null");
    EXPECT_EQ(op("read").text, "null");
    EXPECT_EQ(op("claim", "k", true).text, "false") << "an entry holding null exists";
    EXPECT_EQ(on_disk(), Json({{R"(["ns","k"])", nullptr}}));

    // Without a value a claim stores true. The second claim brings 7, is refused, and leaves the
    // first value in place.
    EXPECT_EQ(op("claim", "once").text, "true");
    EXPECT_EQ(op("claim", "once", 7).text, "false");
    EXPECT_EQ(op("read", "once").text, "true");

    Json object = util::parse_json(R"({"z":[1,2.5,"x"],"a":{"b":null}})").value();
    EXPECT_EQ(op("claim", "object", object).text, "true");
    // Members come back sorted by name, so "a" precedes "z" whatever the order sent.
    EXPECT_EQ(op("read", "object").text, R"({"a":{"b":null},"z":[1,2.5,"x"]})");
    // The null arrives as a missing value, so the claim falls back to storing true.
    EXPECT_EQ(op("claim", "null-value", Json(nullptr)).text, "true") << "a null value is no value";
    EXPECT_EQ(op("read", "null-value").text, "true");

    // Scopes whose parts hold the separator stay apart.
    EXPECT_EQ(op("write", "c", 1, "a,b").text, "null");
    EXPECT_EQ(op("read", "b,c", std::nullopt, "a").text, "null");
    EXPECT_EQ(op("read", "c", std::nullopt, "a,b").text, "1");
}

TEST_F(HealthStateTest, RefusalsComeInTheirOrder)
{
    struct Case {
        std::string name_space;
        std::string key;
        std::string operation;
        std::string message;
    };
    // The first row is wrong twice, with an empty namespace and an unknown operation, and the
    // scope is reported. Byte ff cannot occur in UTF-8, and e9 at the end of a text starts a
    // sequence that is not completed. Operation names are matched exactly, so "READ" is unknown.
    const Case cases[] = {
        {"", "k", "delete", "A health state scope is required."},
        {"ns", "", "read", "A health state scope is required."},
        {"ns\xff", "k", "write", "A health state scope must be UTF-8 text."},
        {"ns", "caf\xe9", "claim", "A health state scope must be UTF-8 text."},
        {"ns", "k", "READ", "Unknown health state operation."},
        {"ns", "k", "Read", "Unknown health state operation."},
        {"ns", "k", "", "Unknown health state operation."},
    };
    for (const auto& c : cases) {
        auto reply = op(c.operation, c.key, std::nullopt, c.name_space);
        EXPECT_FALSE(reply.ok) << c.operation;
        EXPECT_EQ(reply.text, c.message) << c.operation;
    }
    // A missing argument fails while the arguments are read, before any work is queued, so the
    // message is the dispatcher's and not one of the health state's.
    auto missing = m_rig.call("coding_folder_health_state", {{"namespace", "ns"}, {"operation", "read"}});
    EXPECT_EQ(missing.text,
        "invalid args `key` for command `coding_folder_health_state`: command coding_folder_health_state "
        "missing required key key");
    // The refused write and claim returned before they touched the store, so nothing was saved.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(HealthStateTest, ObservationWritesWaitForTheNextSave)
{
    EXPECT_EQ(op("write", "observation:seen", 1).text, "null");
    EXPECT_FALSE(fs::exists(file())) << "an observation is not saved at once";
    EXPECT_EQ(op("read", "observation:seen").text, "1");

    // A save writes the whole store, so this plain write also carries the waiting observation to
    // disk.
    EXPECT_EQ(op("write", "plain", "x").text, "null");
    EXPECT_EQ(on_disk(), Json({{R"(["ns","observation:seen"])", 1}, {R"(["ns","plain"])", "x"}}));

    // Now the store holds 2 and the file still 1, until the claim below saves.
    EXPECT_EQ(op("write", "observation:seen", 2).text, "null");
    EXPECT_EQ(on_disk()[R"(["ns","observation:seen"])"], 1);
    EXPECT_EQ(op("claim", "observation:claimed").text, "true");
    EXPECT_EQ(on_disk()[R"(["ns","observation:seen"])"], 2) << "a claim saves whatever its key";
}

TEST_F(HealthStateTest, AWriteTellsOneFromOnePointZero)
{
    // Goes from 1.0 to 1 and back. If the comparison treated them as equal, the set would be
    // skipped and the read would still show the older form.
    EXPECT_EQ(op("write", "observation:n", util::parse_json("1.0").value()).text, "null");
    EXPECT_EQ(op("write", "observation:n", 1).text, "null");
    EXPECT_EQ(op("read", "observation:n").text, "1");
    EXPECT_EQ(op("write", "observation:n", util::parse_json("1.0").value()).text, "null");
    EXPECT_EQ(op("read", "observation:n").text, "1.0");

    // A plain write of an unchanged value still saves the file.
    EXPECT_EQ(op("write", "k", 5).text, "null");
    // The value is already 5, so the store is not set again; the file coming back proves that the
    // save ran all the same.
    fs::remove(file());
    EXPECT_EQ(op("write", "k", 5).text, "null");
    EXPECT_TRUE(fs::exists(file()));
}

TEST_F(HealthStateTest, AFailedSaveKeepsTheChangeForTheNextSave)
{
    EXPECT_EQ(op("read").text, "null"); // opens the store
    fs::create_directory(file());       // the next saves cannot replace it

    auto written = op("write", "k", "new");
    EXPECT_FALSE(written.ok);
    EXPECT_FALSE(written.text.empty());
    // The entry was set before the save was tried, so the new value is readable although the write
    // failed.
    EXPECT_EQ(op("read").text, "\"new\"");
    auto claimed = op("claim", "c");
    EXPECT_FALSE(claimed.ok);
    // Both calls fail on saving the same file over the same folder, hence the same text.
    EXPECT_EQ(claimed.text, written.text);
    EXPECT_EQ(op("claim", "c").text, "false") << "the failed claim still made the entry";

    fs::remove(file());
    // With the folder gone, this one save also writes the two entries whose own saves failed.
    EXPECT_EQ(op("write", "other", 3).text, "null");
    EXPECT_EQ(on_disk(), Json({{R"(["ns","c"])", true}, {R"(["ns","k"])", "new"}, {R"(["ns","other"])", 3}}));
}

TEST_F(HealthStateTest, AnUnreadableStoreFileStartsEmptyAndIsReplaced)
{
    // The array lacks its closing bracket, so the file can be read but not parsed.
    ASSERT_TRUE(util::write_file_atomic(file(), "[1,2"));
    EXPECT_EQ(op("read").text, "null");
    EXPECT_EQ(op("write", "k", true).text, "null");
    EXPECT_EQ(on_disk(), Json({{R"(["ns","k"])", true}}));
}

TEST_F(HealthStateTest, AFileThatIsNotARegularFileStartsEmpty)
{
    // Opening a fifo for reading normally blocks until a writer comes, so that row also shows that
    // opening the store does not hang. A save can take the fifo's place, but is expected to fail
    // over the folder and the link.
    const struct {
        const char* kind;
        std::function<void(const fs::path&)> make;
        bool replaced; // whether a save can put a file in its place
    } cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, false},
        {"link", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }, false},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        c.make(dir.path() / k_health_state_file);
        CommandRig rig {k_folder_state_commands};
        rig.shell().manage(std::make_shared<CodingFolderHealth>(std::make_shared<util::KvStores>(dir.path())));
        // The value is sent with both operations: a read ignores it, and a claim stores 1 in place
        // of the default true.
        auto call = [&](const char* operation) {
            return rig.call("coding_folder_health_state",
                {{"namespace", "ns"}, {"key", "k"}, {"operation", operation}, {"value", 1}});
        };

        auto read = call("read");
        EXPECT_TRUE(read.ok) << c.kind << ": " << read.text;
        EXPECT_EQ(read.text, "null") << c.kind;
        // Where no file can take its place, the save fails as any save does.
        auto claimed = call("claim");
        EXPECT_EQ(claimed.ok, c.replaced) << c.kind << ": " << claimed.text;
        // Holds for the failed claims too, since the entry is made before the save.
        EXPECT_EQ(call("read").text, "1") << c.kind << ": the store holds what was given";
    }
}

// Each writer refuses what its reader would refuse: the largest store
// file the reader accepts is written and read back; one byte more is not
// written, and the file that was there still opens.
TEST_F(HealthStateTest, EveryStoreFileThatIsWrittenOpensAgain)
{
    const std::size_t limit = m_options.file_limit;
    // The length of the saved file when the value is `filler` bytes long.
    auto saved_size = [](const std::string& key, std::size_t filler) {
        // Has to match the store's file layout: two-space indentation and a final line break. Key
        // "k" with an empty value takes 14 bytes. Measuring a real dump also counts the
        // backslashes that the quotes in the health entry's key gain.
        return (Json {{key, std::string(filler, 'v')}}.dump(2) + "\n").size();
    };
    // One writer saves a store directly; the other goes through the command, which uses the same
    // store set and so ignores the one passed in.
    const struct {
        const char* writer;
        std::string key; // of the entry as stored
        std::function<Reply(util::KvStores&, const std::string&)> write;
    } writers[] = {
        {"store save", "k",
            [](util::KvStores& stores, const std::string& value) -> Reply {
                auto store = stores.store("plugin.json").value();
                store->set("k", value);
                auto saved = store->save();
                return {bool(saved), saved ? "null" : saved.error().message()};
            }},
        {"health write", R"(["ns","k"])",
            [this](util::KvStores&, const std::string& value) { return op("write", "k", value); }},
    };
    for (const auto& w : writers) {
        // The accepted size comes first, so a good file is in place when the oversized write is
        // refused.
        for (std::size_t size : {limit, limit + 1}) {
            // Each 'v' adds one byte. With the limit of 262144 and key "k", the value is 262130
            // bytes long, then 262131 for the file that is one byte too large.
            std::string value(limit - saved_size(w.key, 0) + (size - limit), 'v');
            ASSERT_EQ(saved_size(w.key, value.size()), size);
            auto written = w.write(*m_stores, value);
            EXPECT_EQ(written.ok, size <= limit) << w.writer << " " << size << ": " << written.text;

            // A reader of its own, as the next start would be.
            util::KvStores fresh(m_dir.path(), m_options);
            const char* file = std::string_view(w.writer) == "store save" ? "plugin.json" : k_health_state_file.data();
            auto reopened = fresh.store(file);
            ASSERT_THAT(reopened, IsOk()) << w.writer << " " << size;
            // After the refused write just the opening is checked, as the file then holds the
            // earlier value.
            if (size <= limit)
                EXPECT_EQ((*reopened)->get(w.key), Json(value)) << w.writer;
        }
    }
}

TEST_F(HealthStateTest, CallsWaitForTheHealthLockInOrderWithoutHoldingWorkers)
{
    // The test holds the lock itself, so the calls sent below have to queue.
    auto held = m_health->lock().try_acquire();
    ASSERT_TRUE(held);
    // More waiting calls than the worker pool has threads.
    std::vector<std::future<shell::Answer>> waiting;
    // Each call writes its own number to the same key, so the value left at the end tells which
    // ran last. The observation key spares each write an immediate save.
    for (std::size_t i = 1; i <= 8; ++i) {
        waiting.push_back(m_rig.send("coding_folder_health_state",
            {{"namespace", "ns"}, {"key", "observation:order"}, {"operation", "write"}, {"value", i}}));
        // Each call is in the queue before the next is sent.
        while (m_health->lock().waiting() < i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        testing::ScopedEnv home("HOME", "relative");
        // Had the waiting calls kept their workers, eight of them would leave none free to answer
        // this one.
        EXPECT_EQ(m_rig.call("setup_folder_suggestions", {{"folderName", "x"}}).text,
            R"({"notes":[],"newFolder":null})")
            << "other commands are answered meanwhile";
    }
    // A zero wait polls without blocking: each call must still be unanswered while the lock is
    // held.
    for (auto& answer : waiting)
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    held->release();
    // Collecting the eight answers first makes sure that the writes are done before the final
    // read.
    for (auto& answer : waiting)
        EXPECT_EQ(CommandRig::reply(answer.get()).text, "null");
    EXPECT_EQ(op("read", "observation:order").text, "8") << "the calls ran in the order they came";
    EXPECT_TRUE(m_health->lock().try_acquire()) << "every call released the lock";
}

} // namespace
} // namespace folders
