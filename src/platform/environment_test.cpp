/*
 * Checks the environment module against the real environment of the test process, and through
 * children it spawns. The module's map is shared by the whole process, so the tests use names of
 * their own and unset them when done. One test needs a variable that was there before the map was
 * filled, which the running process can't arrange for itself; it is therefore run in a second
 * process of the same binary.
 */
#include "platform/environment.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/fixtures/fake_tool.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace platform {
namespace {

// A variable set to the empty string is still set: get() returns "", and only get_non_empty()
// treats it like an unset one.
TEST(EnvironmentTest, ReadsWhatWasSetAndNotWhatWasUnset)
{
    environment::set("HALVETS_ENV_TEST", "one");
    EXPECT_EQ(environment::get("HALVETS_ENV_TEST"), "one");
    environment::set("HALVETS_ENV_TEST", "");
    EXPECT_EQ(environment::get("HALVETS_ENV_TEST"), "");
    EXPECT_EQ(environment::get_non_empty("HALVETS_ENV_TEST"), std::nullopt);
    environment::unset("HALVETS_ENV_TEST");
    EXPECT_EQ(environment::get("HALVETS_ENV_TEST"), std::nullopt);
    // Names setenv would refuse change nothing.
    environment::set("", "x");
    // Had this been split at '=', A would exist; had it been stored whole, "A=B" would. Both are
    // looked up below.
    environment::set("A=B", "x");
    EXPECT_EQ(environment::get("A"), std::nullopt);
    EXPECT_EQ(environment::get("A=B"), std::nullopt);
}

TEST(EnvironmentTest, StartsFromTheProcessEnvironmentAndNeverChangesIt)
{
    // The test's main has not read this one: the program's copy was taken
    // before (by the earlier tests) or now, from the C library's.
    ASSERT_NE(environment::get("PATH"), std::nullopt);
    EXPECT_EQ(environment::path(), environment::get("PATH"));
    // set() writes to the map alone, so getenv must not find the name.
    environment::set("HALVETS_ENV_ONLY_OURS", "1");
    EXPECT_EQ(::getenv("HALVETS_ENV_ONLY_OURS"), nullptr);
    environment::unset("HALVETS_ENV_ONLY_OURS");
}

TEST(EnvironmentTest, UpdateReadsAndChangesAtOnce)
{
    // Starts unset, so the first callback sees none. The value then goes from none to "a" to
    // "a:b", and the last callback's none must keep "a:b".
    environment::unset("HALVETS_ENV_LIST");
    environment::update("HALVETS_ENV_LIST", [](const std::optional<std::string>& value) -> std::optional<std::string> {
        EXPECT_EQ(value, std::nullopt);
        return "a";
    });
    environment::update("HALVETS_ENV_LIST", [](const std::optional<std::string>& value) -> std::optional<std::string> {
        return *value + ":b";
    });
    environment::update("HALVETS_ENV_LIST", [](const std::optional<std::string>&) { return std::optional<std::string>(); });
    EXPECT_EQ(environment::get("HALVETS_ENV_LIST"), "a:b") << "none leaves it as it is";
    environment::unset("HALVETS_ENV_LIST");
}

TEST(EnvironmentTest, TheCLibrarysOnlyWhileNoOtherThreadRuns)
{
    // The spinning thread keeps the process at two threads or more during the call, so setenv must
    // not run while the map still takes the value.
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load())
            std::this_thread::yield();
    });
    EXPECT_FALSE(environment::set_also_in_c_library("HALVETS_ENV_LATE", "1"));
    stop = true;
    other.join();
    EXPECT_EQ(::getenv("HALVETS_ENV_LATE"), nullptr);
    EXPECT_EQ(environment::get("HALVETS_ENV_LATE"), "1");
    environment::unset("HALVETS_ENV_LATE");
}

TEST(EnvironmentTest, ConcurrentChangesAndReadsEachSeeAWholeValue)
{
    // Set before the readers start, so that each of them finds a value on its first read.
    environment::set("HALVETS_ENV_COUNT", "");
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto value = environment::get("HALVETS_ENV_COUNT");
                ASSERT_TRUE(value);
                // Every state between updates is a run of 'x', so another character would mean a
                // torn read.
                EXPECT_EQ(value->find_first_not_of('x'), std::string::npos);
                (void)environment::for_child({});
            }
        });
    }
    // This thread is the only writer. Each update appends one 'x' to what it read, so the final
    // length of 500 shows that none was lost.
    for (int i = 0; i < 500; ++i)
        environment::update("HALVETS_ENV_COUNT", [](const std::optional<std::string>& value) {
            return std::optional<std::string>(*value + "x");
        });
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(environment::get("HALVETS_ENV_COUNT"), std::string(500, 'x'));
    environment::unset("HALVETS_ENV_COUNT");
}

TEST(EnvironmentTest, SnapshotHoldsEveryVariableOnce)
{
    // The value has an '=' of its own, which must survive in the entry.
    environment::set("HALVETS_ENV_SNAP", "a=b");
    auto entries = environment::snapshot();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "HALVETS_ENV_SNAP=a=b"), 1);
    environment::unset("HALVETS_ENV_SNAP");
    entries = environment::snapshot();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "HALVETS_ENV_SNAP=a=b"), 0);
}

TEST(EnvironmentTest, AChildStartsWithTheProgramsVariablesThenItsOwn)
{
    fake::Sandbox sandbox;
    // The names listed here are the ones looked up in the recorded call below.
    sandbox.answer({{"exit", 0}}, {"HALVETS_ENV_CHILD", "HALVETS_ENV_GONE", "HALVETS_ENV_OWN"});
    environment::set("HALVETS_ENV_CHILD", "from the program");
    // Set and then unset, so that the child shows a removed variable is really absent and not
    // empty.
    environment::set("HALVETS_ENV_GONE", "x");
    environment::unset("HALVETS_ENV_GONE");
    SpawnRequest request;
    request.command.program = fake::binary();
    request.command.env = {{"HALVETS_ENV_OWN", "its own"}};
    auto child = spawn(request);
    ASSERT_THAT(child, IsOk());
    // The child has ended before its recorded call is read.
    ASSERT_TRUE(child->wait());
    auto calls = sandbox.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["env"]["HALVETS_ENV_CHILD"], "from the program");
    EXPECT_EQ(calls[0]["env"]["HALVETS_ENV_OWN"], "its own");
    EXPECT_TRUE(calls[0]["env"]["HALVETS_ENV_GONE"].is_null()) << calls[0]["env"].dump();
    environment::unset("HALVETS_ENV_CHILD");
}

// Run as a child of the next test, whose environment has the variable.
TEST(EnvironmentStartTest, ForgetsAnInheritedVariableTheCLibraryNoLongerHas)
{
    // This lookup also makes sure that the map is filled before the unsetenv below. A copy first
    // taken after it would lack the variable, and there would be nothing to forget.
    if (!environment::get("HALVETS_ENV_STARTUP_ID"))
        GTEST_SKIP() << "only as the child of TheToolkitsRemovalReachesTheProgram";
    ::unsetenv("HALVETS_ENV_STARTUP_ID"); // as the toolkit does while it opens the display
    // The map is a copy, so the removal is not seen until forget_unset_in_c_library() compares the
    // two.
    EXPECT_EQ(environment::get("HALVETS_ENV_STARTUP_ID"), "id");
    environment::forget_unset_in_c_library();
    EXPECT_EQ(environment::get("HALVETS_ENV_STARTUP_ID"), std::nullopt);
    EXPECT_NE(environment::get("PATH"), std::nullopt);
}

// set() would not do here, because it leaves a name unmarked as inherited. Only a process that
// starts with the variable takes it from the C library.
TEST(EnvironmentTest, TheToolkitsRemovalReachesTheProgram)
{
    SpawnRequest request;
    // The link leads to this test binary, and the filter limits the child to the one suite, so it
    // doesn't run this test again.
    request.command.program = std::filesystem::read_symlink("/proc/self/exe");
    request.command.args = {"--gtest_filter=EnvironmentStartTest.*"};
    request.command.env = {{"HALVETS_ENV_STARTUP_ID", "id"}};
    request.stdout_target = OutputTarget::null();
    auto child = spawn(request);
    ASSERT_THAT(child, IsOk());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << exit_status_text(*status);
}

TEST(EnvironmentTest, ForgetsOnlyWhatItTookFromTheCLibrary)
{
    // A sanitizer's own thread may run beside the test's.
    bool in_c_library = environment::set_also_in_c_library("HALVETS_ENV_TOOLKIT", "id");
    // Either result is accepted, but it must agree with what getenv finds.
    EXPECT_EQ(::getenv("HALVETS_ENV_TOOLKIT") != nullptr, in_c_library);
    EXPECT_EQ(environment::get("HALVETS_ENV_TOOLKIT"), "id");
    ::unsetenv("HALVETS_ENV_TOOLKIT");
    // The program set this value, so it is not marked as inherited, and its removal from the C
    // library must not matter before or after the call.
    EXPECT_EQ(environment::get("HALVETS_ENV_TOOLKIT"), "id");
    environment::forget_unset_in_c_library();
    EXPECT_EQ(environment::get("HALVETS_ENV_TOOLKIT"), "id") << "set by the program: kept";
    // Only what was taken from the C library, unchanged, goes.
    environment::set("HALVETS_ENV_OURS", "1");
    // This name was never in the C library's environment, so getenv returns null for it; it stays
    // because it has no inherited mark.
    environment::forget_unset_in_c_library();
    EXPECT_EQ(environment::get("HALVETS_ENV_OURS"), "1");
    EXPECT_NE(environment::get("PATH"), std::nullopt);
    environment::unset("HALVETS_ENV_TOOLKIT");
    environment::unset("HALVETS_ENV_OURS");
}

TEST(EnvironmentTest, AChildsEnvironmentIsTheComposedOne)
{
    environment::set("HALVETS_ENV_A", "1");
    // A is already in the map and is replaced in place, B is given twice and ends as "y", and
    // HALVETS_ENV is a prefix of the other names, which must not be taken for it.
    const EnvPairs extra{{"HALVETS_ENV_A", "2"}, {"HALVETS_ENV_B", "x"}, {"HALVETS_ENV_B", "y"}, {"HALVETS_ENV", "z"}};
    // for_child() does the same work without an index, so the order of the entries is compared as
    // well as their values.
    EXPECT_EQ(environment::for_child(extra),
        environment::compose(environment::snapshot(), environment::child_overrides(), extra));
    environment::unset("HALVETS_ENV_A");
}

TEST(ComposeEnvironmentTest, EachNameOnceWithTheLastValue)
{
    struct Case {
        std::vector<std::string> inherited;
        EnvPairs overrides;
        EnvPairs extra;
        std::vector<std::string> expected;
    };
    // In the third row the override appends "C=o" after "A=1"; the extra pairs then turn it into
    // "C=x" at the same place and append "D=y".
    const Case cases[] = {
        {{"A=1", "B=2"}, {}, {}, {"A=1", "B=2"}},
        {{"A=1", "B=2"}, {{"B", "o"}}, {}, {"A=1", "B=o"}},
        {{"A=1"}, {{"C", "o"}}, {{"C", "x"}, {"D", "y"}}, {"A=1", "C=x", "D=y"}},
        {{"A=1"}, {}, {{"A", "x"}, {"A", "y"}}, {"A=y"}},
        // Names are compared with case.
        {{"path=1"}, {}, {{"PATH", "2"}}, {"path=1", "PATH=2"}},
    };
    // The last expected entry is printed on failure to tell the rows apart; back() needs every row
    // to expect at least one entry.
    for (const auto& c : cases)
        EXPECT_EQ(environment::compose(c.inherited, c.overrides, c.extra), c.expected) << c.expected.back();
}

} // namespace
} // namespace platform
