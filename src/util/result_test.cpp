/*
 * Exercises util::Result as a drop-in tl::expected, together with the two gmock matchers used to
 * check results. A small digit parser supplies both successes and refusals, which are then
 * compared, chained with and_then and TRY, and converted to the plain type and back. The matcher
 * test feeds one success and one failure to IsOk and FailsWith, so that each matcher is seen both
 * accepting and rejecting.
 */
#include "util/result.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/testing/result_matchers.h"

namespace util {
namespace {

Result<int> parse_digit(char c)
{
    // C++ guarantees that '0' to '9' are consecutive, so '7' - '0' is 7.
    if (c < '0' || c > '9')
        return refuse("not a digit");
    return c - '0';
}

// Result only adds the must-use mark: it compares, converts and chains as
// the tl::expected it is.
TEST(ResultTest, ComparesAsTheExpectedItIs)
{
    const Result<int> five = 5;
    const Result<int> refused = refuse("not a digit");
    const tl::expected<int, Error> plain = 5;

    EXPECT_TRUE(five == Result<int>(5));
    EXPECT_FALSE(five == refused);
    EXPECT_TRUE(five == 5);
    EXPECT_TRUE(five != 6);
    EXPECT_FALSE(refused == 5);
    EXPECT_TRUE(five == plain);
    EXPECT_TRUE(refused == tl::unexpected(Error::invalid("not a digit")));
    // Same kind but another text: the message takes part in error equality.
    EXPECT_FALSE(refused == tl::unexpected(Error::invalid("another")));
}

TEST(ResultTest, ChainsAndPropagatesAsTheExpectedItIs)
{
    auto doubled = [](int n) -> Result<int> { return n * 2; };
    EXPECT_EQ(parse_digit('4').and_then(doubled), 8);
    // The refusal passes through and_then without running doubled.
    EXPECT_EQ(parse_digit('x').and_then(doubled).error().kind(), ErrorKind::Invalid);

    auto sum = [](char a, char b) -> Result<int> { return TRY(parse_digit(a)) + TRY(parse_digit(b)); };
    EXPECT_EQ(sum('3', '4'), 7);
    // TRY hands on parse_digit's own error, text included.
    EXPECT_EQ(sum('3', '?').error().message(), "not a digit");

    tl::expected<int, Error> plain = parse_digit('7');
    Result<int> back = plain;
    EXPECT_EQ(back, 7);
}

// The matchers the tests check results with must be able to fail, and say
// what the failure was.
TEST(ResultTest, TheMatchersTellASuccessFromEachKindOfFailure)
{
    using testing::FailsWith;
    using testing::IsOk;
    const Result<int> five = 5;
    const Result<int> refused = refuse("not a digit");

    EXPECT_THAT(five, IsOk());
    EXPECT_THAT(refused, ::testing::Not(IsOk()));
    EXPECT_THAT(refused, FailsWith(ErrorKind::Invalid));
    EXPECT_THAT(refused, ::testing::Not(FailsWith(ErrorKind::NotFound)));
    EXPECT_THAT(five, ::testing::Not(FailsWith(ErrorKind::Invalid)));

    ::testing::StringMatchResultListener listener;
    // Runs the matcher without failing this test, so that its explanation can be compared.
    EXPECT_FALSE(::testing::ExplainMatchResult(IsOk(), refused, &listener));
    EXPECT_EQ(listener.str(), "failed: not a digit");
}

} // namespace
} // namespace util
