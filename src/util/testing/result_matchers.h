#pragma once

// Matchers for results (util::Expected and its kin), so that a failed
// check shows the error it got: ASSERT_THAT(opened, IsOk()),
// EXPECT_THAT(read, FailsWith(util::ErrorKind::NotFound)).

#include <gmock/gmock.h>

#include <sstream>
#include <string>

namespace util::testing {

template <typename E>
std::string error_text(const E& error)
{
    if constexpr (requires { error.message(); }) {
        return std::string(error.message());
    } else if constexpr (requires { error.error.message(); }) {
        return std::string(error.error.message()); // a spawn's failure
    } else if constexpr (requires { error.detail; }) {
        return std::string(error.detail); // a supervised run's failure
    } else if constexpr (requires(std::ostream& out) { out << error; }) {
        std::ostringstream out;
        out << error;
        return out.str();
    } else {
        return "an error that has no text";
    }
}

MATCHER(IsOk, negation ? "is a failure" : "is a success")
{
    if (arg)
        return true;
    *result_listener << "failed: " << error_text(arg.error());
    return false;
}

MATCHER_P(FailsWith, kind, std::string(negation ? "is not a failure of kind " : "is a failure of kind ")
    + ::testing::PrintToString(kind))
{
    if (arg) {
        *result_listener << "succeeded";
        return false;
    }
    *result_listener << "failed with kind " << ::testing::PrintToString(arg.error().kind()) << ": "
                     << error_text(arg.error());
    return arg.error().kind() == kind;
}

} // namespace util::testing
