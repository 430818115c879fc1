#include "dispatch/supervised_failure.h"

#include <gtest/gtest.h>

namespace dispatch {
namespace {

using platform::SupervisionFailure;
using util::ErrorKind;

TEST(SupervisedFailureTest, EachFailureHasItsKindAndSentence)
{
    struct Case {
        SupervisionFailure failure;
        ErrorKind kind;
        const char* sentence;
    };
    const Case cases[] = {
        {SupervisionFailure::Cancelled, ErrorKind::Cancelled, "cancelled"},
        {SupervisionFailure::StartFailed, ErrorKind::Unavailable,
            "Could not start the assistant command. Check that the app is installed."},
        {SupervisionFailure::CleanupUnavailable, ErrorKind::Unavailable,
            "Could not prepare safe assistant command cleanup"},
        {SupervisionFailure::SupervisionUnavailable, ErrorKind::Unavailable,
            "Could not safely supervise the assistant command. Restart Halvets and try again."},
        {SupervisionFailure::OutputUnavailable, ErrorKind::Unavailable, "Command output unavailable"},
        {SupervisionFailure::ExitCheckFailed, ErrorKind::Io, "Could not check the assistant command"},
        {SupervisionFailure::DidNotStop, ErrorKind::TimedOut,
            "The assistant command did not stop in time. Retry after restarting the assistant."},
    };
    for (const auto& c : cases) {
        // The system's detail stays out of the page's sentence.
        auto error = supervised_failure(platform::SupervisionError{c.failure, "Permission denied (os error 13)"});
        EXPECT_EQ(error, util::Error(c.kind, c.sentence)) << c.sentence;
    }
}

} // namespace
} // namespace dispatch
