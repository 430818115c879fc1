/*
 * Checks the stores against real files in a temporary folder made for each test. Most tests use a
 * save delay of an hour, so that a write comes only from save() or from the store's destructor,
 * and then read the file back without the store. HeldWrites instead stops the writes midway to
 * show what other threads can do meanwhile. The later tests cover leftover temporary files, the
 * sharing of stores, symbolic links and names that must be refused.
 */
#include "util/kv_store.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "util/atomic_file.h"
#include "util/mutex.h"
#include "util/read_file.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Long enough that no delayed save runs while a test looks.
const KvStore::Options k_never_on_its_own{std::chrono::hours(1)};

// A file writer that holds every write until the test opens it, then
// writes the real file.
struct HeldWrites {
    util::Mutex mutex;
    // Serves both directions, a writer waiting for `open` and the test waiting for `held`, so each
    // change must notify all waiters.
    util::CondVar changed;
    bool open GUARDED_BY(mutex) = false;
    // Counts the writes that have arrived so far; it does not go down when they are let through.
    int held GUARDED_BY(mutex) = 0;

    // The writer keeps a pointer to this object, so it must outlive each store opened with these
    // options.
    KvStore::Options options()
    {
        KvStore::Options options;
        options.save_delay = 0ms;
        options.write_file = [this](const fs::path& folder, const fs::path& name, std::string_view text) {
            {
                // The lock ends with this block, before the real write, so one write does not keep
                // another from being counted.
                util::MutexLock lock(mutex);
                ++held;
                changed.notify_all();
                while (!open)
                    changed.wait(lock);
            }
            return write_file_atomic_below(folder, name, text);
        };
        return options;
    }
    void wait_for_held(int count)
    {
        util::MutexLock lock(mutex);
        while (held < count)
            changed.wait(lock);
    }
    // Stays open from then on: writes that arrive later pass without stopping.
    void release()
    {
        util::MutexLock lock(mutex);
        open = true;
        changed.notify_all();
    }
};

class KvStoreTest : public ::testing::Test {
protected:
    KvStoreTest()
    {
        // mkdtemp replaces the X's in place, so it needs a writable string, and the result is the
        // name of the new folder.
        std::string pattern = (fs::temp_directory_path() / "kv_store_test.XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
    }

    // Stores that are locals of a test body are gone by now, with their last writes done. The
    // error_code form keeps a failed removal from throwing out of a destructor.
    ~KvStoreTest() override
    {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // Parses the file directly, so that a test sees what is on disk and not what a store holds in
    // memory.
    static Json read_back(const fs::path& path) { return parse_json(read_file(path, k_store_file_limit).value()).value(); }

    static Result<std::unique_ptr<KvStore>> open_file(const fs::path& path, KvStore::Options options = {})
    {
        // open wants the folder and the name apart. Links are refused on the name's side, below
        // the folder.
        return KvStore::open(path.parent_path(), path.filename(), options);
    }

    fs::path m_root;
};

TEST_F(KvStoreTest, MissingFileIsEmptyAndSaveWritesAPrivateFileInAPrivateFolder)
{
    // The folder "new" does not exist either, so the save has to create it as well as the file.
    auto path = m_root / "new" / "store.json";
    auto store = open_file(path, k_never_on_its_own);
    ASSERT_THAT(store, IsOk());
    EXPECT_FALSE((*store)->get("windows"));
    EXPECT_FALSE(fs::exists(path)) << "opening writes nothing";

    (*store)->set("windows", Json::array({1, 2}));
    ASSERT_TRUE((*store)->save());

    // In these braces a pair that starts with a string becomes an object member, while {1, 2}
    // becomes an array.
    EXPECT_EQ(read_back(path), (Json{{"windows", {1, 2}}}));
    struct stat file {};
    struct stat folder {};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
    // The mask leaves only the permission bits, without the bits for the file type.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(KvStoreTest, OtherKeysOfTheFileAreKept)
{
    auto path = m_root / "store.json";
    // The file is written whole at each save, so the key "other" survives only if opening has
    // loaded it together with the key the test changes.
    ASSERT_TRUE(write_file_atomic(path, R"({"other":{"a":1},"windows":"x"})"));
    auto store = open_file(path, k_never_on_its_own).value();
    EXPECT_EQ(store->get("windows"), Json("x"));

    store->set("windows", Json::array());
    ASSERT_TRUE(store->save());

    EXPECT_EQ(read_back(path), (Json{{"other", {{"a", 1}}}, {"windows", Json::array()}}));
}

TEST_F(KvStoreTest, FileThatIsNotAnObjectOpensEmpty)
{
    // An array, an object cut short, an empty file and a null: two that parse but are no object
    // and two that do not parse. The cut one must not leave its key "a" behind.
    for (const char* text : {"[1,2]", "{\"a\":", "", "null"}) {
        auto path = m_root / "bad.json";
        ASSERT_TRUE(write_file_atomic(path, text));
        auto store = open_file(path, k_never_on_its_own);
        ASSERT_TRUE(store) << text;
        EXPECT_FALSE((*store)->get("a")) << text;
    }
}

TEST_F(KvStoreTest, UnreadableFileFailsToOpen)
{
    auto path = m_root / "folder.json";
    // A folder in the file's place exists but cannot be read as a file. That differs from a
    // missing file, and the default Unreadable::Fail turns it into an error.
    fs::create_directories(path);
    EXPECT_FALSE(open_file(path));
}

TEST_F(KvStoreTest, DelayedChangeIsWrittenWhenTheStoreCloses)
{
    auto path = m_root / "store.json";
    {
        // The inner block ends the store's life before the file is read back. With an hour's
        // delay, its destructor is what does the writing.
        auto store = open_file(path, k_never_on_its_own).value();
        store->set("a", 1);
        store->set("b", 2);
        // Setting and erasing "b" both happen before the one write, so the file never holds it.
        EXPECT_TRUE(store->erase("b"));
        EXPECT_FALSE(fs::exists(path)) << "the delayed save has not run yet";
    }
    EXPECT_EQ(read_back(path), (Json{{"a", 1}}));
}

TEST_F(KvStoreTest, ReadersDoNotWaitForAWriteUnderWayAndWritesKeepTheirOrder)
{
    auto path = m_root / "store.json";
    // Declared before the store, so that it is destroyed after it: the saver may call the writer
    // until the destructor has joined it.
    HeldWrites writes;
    auto opened = open_file(path, writes.options());
    ASSERT_THAT(opened, IsOk());
    std::shared_ptr<KvStore> store = std::move(*opened);

    store->set("k", 1); // the delayed save starts at once, and is held
    // From here the saver is inside its write with a copy where k is 1. It holds the store's write
    // mutex but not the one for the values.
    writes.wait_for_held(1);
    // On threads of their own, so that a wait for the disk holds them and
    // not the test; the wait is a safety net.
    auto read = std::async(std::launch::async, [&] {
        store->set("k", 2);
        return store->get("k");
    });
    ASSERT_EQ(read.wait_for(60s), std::future_status::ready) << "the reader waited for the write";
    EXPECT_EQ(read.get(), Json(2));
    // This save has to wait for the write mutex and takes its copy only afterwards, so it sees k
    // as 2 and cannot overtake the held write.
    auto later = std::async(std::launch::async, [&] { return store->save(); });

    writes.release();
    EXPECT_TRUE(later.get());
    // Destroying the store joins the saver and writes what is still due, so no write can change
    // the file after this.
    store.reset();
    EXPECT_EQ(read_back(path), Json({{"k", 2}})) << "the later copy is written last";
}

TEST_F(KvStoreTest, TheNextSaveRemovesWhatAKilledSaveLeftBehind)
{
    // A process id that is certainly gone: a child that has been reaped.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit leaves without running the exit handlers or flushing the buffers that the child has
    // inherited from the test program.
    if (child == 0)
        ::_exit(0);
    // Until it is reaped, an ended child still keeps its process id, and would look alive to a
    // check for that id.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    // The parent process stands for another live process.
    const std::string alive = std::to_string(::getppid());

    // Only a leftover of this very file whose process is gone may be removed. The two names
    // without a number after the dash do not match the pattern, and the one for other.json belongs
    // to another store.
    const struct {
        std::string name;
        bool removed;
    } cases[] = {
        {"store.json.tmp-" + dead + ".17", true},
        {"store.json.tmp-3141592653", true}, // as older versions named them
        {"store.json.tmp-" + alive + ".17", false}, // a write under way elsewhere
        {"store.json.tmp-" + std::to_string(::getpid()) + ".17", false},
        {"store.json.tmp-notes", false},
        {"store.json.tmp-", false},
        {"other.json.tmp-" + dead + ".17", false},
        {"store.json.bak", false},
    };
    for (const auto& c : cases)
        ASSERT_TRUE(write_file_atomic(m_root / c.name, "x")) << c.name;
    // The name matches and the process is gone, so only its being a folder keeps it from removal.
    fs::create_directory(m_root / ("store.json.tmp-" + dead + ".18"));

    auto store = open_file(m_root / "store.json", k_never_on_its_own);
    ASSERT_TRUE(store);
    (*store)->set("k", 1);
    // The save is what clears the leftovers, before or after writing its own file, so the checks
    // come after it.
    ASSERT_TRUE((*store)->save());

    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(m_root / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(m_root / ("store.json.tmp-" + dead + ".18"))) << "only files are removed";
    EXPECT_EQ(read_back(m_root / "store.json"), Json({{"k", 1}}));
}

TEST_F(KvStoreTest, StoresShareOneInstancePerFile)
{
    KvStores stores(m_root / "data", k_never_on_its_own);
    auto first = stores.store("halvets-window-session.json").value();
    // An absolute path with a "." in it normalizes to the same path as the relative name above, so
    // the store already open is returned.
    auto again = stores.store(m_root / "data" / "." / "halvets-window-session.json").value();
    auto other = stores.store("other.json").value();

    // Compares the addresses: two stores with equal content would not do, as each would overwrite
    // the other's changes.
    EXPECT_EQ(first.get(), again.get());
    EXPECT_NE(first.get(), other.get());
    EXPECT_EQ(first->path(), m_root / "data" / "halvets-window-session.json");
}

// Links planted in the stores' folder, to a folder and to files outside it:
// no store is read through one, and nothing outside is written.
TEST_F(KvStoreTest, LinksInTheFolderAreRefused)
{
    auto data = m_root / "data";
    auto outside = m_root / "outside";
    fs::create_directories(data / "real");
    fs::create_directories(outside);
    // Valid JSON, so that reading through a link would succeed and show up as a store that opened.
    ASSERT_TRUE(write_file_atomic(outside / "x.json", R"({"secret":1})"));
    fs::create_directory_symlink(outside, data / "linkdir");
    fs::create_directory_symlink(outside, data / "real" / "deeper");
    fs::create_symlink(outside / "x.json", data / "linked.json");
    fs::create_symlink(outside / "new.json", data / "dangling.json");

    struct Case {
        const char* name;
        // The link the error must name, which is not always the last part of the name: for
        // "linkdir/new/x.json" it is the first.
        fs::path link;
    };
    // In "linkdir/new/x.json" and "dangling.json" the target does not exist. If the link were
    // followed, that would look like a missing file, which opens as an empty store, and a later
    // save would create the file outside.
    const Case cases[] = {
        {"linkdir/x.json", data / "linkdir"},
        {"linkdir/new/x.json", data / "linkdir"},
        {"real/deeper/x.json", data / "real" / "deeper"},
        {"linked.json", data / "linked.json"},
        {"dangling.json", data / "dangling.json"},
    };
    KvStores stores(data, k_never_on_its_own);
    for (const auto& c : cases) {
        auto store = stores.store(c.name);
        ASSERT_FALSE(store) << c.name;
        EXPECT_EQ(store.error().message(), "Refusing to follow the symbolic link " + c.link.string()) << c.name;
    }
    EXPECT_EQ(read_back(outside / "x.json"), (Json{{"secret", 1}}));
    // The places where a followed link would have made a new file or folder.
    EXPECT_FALSE(fs::exists(outside / "new.json"));
    EXPECT_FALSE(fs::exists(outside / "new"));

    // Real folders below it are still made, private, on the first save.
    auto nested = stores.store("real/new/ok.json").value();
    nested->set("a", 1);
    ASSERT_TRUE(nested->save());
    EXPECT_EQ(read_back(data / "real" / "new" / "ok.json"), (Json{{"a", 1}}));
    // owner_all is 0700, and the comparison is with the whole set of permissions, so any right for
    // the group or others fails it.
    EXPECT_EQ(fs::status(data / "real" / "new").permissions(), fs::perms::owner_all);
}

// A link put in the place of an open store's folder or file: the save
// fails without writing through it or replacing it, and so does a reload.
TEST_F(KvStoreTest, LinkPlantedAfterOpeningIsRefusedOnSaveAndReload)
{
    auto data = m_root / "data";
    auto outside = m_root / "outside";
    fs::create_directories(outside);
    ASSERT_TRUE(write_file_atomic(outside / "x.json", R"({"secret":1})"));
    // The first round replaces the folder of the store's file, the second the file itself.
    const std::pair<fs::path, fs::path> links[] = {
        {data / "sub", outside},
        {data / "sub" / "x.json", outside / "x.json"},
    };
    for (const auto& [link, target] : links) {
        // New stores in each round: the same KvStores would return the store it already has
        // instead of opening the file again.
        KvStores stores(data, k_never_on_its_own);
        auto store = stores.store("sub/x.json").value();
        store->set("a", 1);
        ASSERT_TRUE(store->save());
        // What the first save wrote has to go before a link can take its name.
        fs::remove_all(link);
        fs::create_symlink(target, link);

        store->set("a", 2);
        auto saved = store->save();
        ASSERT_FALSE(saved) << link;
        EXPECT_EQ(saved.error().message(), "Refusing to follow the symbolic link " + link.string()) << link;
        // The link is met before any content is read, so the reload fails with the same message
        // and leaves the values in memory as they were.
        auto reloaded = store->reload();
        ASSERT_FALSE(reloaded) << link;
        EXPECT_EQ(reloaded.error().message(), saved.error().message()) << link;
        // An atomic write that renames its file over the name would have replaced the link by a
        // plain file.
        EXPECT_TRUE(fs::is_symlink(link)) << link;
        EXPECT_EQ(read_back(outside / "x.json"), (Json{{"secret", 1}})) << link;
        // remove_all deletes a link and not what it points to, so the outside file is there for
        // the next round. The failed save has already cleared the due time, so the store's
        // destructor writes nothing into the removed folder.
        fs::remove_all(data);
    }
}

// Names that lead out of the folder, name no file, or hold a NUL (which
// the system takes as the name's end, so another name for a file).
TEST_F(KvStoreTest, NamesThatAreNotPlainAreRefusedBeforeTheDiskIsTouched)
{
    KvStores stores(m_root / "data", k_never_on_its_own);
    // Opened first so that one of the names below, cut at its NUL, would be the name of a store
    // already open.
    auto session = stores.store("halvets-window-session.json").value();
    // The s suffix keeps the bytes after a NUL, which a plain C string would lose.
    // "a/../../x.json" looks as if it starts inside the folder but normalizes to "../x.json".
    for (const auto& name : {"x/."s, "x/"s, "."s, ""s, "../x.json"s, "a/../../x.json"s,
             "halvets-window-session.json\0x"s, "..\0"s, "a\0/b.json"s}) {
        auto store = stores.store(name);
        ASSERT_FALSE(store) << name;
        // The kind matters: a NotFound would be taken for a missing file and open as an empty
        // store.
        EXPECT_EQ(store.error().kind(), ErrorKind::Invalid) << name << ": " << store.error().message();
    }
    // The valid store above was opened but never changed, so even that one has not created the
    // folder.
    EXPECT_FALSE(fs::exists(m_root / "data"));
    EXPECT_FALSE(fs::exists(m_root / "x.json"));
}

} // namespace
} // namespace util
