/*
 * Pins the JSON form of the repository records: the keys and array order accepted on reading, the
 * exact refusal messages, and the text written for answers, errors and enum names. Input is parsed
 * to a JSON value first and then read into the record, so the messages carry no line or column.
 * Tables of cases drive the larger tests, and a failing row prints its input.
 */
#include "records/repository.h"

#include <gtest/gtest.h>
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace records {
namespace {

// Only for text that is valid JSON: value() is taken without checking the parse.
Json parse(std::string_view text) { return util::parse_json(text).value(); }

// Gives the error message for T, or on success a marker that equals no expected message, so an
// unexpected read fails the comparison instead of calling error() on a good result.
template<typename T>
std::string read_error(std::string_view text)
{
    auto result = read_from_value<T>(parse(text));
    return result ? std::string("<read>") : result.error().message();
}

TEST(RepositoryRecordTest, PrepareInputReadsBothForms)
{
    // The object form ignores the unknown key x and lets the subpath be absent; the array form
    // needs null in that place.
    struct Case {
        const char* input;
        PrepareHalvetRepositoryInput expected;
    } cases[] = {
        {R"({"destinationDir":"/d","cloneUrl":"https://git.example/r.git","repositoryFingerprint":"fp","x":1})",
            {"/d", "https://git.example/r.git", "fp", std::nullopt}},
        {R"({"destinationDir":"/d","cloneUrl":"u","repositoryFingerprint":"fp","repositorySubpath":"notes"})",
            {"/d", "u", "fp", "notes"}},
        {R"(["/d","u","fp",null])", {"/d", "u", "fp", std::nullopt}},
        {R"(["/d","u","fp","notes"])", {"/d", "u", "fp", "notes"}},
    };
    for (const auto& c : cases) {
        auto input = read_from_value<PrepareHalvetRepositoryInput>(parse(c.input));
        // Stops the test before *input is used on a failed read.
        ASSERT_THAT(input, IsOk()) << c.input;
        EXPECT_EQ(*input, c.expected) << c.input;
    }
}

TEST(RepositoryRecordTest, PrepareInputRefusals)
{
    // When several fields are missing, the first in tuple order is named: with only cloneUrl
    // given, destinationDir is reported and not the fingerprint. An optional field of the wrong
    // type is an error, not an empty value. Three array elements are too few, as the optional one
    // counts towards the four.
    struct Case {
        const char* input;
        const char* message;
    } cases[] = {
        {"{}", "missing field `destinationDir`"},
        {R"({"cloneUrl":"u"})", "missing field `destinationDir`"},
        {R"({"destinationDir":"/d","repositoryFingerprint":"fp"})", "missing field `cloneUrl`"},
        {R"({"destinationDir":"/d","cloneUrl":"u"})", "missing field `repositoryFingerprint`"},
        {R"({"destinationDir":"/d","cloneUrl":"u","repositoryFingerprint":"fp","repositorySubpath":1})",
            "invalid type: integer `1`, expected a string"},
        {R"(["/d","u","fp"])", "invalid length 3, expected struct PrepareHalvetRepositoryInput with 4 elements"},
        {R"(["/d","u","fp",null,null])", "invalid length 5, expected fewer elements in array"},
        {R"("/d")", "invalid type: string \"/d\", expected struct PrepareHalvetRepositoryInput"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_error<PrepareHalvetRepositoryInput>(c.input), c.message) << c.input;
}

TEST(RepositoryRecordTest, InspectInput)
{
    auto input = read_from_value<InspectHalvetRepositoryDestinationInput>(parse(R"(["/d","fp"])"));
    ASSERT_TRUE(input);
    // The extra parentheses keep the macro from splitting the braces at their comma.
    EXPECT_EQ(*input, (InspectHalvetRepositoryDestinationInput{"/d", "fp"}));

    struct Case {
        const char* input;
        const char* message;
    } cases[] = {
        {R"({"repositoryFingerprint":"fp"})", "missing field `destinationDir`"},
        {R"({"destinationDir":"/d"})", "missing field `repositoryFingerprint`"},
        {R"(["/d"])", "invalid length 1, expected struct InspectHalvetRepositoryDestinationInput with 2 elements"},
        {R"(["/d","fp",null])", "invalid length 3, expected fewer elements in array"},
        {"null", "invalid type: null, expected struct InspectHalvetRepositoryDestinationInput"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_error<InspectHalvetRepositoryDestinationInput>(c.input), c.message) << c.input;
}

TEST(RepositoryRecordTest, Answers)
{
    EXPECT_EQ(to_json_text(RepositoryPreparationResult{"/d", RepositoryPreparationAction::Adopted, "fp", "origin"}),
        R"({"rootDir":"/d","action":"adopted","repositoryFingerprint":"fp","remoteName":"origin"})");
    // An empty message is written as null and its key stays.
    EXPECT_EQ(to_json_text(RepositoryDestinationInspection{RepositoryDestinationStatus::Empty, std::nullopt}),
        R"({"status":"empty","message":null})");
    EXPECT_EQ(to_json_text(RepositoryDestinationInspection{RepositoryDestinationStatus::Mismatch, "Another repository."}),
        R"({"status":"mismatch","message":"Another repository."})");
}

TEST(RepositoryRecordTest, ErrorValueKeysStandInByteOrder)
{
    // The record is filled with the code first, yet the expected text starts with cleanedUp,
    // because the keys of a JSON value are sorted.
    Json value = to_json_value(RepositoryPreparationError{
        RepositoryPreparationFailureCode::NonEmptyDestination, "The folder is not empty.", true});
    EXPECT_EQ(util::to_compact_json(value),
        R"({"cleanedUp":true,"code":"non_empty_destination","message":"The folder is not empty."})");
}

TEST(RepositoryRecordTest, EnumerationNames)
{
    struct Case {
        RepositoryPreparationFailureCode input;
        const char* text;
    } cases[] = {
        {RepositoryPreparationFailureCode::Auth, "\"auth\""},
        {RepositoryPreparationFailureCode::NonEmptyDestination, "\"non_empty_destination\""},
        {RepositoryPreparationFailureCode::Network, "\"network\""},
        {RepositoryPreparationFailureCode::SubpathMissing, "\"subpath_missing\""},
        {RepositoryPreparationFailureCode::Unknown, "\"unknown\""},
    };
    // The cast is needed for the failure text, as a scoped enum does not turn into a number by
    // itself.
    for (const auto& c : cases)
        EXPECT_EQ(to_json_text(c.input), c.text) << static_cast<int>(c.input);
    EXPECT_EQ(to_json_text(RepositoryPreparationAction::Cloned), "\"cloned\"");
    EXPECT_EQ(to_json_text(RepositoryDestinationStatus::Matches), "\"matches\"");
}

} // namespace
} // namespace records
