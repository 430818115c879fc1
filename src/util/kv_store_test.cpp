#include "util/kv_store.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "util/atomic_file.h"

namespace util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough that no delayed save runs while a test looks.
constexpr KvStore::Options k_never_on_its_own{std::chrono::hours(1)};

class KvStoreTest : public ::testing::Test {
protected:
    KvStoreTest()
    {
        std::string pattern = (fs::temp_directory_path() / "kv_store_test.XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
    }

    ~KvStoreTest() override
    {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    static Json read_back(const fs::path& path) { return parse_json(read_file(path).value()).value(); }

    fs::path m_root;
};

TEST_F(KvStoreTest, MissingFileIsEmptyAndSaveWritesAPrivateFileInAPrivateFolder)
{
    auto path = m_root / "new" / "store.json";
    auto store = KvStore::open(path, k_never_on_its_own);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_FALSE((*store)->get("windows"));
    EXPECT_FALSE(fs::exists(path)) << "opening writes nothing";

    (*store)->set("windows", Json::array({1, 2}));
    ASSERT_TRUE((*store)->save());

    EXPECT_EQ(read_back(path), (Json{{"windows", {1, 2}}}));
    struct stat file {};
    struct stat folder {};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(KvStoreTest, OtherKeysOfTheFileAreKept)
{
    auto path = m_root / "store.json";
    ASSERT_TRUE(write_file_atomic(path, R"({"other":{"a":1},"windows":"x"})"));
    auto store = KvStore::open(path, k_never_on_its_own).value();
    EXPECT_EQ(store->get("windows"), Json("x"));

    store->set("windows", Json::array());
    ASSERT_TRUE(store->save());

    EXPECT_EQ(read_back(path), (Json{{"other", {{"a", 1}}}, {"windows", Json::array()}}));
}

TEST_F(KvStoreTest, FileThatIsNotAnObjectOpensEmpty)
{
    for (const char* text : {"[1,2]", "{\"a\":", "", "null"}) {
        auto path = m_root / "bad.json";
        ASSERT_TRUE(write_file_atomic(path, text));
        auto store = KvStore::open(path, k_never_on_its_own);
        ASSERT_TRUE(store) << text;
        EXPECT_FALSE((*store)->get("a")) << text;
    }
}

TEST_F(KvStoreTest, UnreadableFileFailsToOpen)
{
    auto path = m_root / "folder.json";
    fs::create_directories(path);
    EXPECT_FALSE(KvStore::open(path));
}

TEST_F(KvStoreTest, DelayedChangeIsWrittenWhenTheStoreCloses)
{
    auto path = m_root / "store.json";
    {
        auto store = KvStore::open(path, k_never_on_its_own).value();
        store->set("a", 1);
        store->set("b", 2);
        EXPECT_TRUE(store->erase("b"));
        EXPECT_FALSE(fs::exists(path)) << "the delayed save has not run yet";
    }
    EXPECT_EQ(read_back(path), (Json{{"a", 1}}));
}

TEST_F(KvStoreTest, StoresShareOneInstancePerFile)
{
    KvStores stores(m_root / "data", k_never_on_its_own);
    auto first = stores.store("halvets-window-session.json").value();
    auto again = stores.store(m_root / "data" / "." / "halvets-window-session.json").value();
    auto other = stores.store("other.json").value();

    EXPECT_EQ(first.get(), again.get());
    EXPECT_NE(first.get(), other.get());
    EXPECT_EQ(first->path(), m_root / "data" / "halvets-window-session.json");
}

} // namespace
} // namespace util
