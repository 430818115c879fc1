/*
 * Runs one set-up step and keeps its progress where the page can poll it. The registry, the run
 * and the output sink share one operation: run_tool_setup_step picks a command, fetches an
 * installer if one is named and starts the process, the sink fills the operation's state as chunks
 * arrive, and finish_tool_setup_operation writes the outcome. Each registered operation has to
 * reach that last call, because add refuses a new one while a status reads "running". A cancel
 * only raises a flag, which the download, the supervisor and the outcome consult.
 */
#include "ai_tools/tool_setup_operations.h"

#include <exception>

#include "util/ascii.h"

namespace ai_tools {

namespace {

constexpr std::string_view k_setup_unavailable = "Setup unavailable";
constexpr std::string_view k_installer_file = "install.sh";

// Chooses the sink, time limit, containment and failure wording, so a new sign-in kind has to be
// added here or it is run like an install.
bool is_sign_in(ToolSetupStepKind step)
{
    return step == ToolSetupStepKind::SignIn || step == ToolSetupStepKind::SignInConsole
        || step == ToolSetupStepKind::SignInSso;
}

std::string_view subject_of(ToolSetupStepKind step)
{
    if (step == ToolSetupStepKind::Install)
        return "The install";
    if (step == ToolSetupStepKind::Update)
        return "The update";
    return "Sign-in";
}

std::optional<std::uint64_t> milliseconds_since_epoch(std::chrono::system_clock::time_point now)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // The cast would turn -1 into 18446744073709551615, so a clock before 1970 gives no time at
    // all.
    if (ms < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

// A run that could not be supervised to its end for a reason of ours ends
// as one that did not finish.
platform::SupervisedRun unfinished_run() { return {}; }

} // namespace

bool is_setup_operation_id(std::string_view id)
{
    // Counts bytes, not characters: "1234567" is one short.
    if (id.size() < 8 || id.size() > 64)
        return false;
    for (char c : id) {
        bool allowed = util::ascii::is_alnum(c) || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

std::optional<records::ToolSetupStatus> snapshot_tool_setup_operation(ToolSetupOperation& operation)
{
    auto state = operation.state.lock();
    if (!state)
        return std::nullopt;
    // The lines are copied while the lock is held, so the sink can go on adding to the originals
    // afterwards.
    const auto& s = **state;
    return records::ToolSetupStatus{s.status, std::vector<std::string>(s.output.lines.begin(), s.output.lines.end()),
        s.output.sign_in_url, s.message, s.ended_at_ms};
}

util::Result<void> ToolSetupOperations::add(
    const std::string& operation_id, std::shared_ptr<ToolSetupOperation> operation)
{
    // Held from the check to the insertion, so two starts at once can't both find nothing running.
    auto registry = m_registry.lock();
    if (!registry)
        return util::fail(util::Error::unavailable(std::string(k_setup_unavailable)));
    Map& map = **registry;
    for (auto& [id, existing] : map) {
        auto state = existing->state.lock();
        // A state that can't be read can't be shown to have ended, so it counts as running.
        if (!state || (*state)->status == "running")
            return util::refuse(k_another_setup_running);
    }
    // Runs after the check above, so only ended operations are dropped, and before the move below,
    // which empties `operation`.
    std::erase_if(map, [&](const auto& entry) { return entry.second->tool == operation->tool; });
    map[operation_id] = std::move(operation);
    return {};
}

std::optional<records::ToolSetupStatus> ToolSetupOperations::status(const std::string& operation_id)
{
    auto registry = m_registry.lock();
    if (!registry)
        return std::nullopt;
    auto found = (*registry)->find(operation_id);
    if (found == (*registry)->end())
        return std::nullopt;
    return snapshot_tool_setup_operation(*found->second);
}

std::vector<records::ToolSetupOperationEntry> ToolSetupOperations::list()
{
    std::vector<records::ToolSetupOperationEntry> entries;
    auto registry = m_registry.lock();
    if (!registry)
        return entries;
    // The map is walked in identifier order, not start order; seq goes along to tell the latter.
    for (auto& [id, operation] : **registry) {
        auto snapshot = snapshot_tool_setup_operation(*operation);
        if (!snapshot)
            continue;
        entries.push_back({id, operation->tool, operation->step, operation->seq, std::move(snapshot->status),
            std::move(snapshot->lines), std::move(snapshot->sign_in_url), std::move(snapshot->message),
            snapshot->ended_at_ms});
    }
    return entries;
}

void ToolSetupOperations::cancel(const std::string& operation_id)
{
    auto registry = m_registry.lock();
    if (!registry)
        return;
    auto found = (*registry)->find(operation_id);
    // The status stays "running" until the run itself stops and records its outcome. An unknown id
    // is ignored.
    if (found != (*registry)->end())
        found->second->cancel->store(true);
}

util::Result<std::string> ToolSetupOperations::sign_in_url(const std::string& operation_id)
{
    // Copied out so that the registry's lock is released before the operation's is waited for; the
    // copy also keeps the operation alive if add drops it meanwhile.
    std::shared_ptr<ToolSetupOperation> operation;
    {
        auto registry = m_registry.lock();
        if (!registry)
            return util::fail(util::Error::not_found(std::string(k_sign_in_page_unknown)));
        auto found = (*registry)->find(operation_id);
        if (found == (*registry)->end())
            return util::fail(util::Error::not_found(std::string(k_sign_in_page_unknown)));
        operation = found->second;
    }
    auto state = operation->state.lock();
    if (!state || !(*state)->output.sign_in_url)
        return util::fail(util::Error::not_found(std::string(k_sign_in_page_unknown)));
    return *(*state)->output.sign_in_url;
}

platform::OutputSink tool_setup_output_sink(
    std::shared_ptr<ToolSetupOperation> operation, std::vector<std::string> sign_in_domains)
{
    if (!is_sign_in(operation->step)) {
        return std::make_shared<const std::function<void(std::string_view)>>(
            [operation](std::string_view chunk) {
                auto state = operation->state.lock();
                if (state)
                    collect_output_lines((*state)->output, chunk);
            });
    }
    // One buffer for all calls of this sink, so text kept from one chunk is there for the next, as
    // when an address is cut in two. It sits behind a pointer because the lambda's own captures
    // are const.
    auto buffer = std::make_shared<util::Guarded<std::string, util::OnPoison::Refuse>>();
    return std::make_shared<const std::function<void(std::string_view)>>(
        [operation, buffer, domains = std::move(sign_in_domains)](std::string_view chunk) {
            auto state = operation->state.lock();
            // The first address found stays; later output can't replace it.
            if (!state || (*state)->output.sign_in_url)
                return;
            auto captured = buffer->lock();
            if (!captured)
                return;
            capture_sign_in_url((*state)->output, **captured, chunk, domains);
        });
}

void finish_tool_setup_operation(
    ToolSetupOperation& operation, const SupervisedRunResult& result, std::chrono::system_clock::time_point now)
{
    bool cancelled = operation.cancel->load();
    auto state = operation.state.lock();
    if (!state)
        return;
    auto& s = **state;
    std::string subject(subject_of(operation.step));
    // Tested first, so a tool that exits with 0 after a cancel still ends as cancelled.
    if (cancelled) {
        s.status = "cancelled";
        s.message = subject + " was cancelled.";
    } else if (!result) {
        // The branches below dereference the result, so an error has to be taken here.
        s.status = "failed";
        s.message = result.error().message();
    } else if (result->success && !result->timed_out) {
        // Success alone is not enough: a tool that exits cleanly when stopped at its limit goes to
        // the next branch.
        s.status = "succeeded";
        s.message.reset();
    } else if (result->timed_out) {
        s.status = "failed";
        s.message = subject + " took too long and was stopped.";
    } else if (!is_sign_in(operation.step) && !s.output.lines.empty()) {
        // Only an install or update with kept lines can point to output "above"; the rest get the
        // advice to use a terminal.
        s.status = "failed";
        s.message = subject + " didn't finish. Its output is above.";
    } else {
        s.status = "failed";
        s.message = subject + " didn't finish. Try again, or run the command in a terminal to see why.";
    }
    // Written under the same lock as the status, so no poll can fall between the two.
    s.ended_at_ms = milliseconds_since_epoch(now);
}

void run_tool_setup_step(const ToolSetupRunContext& context, std::shared_ptr<ToolSetupOperation> operation)
{
    SupervisedRunResult result = unfinished_run();
    try {
        auto environment = detect_tool_environment(context.lookup, operation->tool);
        auto command = choose_tool_setup_command(operation->tool, operation->step, environment, context.sources);
        if (!command.runnable) {
            result = util::fail(util::Error::unavailable(std::string(k_no_command_here)));
        } else {
            auto& runnable = *command.runnable;
            std::vector<std::string> arguments = runnable.arguments;
            // Declared out here so that the downloaded file's handle lives until the supervised
            // run has returned.
            std::optional<platform::DownloadedFile> installer;
            if (runnable.installer_url) {
                auto options = context.download;
                // Stops with a cancel, and with the application as its runs do.
                options.stopped = [cancel = operation->cancel, processes = context.processes] {
                    return cancel->load() || processes->exiting();
                };
                auto file = platform::download_https(*runnable.installer_url, k_installer_file, options);
                if (file) {
                    // The script's path goes before the command's own arguments, and is read
                    // before the file is moved from.
                    arguments.insert(arguments.begin(), file->path().string());
                    installer.emplace(std::move(*file));
                } else {
                    result = util::fail(util::Error(file.error().kind(), "Couldn't download the installer: " + file.error().message()));
                }
            }
            // After a failed download nothing is run, and the failure set above stands.
            if (!runnable.installer_url || installer) {
                bool sign_in = is_sign_in(operation->step);
                RunRequest request;
                request.command = {
                    runnable.program, std::move(arguments), {{"PATH", environment.search_path}}, context.working_dir};
                request.limits.total_time_limit = sign_in ? context.sign_in_time_limit : context.install_time_limit;
                // The run result keeps no output; the sink receives it instead.
                request.stdout_cap = 0;
                request.stderr_cap = 0;
                request.sink = tool_setup_output_sink(operation, context.sign_in_domains);
                request.cancel = operation->cancel;
                // What a sign-in started, such as a browser, may outlive the tool; an install's
                // processes may not.
                request.containment = sign_in ? Containment::KeepDescendantsAfterExit : Containment::Contained;
                result = run_supervised_with_sink(*context.processes, std::move(request));
            }
        }
    } catch (const std::exception&) {
        // Swallowed so that the outcome below is still recorded; otherwise the operation would
        // read "running" and block later starts.
        result = unfinished_run();
    }
    finish_tool_setup_operation(*operation, result);
    // Comes after the outcome, so a page that polls isn't kept waiting by this call, which may
    // block.
    ask_runner_to_check_tools(context.lookup.read_agent_device);
}

} // namespace ai_tools
