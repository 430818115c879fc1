// A request that the system would read otherwise than it is written (a NUL
// ends the kernel's reading of each text) is refused before anything is
// opened or started, by the bare spawn and by the process owner alike.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/process_owner.h"
#include "platform/spawn_request.h"
#include "tests/fixtures/scratch_dir.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace platform {
namespace {

namespace fs = std::filesystem;

// The length is needed: built from "\0" alone, the string would end at the NUL and be empty.
const std::string k_nul("\0", 1);

class SpawnRequestTest : public ::testing::Test {
protected:
    // /bin/sh writes the marker file: the request ran.
    SpawnRequest marking() const
    {
        SpawnRequest request;
        request.command.program = "/bin/sh";
        // With -c, sh takes the argument after the script as $0, so the marker's path reaches the
        // script without being quoted into its text.
        request.command.args = {"-c", "echo ran > \"$0\"", marker().string()};
        request.command.working_dir = dir();
        // Kept in the scratch folder so that the test can tell whether a refused request opened
        // it.
        request.stdout_target = OutputTarget::append(dir() / "out");
        request.stderr_target = OutputTarget::null();
        request.command.env = {{"HALVETS_TEST_VALUE", "v"}};
        return request;
    }

    fs::path dir() const { return m_scratch.path(); }
    fs::path marker() const { return dir() / "marker"; }

    fixtures::ScratchDir m_scratch;
};

TEST_F(SpawnRequestTest, ATextWithANulIsRefusedBeforeAnythingStarts)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough for lambdas without captures, which is why the folder
        // comes in as a parameter.
        void (*change)(SpawnRequest&, const fs::path& dir);
        std::string message; // empty: the request runs
    };
    // Each row after the first changes one thing in a request that is known to run, so a refusal
    // can only come from that change. Cut at its NUL, "/bin/sh" + k_nul + "junk" would still start
    // the shell, and the marker would show it.
    const Case cases[] = {
        {"as written", [](SpawnRequest&, const fs::path&) {}, ""},
        {"program", [](SpawnRequest& r, const fs::path&) { r.command.program = "/bin/sh" + k_nul + "junk"; },
            "the program's path holds a NUL character: Invalid argument"},
        {"argument", [](SpawnRequest& r, const fs::path&) { r.command.args.push_back("--root=/r" + k_nul + "--evil"); },
            "an argument holds a NUL character: Invalid argument"},
        {"empty argument", [](SpawnRequest& r, const fs::path&) { r.command.args.push_back(k_nul); },
            "an argument holds a NUL character: Invalid argument"},
        {"working folder", [](SpawnRequest& r, const fs::path& dir) { r.command.working_dir = dir.string() + k_nul + "/sub"; },
            "the working folder holds a NUL character: Invalid argument"},
        {"value", [](SpawnRequest& r, const fs::path&) { r.command.env.emplace_back("HALVETS_DESKTOP_WORKSPACE", "w" + k_nul + "x"); },
            "the environment variable HALVETS_DESKTOP_WORKSPACE holds a NUL character: Invalid argument"},
        {"name", [](SpawnRequest& r, const fs::path&) { r.command.env.emplace_back("A" + k_nul + "B", "v"); },
            "an environment variable's name holds a NUL character or \"=\": Invalid argument"},
        {"name with =", [](SpawnRequest& r, const fs::path&) { r.command.env.emplace_back("A=B", "v"); },
            "an environment variable's name holds a NUL character or \"=\": Invalid argument"},
        {"output file", [](SpawnRequest& r, const fs::path& dir) {
             // Cut at the NUL, this path would name `out`, the file whose absence is checked at
             // the end of the loop.
             r.stdout_target = OutputTarget::append(dir.string() + "/out" + k_nul + "x"); },
            "an output file's path holds a NUL character: Invalid argument"},
    };
    ProcessOwner owner;
    for (const auto& c : cases) {
        for (bool owned : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (owned ? ", owned" : ", bare"));
            // The first row leaves both files behind; without the removal they would pass for
            // traces of a refused request.
            fs::remove(marker());
            fs::remove(dir() / "out");
            auto request = marking();
            c.change(request, dir());
            // Asked directly as well, so that the check and both ways of spawning have to agree on
            // each row.
            EXPECT_EQ(check_spawn_request(request).has_value(), !c.message.empty());
            auto child = owned ? owner.spawn(request) : spawn(request);
            if (c.message.empty()) {
                ASSERT_THAT(child, IsOk());
                // The marker is sure to be there only after the shell has ended, so the wait comes
                // before looking for it.
                auto status = child->wait();
                ASSERT_TRUE(status);
                EXPECT_TRUE(status->success());
                EXPECT_TRUE(fs::exists(marker()));
                continue;
            }
            ASSERT_FALSE(child);
            EXPECT_EQ(child.error().stage, SpawnStage::Prepare);
            // The expected texts end in "Invalid argument" because the error made from EINVAL adds
            // the system's wording to the message.
            EXPECT_EQ(child.error().error.message(), c.message);
            EXPECT_EQ(child.error().error.os_error(), EINVAL);
            // Nothing ran, and nothing was opened: not even the output file.
            EXPECT_FALSE(fs::exists(marker()));
            EXPECT_FALSE(fs::exists(dir() / "out"));
        }
    }
}

} // namespace
} // namespace platform
