/*
 * Turns a supervision failure into the error a command answers with: a fixed sentence picked by
 * the failure code, paired with the kind platform::error_kind gives for the same code. Only
 * error.failure is read here, so other detail carried by the supervision error does not reach the
 * message.
 */
#include "dispatch/supervised_failure.h"

#include <string_view>

namespace dispatch {

namespace {

std::string_view sentence(platform::SupervisionFailure failure)
{
    using platform::SupervisionFailure;
    switch (failure) {
    case SupervisionFailure::Cancelled:
        return "cancelled";
    case SupervisionFailure::StartFailed:
        return "Could not start the assistant command. Check that the app is installed.";
    case SupervisionFailure::CleanupUnavailable:
        return "Could not prepare safe assistant command cleanup";
    case SupervisionFailure::SupervisionUnavailable:
        return "Could not safely supervise the assistant command. Restart Halvets and try again.";
    case SupervisionFailure::OutputUnavailable:
        return "Command output unavailable";
    case SupervisionFailure::ExitCheckFailed:
        return "Could not check the assistant command";
    case SupervisionFailure::DidNotStop:
        return "The assistant command did not stop in time. Retry after restarting the assistant.";
    }
    // Reached only by a value that matches no case above; the function still returns a usable
    // sentence then.
    return "Could not check the assistant command";
}

} // namespace

util::Error supervised_failure(const platform::SupervisionError& error)
{
    return util::Error(platform::error_kind(error.failure), std::string(sentence(error.failure)));
}

} // namespace dispatch
