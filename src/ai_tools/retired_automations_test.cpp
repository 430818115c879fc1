/*
 * Runs the clean-up of retired scheduler automations against a throwaway folder tree and compares
 * what is left on disk. A manifest lists entries; the clean-up deletes what managed entries point
 * at, drops entries with nothing there, writes the rest back, and then strips the scheduler
 * section from the preferences file. The fixture points HOME and the tool folder variables into
 * the tree before a test body runs. Other tests call the helpers directly: the id check, the entry
 * order, the search for task profiles and the folder lookups.
 */
#include "ai_tools/retired_automations.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "records/ai_tools_preferences_store.h"
#include "records/json_form.h"
#include "tests/fixtures/saved_environment.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace ai_tools {
namespace {

namespace fs = std::filesystem;
using records::AiToolId;

// A managed id is a prefix naming the tool followed by sixteen hex digits. The first two differ
// only in the case of the letters among the digits.
const std::string k_codex_id = "halvets-scheduled-event-codex-0123456789abcdef";
const std::string k_codex_id_upper = "halvets-scheduled-event-codex-0123456789ABCDEF";
const std::string k_codex_id_2 = "halvets-scheduled-event-codex-1111111111111111";
const std::string k_codex_id_file = "halvets-scheduled-event-codex-2222222222222222";
const std::string k_codex_id_link = "halvets-scheduled-event-codex-3333333333333333";
const std::string k_claude_id = "halvets-scheduled-event-claude-00000000000000aa";
const std::string k_claude_id_2 = "halvets-scheduled-event-claude-00000000000000bb";

std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string entry_json(const std::string& scope, const std::string& tool, const std::string& event, const std::string& id)
{
    return R"({"scopeKey":")" + scope + R"(","toolId":")" + tool + R"(","eventId":")" + event
        + R"(","automationId":")" + id + "\"}";
}

class RetiredAutomationsTest : public ::testing::Test {
protected:
    RetiredAutomationsTest()
    {
        // mkdtemp replaces the X's in the buffer itself, so the pattern must be a mutable string,
        // and m_root can take its value only after the call.
        std::string pattern = (fs::temp_directory_path() / "retired-automations.XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
        // With these four set, the tool folders resolve inside the temporary tree instead of the
        // account of whoever runs the tests.
        platform::environment::set("HOME", (m_root / "home").c_str());
        platform::environment::set("CODEX_HOME", codex().c_str());
        platform::environment::set("CLAUDE_APP_SUPPORT_DIR", support().c_str());
        platform::environment::set("CLAUDE_CONFIG_DIR", claude().c_str());
    }

    ~RetiredAutomationsTest() override
    {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        // remove_all deletes links without following them.
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    fs::path codex() const { return m_root / "codex"; }
    fs::path support() const { return m_root / "support"; }
    fs::path claude() const { return m_root / "claude"; }
    fs::path config() const { return m_root / "config"; }
    fs::path manifest() const { return config() / "ai-tools-scheduler-automations.json"; }
    fs::path preferences() const { return config() / "ai-tools-preferences.json"; }
    fs::path sessions() const { return support() / "claude-code-sessions"; }

    void write_manifest(const std::vector<std::string>& entries, const std::string& version = "1")
    {
        std::string text = "{\"version\":" + version + ",\"entries\":[";
        for (std::size_t i = 0; i < entries.size(); ++i)
            text += (i ? "," : "") + entries[i];
        write(manifest(), text + "]}");
    }

    // Initialised before the constructor body overwrites these variables, and destroyed after the
    // destructor body has deleted the tree.
    fixtures::SavedEnvironment m_saved{"HOME", "CODEX_HOME", "CLAUDE_APP_SUPPORT_DIR", "CLAUDE_CONFIG_DIR"};
    fs::path m_root;
};

// No manifest counts as an empty one, not as an error. The config folder does not exist yet
// either, so the clean-up has to create it along with the file.
TEST_F(RetiredAutomationsTest, WithoutAManifestAnEmptyOneIsWritten)
{
    auto counts = cleanup_retired_scheduler_automations(config());
    ASSERT_THAT(counts, IsOk());
    EXPECT_EQ(counts->removed, 0u);
    EXPECT_EQ(counts->pending, 0u);
    EXPECT_EQ(read(manifest()), "{\n  \"version\": 1,\n  \"entries\": []\n}");
    EXPECT_FALSE(fs::exists(preferences()));
}

// Puts thirteen entries through one run: four are removed, two are dropped because nothing is
// there, and seven stay pending. Dropped entries appear in neither count.
TEST_F(RetiredAutomationsTest, EachEntryIsRemovedDroppedOrKept)
{
    // Removed: a folder with a link inside (whose target survives).
    write(m_root / "outside" / "keep.txt", "keep");
    write(codex() / "automations" / k_codex_id / "automation.toml", "x");
    fs::create_directory_symlink(m_root / "outside", codex() / "automations" / k_codex_id / "link");
    write(codex() / "automations" / k_codex_id_upper / "automation.toml", "x");
    // Kept: a file where the folder should be. Removed: a link there (the
    // link itself; its target survives).
    write(codex() / "automations" / k_codex_id_file, "not a folder");
    fs::create_directory_symlink(m_root / "outside", codex() / "automations" / k_codex_id_link);
    // Removed: a scheduled task and its skill folder.
    write(sessions() / "account" / "profile" / "scheduled-tasks.json",
        R"({"scheduledTasks":[{"id":")" + k_claude_id + R"("}]})");
    write(claude() / "scheduled-tasks" / k_claude_id / "SKILL.md", "skill");

    // Most kept entries have a tool and an id that do not fit together: e5 has a Codex id under
    // vs_code, e6 a Claude id under codex_desktop, e7 only fifteen digits, and e12 slashes and
    // dots where digits belong. Among the kept ones, only e3 has a valid id and stays because of
    // what is on disk.
    write_manifest({
        entry_json("s2", "codex_desktop", "e1", k_codex_id),
        entry_json("s2", "codex_desktop", "e2", k_codex_id_2), // nothing there: dropped
        entry_json("s1", "codex_desktop", "e3", k_codex_id_file),
        entry_json("s1", "codex_desktop", "e4", k_codex_id_link),
        entry_json("s1", "vs_code", "e5", k_codex_id),
        entry_json("s1", "codex_desktop", "e6", "halvets-scheduled-event-claude-0123456789abcdef"),
        entry_json("s1", "codex_desktop", "e7", "halvets-scheduled-event-codex-0123456789abcde"),
        entry_json("s2", "codex_desktop", "e8", k_codex_id_upper),
        entry_json("s2", "claude_desktop", "e9", k_claude_id),
        entry_json("s2", "claude_desktop", "e10", k_claude_id_2), // nothing there: dropped
        R"({"scopeKey":"s0","toolId":"cursor","eventId":"e11","automationId":"same","path":"/p","extra":1})",
        R"({"scopeKey":"s0","toolId":"cursor","eventId":"e11","automationId":"same"})",
        entry_json("s1", "codex_desktop", "e12", "halvets-scheduled-event-codex-../../outside0"),
    });

    auto counts = cleanup_retired_scheduler_automations(config());
    ASSERT_THAT(counts, IsOk());
    EXPECT_EQ(counts->removed, 4u);
    EXPECT_EQ(counts->pending, 7u);

    EXPECT_FALSE(fs::exists(codex() / "automations" / k_codex_id));
    EXPECT_FALSE(fs::exists(codex() / "automations" / k_codex_id_upper));
    EXPECT_EQ(read(codex() / "automations" / k_codex_id_file), "not a folder");
    EXPECT_FALSE(fs::exists(fs::symlink_status(codex() / "automations" / k_codex_id_link)));
    EXPECT_EQ(read(m_root / "outside" / "keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(claude() / "scheduled-tasks" / k_claude_id));
    EXPECT_EQ(read(sessions() / "account" / "profile" / "scheduled-tasks.json"), "{\n  \"scheduledTasks\": []\n}\n");

    auto entry = [](const char* scope, const char* tool, const char* event, const std::string& id,
                     const char* path = nullptr) {
        std::string text = "\n    {\n      \"scopeKey\": \"" + std::string(scope) + "\",\n      \"toolId\": \""
            + tool + "\",\n      \"eventId\": \"" + event + "\",\n      \"automationId\": \"" + id + "\"";
        if (path)
            text += ",\n      \"path\": \"" + std::string(path) + "\"";
        return text + "\n    }";
    };
    // Kept entries come back sorted by scope, tool and event, compared as text, so e12 precedes
    // e3. The two e11 entries tie, are not merged and keep their input order. The unknown key
    // extra is lost in the rewrite.
    EXPECT_EQ(read(manifest()),
        "{\n  \"version\": 1,\n  \"entries\": [" + entry("s0", "cursor", "e11", "same", "/p") + ","
            + entry("s0", "cursor", "e11", "same") + "," + entry("s1", "codex_desktop", "e12",
                "halvets-scheduled-event-codex-../../outside0") + ","
            + entry("s1", "codex_desktop", "e3", k_codex_id_file) + "," + entry("s1", "codex_desktop", "e6", "halvets-scheduled-event-claude-0123456789abcdef") + ","
            + entry("s1", "codex_desktop", "e7", "halvets-scheduled-event-codex-0123456789abcde") + ","
            + entry("s1", "vs_code", "e5", k_codex_id) + "\n  ]\n}");

    // The next start tries the kept ones again and finds them as they were.
    counts = cleanup_retired_scheduler_automations(config());
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->removed, 0u);
    EXPECT_EQ(counts->pending, 7u);
}

TEST_F(RetiredAutomationsTest, TaskProfilesAreTwoLevelsDownAndLinksAreNotFollowed)
{
    // The wanted id occurs twice, so both tasks must go. The number id, the missing id and the
    // bare string check that elements of an unexpected shape are passed over and kept.
    std::string tasks = R"({"version":2,"scheduledTasks":[{"name":"x","id":")" + k_claude_id
        + R"("},{"id":5},{"name":"no id"},{"id":"other","b":{"z":1,"a":[]}},"text",{"id":")" + k_claude_id
        + R"(","again":true}],"a":null})";
    write(sessions() / "acct" / "one" / "scheduled-tasks.json", tasks);
    write(sessions() / "acct" / "not-a-list" / "scheduled-tasks.json", R"({"scheduledTasks":{"id":")" + k_claude_id + "\"}}");
    write(sessions() / "acct" / "array" / "scheduled-tasks.json", "[{\"id\":\"" + k_claude_id + "\"}]");
    write(sessions() / "stray-file", "x");
    // Linked folders, at either level, are no profiles.
    write(m_root / "elsewhere" / "linked" / "scheduled-tasks.json", tasks);
    fs::create_directory_symlink(m_root / "elsewhere", sessions() / "linked-acct");
    fs::create_directory_symlink(m_root / "elsewhere" / "linked", sessions() / "acct" / "linked-profile");

    // The list is sorted by path and made without judging content: array and not-a-list are in it
    // although neither holds a usable task list.
    auto profiles = collect_claude_task_profiles(support());
    ASSERT_THAT(profiles, IsOk());
    EXPECT_EQ(*profiles, (std::vector<fs::path>{
                             sessions() / "acct" / "array", sessions() / "acct" / "not-a-list", sessions() / "acct" / "one"}));

    // One call covers all the profiles and answers true when something was removed. The rewrite
    // sorts object keys, so a moves ahead of scheduledTasks and version, and inside b the key a
    // moves ahead of z. Unrelated values, the null included, survive.
    auto removed = retire_claude_automation(k_claude_id);
    ASSERT_THAT(removed, IsOk());
    EXPECT_TRUE(*removed);
    EXPECT_EQ(read(sessions() / "acct" / "one" / "scheduled-tasks.json"), R"({
  "a": null,
  "scheduledTasks": [
    {
      "id": 5
    },
    {
      "name": "no id"
    },
    {
      "b": {
        "a": [],
        "z": 1
      },
      "id": "other"
    },
    "text"
  ],
  "version": 2
}
)");
    EXPECT_EQ(read(sessions() / "acct" / "not-a-list" / "scheduled-tasks.json"),
        R"({"scheduledTasks":{"id":")" + k_claude_id + "\"}}");
    EXPECT_EQ(read(m_root / "elsewhere" / "linked" / "scheduled-tasks.json"), tasks);

    // Nothing left to remove: found nothing.
    removed = retire_claude_automation(k_claude_id);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
    fs::remove_all(support());
    removed = retire_claude_automation(k_claude_id);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
}

// Profiles are handled in sorted order, with the skill folder after them. A failure ends the entry
// there: earlier changes stay, later places are untouched, and the entry remains in the manifest.
// A repeated run finds nothing in the finished profiles and moves on.
TEST_F(RetiredAutomationsTest, AFailingProfileStopsTheRestOfItsEntry)
{
    write(sessions() / "a" / "first" / "scheduled-tasks.json", R"({"scheduledTasks":[{"id":")" + k_claude_id + "\"}]}");
    write(sessions() / "a" / "second" / "scheduled-tasks.json", "{not json");
    write(sessions() / "a" / "third" / "scheduled-tasks.json", R"({"scheduledTasks":[{"id":")" + k_claude_id + "\"}]}");
    write(claude() / "scheduled-tasks" / k_claude_id / "SKILL.md", "skill");
    write(m_root / "elsewhere.json", R"({"scheduledTasks":[{"id":")" + k_claude_id + "\"}]}");
    fs::create_directories(sessions() / "a" / "zz-linked");
    fs::create_symlink(m_root / "elsewhere.json", sessions() / "a" / "zz-linked" / "scheduled-tasks.json");
    write_manifest({entry_json("s", "claude_desktop", "e", k_claude_id)});

    auto counts = cleanup_retired_scheduler_automations(config());
    ASSERT_THAT(counts, IsOk());
    EXPECT_EQ(counts->removed, 0u);
    EXPECT_EQ(counts->pending, 1u);
    EXPECT_EQ(read(sessions() / "a" / "first" / "scheduled-tasks.json"), "{\n  \"scheduledTasks\": []\n}\n");
    EXPECT_EQ(read(sessions() / "a" / "third" / "scheduled-tasks.json"), R"({"scheduledTasks":[{"id":")" + k_claude_id + "\"}]}");
    EXPECT_TRUE(fs::exists(claude() / "scheduled-tasks" / k_claude_id / "SKILL.md"));

    // Mended, the next start goes further, but a linked task file is never
    // read through: the entry waits for review.
    write(sessions() / "a" / "second" / "scheduled-tasks.json", "{}");
    // An object without scheduledTasks counts as a profile with nothing to remove, so the run now
    // gets past second, clears third and stops at the linked file.
    counts = cleanup_retired_scheduler_automations(config());
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->pending, 1u);
    EXPECT_EQ(read(sessions() / "a" / "third" / "scheduled-tasks.json"), "{\n  \"scheduledTasks\": []\n}\n");
    EXPECT_TRUE(fs::exists(claude() / "scheduled-tasks" / k_claude_id / "SKILL.md"));
    EXPECT_EQ(read(m_root / "elsewhere.json"), R"({"scheduledTasks":[{"id":")" + k_claude_id + "\"}]}");
    // The profile folder stays, now without a task file, and no longer holds up the entry. No
    // tasks are left by this run, so deleting the skill folder alone is enough to count it as
    // removed.
    fs::remove(sessions() / "a" / "zz-linked" / "scheduled-tasks.json");
    counts = cleanup_retired_scheduler_automations(config());
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->removed, 1u);
    EXPECT_EQ(counts->pending, 0u);
    EXPECT_FALSE(fs::exists(claude() / "scheduled-tasks" / k_claude_id));
}

// The manifest is read before anything is deleted or written, so one that fails to parse leaves
// the automation folder, the preferences and the manifest text as they were.
TEST_F(RetiredAutomationsTest, AManifestThatDoesNotReadStopsEverything)
{
    write(codex() / "automations" / k_codex_id / "a", "x");
    // In order: no version, an unknown tool name, a repeated key, text after the closing brace,
    // and a byte that is not valid UTF-8. Leaving out entries is allowed, as
    // VersionZeroIsWrittenAsOne shows, so the third text fails on the repeated version alone.
    const std::string texts[] = {
        R"({"entries":[]})",
        R"({"version":1,"entries":[{"scopeKey":"s","toolId":"gemini","eventId":"e","automationId":")" + k_codex_id
            + "\"}]}",
        R"({"version":1,"version":1})",
        "{\"version\":1}x",
        "{\"version\":1,\"entries\":[],\"x\":\"\xff\"}",
    };
    for (const auto& text : texts) {
        write(manifest(), text);
        write(preferences(), R"({"version":1,"schedulerPreferences":[{"toolId":"codex_desktop","schedulerEnabled":true}]})");
        EXPECT_FALSE(cleanup_retired_scheduler_automations(config())) << text;
        EXPECT_EQ(read(manifest()), text);
        EXPECT_TRUE(fs::exists(codex() / "automations" / k_codex_id / "a"));
        EXPECT_NE(read(preferences()).find("schedulerPreferences"), std::string::npos);
    }
}

// The path is removed: a link at an automation or a skill folder is
// removed itself, dangling or not, and counted; its target stays.
TEST_F(RetiredAutomationsTest, ALinkAtAnAutomationOrSkillFolderIsRemovedNotItsTarget)
{
    write(m_root / "target" / "keep.txt", "keep");
    fs::create_directories(codex() / "automations");
    fs::create_directory_symlink(m_root / "gone", codex() / "automations" / k_codex_id);
    fs::create_directory_symlink(m_root / "target", codex() / "automations" / k_codex_id_2);
    fs::create_directories(claude() / "scheduled-tasks");
    fs::create_directory_symlink(m_root / "gone", claude() / "scheduled-tasks" / k_claude_id);
    fs::create_directory_symlink(m_root / "target", claude() / "scheduled-tasks" / k_claude_id_2);
    write_manifest({
        entry_json("s", "codex_desktop", "e1", k_codex_id),
        entry_json("s", "codex_desktop", "e2", k_codex_id_2),
        entry_json("s", "claude_desktop", "e3", k_claude_id),
        entry_json("s", "claude_desktop", "e4", k_claude_id_2),
    });

    auto counts = cleanup_retired_scheduler_automations(config());
    ASSERT_THAT(counts, IsOk());
    EXPECT_EQ(counts->removed, 4u);
    EXPECT_EQ(counts->pending, 0u);
    // On the path alone, exists would be false for a dangling link that is still there, so the
    // check has to use symlink_status.
    for (const auto& path : {codex() / "automations" / k_codex_id, codex() / "automations" / k_codex_id_2,
             claude() / "scheduled-tasks" / k_claude_id, claude() / "scheduled-tasks" / k_claude_id_2})
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_EQ(read(m_root / "target" / "keep.txt"), "keep");
    EXPECT_EQ(read(manifest()), "{\n  \"version\": 1,\n  \"entries\": []\n}");
}

// The profile is Claude's: truncated and written in place, so it keeps its
// inode and mode, and a writable one in a folder we may not write is
// rewritten too.
TEST_F(RetiredAutomationsTest, ATaskProfileIsRewrittenInPlace)
{
    auto profile = sessions() / "acct" / "one";
    auto file = profile / "scheduled-tasks.json";
    write(file, R"({"scheduledTasks":[{"id":")" + k_claude_id + R"("},{"id":"other"}]})");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // Without write permission on the folder no file can be created or renamed in it, so writing a
    // temporary file and moving it into place would fail here for an ordinary user.
    ASSERT_EQ(::chmod(profile.c_str(), 0555), 0);
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    // The folder becomes writable again before the result is asserted, because a failed ASSERT
    // returns at once and the destructor could not delete the file from a read-only folder.
    auto removed = retire_claude_automation(k_claude_id);
    ::chmod(profile.c_str(), 0755);
    ASSERT_THAT(removed, IsOk());
    EXPECT_TRUE(*removed);
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // The same inode means the file was not replaced by a new one. The mask 07777 strips the file
    // type bits, leaving the permissions to compare.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(read(file), "{\n  \"scheduledTasks\": [\n    {\n      \"id\": \"other\"\n    }\n  ]\n}\n");
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(profile), fs::directory_iterator()),
        std::vector<fs::path>{file})
        << "no temporary file beside it";
}

// Start-up runs the clean-up on the main thread: a FIFO there blocked it
// for good, and /dev/zero filled memory. Each is a manifest (or a
// preferences file, or a task profile) that does not read.
TEST_F(RetiredAutomationsTest, AManifestThatIsNotARegularFileFailsAtOnceAndStays)
{
    write(codex() / "automations" / k_codex_id / "a", "x");
    fs::create_directories(config());
    ASSERT_EQ(::mkfifo(manifest().c_str(), 0600), 0);
    EXPECT_FALSE(cleanup_retired_scheduler_automations(config()));
    EXPECT_EQ(fs::symlink_status(manifest()).type(), fs::file_type::fifo);

    fs::remove(manifest());
    // Reading this device never reaches an end, so the failure has to come from checking what the
    // link leads to, not from its content. The link itself must still be in place afterwards.
    fs::create_symlink("/dev/zero", manifest());
    EXPECT_FALSE(cleanup_retired_scheduler_automations(config()));
    EXPECT_EQ(fs::read_symlink(manifest()), "/dev/zero");
    EXPECT_TRUE(fs::exists(codex() / "automations" / k_codex_id / "a"));

    // The manifest reads; the preferences file does not.
    fs::remove(manifest());
    write_manifest({});
    ASSERT_EQ(::mkfifo(preferences().c_str(), 0600), 0);
    EXPECT_FALSE(cleanup_retired_scheduler_automations(config()));
    auto read_back = records::read_ai_tools_preferences(config());
    ASSERT_FALSE(read_back);
    EXPECT_EQ(read_back.error().message(), "Failed to read AI tools preferences: " + preferences().string() + " is not a regular file");

    // A task profile that is a FIFO keeps its entry for review.
    fs::remove(preferences());
    fs::create_directories(sessions() / "acct" / "one");
    ASSERT_EQ(::mkfifo((sessions() / "acct" / "one" / "scheduled-tasks.json").c_str(), 0600), 0);
    // Unlike a bad manifest or preferences file, a bad task profile holds back only its own entry,
    // and the clean-up as a whole still succeeds.
    write_manifest({entry_json("s", "claude_desktop", "e", k_claude_id)});
    auto counts = cleanup_retired_scheduler_automations(config());
    ASSERT_THAT(counts, IsOk());
    EXPECT_EQ(counts->pending, 1u);
}

// Zero is raised to 1 on writing, while 7 is kept as it is. A manifest without entries reads as an
// empty list.
TEST_F(RetiredAutomationsTest, VersionZeroIsWrittenAsOne)
{
    write(manifest(), R"({"version":0})");
    ASSERT_TRUE(cleanup_retired_scheduler_automations(config()));
    EXPECT_EQ(read(manifest()), "{\n  \"version\": 1,\n  \"entries\": []\n}");
    write(manifest(), R"({"version":7,"entries":[]})");
    ASSERT_TRUE(cleanup_retired_scheduler_automations(config()));
    EXPECT_EQ(read(manifest()), "{\n  \"version\": 7,\n  \"entries\": []\n}");
}

// The section is dropped by writing the file anew, which also normalises the rest: version 0
// becomes 1, defaulted is written as false even where it was true, and scopeKey appears only where
// it was set.
TEST_F(RetiredAutomationsTest, SchedulerPreferencesAreDroppedFromThePreferencesFile)
{
    write(preferences(), R"({"version":0,"preferences":[{"rootDir":"/a","toolId":"vs_code","enabled":true,"defaulted":true},)"
                         R"({"rootDir":"/b","toolId":"cursor","enabled":false,"scopeKey":"k"}],)"
                         R"("schedulerPreferences":[{"toolId":"codex_desktop","schedulerEnabled":true}]})");
    ASSERT_TRUE(cleanup_retired_scheduler_automations(config()));
    EXPECT_EQ(read(preferences()), R"({
  "version": 1,
  "preferences": [
    {
      "rootDir": "/a",
      "toolId": "vs_code",
      "enabled": true,
      "defaulted": false
    },
    {
      "rootDir": "/b",
      "toolId": "cursor",
      "enabled": false,
      "defaulted": false,
      "scopeKey": "k"
    }
  ]
})");

    // Without scheduler preferences the file is left as it is.
    const std::string untouched = R"({"version":0, "preferences":[]})";
    // Version 0 and the odd space would both change in a rewrite, so an exact match shows that
    // none took place.
    write(preferences(), untouched);
    ASSERT_TRUE(cleanup_retired_scheduler_automations(config()));
    EXPECT_EQ(read(preferences()), untouched);

    // A preferences file that doesn't read fails the clean-up after the manifest.
    write(preferences(), "{");
    // The manifest goes in compact with version 3 and is expected back indented, so it was
    // rewritten before the preferences failed. A failed result therefore does not mean that
    // nothing changed on disk.
    write_manifest({entry_json("s", "vs_code", "e", "x")}, "3");
    EXPECT_FALSE(cleanup_retired_scheduler_automations(config()));
    EXPECT_EQ(read(manifest()).find("{\n  \"version\": 3,"), 0u);
}

// The check needs the right desktop tool, that tool's exact lower-case prefix and sixteen hex
// digits of either case. Since the id becomes a folder name, it also decides which paths the
// clean-up may delete.
TEST_F(RetiredAutomationsTest, ManagedIds)
{
    struct Case {
        AiToolId tool;
        std::string id;
        bool managed;
    };
    // The last six break the id itself: one digit short, one too many, a g among the digits, a
    // slash and dots that still add up to sixteen characters, a capital in the prefix, and an
    // empty id.
    const Case cases[] = {
        {AiToolId::CodexDesktop, k_codex_id, true},
        {AiToolId::CodexDesktop, k_codex_id_upper, true},
        {AiToolId::ClaudeDesktop, k_claude_id, true},
        {AiToolId::ClaudeDesktop, k_codex_id, false},
        {AiToolId::CodexDesktop, k_claude_id, false},
        {AiToolId::CodexCli, k_codex_id, false},
        {AiToolId::VsCode, k_codex_id, false},
        {AiToolId::CodexDesktop, k_codex_id.substr(0, k_codex_id.size() - 1), false},
        {AiToolId::CodexDesktop, k_codex_id + "0", false},
        {AiToolId::CodexDesktop, "halvets-scheduled-event-codex-0123456789abcdeg", false},
        {AiToolId::CodexDesktop, "halvets-scheduled-event-codex-0123456789abc/..", false},
        {AiToolId::CodexDesktop, "Halvets-scheduled-event-codex-0123456789abcdef", false},
        {AiToolId::CodexDesktop, "", false},
    };
    for (const auto& c : cases) {
        records::AiToolManagedAutomationEntry entry{"s", c.tool, "e", c.id, std::nullopt};
        EXPECT_EQ(is_managed_automation(entry), c.managed) << c.id;
    }
}

// Pins the order: scope first, then the tool's short name as text, then the event. The input lists
// the tools in reverse, so a sort that did nothing would fail.
TEST_F(RetiredAutomationsTest, EntryOrder)
{
    using Entry = records::AiToolManagedAutomationEntry;
    // The entry with event d has the larger automation id b, which shows that the event is
    // compared before the id. The scope starting with byte 0xC3 must land after t, 0x74, so bytes
    // compare as unsigned; as signed values it would come first.
    std::vector<Entry> entries = {
        {"s", AiToolId::VsCode, "e", "a", std::nullopt},
        {"s", AiToolId::Cursor, "e", "a", std::nullopt},
        {"s", AiToolId::CodexCli, "e", "a", std::nullopt},
        {"s", AiToolId::CodexDesktop, "e", "a", std::nullopt},
        {"s", AiToolId::ClaudeCli, "e", "a", std::nullopt},
        {"s", AiToolId::ClaudeDesktop, "e", "a", std::nullopt},
        {"s", AiToolId::ClaudeDesktop, "e", "a", "/second"},
        {"s", AiToolId::ClaudeDesktop, "d", "b", std::nullopt},
        {"\xc3\xa9", AiToolId::VsCode, "e", "a", std::nullopt},
        {"t", AiToolId::VsCode, "e", "a", std::nullopt},
    };
    // Entries that tie must keep their input order, as the two e11 entries do in the clean-up,
    // hence the stable sort.
    std::stable_sort(entries.begin(), entries.end(), compare_ai_tool_entries);
    std::vector<std::string> order;
    for (const auto& e : entries)
        order.push_back(e.scope_key + "/" + std::string(records::ai_tool_short_name(e.tool_id)) + "/" + e.event_id
            + (e.path ? *e.path : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"s/claude/d", "s/claude/e", "s/claude/e/second",
                         "s/claude-cli/e", "s/codex/e", "s/codex-cli/e", "s/cursor/e", "s/vscode/e",
                         "t/vscode/e", "\xc3\xa9/vscode/e"}));
}

TEST_F(RetiredAutomationsTest, ToolFoldersAndHomeExpansion)
{
    struct Case {
        const char* text;
        std::string path;
    };
    const std::string home = (m_root / "home").string();
    // Only a leading tilde that stands alone or is followed by a slash or backslash is replaced.
    // The backslash form comes out with a forward slash, and a user name is not looked up.
    const Case cases[] = {
        {"~", home},
        {"~/.codex", home + "/.codex"},
        {"~\\.codex", home + "/.codex"},
        {"~user/x", "~user/x"},
        {"/abs/~/x", "/abs/~/x"},
        {"rel", "rel"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expand_home_path(c.text).string(), c.path) << c.text;

    // A value that is blank after trimming counts as not set and gives the default under HOME.
    // Otherwise the blanks go first and the tilde is expanded after.
    platform::environment::set("CODEX_HOME", " \t");
    EXPECT_EQ(codex_home().string(), home + "/.codex");
    platform::environment::set("CODEX_HOME", " ~/elsewhere ");
    EXPECT_EQ(codex_home().string(), home + "/elsewhere");
    platform::environment::unset("CLAUDE_APP_SUPPORT_DIR");
    EXPECT_EQ(claude_support_dir().string(), home + "/Library/Application Support/Claude");
    platform::environment::unset("CLAUDE_CONFIG_DIR");
    EXPECT_EQ(claude_config_dir().string(), home + "/.claude");

    // Without HOME there is nothing to expand to, so the tilde stays in the text and the default
    // for Codex comes out as a relative path.
    platform::environment::unset("HOME");
    platform::environment::unset("CODEX_HOME");
    EXPECT_EQ(expand_home_path("~/.codex").string(), "~/.codex");
    EXPECT_EQ(codex_home().string(), "~/.codex");
}

} // namespace
} // namespace ai_tools
