/*
 * Pins down the state word and sentence derived from a run's captured output, mostly through
 * tables of input and expected text. Complete answers, unusable output and bare error texts are
 * covered, with the support reference last. The sentences are spelled out again rather than taken
 * from the code under test, so changing one there means changing it here too. The tests share only
 * constants and can run in any order.
 */
#include "ai_tools/mcp_setup_result.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/json_form.h"

namespace ai_tools {
namespace {

// Default sentence, expected where no known phrase is found, whether the run counts as failed or
// cancelled.
constexpr const char* k_unknown = "Connection setup did not finish. Try again or use the connection diagnostics below.";
constexpr const char* k_config_file = "This app's configuration file has invalid settings. Repair it, then try Connect again.";
constexpr const char* k_could_not_read =
    "Halvets could not read this app's configuration. Check its file permissions, then try Connect again.";
constexpr const char* k_credential_store = "Unlock macOS Keychain or Windows Credential Manager, then try Connect "
                                           "again. Reinstall Halvets if its secure-store module is unavailable.";
constexpr const char* k_kept = "Connection cancelled. Your existing connections were kept.";
constexpr const char* k_unavailable =
    "Automatic setup is available when a supported version of this app is installed on this computer.";
constexpr const char* k_not_put_back =
    "Setup stopped before it finished, and this app's previous Halvets entry could not be put back. It now uses your "
    "new connection, which stays authorized. Try Connect again to finish setup.";

// One run: its two captured streams and the cancel flag, then the state and message they must
// give. The flag decides the state only in rows whose output holds no state member.
struct Case {
    std::string stdout_text;
    std::string stderr_text;
    bool cancelled;
    std::string state;
    std::string message;
};

// The state and the sentence are chosen separately: a "failed" answer with the message "user
// cancelled" keeps its state and still gets the cancellation sentence, and a raised flag with
// empty output gives "cancelled" with the default sentence.
TEST(McpSetupResultTest, EveryStateAndSentence)
{
    // Many rows are near misses. Two JSON values in a row are refused as a whole, and an array
    // holding the word "state" is not an answer. "Could not" in the message and " read it" on the
    // error stream must not combine into a known phrase. Once a state is present the error stream
    // is ignored, so "invalid TOML" there still gives the default sentence.
    const std::vector<Case> cases = {
        // output that is not an answer
        {"", "", false, "failed", k_unknown},
        {"", "", true, "cancelled", k_unknown},
        {"not json invalid TOML", "", false, "failed", k_unknown},
        {"oops", "config has invalid TOML", false, "failed", k_config_file},
        {R"({"state":"ready"} {"state":"ready"})", "", false, "failed", k_unknown},
        {R"({"message":"Could not read the file"})", "details", false, "failed", k_could_not_read},
        {R"({"message":"Could not"})", " read it", false, "failed", k_unknown},
        {R"({"message":"Could not"})", " read it", true, "cancelled", k_unknown},
        {R"(["state"])", "invalid JSON", false, "failed", k_config_file},
        {R"({"message":"x"})", "y mcpServers setting", false, "failed", k_config_file},
        // state words
        {" \n\t{\"state\":\"ready\",\"message\":\"invalid TOML\"}\n\n", "", false, "ready",
            "Connect this app to your private Halvet. Halvets will configure it and open browser consent."},
        {"\xe2\x80\x83{\"state\":\"ready\"}\xc2\xa0", "", false, "ready",
            "Connect this app to your private Halvet. Halvets will configure it and open browser consent."},
        {R"({"state":"Ready"})", "", false, "unavailable", k_unavailable},
        {R"({"state":1})", "", false, "unavailable", k_unavailable},
        {R"({"state":"unavailable"})", "", true, "unavailable", k_unavailable},
        {R"({"state":"conflict","existing":{"kind":"relay"}})", "", false, "conflict",
            "This app uses a different Halvets account or server. Replace its connection only if you want to switch "
            "it to this account."},
        {R"({"state":"conflict","existing":{"kind":"disabled"}})", "", false, "conflict",
            "Halvets is disabled in this app. Choose Replace connection to configure and enable it, or keep your "
            "current setting."},
        {R"({"state":"conflict","existing":{"kind":"Relay"}})", "", false, "conflict",
            "An existing Halvets entry uses another configuration. Review it before choosing Replace connection."},
        {R"({"state":"conflict"})", "", false, "conflict",
            "An existing Halvets entry uses another configuration. Review it before choosing Replace connection."},
        {R"({"state":"hosted"})", "", false, "hosted",
            "A hosted Halvets connection is configured. You can keep it or explicitly switch this app to the local CLI "
            "connection."},
        {R"({"state":"configured"})", "", false, "configured",
            "Configured, but authorization is unavailable. Connect again to repair it."},
        {R"({"state":"authorized","host":{"connected":true}})", "", false, "authorized",
            "Configured, authorized and connected. Ask this AI client to run the connection check below to verify "
            "it."},
        {R"({"state":"authorized","host":{"connected":"true"}})", "", false, "authorized",
            "Configured and authorized. Restart or reopen this app so it loads Halvets, then run the connection check "
            "below."},
        {R"({"state":"failed","written":true,"message":"could not be revoked"})", "", false, "failed",
            k_not_put_back},
        {R"({"state":"cancelled","written":true})", "", false, "cancelled", k_not_put_back},
        {R"({"state":"failed","written":"true","message":"token could not be revoked"})", "", false, "failed",
            "Setup failed. Its new authorization could not be revoked; use MCP connection sessions below to remove "
            "it."},
        {R"({"state":"failed","message":"Another setup is editing it"})", "", false, "failed",
            "Another setup is changing this app's configuration. Try again in a moment."},
        {R"({"state":"cancelled","message":"user cancelled"})", "", false, "cancelled", k_kept},
        {R"({"state":"failed","message":"user cancelled"})", "", true, "failed", k_kept},
        {R"({"state":"failed"})", "invalid TOML", false, "failed", k_unknown},
        {R"({"state":"failed","message":7})", "", false, "failed", k_unknown},
    };
    for (const auto& c : cases) {
        auto state = read_mcp_setup_result(c.stdout_text, c.stderr_text, c.cancelled);
        EXPECT_EQ(state.state, c.state) << c.stdout_text << " / " << c.stderr_text;
        EXPECT_EQ(state.message, c.message) << c.stdout_text << " / " << c.stderr_text;
    }
}

// A wrong type is treated like a missing member: the number 5 and a JSON null both end up as no
// value, while the strings beside them are kept.
TEST(McpSetupResultTest, IdentifiersAreCopiedOnlyAsStrings)
{
    auto state = read_mcp_setup_result(
        R"({"state":"authorized","connectionId":"c-1","sessionId":5,"transport":"stdio","clientSurface":null})", "",
        false);
    // Comparing the serialized text also fixes the member names, their order and the explicit null
    // for an absent value. With no host object in the answer, the sentence is the one asking for a
    // restart.
    EXPECT_EQ(records::to_json_text(state),
        R"({"state":"authorized","message":"Configured and authorized. Restart or reopen this app so it loads )"
        R"(Halvets, then run the connection check below.","connectionId":"c-1","sessionId":null,"transport":"stdio",)"
        R"("clientSurface":null})");
    // Without a state the result comes from the failure path, which drops even a well-formed
    // connection identifier.
    auto failed = read_mcp_setup_result(R"({"connectionId":"c-1"})", "", false);
    EXPECT_EQ(failed.connection_id, std::nullopt);
}

// Row order decides when a text holds phrases from more than one row: the first case mentions both
// the credential store and "cancelled", and the earlier row wins. Matching is by case, so "could
// not read" and "Cancelled" find nothing.
TEST(McpSetupResultTest, FailureSentencesInRowOrder)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"secure credential store locked; cancelled", k_credential_store},
        {"signed in to a different Halvets account", "The browser authorized a different Halvets account. Switch to "
                                                     "this account in your browser and try Connect again."},
        {"file must contain a JSON object", k_config_file},
        {"Could not read config.toml", k_could_not_read},
        {"could not read config.toml", k_unknown},
        {"the user cancelled", k_kept},
        {"Cancelled", k_unknown},
        {"", k_unknown},
    };
    for (const auto& [text, sentence] : cases)
        EXPECT_EQ(explain_connection_failure(text), sentence) << text;
}

// Only length and character set are checked, which is why 36 hyphens pass. A piece of 35
// characters, a space or the letter g loses the reference but keeps the sentence.
TEST(McpSetupResultTest, SupportReferenceKeepsExactly36Characters)
{
    // 8 + 4 + 4 + 4 + 12 digits and four hyphens make 36. Both letter cases appear because both
    // count as hex digits.
    const std::string id = "0123abcd-ABCD-4ef0-9a8b-0123456789ef";
    const std::string with = std::string(k_unknown) + " Support reference: " + id;
    // Text behind the 36 characters is dropped. The marker needs its capital R, and a second
    // marker ends the piece early. The last row shows that a known phrase and a reference are
    // handled independently.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"boom Reference: " + id, with},
        {"boom Reference: " + id + " and more text", with},
        {"boom Reference: " + id + "Reference: other", with},
        {"boom Reference: ------------------------------------", std::string(k_unknown) + " Support reference: "
                                                                  + std::string(36, '-')},
        {"boom Reference: " + id.substr(0, 35), k_unknown},
        {"boom Reference: 0123abcd ABCD-4ef0-9a8b-0123456789ef", k_unknown},
        {"boom Reference: g123abcd-ABCD-4ef0-9a8b-0123456789ef", k_unknown},
        {"boom Reference: 0123abcd-ABCReference: -0123456789efabcdef", k_unknown},
        {"boom reference: " + id, k_unknown},
        {"Could not read Reference: " + id, std::string(k_could_not_read) + " Support reference: " + id},
    };
    for (const auto& [text, sentence] : cases)
        EXPECT_EQ(explain_connection_failure(text), sentence) << text;
}

} // namespace
} // namespace ai_tools
