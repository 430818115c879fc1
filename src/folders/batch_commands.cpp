// The batch commands: Codex hook repair and approval, and folder issue
// repair, over 1 to 64 coding folders, one tool run per distinct usable
// folder, in list order, all under the folder-change lock.
#include <sys/stat.h>

#include <unordered_set>

#include "folders/command_support.h"
#include "folders/folders_commands.h"
#include "folders/roots.h"
#include "records/folders.h"
#include "util/ascii.h"

namespace folders {

namespace {

constexpr std::size_t k_max_batch_folders = 64;
constexpr std::string_view k_folder_unavailable = "The coding folder is no longer available.";

struct BatchMessages {
    std::string_view empty;
    std::string_view too_many;
};

constexpr BatchMessages k_repair_messages{
    "Choose at least one coding folder to repair.", "At most 64 coding folders can be repaired at once."};
constexpr BatchMessages k_approve_messages{
    "Choose at least one coding folder to approve.", "At most 64 coding folders can be approved at once."};

// Returns the refusal text, or nullopt when the size is accepted. The limit is inclusive and
// counts the list as sent, before duplicates are dropped: 64 entries pass, while 65 copies of one
// path are refused although they would make a single run.
std::optional<std::string> check_batch_size(const std::vector<std::string>& root_dirs, const BatchMessages& messages)
{
    if (root_dirs.empty())
        return std::string(messages.empty);
    if (root_dirs.size() > k_max_batch_folders)
        return std::string(messages.too_many);
    return std::nullopt;
}

// First spellings kept, in order. The exact text is the key: folders that
// differ only in letter case are different folders here.
std::vector<std::string> distinct_folders(const std::vector<std::string>& root_dirs)
{
    // The views point into the strings of root_dirs, which stay unchanged for the whole call, so
    // lookups need no copies. For {"/a", "/b", "/a"} the result is {"/a", "/b"}; "/a" and "/a/"
    // would both stay, as paths are not normalised.
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> out;
    for (const auto& dir : root_dirs) {
        if (seen.insert(dir).second)
            out.push_back(dir);
    }
    return out;
}

// An absolute path naming a directory, links followed. A NUL ends the
// system's reading of the text early, so a folder holding one is none.
bool is_usable_folder(const std::string& dir)
{
    struct stat st;
    // The order matters: stat fills st only when it returns 0, so the directory test has to come
    // last.
    return dir.starts_with('/') && dir.find('\0') == std::string::npos && ::stat(dir.c_str(), &st) == 0
        && S_ISDIR(st.st_mode);
}

records::FolderRepairResult repair_failure(const std::string& dir, std::string error)
{
    return {dir, false, {}, std::move(error)};
}

records::FolderRepairBatch repair_batch(std::vector<records::FolderRepairResult> results)
{
    // Worked out before the results are moved into the batch. An empty list would give true, but
    // the commands refuse an empty request before they get here.
    bool ok = std::all_of(results.begin(), results.end(), [](const auto& r) { return r.repaired; });
    return {ok, std::move(results)};
}

// The root named by the tool's reply wins when it is a string; otherwise the path the caller sent
// is answered.
std::string reply_root(const util::Json& reply, const std::string& dir)
{
    auto root = reply.find("root");
    return root != reply.end() && root->is_string() ? root->get<std::string>() : dir;
}

// A successful reply counts as repaired whatever it holds: without a "files" array the list stays
// empty, and entries that are not strings are skipped.
records::FolderRepairResult hook_repair_result(const std::string& dir, const util::Result<util::Json>& reply)
{
    if (!reply)
        return repair_failure(dir, reply.error().message());
    records::FolderRepairResult result{reply_root(*reply, dir), true, {}, std::nullopt};
    auto files = reply->find("files");
    if (files != reply->end() && files->is_array()) {
        for (const auto& file : *files) {
            if (file.is_string())
                result.files.push_back(file.get<std::string>());
        }
    }
    return result;
}

records::FolderApprovalResult approval_result(const std::string& dir, const util::Result<util::Json>& reply)
{
    if (!reply)
        return {dir, false, 0, reply.error().message()};
    auto count = reply->find("approvedCount");
    // Only an unsigned integer is taken as the count. A missing, negative, fractional or textual
    // one becomes 0, and the folder still counts as approved.
    std::uint64_t approved = count != reply->end() && count->is_number_unsigned() ? count->get<std::uint64_t>() : 0;
    return {reply_root(*reply, dir), true, approved, std::nullopt};
}

// Accepts 1 to 40 characters, lower-case letters and underscores only. The code becomes a
// command-line argument, and this form cannot start with a dash and look like an option:
// "hook_missing" passes, "hook-missing" and "--json" do not.
bool is_issue_code(const std::string& code)
{
    return !code.empty() && code.size() <= 40
        && std::all_of(code.begin(), code.end(), [](char c) { return util::ascii::is_lower(c) || c == '_'; });
}

// The match is exact, so "codex" is accepted and "Codex" is not.
bool is_coding_tool(const std::string& tool)
{
    for (std::string_view name : {"codex", "copilot", "claude", "cursor", "gemini"}) {
        if (tool == name)
            return true;
    }
    return false;
}

} // namespace

dispatch::Outcome repair_halvets_codex_hooks(dispatch::Invocation& call)
{
    auto root_dirs = TRY(call.arg<std::vector<std::string>>("rootDirs"));
    auto network_access = TRY(call.optional_arg<std::string>("codexNetworkAccess"));
    // Optional: absent or null is false.
    bool preserve_command_access = TRY(call.optional_arg<bool>("preserveCommandAccess")).value_or(false);
    auto folders = TRY(call.state<FoldersService>("folders"));
    // The closure runs later on the blocking pool, so it owns the arguments read above instead of
    // referring to them. Its copy of the folders pointer keeps the service in existence until the
    // work has run.
    return run_with_change_lock(call, folders,
        [folders, root_dirs = std::move(root_dirs), network_access = std::move(network_access),
            preserve_command_access]() -> dispatch::Outcome {
            // The checks are part of the queued work, so even a refusal is answered only after the
            // folder changes ahead of it have finished.
            if (auto refused = check_batch_size(root_dirs, k_repair_messages))
                return dispatch::fail_message(*refused);
            if (network_access && *network_access != "enable" && *network_access != "preserve")
                return dispatch::fail_message("Codex network access must be either enable or preserve when provided.");
            // One argument list serves the whole batch. With network access "enable" and command
            // access preserved it reads: hooks codex repair --json --network-access enable
            // --preserve-command-access.
            std::vector<std::string> args{"hooks", "codex", "repair", "--json"};
            if (network_access) {
                args.emplace_back("--network-access");
                args.push_back(*network_access);
            }
            if (preserve_command_access)
                args.emplace_back("--preserve-command-access");

            std::vector<records::FolderRepairResult> results;
            for (const auto& dir : distinct_folders(root_dirs)) {
                // Checked right before this folder's turn, because earlier runs take time and a
                // folder can vanish meanwhile. An unusable one gets a failed entry and the loop
                // goes on, so the answer has one entry per distinct folder.
                if (!is_usable_folder(dir)) {
                    results.push_back(repair_failure(dir, std::string(k_folder_unavailable)));
                    continue;
                }
                results.push_back(hook_repair_result(dir, folders->run_cli(std::filesystem::path(dir), args, {})));
            }
            // A folder that failed does not fail the command: the answer is still a success, with
            // the batch's ok false and the error in that folder's entry.
            return dispatch::ok(repair_batch(std::move(results)));
        });
}

dispatch::Outcome approve_halvets_codex_hooks(dispatch::Invocation& call)
{
    auto root_dirs = TRY(call.arg<std::vector<std::string>>("rootDirs"));
    auto folders = TRY(call.state<FoldersService>("folders"));
    return run_with_change_lock(call, folders, [folders, root_dirs = std::move(root_dirs)]() -> dispatch::Outcome {
        if (auto refused = check_batch_size(root_dirs, k_approve_messages))
            return dispatch::fail_message(*refused);
        // One search for the whole batch.
        const auto env = codex_binary_env(find_codex_on_path());
        const std::vector<std::string> args{"hooks", "codex", "approve", "--json"};

        records::FolderApprovalBatch batch;
        for (const auto& dir : distinct_folders(root_dirs)) {
            if (!is_usable_folder(dir)) {
                batch.results.push_back({dir, false, 0, std::string(k_folder_unavailable)});
                continue;
            }
            batch.results.push_back(approval_result(dir, folders->run_cli(std::filesystem::path(dir), args, env)));
        }
        // Folders that were skipped as unavailable count too, so a single one makes the batch's ok
        // false.
        batch.ok = std::all_of(batch.results.begin(), batch.results.end(), [](const auto& r) { return r.approved; });
        return dispatch::ok(batch);
    });
}

// Unlike the hook repair, the tool and code are put on the command line for each folder, so both
// are checked before the first run starts.
dispatch::Outcome repair_halvets_folder_issue(dispatch::Invocation& call)
{
    auto root_dirs = TRY(call.arg<std::vector<std::string>>("rootDirs"));
    auto tool = TRY(call.arg<std::string>("tool"));
    auto code = TRY(call.arg<std::string>("code"));
    auto folders = TRY(call.state<FoldersService>("folders"));
    return run_with_change_lock(call, folders,
        [folders, root_dirs = std::move(root_dirs), tool = std::move(tool),
            code = std::move(code)]() -> dispatch::Outcome {
            if (auto refused = check_batch_size(root_dirs, k_repair_messages))
                return dispatch::fail_message(*refused);
            if (!is_coding_tool(tool))
                return dispatch::fail_message("Unknown coding tool.");
            if (!is_issue_code(code))
                return dispatch::fail_message("Unknown folder issue.");

            auto distinct = distinct_folders(root_dirs);
            // Only one run of the batch reports: the last folder usable now.
            std::optional<std::size_t> report_at;
            // The test comes before the decrement, so the unsigned index visits 2, 1, 0 for three
            // folders and stops without being used below zero.
            for (std::size_t i = distinct.size(); i-- > 0;) {
                if (is_usable_folder(distinct[i])) {
                    report_at = i;
                    break;
                }
            }
            std::vector<records::FolderRepairResult> results;
            for (std::size_t i = 0; i < distinct.size(); ++i) {
                const auto& dir = distinct[i];
                if (!is_usable_folder(dir)) {
                    results.push_back(repair_failure(dir, std::string(k_folder_unavailable)));
                    continue;
                }
                // Built anew for each folder, since the list is moved into the run and the
                // reporting flag differs between runs.
                std::vector<std::string> args{"doctor", "--fix", "--tool", tool, "--code", code};
                // With {"/a", "/b", "/gone"} and the last one missing, report_at is 1: "/a" runs
                // with --no-report, "/b" reports, and "/gone" gets a failed entry without a run.
                // An empty report_at equals no index.
                if (report_at != i)
                    args.emplace_back("--no-report");
                args.emplace_back("--json");
                auto reply = folders->run_cli(std::filesystem::path(dir), std::move(args), {});
                // Only the success of the reply matters here; its content is not read, so the file
                // list stays empty and the folder is answered as the caller spelled it.
                results.push_back(reply ? records::FolderRepairResult{dir, true, {}, std::nullopt}
                                        : repair_failure(dir, reply.error().message()));
            }
            return dispatch::ok(repair_batch(std::move(results)));
        });
}

} // namespace folders
