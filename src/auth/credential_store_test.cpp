/*
 * Checks the file store for development credentials against real files in a temporary folder,
 * comparing the exact bytes, modes and error codes it leaves behind. Results are turned into short
 * strings first, so a whole outcome fits one comparison. Two smaller tests cover the scripted
 * faults of the in-memory store, on which other tests depend, and the size count in UTF-16 bytes.
 */
#include "auth/dev_credential_file_store.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "auth/memory_credential_store.h"
#include "auth/native_credential_store.h"

namespace auth {
namespace {

namespace fs = std::filesystem;
using records::AuthVaultErrorCode;

// Each test gets a folder of its own. mkdtemp replaces the six X characters in place, so the
// pattern must be a writable string, and that same string is the result.
fs::path make_temp_dir()
{
    std::string pattern = (fs::temp_directory_path() / "credential_store_test.XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Reads in binary so that no byte is changed. A missing file gives the same empty string as an
// empty one, so absence has to be checked with fs::exists.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole content. The stream is a temporary, so the file is flushed and closed at the
// end of the statement. The parent folder must exist already; a failed open is not reported.
void spit(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Only the permission bits are kept. The struct starts as zeros, so a path that cannot be read
// gives 0, which matches none of the expected modes.
unsigned mode_of(const fs::path& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// "absent", the text in quotes, or the code's name.
std::string got(const VaultResult<std::optional<std::string>>& answer)
{
    if (!answer)
        return std::string(records::enum_name(answer.error().code));
    // The quotes keep a stored text "absent" apart from a missing entry.
    return *answer ? "\"" + **answer + "\"" : "absent";
}

std::string got(const VaultResult<void>& answer)
{
    return answer ? "done" : std::string(records::enum_name(answer.error().code));
}

// Puts the file one folder below the temporary root. That folder does not exist at the start, so
// the tests can see which operations create it.
class DevCredentialFileStoreTest : public ::testing::Test {
protected:
    DevCredentialFileStoreTest() : m_root(make_temp_dir()), m_store(m_root / "data" / "dev-credentials.json") { }
    ~DevCredentialFileStoreTest() override
    {
        std::error_code ec;
        // The overload with an error code does not throw, which matters in a destructor.
        fs::remove_all(m_root, ec);
    }

    fs::path file() const { return m_store.path(); }

    // Declared before the store, whose path is built from it.
    fs::path m_root;
    DevCredentialFileStore m_store;
};

TEST_F(DevCredentialFileStoreTest, MissingFolderReadsAbsentAndIsNotCreatedByReadsOrDeletes)
{
    EXPECT_EQ(got(m_store.read_entry("svc", "k")), "absent");
    EXPECT_EQ(got(m_store.delete_entry("svc", "k")), "done");
    EXPECT_FALSE(fs::exists(m_root / "data"));
}

TEST_F(DevCredentialFileStoreTest, WriteCreatesAPrivateFolderAndFile)
{
    ASSERT_EQ(got(m_store.write_entry("svc", "k", "v")), "done");
    EXPECT_EQ(slurp(file()), R"({"svc":{"k":"v"}})");
    EXPECT_EQ(mode_of(m_root / "data"), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(m_store.temp_path(), m_root / "data" / "dev-credentials.json.tmp");
    // The temporary name must be gone after the save.
    EXPECT_FALSE(fs::exists(m_store.temp_path()));
}

// Services and keys are written out of order, so the sorted file cannot come from insertion order.
// Line breaks and quotes are escaped, while the accented letter stays as plain UTF-8.
TEST_F(DevCredentialFileStoreTest, EntriesAreSortedEscapedAndKeptApartPerService)
{
    ASSERT_EQ(got(m_store.write_entry("svc.b", "k", "b-value")), "done");
    ASSERT_EQ(got(m_store.write_entry("svc.a", "z", "line\n\"quoted\" \u00e9")), "done");
    ASSERT_EQ(got(m_store.write_entry("svc.a", "k", "first")), "done");
    ASSERT_EQ(got(m_store.write_entry("svc.a", "k", "replaced")), "done");
    EXPECT_EQ(slurp(file()), "{\"svc.a\":{\"k\":\"replaced\",\"z\":\"line\\n\\\"quoted\\\" \u00e9\"},\"svc.b\":{\"k\":\"b-value\"}}");
    EXPECT_EQ(got(m_store.read_entry("svc.b", "k")), "\"b-value\"");
    EXPECT_EQ(got(m_store.read_entry("svc.c", "k")), "absent");

    // Removing the last key of a service removes the service too, so no empty object stays behind;
    // after the last service the file is "{}".
    ASSERT_EQ(got(m_store.delete_entry("svc.b", "k")), "done");
    EXPECT_EQ(slurp(file()), "{\"svc.a\":{\"k\":\"replaced\",\"z\":\"line\\n\\\"quoted\\\" \u00e9\"}}");
    ASSERT_EQ(got(m_store.delete_entry("svc.a", "k")), "done");
    ASSERT_EQ(got(m_store.delete_entry("svc.a", "z")), "done");
    EXPECT_EQ(slurp(file()), "{}");
}

TEST_F(DevCredentialFileStoreTest, DeletingAnAbsentKeyDoesNotRewriteTheFile)
{
    fs::create_directories(file().parent_path());
    // The extra spaces are a marker: a save writes compact JSON, so they survive only if the file
    // is not rewritten.
    spit(file(), " { \"svc\" : { \"k\" : \"v\" } } \n");
    ASSERT_EQ(got(m_store.delete_entry("svc", "other")), "done");
    EXPECT_EQ(slurp(file()), " { \"svc\" : { \"k\" : \"v\" } } \n");
    EXPECT_EQ(got(m_store.read_entry("svc", "k")), "\"v\"");
}

TEST_F(DevCredentialFileStoreTest, LeftoverTemporaryFileIsOverwrittenAndIgnoredByReads)
{
    fs::create_directories(file().parent_path());
    // The leftover is longer than the new content, so a save that did not cut it off would leave
    // junk at the end. Its wider mode would likewise show in the final file if it were kept.
    spit(m_store.temp_path(), "{\"svc\":{\"k\":\"stale\"}} and then some junk");
    ::chmod(m_store.temp_path().c_str(), 0644);
    EXPECT_EQ(got(m_store.read_entry("svc", "k")), "absent");
    ASSERT_EQ(got(m_store.write_entry("svc", "k", "v")), "done");
    EXPECT_EQ(slurp(file()), R"({"svc":{"k":"v"}})");
    EXPECT_EQ(mode_of(file()), 0600u);
}

// A bad file must not be taken for an empty store, because the next write would then destroy what
// it holds. An empty file counts as corrupt, though a missing one reads as absent.
TEST_F(DevCredentialFileStoreTest, BadFilesFailEveryOperationAndAreLeftUntouched)
{
    struct Case {
        std::string content;
        const char* code;
    };
    // Broken JSON and wrong shapes are corrupt, while the last row, which is not UTF-8, already
    // fails as a read error.
    const Case cases[] = {
        {"", "CORRUPT_CREDENTIALS"},
        {"[]", "CORRUPT_CREDENTIALS"},
        {R"({"svc":{"k":1}})", "CORRUPT_CREDENTIALS"},
        {R"({"svc":"token-text"})", "CORRUPT_CREDENTIALS"},
        {R"({"svc":{"k":"v"}} x)", "CORRUPT_CREDENTIALS"},
        {"{\"svc\":{\"k\":\"\xff\"}}", "READ_FAILED"},
    };
    fs::create_directories(file().parent_path());
    for (const auto& c : cases) {
        spit(file(), c.content);
        EXPECT_EQ(got(m_store.read_entry("svc", "k")), c.code) << c.content;
        EXPECT_EQ(got(m_store.write_entry("svc", "k", "v")), c.code) << c.content;
        EXPECT_EQ(got(m_store.delete_entry("svc", "k")), c.code) << c.content;
        EXPECT_EQ(slurp(file()), c.content);
        // The error message may go to the log, so it must not quote text from the file.
        auto error = m_store.read_entry("svc", "k").error();
        EXPECT_EQ(error.message.find("token-text"), std::string::npos) << error.message;
    }
}

TEST_F(DevCredentialFileStoreTest, TextThatIsNotUtf8IsRefusedAndTheFileKept)
{
    ASSERT_EQ(got(m_store.write_entry("svc", "k", "v")), "done");
    // One bad byte each in the value, the key and the service, since all three end up in the file.
    const char* entries[][3] = {{"svc", "k", "caf\xe9"}, {"svc", "k\xff", "v"}, {"svc\xff", "k", "v"}};
    for (const auto& entry : entries) {
        EXPECT_EQ(got(m_store.write_entry(entry[0], entry[1], entry[2])), "SERIALIZATION_FAILED") << entry[2];
        EXPECT_EQ(slurp(file()), R"({"svc":{"k":"v"}})");
    }
}

// The store's own reader refuses a file that is not UTF-8, so such a text
// written would lock every later read, write, delete and rollback out.
TEST_F(DevCredentialFileStoreTest, TextThatIsNotUtf8IsRefusedBeforeAnythingIsTouched)
{
    // Four ways to break UTF-8: a byte that never occurs in it, a lead byte without its
    // continuation, an encoded surrogate, and an overlong form.
    const char* entries[][3] = {{"svc", "k", "\xff"}, {"svc", "k", "v\xc3"}, {"svc", "\xed\xa0\x80", "v"},
        {"\xc0\xaf", "k", "v"}};
    // No folder, lock file or file is made for a refused write.
    for (const auto& entry : entries) {
        EXPECT_EQ(got(m_store.write_entry(entry[0], entry[1], entry[2])), "SERIALIZATION_FAILED") << entry[2];
        EXPECT_FALSE(fs::exists(m_root / "data")) << entry[2];
    }
    ASSERT_EQ(got(m_store.write_entry("svc", "k", "v")), "done");
    struct stat before {};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    for (const auto& entry : entries) {
        EXPECT_EQ(got(m_store.write_entry(entry[0], entry[1], entry[2])), "SERIALIZATION_FAILED") << entry[2];
        struct stat after {};
        ASSERT_EQ(::stat(file().c_str(), &after), 0);
        // A save through the temporary file would give the path a new inode, so an equal number
        // shows that the file was not replaced, even by the same content.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(slurp(file()), R"({"svc":{"k":"v"}})");
        EXPECT_FALSE(fs::exists(m_store.temp_path()));
    }
    // The file stays readable: every operation still works.
    EXPECT_EQ(got(m_store.read_entry("svc", "k")), "\"v\"");
    EXPECT_EQ(got(m_store.write_entry("svc", "k", "w")), "done");
    EXPECT_EQ(got(m_store.delete_entry("svc", "k")), "done");
    EXPECT_EQ(got(m_store.read_entry("svc", "k")), "absent");
}

TEST_F(DevCredentialFileStoreTest, MessagesFollowTheStoreTable)
{
    fs::create_directories(file().parent_path());
    spit(file(), "[]");
    // rfind with position 0 tests only the start of the message; the detail after the prefix is
    // left open.
    EXPECT_EQ(m_store.read_entry("svc", "k").error().message.rfind("dev credential file is unreadable: ", 0), 0u);
    spit(file(), "\xff");
    EXPECT_EQ(m_store.read_entry("svc", "k").error().message.rfind("failed to read the dev credential file: ", 0), 0u);

    // A folder where the file should be: the save's rename fails.
    fs::remove(file());
    fs::create_directories(file() / "in-the-way");
    auto failed = m_store.write_entry("svc", "k", "v");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, AuthVaultErrorCode::ReadFailed); // the load cannot read a folder
}

// The first fault is bound to key "b", so the write to "a" skips it and takes the second. That one
// fires after the change, so "1" is stored despite the error. The write to "b" then fails with
// nothing stored, and its repeat succeeds because both faults are used up.
TEST(MemoryCredentialStoreTest, ScriptedFaultsFireOnceInOrder)
{
    MemoryCredentialStore store;
    store.script({.op = MemoryCredentialStore::Op::Write, .key = "b", .code = AuthVaultErrorCode::WriteFailed});
    store.script({.op = MemoryCredentialStore::Op::Write, .code = AuthVaultErrorCode::ReadbackFailed, .after_change = true});
    EXPECT_EQ(got(store.write_entry("s", "a", "1")), "READBACK_FAILED");
    EXPECT_EQ(store.get("s", "a"), "1");
    EXPECT_EQ(got(store.write_entry("s", "b", "2")), "WRITE_FAILED");
    EXPECT_EQ(store.get("s", "b"), std::nullopt);
    EXPECT_EQ(got(store.write_entry("s", "b", "2")), "done");
    EXPECT_EQ(store.pending_faults(), 0u);
}

// The size is in bytes, two for each UTF-16 unit. "abc" gives 6, two characters of the basic plane
// give 4, and the single emoji also gives 4 because it needs a surrogate pair.
TEST(NativeCredentialStoreLimitsTest, Utf16SizeCountsSupplementaryCharactersTwice)
{
    EXPECT_EQ(utf16_size(""), 0u);
    EXPECT_EQ(utf16_size("abc"), 6u);
    EXPECT_EQ(utf16_size("\u00e9\u4e2d"), 4u);
    EXPECT_EQ(utf16_size("\U0001F600"), 4u);
}

} // namespace
} // namespace auth
