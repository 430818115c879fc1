// The blocking pool under many slow runs of the tool: while two hundred
// runs of the command-line tool wait (each holds until the test lets it
// go), short blocking work still gets a thread: a sync store load and a
// short asynchronous command answer before any run has ended.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/run.h"
#include "app/setup.h"
#include "config/window_labels.h"
#include "desktop/testing/support.h"
#include "shell/headless/headless_shell.h"
#include "tests/stress/dev_run.h"
#include "tests/fixtures/fake_tool.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::json;

// Starts two hundred runs of a fake command-line tool that hold until a release file appears, then
// checks that a sync store load and a short command are answered in the meantime. A driver thread,
// started by the after-setup hook, sends the requests, notes what was ready and when, writes the
// release file, collects the answers and asks the shell to exit. The test body joins the driver
// before it reads those notes, and checks them once the shell is gone.
constexpr int k_slow_runs = 200;

// Leaves the answer in the future, so get() can still take it afterwards. With a wait of zero it
// is a plain poll.
bool ready(std::future<shell::Answer>& answer, std::chrono::seconds safety)
{
    return answer.wait_for(safety) == std::future_status::ready;
}

TEST(AppPoolStressTest, ShortWorkAnswersWhileTwoHundredToolRunsWait)
{
    fake::Sandbox sandbox;
    const fs::path root = desktop::testing::make_temp_dir();
    // Does not exist yet; creating it is what lets the held runs go.
    const fs::path release = sandbox.dir() / "release";
    sandbox.scenario({{"rules",
        {
            {{"argv", {"roots", "inspect"}}, {"wait", "file"}, {"wait_file", release.string()},
                {"stdout", R"({"ok":true,"root":{"x":1}})"}},
            // Whatever else start-up asks of the tool.
            {{"argv", json::array()}, {"stdout", R"({"ok":true})"}},
        }}});
    fs::create_directories(root / "resources" / "bin");
    fs::create_symlink(fake::binary(), root / "resources" / "bin" / "halvets");
    // Counts recorded calls whose second argument is "inspect", as in the first rule's {"roots",
    // "inspect"}. The size check comes first because start-up may have made calls with fewer
    // arguments, which must not be indexed.
    auto slow_runs_started = [&] {
        int count = 0;
        for (const auto& call : sandbox.calls())
            count += call["argv"].size() > 1 && call["argv"][1] == "inspect";
        return count;
    };

    // Filled in by the driver and checked after the join. A fatal assertion returns from the test
    // at once, which inside the block could destroy a thread that is still joinable and end the
    // process.
    bool all_in_flight = false;
    bool load_answered = false;
    bool quick_answered = false;
    bool none_ended_first = false;
    std::vector<shell::Answer> slow_answers;
    shell::Answer load_answer;
    shell::Answer quick_answer;
    std::chrono::steady_clock::duration load_took {};
    std::chrono::steady_clock::duration quick_took {};
    {
        shell::HeadlessShell shell(shell::folders_under(root));
        std::thread driver;
        RunOptions options = testing::dev_run_options();
        options.after_setup = [&](shell::Shell& s) {
            driver = std::thread([&, headless = &static_cast<shell::HeadlessShell&>(s)] {
                const std::string main(config::k_main_window_label);
                std::vector<std::future<shell::Answer>> slow;
                for (int i = 0; i < k_slow_runs; ++i)
                    slow.push_back(headless->invoke(main, "inspect_halvets_root", {{"rootDir", "/r" + std::to_string(i)}}));
                // The short requests are sent after this wait, so that they meet the full load. A
                // timeout is noted rather than acted on, so the driver still reaches the release
                // and the exit.
                all_in_flight = fake::eventually([&] { return slow_runs_started() == k_slow_runs; }, 240);

                auto sent = std::chrono::steady_clock::now();
                auto load = headless->invoke(std::string(config::k_sync_host_label), "sync_storage_load",
                    {{"lane", "notes"}, {"scope", "s"}});
                auto quick = headless->invoke(main, "setup_folder_suggestions", {{"folderName", "work"}});
                // Safety nets, not measures: no run ends before the release.
                load_answered = ready(load, 120s);
                load_took = std::chrono::steady_clock::now() - sent;
                quick_answered = ready(quick, 120s);
                // Counted from the same start as the load but read after waiting for it, so it is
                // at least load_took: a short command ready at 10 ms behind a load that took 50 ms
                // shows about 50 ms.
                quick_took = std::chrono::steady_clock::now() - sent;
                // Has to be evaluated before the release file is written, since after that a
                // finished run would prove nothing.
                none_ended_first = std::none_of(slow.begin(), slow.end(), [](auto& answer) { return ready(answer, 0s); });
                // The temporary stream closes at the end of the statement, so the file is complete
                // before the driver waits for the slow answers.
                std::ofstream(release) << "go";
                // Taken only if ready, as get() on an answer that never comes would block the
                // driver and with it the exit.
                if (load_answered)
                    load_answer = load.get();
                if (quick_answered)
                    quick_answer = quick.get();
                // Blocks until each held run has ended, which is why it follows the release and
                // precedes the exit.
                for (auto& answer : slow)
                    slow_answers.push_back(answer.get());
                headless->exit(0);
            });
        };
        EXPECT_EQ(run(shell, std::move(options)), 0);
        if (driver.joinable())
            driver.join();
    }

    EXPECT_TRUE(all_in_flight) << slow_runs_started() << " runs of the tool started";
    // Fatal, because without an answer load_answer is still the default one and the checks on it
    // below would mean nothing.
    ASSERT_TRUE(load_answered) << "the sync store load waited for the tool's runs";
    ASSERT_TRUE(quick_answered) << "the short command waited for the tool's runs";
    EXPECT_TRUE(none_ended_first);
    EXPECT_TRUE(load_answer.ok) << load_answer.json;
    EXPECT_TRUE(quick_answer.ok) << quick_answer.json;
    ASSERT_EQ(slow_answers.size(), std::size_t(k_slow_runs));
    for (const auto& answer : slow_answers)
        EXPECT_EQ(answer.json, R"({"ok":true,"root":{"x":1}})");
    // Figures for the record, not a verdict.
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    std::printf("with %d runs in flight: sync store load %lld ms, short command %lld ms\n", k_slow_runs,
        static_cast<long long>(duration_cast<milliseconds>(load_took).count()),
        static_cast<long long>(duration_cast<milliseconds>(quick_took).count()));
    std::error_code ec;
    fs::remove_all(root, ec);
}

} // namespace
} // namespace app
