#include "dispatch/supervised_failure.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace dispatch {
namespace {

using platform::SupervisionFailure;

// Each failure tells the page something of its own, of the kind the
// supervisor gives it, and never the system's detail.
TEST(SupervisedFailureTest, EachFailureHasASentenceOfItsOwnWithoutTheSystemsDetail)
{
    const SupervisionFailure failures[] = {
        SupervisionFailure::Cancelled,
        SupervisionFailure::StartFailed,
        SupervisionFailure::CleanupUnavailable,
        SupervisionFailure::SupervisionUnavailable,
        SupervisionFailure::OutputUnavailable,
        SupervisionFailure::ExitCheckFailed,
        SupervisionFailure::DidNotStop,
    };
    const std::string detail = "Permission denied (os error 13)";
    std::set<std::string> sentences;
    for (auto failure : failures) {
        SCOPED_TRACE(static_cast<int>(failure));
        auto error = supervised_failure(platform::SupervisionError{failure, detail});
        EXPECT_EQ(error.kind(), platform::error_kind(failure));
        EXPECT_FALSE(error.message().empty());
        EXPECT_EQ(error.message().find(detail), std::string::npos) << error.message();
        EXPECT_TRUE(sentences.insert(error.message()).second) << "shared: " << error.message();
    }
}

} // namespace
} // namespace dispatch
