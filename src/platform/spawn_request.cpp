/*
 * Looks through a spawn request's texts in a fixed order and returns the first fault as a Prepare
 * failure with EINVAL, or nothing when the request may go on. It only reads the request.
 */
#include "platform/spawn_request.h"

#include <cerrno>

#include "platform/environment.h"

namespace platform {

namespace {

// The view carries its length, so text behind a NUL is seen too.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

SpawnFailure refused(const std::string& what)
{
    return SpawnFailure{SpawnStage::Prepare, util::Error::from_errno(what, EINVAL)};
}

} // namespace

std::optional<SpawnFailure> check_spawn_request(const SpawnRequest& request)
{
    const Command& command = request.command;
    if (holds_nul(command.program.native()))
        return refused("the program's path holds a NUL character");
    for (const auto& arg : command.args) {
        if (holds_nul(arg))
            return refused("an argument holds a NUL character");
    }
    if (command.working_dir && holds_nul(command.working_dir->native()))
        return refused("the working folder holds a NUL character");
    // The process-wide overrides meet the same rules, so a bad one refuses a request whose own env
    // is fine.
    for (const auto* pairs : {&environment::child_overrides(), &command.env}) {
        for (const auto& [name, value] : *pairs) {
            if (holds_nul(name) || name.find('=') != std::string::npos)
                return refused("an environment variable's name holds a NUL character or \"=\"");
            // The name has passed its check by now and can be quoted in the message.
            if (holds_nul(value))
                return refused("the environment variable " + name + " holds a NUL character");
        }
    }
    for (const auto* target : {&request.stdout_target, &request.stderr_target}) {
        if (target->kind == OutputTarget::Kind::Append && holds_nul(target->file.native()))
            return refused("an output file's path holds a NUL character");
    }
    return std::nullopt;
}

} // namespace platform
