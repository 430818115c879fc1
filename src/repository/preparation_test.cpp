/*
 * Exercises repository preparation and inspection against real folders, with remotes supplied by
 * GitWorld. RepositoryPreparationTest calls the functions directly, and RepositoryCommandsTest
 * sends the same work through a headless shell to check the JSON answers and the turn-taking
 * between overlapping destinations. The last test drives the service's turn queue with bare keys
 * and no git. Many tests take a tree() snapshot beforehand and compare it afterwards to show that
 * nothing was changed.
 */
#include "repository/preparation.h"

#include <future>

#include <gtest/gtest.h>

#include "repository/repository_commands.h"
#include "repository/repository_service.h"
#include "repository/testing/git_world.h"
#include "shell/headless/headless_shell.h"
#include "tests/fixtures/command_harness.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace repository {
namespace {

namespace fs = std::filesystem;
using records::InspectHalvetRepositoryDestinationInput;
using records::PrepareHalvetRepositoryInput;
using records::RepositoryDestinationStatus;
using records::RepositoryPreparationAction;
using Code = records::RepositoryPreparationFailureCode;
using testing::GitWorld;
using testing::PathOverride;
using testing::tree;
using testing::write_file;

// This spelling is also the canonical one: results are compared with it even when a test passes
// the reference in another form.
constexpr const char* k_fingerprint = "git.example.test/org/tool";
constexpr const char* k_clone_url = "https://git.example.test/org/tool.git";

// Asks git itself instead of trusting the result record. The output keeps git's trailing newline,
// and the folder name must not contain a single quote, because it is quoted for the shell that
// way. If the command can't be started, the answer is an empty string.
std::string origin_of(const fs::path& folder)
{
    std::string command = "git -C '" + folder.string() + "' config remote.origin.url";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, got);
        ::pclose(pipe);
    }
    return out;
}

// The JSON form of a status is a quoted string, so the first and last characters are cut off: the
// seven characters of "empty" with its quotes become the bare five.
std::string status_name(RepositoryDestinationStatus status)
{
    std::string text = records::to_json_text(status);
    return text.substr(1, text.size() - 2);
}

// Gives each test its own world, with the org/tool remote already made, and helpers that fill in a
// valid request. A test then spells out only the part it is about.
class RepositoryPreparationTest : public ::testing::Test {
protected:
    RepositoryPreparationTest() { m_world.make_remote("org/tool"); }

    // The name must be relative, since joining an absolute path would replace the world's root.
    fs::path dir(const std::string& name) const { return m_world.root() / name; }

    PreparationOutcome prepare(const fs::path& destination, std::string clone_url = k_clone_url,
        std::optional<std::string> subpath = std::nullopt, std::string fingerprint = k_fingerprint)
    {
        // The record is filled by position, and its order differs from this helper's parameters:
        // destination, clone URL, fingerprint, subpath. Several of these are plain strings, so a
        // swap would still compile.
        return run_repository_preparation(
            m_git, PrepareHalvetRepositoryInput{destination.string(), clone_url, fingerprint, subpath});
    }

    util::Result<records::RepositoryDestinationInspection> inspect(const fs::path& destination)
    {
        // The reference is written as a URL with an upper-case host, so a "matches" answer also
        // shows that the comparison uses the parsed fingerprint and not the text.
        return inspect_repository_destination(
            m_git, InspectHalvetRepositoryDestinationInput{destination.string(), "https://GIT.example.test/org/tool"});
    }

    // The fatal assertion comes first because error() may not be read on an outcome that holds a
    // result. It leaves only this helper, so the calling test carries on with its next line.
    static void expect_failure(const PreparationOutcome& outcome, Code code, const std::string& message, bool cleaned_up)
    {
        ASSERT_FALSE(outcome) << "prepared " << outcome->root_dir;
        EXPECT_EQ(outcome.error().code, code) << outcome.error().message;
        EXPECT_EQ(outcome.error().message, message);
        EXPECT_EQ(outcome.error().cleaned_up, cleaned_up);
    }

    // The owner is declared first because the world and the runner are both built from it. Members
    // are destroyed in reverse order, so it also outlives them.
    platform::ProcessOwner m_owner;
    GitWorld m_world{m_owner};
    GitRunner m_git{m_owner, {}};
};

// The clone URL has spaces, a doubled slash and mixed case, and the fingerprint is an SSH
// reference with capitals. Both must reduce to git.example.test/org/tool, and the remote that git
// records must be the canonical URL.
TEST_F(RepositoryPreparationTest, ClonesTheCanonicalUrlIntoANewFolder)
{
    fs::create_directories(dir("checkouts"));
    // Written loosely: the clone uses the URL rebuilt from it.
    auto prepared = prepare(dir("checkouts/tool"), "  HTTPS://Git.Example.Test//org/tool.GIT  ", std::nullopt,
        "git@git.example.test:Org/Tool");
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(prepared->root_dir, dir("checkouts/tool").string());
    EXPECT_EQ(prepared->action, RepositoryPreparationAction::Cloned);
    EXPECT_EQ(prepared->repository_fingerprint, k_fingerprint);
    EXPECT_EQ(prepared->remote_name, "origin");
    EXPECT_EQ(origin_of(dir("checkouts/tool")), "https://git.example.test/org/tool.git\n");
    EXPECT_TRUE(fs::exists(dir("checkouts/tool/docs/guide.md")));
}

// An existing empty folder is cloned into just like a missing one. The subpath " docs/ " loses its
// spaces and its slash, so the resulting root is empty/docs.
TEST_F(RepositoryPreparationTest, ClonesIntoAnEmptyFolderAndResolvesTheSubpath)
{
    fs::create_directories(dir("empty"));
    auto prepared = prepare(dir("empty"), k_clone_url, " docs/ ");
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(prepared->root_dir, dir("empty/docs").string());
    EXPECT_EQ(prepared->action, RepositoryPreparationAction::Cloned);
}

TEST_F(RepositoryPreparationTest, AdoptsAWorkingTreeThroughItsSecondRemote)
{
    // The origin belongs to another repository and only the second remote matches, in its SSH
    // form. The search must therefore go past origin and report "upstream".
    m_world.make_working_tree(dir("mine"),
        {{"origin", "https://git.example.test/org/other.git"}, {"upstream", "git@git.example.test:org/tool.git"}});
    auto before = tree(dir("mine"));
    auto prepared = prepare(dir("mine"));
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(prepared->root_dir, dir("mine").string());
    EXPECT_EQ(prepared->action, RepositoryPreparationAction::Adopted);
    EXPECT_EQ(prepared->remote_name, "upstream");
    EXPECT_EQ(tree(dir("mine")), before);
}

// Each clone fails for a different reason, and the folder made for it must remain but be empty.
// Rows with an empty message check only the code and the fixed opening sentence, leaving the rest
// of the wording open.
TEST_F(RepositoryPreparationTest, FailedClonesAreClassifiedAndEmptied)
{
    struct Case {
        std::string clone_url;
        std::string fingerprint;
        Code code;
        std::string message;
    } cases[] = {
        {"git@denied.example.test:org/tool.git", "denied.example.test/org/tool", Code::Auth,
            "Git could not clone the repository. Cloning into '.'... "
            "git@denied.example.test: Permission denied (publickey). fatal: Could not read from remote repository."},
        // Only the tail of the error output is kept; its last lines speak.
        {"git@chatty.example.test:org/tool.git", "chatty.example.test/org/tool", Code::Auth,
            "Git could not clone the repository. fatal: Could not read from remote repository. "
            "Please make sure you have the correct access rights and the repository exists."},
        {"https://unreachable.example.test/org/tool.git", "unreachable.example.test/org/tool", Code::Network, ""},
        {"https://git.example.test/org/missing.git", "git.example.test/org/missing", Code::Unknown, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Every row gets a folder of its own, failed-0, failed-1 and so on. Leftovers from one row
        // would otherwise send the next down the adoption branch.
        const fs::path destination = dir("failed-" + std::to_string(n++));
        auto outcome = prepare(destination, c.clone_url, std::nullopt, c.fingerprint);
        ASSERT_FALSE(outcome) << c.clone_url;
        EXPECT_EQ(outcome.error().code, c.code) << c.clone_url << ": " << outcome.error().message;
        if (!c.message.empty()) {
            EXPECT_EQ(outcome.error().message, c.message);
        }
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the message begins with this sentence.
        EXPECT_EQ(outcome.error().message.rfind("Git could not clone the repository.", 0), 0u) << outcome.error().message;
        EXPECT_TRUE(outcome.error().cleaned_up) << c.clone_url;
        EXPECT_TRUE(fs::is_directory(destination)) << c.clone_url;
        EXPECT_TRUE(fs::is_empty(destination)) << c.clone_url;
    }
}

TEST_F(RepositoryPreparationTest, AStalledCloneIsStoppedAsANetworkFailure)
{
    // This runner replaces the fixture's default one, with both durations set to one second so
    // that the stalled server is given up on quickly.
    GitRunner git{m_owner, {std::chrono::seconds(1), std::chrono::seconds(1)}};
    auto outcome = run_repository_preparation(git,
        PrepareHalvetRepositoryInput{dir("stalled").string(), "https://stalled.example.test/org/tool.git",
            "stalled.example.test/org/tool", std::nullopt});
    expect_failure(outcome, Code::Network,
        "Git could not clone the repository. The server stopped responding and the clone was stopped.", true);
    EXPECT_TRUE(fs::is_empty(dir("stalled")));
}

// Covers both sides of repository_folder_failure. The new clone is emptied and its folder kept,
// while the adopted tree stays as it was; both report cleaned_up as true. The quoted subpath in
// the message is the trimmed one.
TEST_F(RepositoryPreparationTest, AMissingSubpath)
{
    auto cloned = prepare(dir("cloned"), k_clone_url, "  missing/dir ");
    expect_failure(cloned, Code::SubpathMissing,
        "The repository has no usable folder at \"missing/dir\". The repository subpath does not exist in this checkout.",
        true);
    EXPECT_TRUE(fs::is_directory(dir("cloned")));
    EXPECT_TRUE(fs::is_empty(dir("cloned")));

    m_world.make_working_tree(dir("mine"), {{"origin", k_clone_url}});
    auto before = tree(dir("mine"));
    auto adopted = prepare(dir("mine"), k_clone_url, "../elsewhere");
    expect_failure(adopted, Code::SubpathMissing,
        "The repository has no usable folder at \"../elsewhere\". The repository subpath is not a safe relative folder.",
        true);
    EXPECT_EQ(tree(dir("mine")), before);
}

TEST_F(RepositoryPreparationTest, RefusalsBeforeAnyWork)
{
    write_file(dir("plain/file"), "x");
    fs::create_directories(dir("real"));
    fs::create_directory_symlink(dir("real"), dir("link"));
    // Taken after the links and files are set up, so the comparison at the end covers the whole
    // world. It also proves that no refused row created the "new" folder.
    auto before = tree(m_world.root());
    // Most rows fail in check_preparation. The last two pass it: the link is refused when the
    // destination is prepared, and the plain folder only when its remotes are looked up, which is
    // why it alone has the NonEmptyDestination code.
    struct Case {
        fs::path destination;
        std::string clone_url;
        std::string fingerprint;
        Code code;
        std::string message;
    } cases[] = {
        {dir("new"), "git.example.test/org/tool", k_fingerprint, Code::Unknown,
            "The repository clone URL must use HTTPS or credential-free SSH."},
        {dir("new"), "https://git.example.test/org/other.git", k_fingerprint, Code::Unknown,
            "The repository clone URL does not match the selected Halvet source."},
        {dir("new"), k_clone_url, "http://git.example.test/org/tool", Code::Unknown,
            "The repository clone URL must use HTTPS or credential-free SSH."},
        {dir("new"), "https://alice@git.example.test/org/tool.git", k_fingerprint, Code::Unknown,
            "Repository clone URLs cannot contain credentials."},
        {"relative/new", k_clone_url, k_fingerprint, Code::Unknown, "Choose an absolute local destination folder."},
        {dir("link"), k_clone_url, k_fingerprint, Code::Unknown, "The selected destination is a symbolic link."},
        {dir("plain"), k_clone_url, k_fingerprint, Code::NonEmptyDestination,
            "The selected non-empty folder is not a Git working tree."},
    };
    for (const auto& c : cases) {
        // The assertions sit in a shared helper, so their own location would not tell the rows
        // apart. The trace adds the destination and URL to each report.
        SCOPED_TRACE(c.destination.string() + " " + c.clone_url);
        expect_failure(prepare(c.destination, c.clone_url, std::nullopt, c.fingerprint), c.code, c.message, true);
    }
    EXPECT_EQ(tree(m_world.root()), before);
}

// A destination or parent that is a link is refused; "." and empty
// components must not hide one from the examination (the system would
// follow the link before them).
TEST_F(RepositoryPreparationTest, LinksAreRefusedHoweverThePathIsSpelled)
{
    fs::create_directories(dir("target"));
    fs::create_directories(dir("real"));
    fs::create_directory_symlink(dir("target"), dir("ln"));
    // This link leads back to the world's root, so up/real names the same folder as real and gives
    // the table a link above the parent.
    fs::create_directory_symlink(m_world.root(), dir("up"));
    // Kept as a string so that "/./" and "//" reach the code exactly as written in each row.
    const std::string ln = dir("ln").string();
    const std::string link_message = "The selected destination is a symbolic link.";
    const std::string parent_message = "The destination parent is a symbolic link.";
    const std::string not_a_folder = "failure: The selected destination is not a folder.";
    // The two expectations differ on purpose. For a new folder directly under a link, preparation
    // refuses the linked parent while inspection still answers "empty", because it judges only the
    // destination itself.
    struct Case {
        std::string destination;
        std::string prepared; // the failure's message, or "cloned <folder>"
        std::string inspected;
    } cases[] = {
        {ln + "/./new", parent_message, "empty"},
        {ln + "/.", link_message, not_a_folder},
        {ln, link_message, not_a_folder},
        {ln + "/", link_message, not_a_folder},
        {ln + "//new", parent_message, "empty"},
        {ln + "/./", link_message, not_a_folder},
        {ln + "/.//./", link_message, not_a_folder},
        {dir("./ln/.").string(), link_message, not_a_folder},
        {ln + "/./new/.", parent_message, "empty"},
        // ".." takes back the written component before it: <d>/ln again.
        {dir("real/../ln/.").string(), link_message, not_a_folder},
        {dir("real/../ln/./new").string(), parent_message, "empty"},
        // A link higher up is followed; "." around plain folders is nothing.
        {dir("up/real/./new/.").string(), "cloned " + dir("real/new").string(), "empty"},
        {dir("real/./other//").string(), "cloned " + dir("real/other").string(), "empty"},
        // After a link, ".." is its target's parent: the world's root, a real folder.
        {ln + "/../real/./third", "cloned " + dir("real/third").string(), "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        // Inspection has to come first. A successful preparation fills the folder, and the same
        // question would then be answered with "matches" instead of "empty".
        auto inspection = inspect(c.destination);
        std::string inspected = inspection ? status_name(inspection->status) : "failure: " + inspection.error().message();
        EXPECT_EQ(inspected, c.inspected);

        auto prepared = prepare(c.destination);
        // The expected folder is the resolved one: up/real/./new/. must come back as real/new,
        // with neither the link nor the dots in it.
        if (c.prepared.starts_with("cloned ")) {
            ASSERT_TRUE(prepared) << prepared.error().message;
            EXPECT_EQ("cloned " + prepared->root_dir, c.prepared);
            EXPECT_EQ(prepared->action, RepositoryPreparationAction::Cloned);
            continue;
        }
        expect_failure(prepared, Code::Unknown, c.prepared, true);
        // Nothing went into the link's target.
        EXPECT_TRUE(fs::is_empty(dir("target")));
    }
}

TEST_F(RepositoryPreparationTest, WithoutGit)
{
    fs::create_directories(dir("empty"));
    write_file(dir("full/file"), "x");
    // Placed after the folders are made and in force until the test ends, so both the preparations
    // and the inspections below run without git.
    PathOverride no_git((m_world.root() / "empty-bin").string());
    expect_failure(prepare(dir("empty")), Code::Unknown, std::string(k_git_missing), true);
    // The same message arrives under two codes. The empty folder fails while cloning and the
    // filled one while its remote is being matched, which counts as NonEmptyDestination.
    expect_failure(prepare(dir("full")), Code::NonEmptyDestination, std::string(k_git_missing), true);

    auto full = inspect(dir("full"));
    ASSERT_THAT(full, IsOk());
    EXPECT_EQ(full->status, RepositoryDestinationStatus::Mismatch);
    EXPECT_EQ(full->message, std::string(k_git_missing));
    // An empty folder is recognised from its state alone, so the answer doesn't depend on git.
    auto empty = inspect(dir("empty"));
    ASSERT_THAT(empty, IsOk());
    EXPECT_EQ(empty->status, RepositoryDestinationStatus::Empty);
}

// Covers every folder state and the three kinds of answer: a status, a status with a message, and
// a failure. A link counts as not being a folder even when its target would match, and a path
// below a plain file fails with the system's own error text.
TEST_F(RepositoryPreparationTest, InspectionAnswersAndChangesNothing)
{
    fs::create_directories(dir("empty"));
    m_world.make_working_tree(dir("matching"), {{"origin", k_clone_url}});
    m_world.make_working_tree(dir("other"), {{"origin", "https://git.example.test/org/other.git"}});
    write_file(dir("file"), "x");
    fs::create_directory_symlink(dir("matching"), dir("link"));
    auto before = tree(m_world.root());

    struct Case {
        fs::path destination;
        std::string answer; // status and message, or the failure
    } cases[] = {
        {dir("missing"), "empty"},
        {dir("empty"), "empty"},
        {dir("matching"), "matches"},
        {dir("other"), "mismatch: The selected folder belongs to a different repository. No files were changed."},
        {dir("file"), "failure: The selected destination is not a folder."},
        {dir("link"), "failure: The selected destination is not a folder."},
        {dir("file/new"), "failure: The selected folder could not be inspected: Not a directory"},
        {"relative", "failure: Choose an absolute local destination folder."},
    };
    for (const auto& c : cases) {
        auto inspection = inspect(c.destination);
        std::string answer = inspection ? status_name(inspection->status) : "failure: " + inspection.error().message();
        // Only a mismatch carries a message, so "empty" and "matches" must come out bare. An
        // unexpected message would show up in the comparison.
        if (inspection && inspection->message)
            answer += ": " + *inspection->message;
        EXPECT_EQ(answer, c.answer) << c.destination;
    }
    EXPECT_EQ(tree(m_world.root()), before);

    // The folder is empty and would be fine. The reference is parsed before the folder is
    // examined, so the bad reference decides the answer.
    auto bad = inspect_repository_destination(m_git, {dir("empty").string(), "/srv/tool"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "The repository reference is invalid.");
}

// The commands through the dispatcher of a running headless shell.
class RepositoryCommandsTest : public RepositoryPreparationTest {
protected:
    // Starts a shell with the repository service and returns one answer per call, in the order of
    // the calls. By default each answer is awaited before the next call is sent, so later calls
    // can build on earlier ones; with together set, all calls are sent first and may compete.
    std::vector<shell::Answer> run(const std::vector<std::pair<std::string, util::Json>>& calls, bool together = false)
    {
        shell::AppFolders folders;
        shell::HeadlessShell shell(folders);
        // The shared pointer is built from an empty one and merely points at m_owner, so it never
        // deletes it. The fixture keeps ownership and outlives the shell, which is local to this
        // method.
        shell.manage(std::make_shared<RepositoryService>(std::shared_ptr<platform::ProcessOwner>(
            std::shared_ptr<void>(), &m_owner)));
        std::vector<shell::Answer> answers;
        EXPECT_TRUE(fixtures::run_commands(shell, k_repository_commands, [&](shell::HeadlessShell&) {
            std::vector<std::future<shell::Answer>> pending;
            for (const auto& [command, args] : calls) {
                pending.push_back(shell.invoke("main", command, args));
                // A future gives up its value only once, so answers taken here must not be
                // collected again by the loop below.
                if (!together)
                    answers.push_back(pending.back().get());
            }
            if (together) {
                for (auto& answer : pending)
                    answers.push_back(answer.get());
            }
        }));
        return answers;
    }

    static util::Json prepare_args(const fs::path& destination, std::optional<std::string> subpath = std::nullopt)
    {
        util::Json input = {{"destinationDir", destination.string()}, {"cloneUrl", k_clone_url},
            {"repositoryFingerprint", k_fingerprint}};
        // Without a subpath the key is left out altogether instead of being sent as null.
        if (subpath)
            input["repositorySubpath"] = *subpath;
        return {{"input", input}};
    }
};

TEST_F(RepositoryCommandsTest, AnswersAndFailures)
{
    // The calls depend on their order: the first finds nothing, the second clones, the third sees
    // the clone and the fourth adopts it. Two inspections pass their input as an array, with the
    // destination and the fingerprint taken by position.
    auto answers = run({
        {"inspect_halvet_repository_destination",
            {{"input", {{"destinationDir", dir("tool").string()}, {"repositoryFingerprint", k_fingerprint}}}}},
        {"prepare_halvet_repository", prepare_args(dir("tool"))},
        {"inspect_halvet_repository_destination", {{"input", {dir("tool").string(), k_fingerprint}}}},
        {"prepare_halvet_repository", prepare_args(dir("tool"), "nowhere")},
        {"prepare_halvet_repository", {{"input", {{"destinationDir", "/x"}}}}},
        {"inspect_halvet_repository_destination", {{"input", {dir("tool").string(), "ftp://h/x"}}}},
    });
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_TRUE(answers[0].ok);
    EXPECT_EQ(answers[0].json, R"({"status":"empty","message":null})");
    EXPECT_TRUE(answers[1].ok);
    EXPECT_EQ(answers[1].json, R"({"rootDir":")" + dir("tool").string()
            + R"(","action":"cloned","repositoryFingerprint":"git.example.test/org/tool","remoteName":"origin"})");
    EXPECT_TRUE(answers[2].ok);
    EXPECT_EQ(answers[2].json, R"({"status":"matches","message":null})");
    // The clone stays: it was adopted, so nothing is removed.
    EXPECT_FALSE(answers[3].ok);
    // A failed preparation answers with an object holding the flag, the code and the message. Bad
    // arguments and failed inspections, as in the last two answers, are bare JSON strings.
    EXPECT_EQ(answers[3].json, R"({"cleanedUp":true,"code":"subpath_missing","message":"The repository has no usable )"
                               R"(folder at \"nowhere\". The repository subpath does not exist in this checkout."})");
    EXPECT_TRUE(fs::exists(dir("tool/README.md")));
    EXPECT_FALSE(answers[4].ok);
    EXPECT_EQ(answers[4].json,
        R"("invalid args `input` for command `prepare_halvet_repository`: missing field `cloneUrl`")");
    EXPECT_FALSE(answers[5].ok);
    EXPECT_EQ(answers[5].json, R"("The repository URL protocol is not supported.")");
}

// Whichever call goes first finds no folder and clones; the other two then find a matching tree
// and adopt it. This works only if all three spellings lead to the same lock key.
TEST_F(RepositoryCommandsTest, PreparationsOfOneFolderTakeTurns)
{
    fs::create_directories(dir("parent"));
    // Written three ways; one folder.
    auto answers = run(
        {
            {"prepare_halvet_repository", prepare_args(dir("parent/tool"))},
            {"prepare_halvet_repository", prepare_args(dir("parent/./tool/"))},
            {"prepare_halvet_repository", prepare_args(dir("parent/../parent/tool"))},
        },
        true);
    ASSERT_EQ(answers.size(), 3u);
    // The test counts the actions instead of fixing who clones, because the calls are sent
    // together. Each comparison adds 0 or 1.
    int cloned = 0;
    int adopted = 0;
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer.ok) << answer.json;
        cloned += answer.json.find(R"("action":"cloned")") != std::string::npos;
        adopted += answer.json.find(R"("action":"adopted")") != std::string::npos;
    }
    EXPECT_EQ(cloned, 1);
    EXPECT_EQ(adopted, 2);
    EXPECT_TRUE(fs::exists(dir("parent/tool/README.md")));
}

TEST_F(RepositoryCommandsTest, PreparationsOfNestedFoldersTakeTurns)
{
    // The outer clone has no such subpath, so it empties its folder again:
    // had it run beside the inner one, it would take the inner clone along.
    fs::create_directories(dir("parent/outer"));
    // Taking turns, the outer call clones, fails on "nowhere" and empties its folder but leaves it
    // in place. The inner call can then create its own folder inside and keep its clone.
    auto answers = run(
        {
            {"prepare_halvet_repository", prepare_args(dir("parent/outer"), "nowhere")},
            {"prepare_halvet_repository", prepare_args(dir("parent/outer/inner"))},
        },
        true);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[0].ok);
    EXPECT_NE(answers[0].json.find(R"("cleanedUp":true)"), std::string::npos) << answers[0].json;
    EXPECT_TRUE(answers[1].ok) << answers[1].json;
    EXPECT_TRUE(fs::exists(dir("parent/outer/inner/README.md")));
}

// Two keys conflict when they are equal or one is a folder above the other. A request that
// conflicts with a held turn, or with one already waiting, is queued, and its callback runs once
// the way is free.
TEST(DestinationTurnsTest, FoldersThatHoldOneAnotherWaitTheirTurn)
{
    RepositoryService service(nullptr);
    std::vector<std::string> started;
    std::vector<DestinationGuard> held;
    auto ask = [&](const std::string& key) {
        // The key is captured by value because a queued callback runs after ask has returned. The
        // two lists are captured by reference and record the order of starts and the guards still
        // held.
        service.when_destination_free(key, [&started, &held, key](DestinationGuard guard) {
            started.push_back(key);
            held.push_back(std::move(guard));
        });
    };
    ask("/d/y");
    // With "/d/y" held, "/d/yy" starts at once: it shares the text but not the folder, so whole
    // path components count. "/d" and "/" contain the held folder and must wait. "/f" touches no
    // held folder, but it lies below the waiting "/" and may not overtake it.
    struct Case {
        std::string key;
        bool at_once;
    } cases[] = {
        {"/d/yy", true},
        {"/d/z", true},
        {"/e/y", true},
        {"/d/y", false},
        {"/d/y/sub", false},
        {"/d/y/sub/deeper", false},
        {"/d", false},
        {"/", false},
        {"/f", false}, // after "/", in order
    };
    for (const auto& c : cases) {
        // A callback that runs at once adds its key before ask returns, so growth of the list
        // separates an immediate start from a queued one.
        std::size_t before = started.size();
        ask(c.key);
        EXPECT_EQ(started.size() > before, c.at_once) << c.key;
    }
    // Released, the first lets the next in line in, which holds its turn.
    held.front().release();
    EXPECT_EQ(started.back(), "/d/y");

    // Every turn ends, each letting in those that waited for it.
    while (!held.empty()) {
        // Moved out of the list before it is released, because the release can run callbacks that
        // append new guards to that same list. The loop goes on until those are released too.
        DestinationGuard last = std::move(held.back());
        held.pop_back();
        last.release();
    }
    // The first request plus the nine rows makes ten starts, so no waiting request was lost or
    // started twice.
    EXPECT_EQ(started.size(), 1 + std::size(cases));
}

} // namespace
} // namespace repository
