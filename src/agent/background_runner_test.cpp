/*
 * Runs the background runner against real store files in a temporary folder, with the executable
 * path and the clock supplied by the fixture. A test seeds the file or changes the fixture's
 * fields, calls a runner, and compares the whole saved JSON, so a leftover or extra key fails as
 * well. HOME is process-wide, so tests that depend on it set it through a scoped guard.
 */
#include "agent/background_runner.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "records/json_form.h"
#include "util/json_text.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* k_default_status = R"({"status":"unsupported","wanted":false,"runnerAccount":null,)"
                                         R"("accountKnown":false,"backgroundFailed":false,"terminalService":null})";

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        // The old value is kept as a string of its own before the change, so the destructor can
        // put it back or unset the variable if there was none. Only the pointer to the name is
        // kept, so the name must outlive the object, as a literal does.
        m_old = platform::environment::get(name);
        value ? platform::environment::set(name, value) : platform::environment::unset(name);
    }
    ~ScopedEnv() { m_old ? platform::environment::set(m_name, m_old->c_str()) : platform::environment::unset(m_name); }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class BackgroundRunnerTest : public ::testing::Test {
protected:
    ~BackgroundRunnerTest() override
    {
        // With an error code, a failed removal doesn't throw out of the destructor.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    BackgroundRunner runner(std::string identifier = "app.halvets.desktop")
    {
        BackgroundRunner::Environment environment;
        // Both functions read the fixture's fields when called, so a test may change m_executable
        // or m_now after building a runner. The runner must not outlive the fixture.
        environment.executable_path = [this] { return m_executable; };
        environment.wall_clock = [this] { return m_now; };
        return BackgroundRunner(m_stores, std::move(identifier), environment);
    }

    fs::path file() const { return m_dir / k_background_store; }
    bool file_exists() const { return fs::exists(file()); }
    util::Json stored() const
    {
        // Reads the file itself rather than asking the store, so the tests see what was really
        // saved. Text that doesn't parse gives a default Json.
        std::ifstream in(file());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto parsed = util::parse_json(text);
        return parsed ? *parsed : util::Json();
    }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next step.
    void store_text(const std::string& text) const { std::ofstream(file()) << text; }

    static fs::path make_dir()
    {
        // mkdtemp replaces the X's in place, so it needs a writable string, which holds the real
        // path afterwards.
        std::string pattern = (fs::temp_directory_path() / "agent-bg.XXXXXX").string();
        EXPECT_TRUE(::mkdtemp(pattern.data()));
        return pattern;
    }

    // Must stay above m_stores, whose initializer uses the folder.
    const fs::path m_dir = make_dir();
    std::shared_ptr<util::KvStores> m_stores = std::make_shared<util::KvStores>(m_dir);
    std::optional<std::string> m_executable = "/opt/halvets/halvets-desktop";
    // The extra 700 ms show that the off time is cut to whole seconds, not rounded up.
    std::chrono::system_clock::time_point m_now = std::chrono::system_clock::time_point(1'750'000'000s + 700ms);
};

TEST_F(BackgroundRunnerTest, StatusWithoutAStoreSavesNothing)
{
    EXPECT_EQ(records::to_json_text(runner().background_runner_status()), k_default_status);
    EXPECT_FALSE(file_exists());
}

TEST_F(BackgroundRunnerTest, EnableWithAHome)
{
    ScopedEnv home("HOME", m_dir.c_str());
    store_text(R"({"background.offSince":12})");
    // A downloads folder isn't a refused place here, so enabling goes through.
    m_executable = "/home/u/Downloads/halvets/halvets-desktop";
    auto status = runner().enable();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->wanted);
    EXPECT_EQ(stored(), util::Json::object({{"background.wanted", true}}));
}

TEST_F(BackgroundRunnerTest, EnableWithoutAHomeOnlyRemovesTheOffTime)
{
    // Covers HOME unset and HOME empty. The cast gives both list elements one type, which the
    // deduced list needs.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv home("HOME", value);
        auto status = runner().enable();
        ASSERT_TRUE(status);
        EXPECT_FALSE(status->wanted);
        // The off time's removal saves even when there was no such key, so an empty object is
        // written.
        EXPECT_TRUE(file_exists());
        EXPECT_EQ(stored(), util::Json::object());
    }
}

TEST_F(BackgroundRunnerTest, ExecutableLocations)
{
    struct Case {
        std::optional<std::string> path;
        bool refused;
    };
    const Case cases[] = {
        {"/private/var/folders/AppTranslocation/x/halvets", true},
        {std::nullopt, true},
        {"/Volumes/Halvets/halvets", false},
        {"/home/u/Downloads/halvets", false},
        {"/home/u/Downloads/Halvets/bin/halvets-desktop", false},
        {"/Volumes", false},
        {"/home/u/downloads/halvets", false},
        {"C:\\Users\\u\\Downloads\\halvets.exe", false},
        {"/opt/halvets/halvets-desktop", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_app_translocated(c.path), c.refused) << c.path.value_or("(unknown)");
}

TEST_F(BackgroundRunnerTest, EnableFromARefusedLocationChangesNothing)
{
    // HOME is set so that only the location check can be what keeps the file from being written.
    ScopedEnv home("HOME", m_dir.c_str());
    m_executable = "/private/var/AppTranslocation/halvets";
    auto status = runner().enable();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), k_move_to_applications);
    EXPECT_FALSE(file_exists());
}

TEST_F(BackgroundRunnerTest, DisableStoresTheOffTimeInWholeSeconds)
{
    ScopedEnv home("HOME", m_dir.c_str());
    m_executable = "/private/var/AppTranslocation/halvets"; // disable doesn't look
    auto status = runner().disable();
    EXPECT_FALSE(status.wanted);
    EXPECT_EQ(stored(), util::Json::object({{"background.offSince", 1'750'000'000}, {"background.wanted", false}}));

    m_now += 1min;
    runner().disable();
    // One minute later is 1,750,000,060.7 s, again cut to whole seconds.
    EXPECT_EQ(stored()["background.offSince"], 1'750'000'060);

    // Five seconds before 1970 can't be stored as an unsigned count, so the earlier off time is
    // removed instead of kept.
    m_now = std::chrono::system_clock::time_point(-5s);
    runner().disable();
    EXPECT_EQ(stored(), util::Json::object({{"background.wanted", false}}));
}

TEST_F(BackgroundRunnerTest, AWishOfAnotherTypeReadsAsFalseAndIsReplaced)
{
    store_text(R"({"background.wanted":"yes"})");
    EXPECT_FALSE(runner().read_background_wanted());
    // The string already reads as false, yet the write isn't skipped: only a stored boolean counts
    // as the same wish.
    runner().write_background_wanted(false);
    EXPECT_EQ(stored(), util::Json::object({{"background.wanted", false}}));
}

TEST_F(BackgroundRunnerTest, TheSameWishIsNotSaved)
{
    store_text(R"({"background.wanted":true})");
    // This read has to come before the file is replaced: a store that first loaded the marker text
    // would find no wish, and the write below would save.
    EXPECT_TRUE(runner().read_background_wanted());
    // Changed behind the store's back: a save would overwrite it.
    store_text(R"({"marker":1})");
    runner().write_background_wanted(true);
    EXPECT_EQ(stored(), util::Json::object({{"marker", 1}}));
}

TEST_F(BackgroundRunnerTest, StartReconciliationWritesTheWishOnlyWithAHome)
{
    {
        ScopedEnv home("HOME", nullptr);
        auto r = runner();
        // A missing wish reads as false, and without a HOME that false isn't written.
        r.reconcile_background_registration(r.read_background_wanted());
        EXPECT_FALSE(file_exists());
    }
    ScopedEnv home("HOME", m_dir.c_str());
    auto r = runner();
    // With a HOME the same false is saved, because a missing key differs from a stored false.
    r.reconcile_background_registration(r.read_background_wanted());
    EXPECT_EQ(stored(), util::Json::object({{"background.wanted", false}}));
    struct stat st;
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The saved file is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BackgroundRunnerTest, LoginItemsSettingsAlwaysFail)
{
    struct Case {
        const char* identifier;
        const char* text;
    };
    // The bare "dev" shows that the development text needs the ".dev" ending with its dot; an
    // empty identifier gets the ordinary text too.
    const Case cases[] = {
        {"app.halvets.desktop.dev", "Halvets Dev has no Login Items entry."},
        {"app.halvets.desktop", "Login Items needs macOS 13 or later."},
        {"dev", "Login Items needs macOS 13 or later."},
        {"", "Login Items needs macOS 13 or later."},
    };
    for (const auto& c : cases) {
        auto opened = runner(c.identifier).open_login_items_settings();
        ASSERT_FALSE(opened) << c.identifier;
        EXPECT_EQ(opened.error().message(), c.text) << c.identifier;
        EXPECT_FALSE(runner(c.identifier).background_runner_enabled());
    }
}

} // namespace
} // namespace agent
