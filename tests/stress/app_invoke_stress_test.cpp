// The whole application under concurrent page requests: threads invoke a
// mix of commands at once (credentials, the sync store, windows, events,
// menus, sessions) while the loop runs; every request is answered once.
// Run under ThreadSanitizer by the sanitizer builds.
#include <atomic>
#include <filesystem>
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

namespace app {
namespace {

namespace fs = std::filesystem;

// Runs the application on a headless shell while six threads each work through fifteen rounds of a
// command list, waiting for one answer before sending the next request. The after-setup hook
// starts these threads and a closing thread, which joins them and then asks the shell to exit, so
// that request follows the last answer. Two atomic counters carry the result back to the test
// body, which reads them after joining the closer.
struct Request {
    std::string_view label;
    std::string_view command;
    util::Json args;
    bool must_succeed;
};

// Six threads share three keys: threads 1 and 4 both use app_guest_k1, so they contend for the
// same secret and the same sync scope. The set comes before the get, so the key exists by the time
// it is read, though the value may be the other thread's. The last two entries, a numeric key and
// an unknown command, still have to be answered, but their outcome is not checked.
std::vector<Request> requests(int thread, int round)
{
    const std::string key = "app_guest_k" + std::to_string(thread % 3);
    const std::string value = std::to_string(thread) + "-" + std::to_string(round);
    const auto main = config::k_main_window_label;
    const auto sync = config::k_sync_host_label;
    return {
        {main, "set_auth_secret", {{"key", key}, {"value", value}}, true},
        {main, "get_auth_secret", {{"key", key}}, true},
        {sync, "sync_storage_apply",
            {{"lane", "notes"}, {"scope", key}, {"change", {{"put", {{{"key", value}, {"value", value}}}}}}}, true},
        {sync, "sync_storage_load", {{"lane", "notes"}, {"scope", key}}, true},
        {main, "report_app_badge_count", {{"count", round}}, true},
        {main, "plugin:event|emit", {{"event", "stress"}, {"payload", value}}, true},
        {main, "plugin:window|get_all_windows", util::Json::object(), true},
        {main, "take_launch_deep_links", util::Json::object(), true},
        {main, "desktop_window_session_list", util::Json::object(), true},
        {main, "set_auth_secret", {{"key", 5}}, false},
        {main, "no_such_command_at_all", util::Json::object(), false},
    };
}

TEST(AppInvokeStressTest, ConcurrentRequestsAreEachAnsweredOnce)
{
    const fs::path root = desktop::testing::make_temp_dir();
    {
        shell::HeadlessShell shell(shell::folders_under(root));
        constexpr int k_threads = 6;
        constexpr int k_rounds = 15;
        std::vector<std::thread> threads;
        std::thread closer; // ends the run once every thread is done
        std::atomic<int> answered {0};
        std::atomic<int> unexpected {0};

        RunOptions options = testing::dev_run_options();
        options.after_setup = [&](shell::Shell& s) {
            auto& headless = static_cast<shell::HeadlessShell&>(s);
            for (int t = 0; t < k_threads; ++t) {
                threads.emplace_back([&, t] {
                    for (int round = 0; round < k_rounds; ++round) {
                        for (auto& r : requests(t, round)) {
                            auto answer = headless.invoke(std::string(r.label), std::string(r.command), r.args).get();
                            ++answered;
                            if (r.must_succeed && !answer.ok) {
                                ++unexpected;
                                ADD_FAILURE() << r.command << ": " << answer.json;
                            }
                        }
                    }
                });
            }
            // Joining inside the hook would keep it from returning until all the requests were
            // answered, so a separate thread does it. It starts after the vector is filled, and
            // nothing else touches the vector from then on.
            closer = std::thread([&headless, &threads] {
                for (auto& thread : threads)
                    thread.join();
                headless.exit(0);
            });
        };
        EXPECT_EQ(run(shell, std::move(options)), 0);
        // Not joinable if the run ended before the hook was called. Otherwise the join must come
        // before the block ends, since the closer uses the shell and the vector.
        if (closer.joinable())
            closer.join();
        // 6 threads x 15 rounds x 11 requests = 990 answers.
        EXPECT_EQ(answered.load(), k_threads * k_rounds * static_cast<int>(requests(0, 0).size()));
        EXPECT_EQ(unexpected.load(), 0);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

} // namespace
} // namespace app
