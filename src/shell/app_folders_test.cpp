/*
 * Checks how AppFolders::standard derives its folders from environment variables. Each table row
 * installs its variables through ScopedVariables, calls the function and compares the result, and
 * the destructor puts the environment back before the next row. The environment belongs to the
 * whole process, so rows must run one after another.
 */
#include "shell/shell.h"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace shell {
namespace {

// Sets the variables for one case and puts them back after it.
class ScopedVariables {
public:
    // Each old value is saved before it is changed, and a variable that was absent is saved as
    // nullopt so that it is unset again afterwards. Names must be distinct: restoring runs in the
    // same order, so a name listed twice would end with its first temporary value.
    ScopedVariables(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values)
    {
        for (const auto& [name, value] : values) {
            m_saved.emplace_back(name, platform::environment::get(name));
            value ? platform::environment::set(name, *value) : platform::environment::unset(name);
        }
    }
    ~ScopedVariables()
    {
        for (const auto& [name, value] : m_saved)
            value ? platform::environment::set(name, *value) : platform::environment::unset(name);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Reads the user database and not HOME, which gives the test an expectation independent of the
// variable it changes. No entry gives an empty string, which the caller's assertion rejects.
std::string passwd_home()
{
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(AppFoldersTest, WithoutAnAbsoluteHomeTheFoldersGoUnderTheUsersHomeFromTheUserDatabase)
{
    const std::string home = passwd_home();
    ASSERT_TRUE(home.starts_with('/')) << "the test's user has no home in the user database";
    // An unset, empty or relative HOME must fall back to the database entry; only the absolute one
    // is used as given.
    const struct {
        std::optional<std::string> home;
        std::string expected_home;
    } cases[] = {
        {std::nullopt, home},
        {"", home},
        {"relative/home", home},
        {"/home/elsewhere", "/home/elsewhere"},
    };
    for (const auto& c : cases) {
        // The other variables are cleared so that settings of the machine running the test cannot
        // affect the expected paths.
        ScopedVariables variables {{"HOME", c.home}, {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}, {"HALVETS_RESOURCE_DIR", std::nullopt}};
        auto folders = AppFolders::standard("app.test");
        ASSERT_THAT(folders, IsOk()) << c.home.value_or("(unset)");
        EXPECT_EQ(folders->config, c.expected_home + "/.config/app.test") << c.home.value_or("(unset)");
        EXPECT_EQ(folders->data, c.expected_home + "/.local/share/app.test") << c.home.value_or("(unset)");
        EXPECT_EQ(folders->cache, c.expected_home + "/.cache/app.test") << c.home.value_or("(unset)");
        EXPECT_EQ(folders->logs, c.expected_home + "/.local/share/app.test/logs") << c.home.value_or("(unset)");
    }
}

TEST(AppFoldersTest, OnlyAnAbsoluteResourceFolderIsTaken)
{
    // "~/relres" is refused too: expanding the tilde is a shell's work, and as plain text the path
    // does not start at the root.
    const struct {
        std::string value;
        std::optional<std::string> taken; // none: refused
    } cases[] = {
        {"/opt/halvets/resources", "/opt/halvets/resources"},
        {"relres", std::nullopt},
        {"./relres", std::nullopt},
        {"../relres/", std::nullopt},
        {"~/relres", std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedVariables variables {{"HALVETS_RESOURCE_DIR", c.value}};
        auto folders = AppFolders::standard("app.test");
        if (c.taken) {
            ASSERT_THAT(folders, IsOk()) << c.value;
            EXPECT_EQ(folders->resources, *c.taken);
            continue;
        }
        ASSERT_FALSE(folders) << c.value;
        const std::string message = folders.error().message();
        EXPECT_NE(message.find("HALVETS_RESOURCE_DIR is \"" + c.value + "\", which is not an absolute path"),
            std::string::npos)
            << message;
        EXPECT_NE(message.find("unset it"), std::string::npos) << message;
    }
}

} // namespace
} // namespace shell
