/*
 * Tests the age limits together with the real AgentDeviceCache, and the two record readers against
 * files in a temporary folder. Time comes from a variable the test advances, so no test sleeps.
 * The record cases are a table in which an empty optional means that the reader must give nothing.
 */
#include "ai_tools/agent_pane_device.h"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "bundled_tool/agent_device_cache.h"

namespace ai_tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;

TEST(RunnerDeviceMaxAgeTest, ToolInstallRefreshesAtSixtySecondsOthersNever)
{
    bundled_tool::AgentDeviceCache::TimePoint now{};
    bundled_tool::AgentDeviceCache cache([&now] { return now; });
    int fetches = 0;
    bool fail = false;
    // Each record carries the number of its fetch in "n", which tells a cached answer (same
    // number) from a new one. A failing call is counted too.
    auto fetch = [&]() -> util::Result<Json> {
        ++fetches;
        if (fail)
            return util::fail(util::Error::io("Bundled CLI binary not found in app resources."));
        return Json{{"ok", true}, {"installationKey", "k"}, {"n", fetches}};
    };
    auto read = [&](RunnerDeviceCaller caller) { return cache.read(fetch, runner_device_max_age(caller)); };

    // The first read fetches record 1. At 59 s it is still young enough for ToolInstall; at 60 s
    // it has reached the limit and record 2 is fetched.
    EXPECT_EQ(read(RunnerDeviceCaller::AgentPane)->at("n"), 1);
    now += 59s;
    EXPECT_EQ(read(RunnerDeviceCaller::ToolInstall)->at("n"), 1);
    now += 1s;
    EXPECT_EQ(read(RunnerDeviceCaller::ToolInstall)->at("n"), 2);
    // An hour is far past the 60 s limit, yet these callers set none and still get record 2.
    now += 1h;
    for (auto caller : {RunnerDeviceCaller::AgentPane, RunnerDeviceCaller::ToolCheckRequest,
             RunnerDeviceCaller::ToolCheckAsk})
        EXPECT_EQ(read(caller)->at("n"), 2);
    // The failed refresh is reported to its caller but does not evict record 2. It accounts for
    // the third fetch.
    fail = true;
    EXPECT_FALSE(read(RunnerDeviceCaller::ToolInstall));
    EXPECT_EQ(read(RunnerDeviceCaller::AgentPane)->at("n"), 2);
    EXPECT_EQ(fetches, 3);
}

TEST(RunnerDeviceRecordTest, ToolInstallsAndMailbox)
{
    std::string pattern = (fs::temp_directory_path() / "runner-device.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of pattern.
    fs::path root = ::mkdtemp(pattern.data());
    std::ofstream(root / "claude") << "";
    fs::create_directories(root / "codex-folder");
    const std::string claude = (root / "claude").string();
    // The explicit length is needed: built from the literal alone, the string would end at the NUL
    // and be empty.
    const std::string nul("\0", 1);

    struct Case {
        Json record;
        std::optional<fs::path> claude;
        std::optional<fs::path> mailbox;
    };
    // The executable asked for is "claude" throughout, so the row holding just a "codex" entry
    // gives nothing even though its file exists. /run/mailbox need not exist, because that reader
    // checks the text alone.
    const Case cases[] = {
        {{{"toolInstalls", {{"claude", claude}}}, {"announcementMailbox", "/run/mailbox"}}, fs::path(claude),
            fs::path("/run/mailbox")},
        {{{"toolInstalls", {{"claude", ""}}}, {"announcementMailbox", ""}}, {}, {}},
        {{{"toolInstalls", {{"claude", (root / "codex-folder").string()}}}}, {}, {}},
        {{{"toolInstalls", {{"claude", (root / "missing").string()}}}}, {}, {}},
        {{{"toolInstalls", {{"claude", "relative/claude"}}}, {"announcementMailbox", "C:\\mailbox"}}, {}, {}},
        {{{"toolInstalls", {{"claude", 5}}}, {"announcementMailbox", 5}}, {}, {}},
        {{{"toolInstalls", {{"codex", claude}}}, {"announcementMailbox", "\\\\server\\mailbox"}}, {}, {}},
        {{{"toolInstalls", claude}}, {}, {}},
        {Json::array(), {}, {}},
        // A path with a NUL is none: "/bin/sh\0junk" would be read as /bin/sh.
        {{{"toolInstalls", {{"claude", "/bin/sh" + nul + "junk"}}}, {"announcementMailbox", "/x" + nul + "y"}}, {}, {}},
        {{{"toolInstalls", {{"claude", claude + nul}}}, {"announcementMailbox", "/run/mailbox" + nul}}, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runner_tool_install(c.record, "claude"), c.claude) << c.record.dump();
        EXPECT_EQ(runner_announcement_mailbox(c.record), c.mailbox) << c.record.dump();
    }
    fs::remove_all(root);
}

} // namespace
} // namespace ai_tools
