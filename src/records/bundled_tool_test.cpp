/*
 * Checks the command-line tool records: the status, repair and sign-in answers are compared with
 * their exact JSON text, and the login request file is read from several accepted and refused
 * forms. A single sample status and its expected text are the common base; tests copy the sample
 * and change it, or splice the text into a larger record. Refusals read from text carry a position
 * after the message, so the table compares prefixes and one further case pins an exact line and
 * column.
 */
#include "records/bundled_tool.h"

#include <gtest/gtest.h>
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace records {
namespace {

// Builds a fresh sample on each call, so a test can change its copy freely. The installed version,
// link target, version, warning and install error are left empty on purpose of the check for
// nulls.
CliStatus missing_command()
{
    CliStatus status;
    status.cli_available = true;
    status.target_path = "PATH";
    status.source_path = "/opt/halvets/bin/halvets";
    status.bundled_version = "1.2.0";
    status.install_state = CliInstallState::Missing;
    status.repair_action = CliRepairAction::Install;
    status.desktop_version = "1.2.0";
    return status;
}

// Has to match missing_command() field for field; a change to one needs the same change in the
// other. The adjacent literals join into one line of compact JSON with no spaces between them.
constexpr const char* k_missing_command_text =
    R"({"cliAvailable":true,"cliInstalled":false,"cliBroken":false,"targetPath":"PATH",)"
    R"("sourcePath":"/opt/halvets/bin/halvets","bundledVersion":"1.2.0","installedVersion":null,"linkTarget":null,)"
    R"("installState":"missing","repairAction":"install","desktopVersion":"1.2.0","version":null,"warning":null,)"
    R"("automaticInstallError":null})";

// Checks one status with most optional fields empty and one with most of them filled, so that the
// keys are seen to stay in the same place either way. The link target is null in both.
TEST(CliRecordTest, StatusIsWrittenInDeclaredOrderWithNulls)
{
    EXPECT_EQ(to_json_text(missing_command()), k_missing_command_text);

    auto stale = missing_command();
    stale.cli_installed = true;
    stale.installed_version = "1.1.0";
    stale.version = "1.1.0";
    stale.install_state = CliInstallState::StaleHalvetsBundle;
    stale.repair_action = CliRepairAction::AutoRepair;
    stale.warning = "The installed 'halvets' command may not match the bundled desktop CLI.";
    stale.automatic_install_error = "denied";
    EXPECT_EQ(to_json_text(stale),
        R"({"cliAvailable":true,"cliInstalled":true,"cliBroken":false,"targetPath":"PATH",)"
        R"("sourcePath":"/opt/halvets/bin/halvets","bundledVersion":"1.2.0","installedVersion":"1.1.0","linkTarget":null,)"
        R"("installState":"staleHalvetsBundle","repairAction":"autoRepair","desktopVersion":"1.2.0","version":"1.1.0",)"
        R"("warning":"The installed 'halvets' command may not match the bundled desktop CLI.",)"
        R"("automaticInstallError":"denied"})");
}

// Covers names that the status test does not reach; Missing, StaleHalvetsBundle, Install and
// AutoRepair are already pinned there inside a whole record.
TEST(CliRecordTest, EnumerationNames)
{
    struct Case {
        std::string text;
        const char* expected;
    } cases[] = {
        {to_json_text(CliInstallState::Current), R"("current")"},
        {to_json_text(CliInstallState::LocalDevBundle), R"("localDevBundle")"},
        {to_json_text(CliInstallState::UnmanagedBinary), R"("unmanagedBinary")"},
        {to_json_text(CliInstallState::PermissionRepairRequired), R"("permissionRepairRequired")"},
        {to_json_text(CliRepairAction::None), R"("none")"},
        {to_json_text(CliRepairAction::PromptForAdmin), R"("promptForAdmin")"},
        {to_json_text(CliRepairAction::PromptForRepair), R"("promptForRepair")"},
        {to_json_text(CliRepairAction::ManualReplace), R"("manualReplace")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.expected);
}

TEST(CliRecordTest, RepairOutcomeNestsTheStatus)
{
    CliRepairOutcome outcome{true, false, "Done.", missing_command()};
    // The expected text puts the sample's text in as the value of "status" and closes the outer
    // object with the last brace, so the nested record must read exactly as it does alone.
    EXPECT_EQ(to_json_text(outcome),
        std::string(R"({"repaired":true,"adminRequired":false,"message":"Done.","status":)") + k_missing_command_text + "}");
}

TEST(CliRecordTest, SignInStateIsWrittenStateFirst)
{
    // The value is wrapped in the variant because the tag belongs to the variant's traits. The
    // alternatives' own traits have no "state" field.
    EXPECT_EQ(to_json_text(CliDesktopSignInState(CliSignInBusy{})), R"({"state":"busy"})");
    EXPECT_EQ(to_json_text(CliDesktopSignInState(CliAlreadySignedIn{})), R"({"state":"already_signed_in"})");
    EXPECT_EQ(to_json_text(CliDesktopSignInState(CliSignInPending{"ABCD-EFGH"})),
        R"({"state":"pending","userCode":"ABCD-EFGH"})");
}

TEST(CliRecordTest, LoginRequestFileReads)
{
    // The rows are one record in different forms: plain, with the keys swapped and an unknown
    // "host" to be ignored, as an array by position, and with white space around and inside it.
    const char* inputs[] = {
        R"({"userCode":"ABCD","expiresAtMs":1700000000000})",
        R"({"expiresAtMs":1700000000000,"host":"x","userCode":"ABCD"})",
        "[\"ABCD\",1700000000000]",
        " \n{\"userCode\": \"ABCD\", \"expiresAtMs\": 1700000000000}\n",
    };
    for (const char* input : inputs) {
        auto file = read_from_text<LoginRequestFile>(input);
        ASSERT_THAT(file, IsOk()) << input;
        EXPECT_EQ(file->user_code, "ABCD") << input;
        EXPECT_EQ(file->expires_at_ms, 1700000000000u) << input;
    }
}

// Both fields are needed, and a repeated key is refused rather than letting the later value win.
// Numbers are not converted from strings, nor strings from numbers.
TEST(CliRecordTest, LoginRequestFileRefusals)
{
    struct Case {
        const char* input;
        const char* message;
    } cases[] = {
        {R"({"expiresAtMs":5})", "missing field `userCode`"},
        {R"({"userCode":"a"})", "missing field `expiresAtMs`"},
        {"{}", "missing field `userCode`"},
        {R"({"userCode":"a","expiresAtMs":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"userCode":"a","expiresAtMs":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"userCode":"a","expiresAtMs":"1"})", "invalid type: string \"1\", expected u64"},
        {R"({"userCode":7,"expiresAtMs":1})", "invalid type: integer `7`, expected a string"},
        {R"({"userCode":"a","userCode":"b","expiresAtMs":1})", "duplicate field `userCode`"},
        {R"(["a"])", "invalid length 1, expected struct LoginRequestFile with 2 elements"},
        {"[]", "invalid length 0, expected struct LoginRequestFile with 2 elements"},
        {R"("a")", "invalid type: string \"a\", expected struct LoginRequestFile"},
        {R"({"userCode":"a","expiresAtMs":1} {})", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto file = read_from_text<LoginRequestFile>(c.input);
        // Stops the test if a row is read after all, since the next check takes the error, which a
        // successful result does not have.
        ASSERT_FALSE(file) << c.input;
        EXPECT_TRUE(file.error().message().starts_with(std::string(c.message) + " at line "))
            << c.input << "\n  got: " << file.error().message();
    }
    // A missing field is known only once the object ends, so the position is that of the closing
    // brace: the third line, first column.
    auto file = read_from_text<LoginRequestFile>("{\n  \"expiresAtMs\": 5\n}");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "missing field `userCode` at line 3 column 1");
}

} // namespace
} // namespace records
