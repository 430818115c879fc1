/*
 * Checks the vault records by their exact JSON: what is written, what is read back and how bad
 * input is refused. Stored entries are read from text, so their messages end in a position;
 * command inputs are read from a parsed Json value, so theirs have none. Small helpers build
 * states or turn a result into its message, and tables of cases run through them. The entry tests
 * cover the fallback between the two stored forms and the stripping of quoted strings.
 */
#include "records/vault.h"

#include <gtest/gtest.h>
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace records {
namespace {

Json parse(std::string_view text) { return util::parse_json(text).value(); }

// Instances share one signature, so a table can hold value_error<T> as a plain function pointer in
// each row. "<read>" marks accepted input, which shows up as a mismatch or, in one row, is the
// expected outcome.
template<typename T>
std::string value_error(std::string_view text)
{
    auto result = read_from_value<T>(parse(text));
    return result ? std::string("<read>") : result.error().message();
}

// Returns the tagged reader's own message, with its position and with quoted input still in it;
// stripping happens only in read_auth_vault_entry().
std::string state_error(std::string_view text)
{
    auto result = read_stored_auth_vault_state(text);
    return result ? std::string("<read>") : result.error().message();
}

std::string legacy_error(std::string_view text)
{
    auto result = read_legacy_stored_auth_credentials(text);
    return result ? std::string("<read>") : result.error().message();
}

// Returns the variant and not the record, so that == compares the alternative and its fields
// together. The version is fixed at 1; a case that needs another builds the record itself.
StoredAuthVaultState credentials(std::uint64_t revision, std::string access, std::optional<std::string> refresh)
{
    return StoredAuthVaultCredentials{1, revision, std::move(access), std::move(refresh)};
}

StoredAuthVaultState tombstone(std::uint64_t revision) { return StoredAuthVaultTombstone{1, revision}; }

TEST(VaultRecordTest, StoredStateIsWrittenKindFirst)
{
    // The tag comes ahead of the record's own fields, and an absent refresh token is written as
    // null instead of being left out.
    EXPECT_EQ(to_json_text(credentials(3, "a", std::nullopt)),
        R"({"kind":"credentials","version":1,"revision":3,"accessToken":"a","refreshToken":null})");
    EXPECT_EQ(to_json_text(credentials(3, "a", "r")),
        R"({"kind":"credentials","version":1,"revision":3,"accessToken":"a","refreshToken":"r"})");
    EXPECT_EQ(to_json_text(tombstone(4)), R"({"kind":"tombstone","version":1,"revision":4})");

    // Reading back what was written must give an equal state; a wrong alternative fails too, since
    // variants holding different alternatives are unequal.
    for (const auto& state : {credentials(3, "a", std::nullopt), credentials(9, "a", "r"), tombstone(4)}) {
        auto text = to_json_text(state);
        auto back = read_stored_auth_vault_state(text);
        ASSERT_THAT(back, IsOk()) << text;
        EXPECT_EQ(*back, state) << text;
    }
}

TEST(VaultRecordTest, StoredStateReadsWithTheTagAnywhere)
{
    // The first row puts the tag last, which works because the fields are held until the object
    // closes. Keys the chosen record lacks are skipped: a tombstone may carry an accessToken, and
    // "x" may hold nested values. Version 0 is read as it stands, since the reader does not judge
    // values.
    struct Case {
        const char* input;
        StoredAuthVaultState state;
    } cases[] = {
        {R"({"version":1,"revision":3,"kind":"tombstone"})", tombstone(3)},
        {R"(["tombstone",1,3])", tombstone(3)},
        {R"({"kind":"tombstone","accessToken":"a","version":1,"revision":3})", tombstone(3)},
        {R"({"revision":2,"kind":"credentials","accessToken":"a","version":1})", credentials(2, "a", std::nullopt)},
        {R"({"kind":"credentials","version":1,"revision":2,"accessToken":"a","refreshToken":null,"x":[{}]})",
            credentials(2, "a", std::nullopt)},
        {R"(["credentials",1,2,"a","r"])", credentials(2, "a", "r")},
        {" \n[\"credentials\", 1, 2, \"a\", null]\n ", credentials(2, "a", std::nullopt)},
        {R"({"kind":"tombstone","version":0,"revision":0})", StoredAuthVaultTombstone{0, 0}},
    };
    for (const auto& c : cases) {
        auto state = read_stored_auth_vault_state(c.input);
        ASSERT_THAT(state, IsOk()) << c.input;
        EXPECT_EQ(*state, c.state) << c.input;
    }
}

TEST(VaultRecordTest, StoredStateRefusals)
{
    // Lengths in the messages leave out the tag: ["tombstone",1,3,0] counts as 3 against 2 fields.
    // In an array the optional refreshToken still needs its place, so ["credentials",1,2,"a"] is
    // refused at length 3. When several fields are missing, the first declared one is named.
    // Numbers are refused in two ways: 1.0 has the wrong type, while 256 is an integer outside the
    // range of a u8.
    struct Case {
        const char* input;
        const char* message;
    } cases[] = {
        {R"(["tombstone",1])", "invalid length 1, expected struct variant StoredAuthVaultState::Tombstone with 2 elements"},
        {R"(["tombstone",1,3,0])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["credentials",1,2])",
            "invalid length 2, expected struct variant StoredAuthVaultState::Credentials with 4 elements"},
        {R"(["credentials",1,2,"a"])",
            "invalid length 3, expected struct variant StoredAuthVaultState::Credentials with 4 elements"},
        {R"(["credentials",1,2,"a",null,0])", "invalid length 5, expected 4 elements in sequence"},
        {R"(["tombstone","1",3,0])", "invalid type: string \"1\", expected u8"},
        {"[]", "missing field `kind`"},
        {R"([1,1,3])", "invalid type: integer `1`, expected variant identifier"},
        {R"({"kind":"tombstone","version":1,"kind":"tombstone","revision":2})", "duplicate field `kind`"},
        {R"({"kind":"deleted","version":1,"revision":2})", "unknown variant `deleted`, expected `credentials` or `tombstone`"},
        {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"kind":null})", "invalid type: null, expected variant identifier"},
        {R"({"version":1,"revision":3,"accessToken":"a"})", "missing field `kind`"},
        {R"({"kind":"tombstone","revision":3})", "missing field `version`"},
        {R"({"kind":"credentials"})", "missing field `version`"},
        {R"({"kind":"credentials","version":1})", "missing field `revision`"},
        {R"({"kind":"credentials","version":1,"revision":2})", "missing field `accessToken`"},
        {R"({"kind":"tombstone","version":1,"revision":2,"version":1})", "duplicate field `version`"},
        {R"({"kind":"tombstone","version":256,"revision":2})", "invalid value: integer `256`, expected u8"},
        {R"({"kind":"tombstone","version":"1","revision":2})", "invalid type: string \"1\", expected u8"},
        {R"({"kind":"tombstone","version":1.0,"revision":2})", "invalid type: floating point `1.0`, expected u8"},
        {R"({"kind":"tombstone","version":1,"revision":-2})", "invalid value: integer `-2`, expected u64"},
        {R"({"kind":"credentials","version":1,"revision":2,"accessToken":5})", "invalid type: integer `5`, expected a string"},
        {R"({"kind":"credentials","version":1,"revision":2,"accessToken":"a","refreshToken":false})",
            "invalid type: boolean `false`, expected a string"},
        {R"("tombstone")", "invalid type: string \"tombstone\", expected internally tagged enum StoredAuthVaultState"},
        {"null", "invalid type: null, expected internally tagged enum StoredAuthVaultState"},
        {"7", "invalid type: integer `7`, expected internally tagged enum StoredAuthVaultState"},
        {R"({"kind":"tombstone","version":1,"revision":2} x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        // With " at line " added, the prefix shows that the wording ends there and a position
        // follows, without fixing its numbers.
        std::string expected = std::string(c.message) + " at line ";
        EXPECT_TRUE(state_error(c.input).starts_with(expected)) << c.input << "\n  got: " << state_error(c.input);
    }
}

TEST(VaultRecordTest, StoredStateMessagesCarryTheirPosition)
{
    // A repeated tag is refused while the object is still being walked, so the line is that of the
    // second `kind`.
    EXPECT_TRUE(state_error("{\"kind\":\"tombstone\",\n\"kind\":\"tombstone\"}")
                    .starts_with("duplicate field `kind` at line 2 column "));
    // Fields are judged once the object is closed, so that is where they point.
    EXPECT_EQ(state_error("{\"kind\":\"tombstone\",\n\"version\":1\n}"), "missing field `revision` at line 3 column 1");
    // The text ends before the object closes, so the walk fails first and the missing `revision`
    // is not reported.
    EXPECT_TRUE(state_error("{\"kind\":\"tombstone\",\n\"version\":1,").starts_with("EOF while parsing"));
    EXPECT_NE(state_error("{\"kind\":\"tombstone\",\n\"version\":1,").find(" at line 2 column "), std::string::npos);
}

TEST(VaultRecordTest, LegacyCredentialsReadInEitherForm)
{
    // The second row carries a `kind`, which this form has no field for and skips. Keys may come
    // in any order, while the array form goes by position and needs null in the place of an absent
    // refresh token.
    struct Case {
        const char* input;
        std::uint64_t revision;
        std::optional<std::string> refresh;
    } cases[] = {
        {R"({"version":1,"revision":4,"accessToken":"a"})", 4, std::nullopt},
        {R"({"kind":"credentials","refreshToken":"r","accessToken":"a","revision":4,"version":1})", 4, "r"},
        {R"([1,5,"a",null])", 5, std::nullopt},
    };
    for (const auto& c : cases) {
        auto legacy = read_legacy_stored_auth_credentials(c.input);
        ASSERT_THAT(legacy, IsOk()) << c.input;
        EXPECT_EQ(legacy->version, 1) << c.input;
        EXPECT_EQ(legacy->revision, c.revision) << c.input;
        EXPECT_EQ(legacy->access_token, "a") << c.input;
        EXPECT_EQ(legacy->refresh_token, c.refresh) << c.input;
    }

    // Fields are checked in declared order, so {} names `version` although three required fields
    // are missing. [1,2,"a"] fails on its length, even though the fourth field may be left out of
    // an object.
    struct Refusal {
        const char* input;
        const char* message;
    } refusals[] = {
        {"{}", "missing field `version`"},
        {R"({"accessToken":"a","revision":2})", "missing field `version`"},
        {R"({"version":1,"accessToken":"a"})", "missing field `revision`"},
        {R"({"version":1,"revision":2})", "missing field `accessToken`"},
        {R"({"version":1,"version":1,"revision":2,"accessToken":"a"})", "duplicate field `version`"},
        {R"([1,2,"a"])", "invalid length 3, expected struct LegacyStoredAuthCredentials with 4 elements"},
        {R"("a")", "invalid type: string \"a\", expected struct LegacyStoredAuthCredentials"},
    };
    for (const auto& c : refusals) {
        std::string expected = std::string(c.message) + " at line ";
        EXPECT_TRUE(legacy_error(c.input).starts_with(expected)) << c.input << "\n  got: " << legacy_error(c.input);
    }
}

TEST(VaultRecordTest, EntryFallsBackToTheLegacyForm)
{
    // The first two rows fail as tagged states, one for want of `kind` and one because its first
    // element is the number 1 and not a variant name; the legacy reader then takes the same text
    // as plain fields. The rows with a tag are settled by the first reader.
    struct Case {
        const char* input;
        StoredAuthVaultState state;
    } cases[] = {
        {R"({"version":1,"revision":3,"accessToken":"a"})", credentials(3, "a", std::nullopt)},
        {R"([1,3,"a","r"])", credentials(3, "a", "r")},
        {R"({"kind":"tombstone","version":1,"revision":3})", tombstone(3)},
        {R"({"kind":"credentials","version":1,"revision":3,"accessToken":"a","refreshToken":"r"})",
            credentials(3, "a", "r")},
    };
    for (const auto& c : cases) {
        auto state = read_auth_vault_entry(c.input);
        ASSERT_TRUE(state) << c.input << ": " << state.error().tagged_message << " / " << state.error().legacy_message;
        EXPECT_EQ(*state, c.state) << c.input;
    }
}

TEST(VaultRecordTest, EntryReadByNeitherFormKeepsBothMessages)
{
    // Each reader starts from the whole text, so both report their own failure: "[]" lacks a tag
    // for one and has too few elements for the other. Text that is not JSON gives the same message
    // in both.
    struct Case {
        const char* input;
        const char* tagged;
        const char* legacy;
    } cases[] = {
        {"[]", "missing field `kind` at line ", "invalid length 0, expected struct LegacyStoredAuthCredentials with 4 elements at line "},
        {R"({"kind":"tombstone","version":1})", "missing field `revision` at line ", "missing field `revision` at line "},
        {"# not json", "expected value at line 1 column 1", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line ", "EOF while parsing a value at line "},
    };
    for (const auto& c : cases) {
        auto state = read_auth_vault_entry(c.input);
        ASSERT_FALSE(state) << c.input;
        EXPECT_TRUE(state.error().tagged_message.starts_with(c.tagged)) << c.input << "\n  got: " << state.error().tagged_message;
        EXPECT_TRUE(state.error().legacy_message.starts_with(c.legacy)) << c.input << "\n  got: " << state.error().legacy_message;
    }
}

TEST(VaultRecordTest, EntryMessagesNeverQuoteTheStoredText)
{
    // Puts the marker in a field of the wrong type, in the tag, in the whole text and next to a
    // syntax error. The name holding "`, expected `" would defeat a cut at the first such match,
    // and the string with escaped quotes would defeat a scan that stops at the first quote. Rows 0
    // and 5 are used by index below, so new rows belong at the end.
    const char* inputs[] = {
        R"({"kind":"credentials","version":"tok-SECRET","revision":1,"accessToken":"a"})",
        R"({"version":1,"revision":"tok-SECRET","accessToken":"a"})",
        R"(["credentials","tok-SECRET",1,"a",null])",
        R"(["tok-SECRET",1,1,"a",null])",
        R"("tok-SECRET")",
        R"({"kind":"tok-SECRET","version":1,"revision":1})",
        R"({"kind":"tok-SECRET`, expected `x","version":1,"revision":1})",
        R"({"kind":"credentials","version":"a\"b\\\" tok-SECRET","revision":1})",
        R"({"kind":"credentials","version":1,"revision":2,"accessToken":"tok-SECRET","refreshToken":7})",
        R"({"kind":"credentials","version":1,"revision":2,"accessToken":"tok-SECRET","refreshToken":"tok-SECRET" x)",
        R"({"kind":"credentials","version":1,"revision":2,"accessToken":"tok-SECRET"} "tok-SECRET")",
    };
    for (const char* input : inputs) {
        auto state = read_auth_vault_entry(input);
        ASSERT_FALSE(state) << input;
        EXPECT_EQ(state.error().tagged_message.find("SECRET"), std::string::npos) << input << "\n  got: " << state.error().tagged_message;
        EXPECT_EQ(state.error().legacy_message.find("SECRET"), std::string::npos) << input << "\n  got: " << state.error().legacy_message;
    }

    // Stripping must leave a useful message: the kind of mismatch, the expected type and the
    // position all stay.
    auto state = read_auth_vault_entry(inputs[0]);
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().tagged_message.starts_with("invalid type: string, expected u8 at line 1 column "))
        << state.error().tagged_message;
    state = read_auth_vault_entry(inputs[5]);
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().tagged_message.starts_with("unknown variant, expected `credentials` or `tombstone` at line "))
        << state.error().tagged_message;
}

TEST(VaultRecordTest, CommandInputsRead)
{
    auto write = read_from_value<WriteAuthCredentialsInput>(
        parse(R"({"accessToken":"a","expectedRevision":5,"reason":"legacyMigration","extra":1})"));
    ASSERT_THAT(write, IsOk());
    EXPECT_EQ(write->access_token, "a");
    EXPECT_FALSE(write->refresh_token);
    EXPECT_EQ(write->expected_revision, 5u);
    EXPECT_EQ(write->reason, WriteAuthCredentialsReason::LegacyMigration);

    // In array form the elements follow the declared order: accessToken, refreshToken,
    // expectedRevision, reason. An enum value may also be an object with the name as its only key
    // and null as its value, which reads like the bare name.
    write = read_from_value<WriteAuthCredentialsInput>(parse(R"(["a","r",6,{"refresh":null}])"));
    ASSERT_THAT(write, IsOk());
    EXPECT_EQ(write->refresh_token, "r");
    EXPECT_EQ(write->reason, WriteAuthCredentialsReason::Refresh);

    auto clear = read_from_value<ClearAuthCredentialsInput>(parse(R"({"expectedRevision":2,"reason":{"userReset":null}})"));
    ASSERT_THAT(clear, IsOk());
    EXPECT_EQ(clear->reason, ClearAuthCredentialsReason::UserReset);

    auto secret = read_from_value<GetOrCreateDeviceRefreshSecretInput>(parse(R"({"expectedRevision":7})"));
    ASSERT_THAT(secret, IsOk());
    EXPECT_EQ(secret->expected_revision, 7u);

    // The elements are matched by position, so swapping the two declared fields would break the
    // array form while objects kept working.
    auto rotate = read_from_value<RotateDeviceRefreshSecretInput>(parse(R"([8,"old"])"));
    ASSERT_THAT(rotate, IsOk());
    EXPECT_EQ(rotate->expected_revision, 8u);
    EXPECT_EQ(rotate->rejected_secret, "old");
}

TEST(VaultRecordTest, CommandInputRefusals)
{
    // The `read` column picks the record type for each row. "login" is a known write reason yet is
    // refused for a clear, because each enum lists its own names. An array that is too short is
    // answered with the record's field count, one that is too long with "expected fewer elements
    // in array".
    struct Case {
        const char* input;
        std::string (*read)(std::string_view);
        const char* message;
    } cases[] = {
        {R"({"expectedRevision":5})", value_error<ClearAuthCredentialsInput>, "missing field `reason`"},
        {R"({"reason":"userReset"})", value_error<ClearAuthCredentialsInput>, "missing field `expectedRevision`"},
        {R"({"expectedRevision":5})", value_error<WriteAuthCredentialsInput>, "missing field `accessToken`"},
        {R"({"accessToken":"a","expectedRevision":-1,"reason":"login"})", value_error<WriteAuthCredentialsInput>,
            "invalid value: integer `-1`, expected u64"},
        {R"({"accessToken":"a","expectedRevision":1.5,"reason":"login"})", value_error<WriteAuthCredentialsInput>,
            "invalid type: floating point `1.5`, expected u64"},
        {R"({"accessToken":"a","expectedRevision":1,"reason":"logout"})", value_error<WriteAuthCredentialsInput>,
            "unknown variant `logout`, expected one of `login`, `refresh`, `legacyMigration`"},
        {R"({"expectedRevision":1,"reason":"login"})", value_error<ClearAuthCredentialsInput>,
            "unknown variant `login`, expected one of `explicitLogout`, `trustedInvalidation`, `userReset`"},
        {R"({"accessToken":"a","refreshToken":1,"expectedRevision":1,"reason":"login"})",
            value_error<WriteAuthCredentialsInput>, "invalid type: integer `1`, expected a string"},
        {R"(["a",null,1])", value_error<WriteAuthCredentialsInput>,
            "invalid length 3, expected struct WriteAuthCredentialsInput with 4 elements"},
        {R"([1,"userReset",0])", value_error<ClearAuthCredentialsInput>, "invalid length 3, expected fewer elements in array"},
        {R"("tok")", value_error<WriteAuthCredentialsInput>, "invalid type: string \"tok\", expected struct WriteAuthCredentialsInput"},
        {"[]", value_error<GetOrCreateDeviceRefreshSecretInput>,
            "invalid length 0, expected struct GetOrCreateDeviceRefreshSecretInput with 1 element"},
        {"null", value_error<GetOrCreateDeviceRefreshSecretInput>,
            "invalid type: null, expected struct GetOrCreateDeviceRefreshSecretInput"},
        {R"({"expectedRevision":1})", value_error<RotateDeviceRefreshSecretInput>, "missing field `rejectedSecret`"},
        {"[1]", value_error<RotateDeviceRefreshSecretInput>,
            "invalid length 1, expected struct RotateDeviceRefreshSecretInput with 2 elements"},
        {R"({"expectedRevision":1,"rejectedSecret":1,"rejectedSecret":"s"})", value_error<RotateDeviceRefreshSecretInput>,
            "<read>"}, // a JSON value has already let the later key win
    };
    // The whole message is compared, as a parsed value has no text position to append.
    for (const auto& c : cases)
        EXPECT_EQ(c.read(c.input), c.message) << c.input;
}

TEST(VaultRecordTest, AnswersAreWrittenInDeclaredOrder)
{
    // Each text is produced while the table is built, since the rows start from different types.
    // to_json_text() writes the tag first and then the declared order; the object from
    // to_json_value() has its keys sorted, so `status` lands behind `errorCode` and `revision`.
    // 18446744073709551615 is the largest u64 and must keep every digit, which a detour through a
    // double would lose.
    struct Case {
        std::string text;
        const char* expected;
    } cases[] = {
        {to_json_text(AuthCredentialsStatus(AuthCredentialsMissing{0})), R"({"status":"missing","revision":0})"},
        {to_json_text(AuthCredentialsStatus(AuthCredentialsPresent{"a", std::nullopt, 3})),
            R"({"status":"present","accessToken":"a","refreshToken":null,"revision":3})"},
        {to_json_text(AuthCredentialsStatus(AuthCredentialsPresent{"a", "r", 3})),
            R"({"status":"present","accessToken":"a","refreshToken":"r","revision":3})"},
        {to_json_text(AuthCredentialsStatus(AuthVaultUnavailable{2, AuthVaultErrorCode::CorruptCredentials})),
            R"({"status":"unavailable","revision":2,"errorCode":"CORRUPT_CREDENTIALS"})"},
        {to_json_text(AuthCredentialsRevision{9}), R"({"revision":9})"},
        {util::to_compact_json(to_json_value(AuthVaultWriteRejection(AuthVaultConflict{4}))),
            R"({"revision":4,"status":"conflict"})"},
        {util::to_compact_json(to_json_value(AuthVaultWriteRejection(AuthVaultUnavailable{4, AuthVaultErrorCode::ReadFailed}))),
            R"({"errorCode":"READ_FAILED","revision":4,"status":"unavailable"})"},
        {to_json_text(AuthCredentialsChange{
             AuthCredentialsChangeKind::Cleared, 8, change_reason(ClearAuthCredentialsReason::TrustedInvalidation), "main"}),
            R"({"kind":"cleared","revision":8,"reason":"trustedInvalidation","origin":"main"})"},
        {to_json_text(AuthCredentialsChange{
             AuthCredentialsChangeKind::Changed, 18446744073709551615u, change_reason(WriteAuthCredentialsReason::Login), "w"}),
            R"({"kind":"changed","revision":18446744073709551615,"reason":"login","origin":"w"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.expected);
}

TEST(VaultRecordTest, ErrorCodesShowTheirNames)
{
    // Names are listed in the order of the codes, so a name missing from the list would shift
    // those behind it; checking the first, a middle and the last code brings that out.
    EXPECT_EQ(display_text(AuthVaultErrorCode::BackendNotPersistent), "BACKEND_NOT_PERSISTENT");
    EXPECT_EQ(display_text(AuthVaultErrorCode::CorruptCredentials), "CORRUPT_CREDENTIALS");
    EXPECT_EQ(display_text(AuthVaultErrorCode::RollbackFailed), "ROLLBACK_FAILED");
    EXPECT_EQ(static_cast<int>(AuthVaultErrorCode::RollbackFailed), 14);
    EXPECT_EQ(to_json_text(AuthVaultErrorCode::RevisionOverflow), R"("REVISION_OVERFLOW")");
    EXPECT_EQ(to_json_value(AuthVaultErrorCode::RandomGenerationFailed), Json("RANDOM_GENERATION_FAILED"));
}

TEST(VaultRecordTest, ChangeReasonsKeepTheirNames)
{
    // change_reason() converts by number: write reasons 0 to 2 keep their value and clear reasons
    // gain 3, so UserReset goes from 2 to 5. Comparing names catches a reordering of one enum that
    // the casts would let through.
    for (auto reason : {WriteAuthCredentialsReason::Login, WriteAuthCredentialsReason::Refresh,
             WriteAuthCredentialsReason::LegacyMigration})
        EXPECT_EQ(enum_name(change_reason(reason)), enum_name(reason));
    for (auto reason : {ClearAuthCredentialsReason::ExplicitLogout, ClearAuthCredentialsReason::TrustedInvalidation,
             ClearAuthCredentialsReason::UserReset})
        EXPECT_EQ(enum_name(change_reason(reason)), enum_name(reason));
}

} // namespace
} // namespace records
