/*
 * Asks this computer's runner to check its tools by creating an empty note in the mailbox folder
 * that its record yields. The caller's ReadAgentDevice supplies the record, and
 * leave_check_tools_note makes the folders and the file. ask_runner_to_check_tools only logs a
 * failure, while request_runner_tool_check also returns it with the same error kind and an
 * explanatory message.
 */
#include "ai_tools/tool_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ai_tools/agent_pane_device.h"
#include "util/log.h"
#include "util/unique_fd.h"

namespace ai_tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_log_target = util::log::target<"ai_cli_setup">;

util::Error system_error(const std::string& what, int err) { return util::Error::io(what + ": " + util::os_error_text(err)); }

util::Result<void> make_folders(const fs::path& folder)
{
    fs::path at;
    for (const auto& part : folder) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        return util::fail(system_error("could not create " + at.string(), errno));
    }
    // mkdir reports EEXIST for a plain file as well, so the loop alone does not prove that the
    // last part is a folder. stat follows links, so a link to a folder is accepted.
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0)
        return util::fail(system_error("could not create " + folder.string(), errno));
    if (!S_ISDIR(st.st_mode))
        return util::fail(system_error("could not create " + folder.string(), ENOTDIR));
    return {};
}

std::optional<fs::path> mailbox_of(const util::Result<util::Json>& record)
{
    if (!record)
        return std::nullopt;
    return runner_announcement_mailbox(*record);
}

} // namespace

util::Result<void> leave_check_tools_note(const std::optional<fs::path>& mailbox)
{
    if (!mailbox)
        return util::fail(util::Error::not_found(std::string(k_no_mailbox)));
    if (auto made = make_folders(*mailbox); !made)
        return made;
    fs::path note = *mailbox / std::string(k_check_tools_note);
    // Opening is the whole job, since nothing is written. A note already there is emptied and
    // reused, so repeated requests do not pile up. O_NOFOLLOW refuses a link at that name, and
    // O_NONBLOCK makes a FIFO without a reader fail at once instead of waiting.
    util::UniqueFd fd(::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd)
        return util::fail(system_error("could not write " + note.string(), errno));
    return {};
}

void ask_runner_to_check_tools(const ReadAgentDevice& read_agent_device)
{
    auto noted = leave_check_tools_note(mailbox_of(read_agent_device(std::nullopt)));
    if (!noted)
        util::log::warn(k_log_target, "Could not ask the runner to check its tools: " + noted.error().message());
}

util::Result<void> request_runner_tool_check(const ReadAgentDevice& read_agent_device)
{
    auto record = read_agent_device(std::nullopt);
    if (!record) {
        util::log::warn(k_log_target, "Check again: could not read this computer's runner: " + record.error().message());
        return util::fail(util::Error(record.error().kind(),
            "The Halvets CLI didn't say where this computer's runner listens: " + record.error().message()));
    }
    auto noted = leave_check_tools_note(runner_announcement_mailbox(*record));
    if (!noted) {
        util::log::warn(k_log_target, "Check again: could not leave the runner a tool check: " + noted.error().message());
        return util::fail(util::Error(noted.error().kind(), "Couldn't leave this computer's runner a note: " + noted.error().message()));
    }
    return {};
}

} // namespace ai_tools
