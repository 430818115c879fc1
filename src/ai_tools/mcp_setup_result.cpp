/*
 * Turns the captured output of one tool run into the state word and sentence the page shows.
 * Standard output is parsed first: an object with a state member has its word narrowed to a known
 * one, and that word selects the sentence. Output without such an answer becomes "failed" or
 * "cancelled", and its error text is searched for known phrases. A failed or cancelled answer can
 * end in the same search, so both paths share one phrase table and one way of keeping a support
 * reference.
 */
#include "ai_tools/mcp_setup_result.h"

#include <array>
#include <optional>
#include <utility>

#include "util/ascii.h"
#include "util/json_text.h"
#include "util/text.h"

namespace ai_tools {
namespace {

using util::Json;

// One user sentence and up to four phrases that select it, compared with case.
struct PhraseRow {
    std::array<std::string_view, 4> phrases; // empty entries unused
    std::string_view sentence;
};

// The first row with a phrase in the text wins.
constexpr std::array<PhraseRow, 5> k_failure_rows = {{
    {{"secure credential store"},
        "Unlock macOS Keychain or Windows Credential Manager, then try Connect again. Reinstall Halvets if its "
        "secure-store module is unavailable."},
    {{"different Halvets account"},
        "The browser authorized a different Halvets account. Switch to this account in your browser and try Connect "
        "again."},
    {{"invalid JSON", "invalid TOML", "must contain a JSON object", "mcpServers setting"},
        "This app's configuration file has invalid settings. Repair it, then try Connect again."},
    {{"Could not read"},
        "Halvets could not read this app's configuration. Check its file permissions, then try Connect again."},
    {{"cancelled"}, "Connection cancelled. Your existing connections were kept."},
}};

constexpr std::string_view k_unknown_failure =
    "Connection setup did not finish. Try again or use the connection diagnostics below.";
constexpr std::string_view k_reference_marker = "Reference: ";
constexpr std::size_t k_reference_length = 36;

// Words passed through unchanged. "unavailable" needs no entry because state_word falls back to
// it.
constexpr std::array<std::string_view, 7> k_state_words = {
    "ready", "hosted", "configured", "authorized", "conflict", "cancelled", "failed"};

bool contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

// The member `key` of `object` when it is a string.
std::optional<std::string> string_member(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// A JSON true is required: the string "true" counts as false, as does a missing member.
bool true_member(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Compares with case, so "Ready" becomes "unavailable", as does a state that is not a string. The
// view returned points at a constant and not into the JSON, so it outlives the answer.
std::string_view state_word(const Json& answer)
{
    const Json& state = answer.at("state");
    if (state.is_string()) {
        const auto& word = state.get_ref<const std::string&>();
        for (std::string_view known : k_state_words) {
            if (word == known)
                return known;
        }
    }
    return "unavailable";
}

// Expects a word from state_word. Only "failed" and "cancelled" get past the branches, so a new
// entry in k_state_words without a branch of its own would be given a failure sentence.
std::string state_message(std::string_view state, const Json& answer)
{
    std::string tool_message = string_member(answer, "message").value_or("");
    if (state == "unavailable")
        return "Automatic setup is available when a supported version of this app is installed on this computer.";
    if (state == "ready")
        return "Connect this app to your private Halvet. Halvets will configure it and open browser consent.";
    if (state == "conflict") {
        // Stays empty when existing is missing, is not an object or has no string kind; these
        // cases end at the general conflict sentence.
        std::optional<std::string> kind;
        if (auto existing = answer.find("existing"); existing != answer.end() && existing->is_object())
            kind = string_member(*existing, "kind");
        if (kind == "relay")
            return "This app uses a different Halvets account or server. Replace its connection only if you want to "
                   "switch it to this account.";
        if (kind == "disabled")
            return "Halvets is disabled in this app. Choose Replace connection to configure and enable it, or keep "
                   "your current setting.";
        return "An existing Halvets entry uses another configuration. Review it before choosing Replace connection.";
    }
    if (state == "hosted")
        return "A hosted Halvets connection is configured. You can keep it or explicitly switch this app to the local "
               "CLI connection.";
    if (state == "configured")
        return "Configured, but authorization is unavailable. Connect again to repair it.";
    if (state == "authorized") {
        auto host = answer.find("host");
        if (host != answer.end() && host->is_object() && true_member(*host, "connected"))
            return "Configured, authorized and connected. Ask this AI client to run the connection check below to "
                   "verify it.";
        return "Configured and authorized. Restart or reopen this app so it loads Halvets, then run the connection "
               "check below.";
    }
    // "failed" and "cancelled"
    if (true_member(answer, "written"))
        return "Setup stopped before it finished, and this app's previous Halvets entry could not be put back. It now "
               "uses your new connection, which stays authorized. Try Connect again to finish setup.";
    // Tested after written, so an entry left in the configuration outranks what the message says
    // about the revocation.
    if (contains(tool_message, "could not be revoked"))
        return "Setup failed. Its new authorization could not be revoked; use MCP connection sessions below to remove "
               "it.";
    if (contains(tool_message, "Another setup is editing"))
        return "Another setup is changing this app's configuration. Try again in a moment.";
    return explain_connection_failure(tool_message);
}

// The identifiers, transport and client surface keep their defaults, even when the tool's object
// carried some.
records::McpConnectionState stopped(bool cancelled, std::string message)
{
    records::McpConnectionState state;
    state.state = cancelled ? "cancelled" : "failed";
    state.message = std::move(message);
    return state;
}

} // namespace

std::string explain_connection_failure(std::string_view text)
{
    std::string sentence(k_unknown_failure);
    for (const auto& row : k_failure_rows) {
        bool found = false;
        // An empty phrase is found in any text, so without the check the unused entries of the
        // first row would make that row win every time.
        for (std::string_view phrase : row.phrases)
            found = found || (!phrase.empty() && contains(text, phrase));
        if (found) {
            sentence = row.sentence;
            break;
        }
    }

    std::size_t marker = text.find(k_reference_marker);
    if (marker == std::string_view::npos)
        return sentence;
    std::string_view piece = text.substr(marker + k_reference_marker.size());
    // Without a second marker, find gives npos and substr keeps the whole rest. In
    // "0123abcd-ABCReference: ..." the cut leaves 12 characters, too few for a reference.
    piece = piece.substr(0, piece.find(k_reference_marker));
    if (piece.size() < k_reference_length)
        return sentence;
    std::string_view reference = piece.substr(0, k_reference_length);
    for (char c : reference) {
        if (!util::ascii::is_hex_digit(c) && c != '-')
            return sentence;
    }
    return sentence + " Support reference: " + std::string(reference);
}

records::McpConnectionState read_mcp_setup_result(std::string_view stdout_text, std::string_view stderr_text,
    bool cancelled)
{
    // The trim also removes Unicode spaces such as U+00A0, which JSON does not accept as
    // whitespace.
    auto parsed = util::parse_json(util::trim_unicode(stdout_text));
    if (!parsed)
        return stopped(cancelled, explain_connection_failure(stderr_text));
    const Json& answer = *parsed;
    if (!answer.is_object() || !answer.contains("state")) {
        std::string text;
        if (answer.is_object())
            text = string_member(answer, "message").value_or("");
        // The line break keeps a phrase from forming across the join: "Could not" and " read it"
        // do not become "Could not read".
        text += "\n";
        text += stderr_text;
        return stopped(cancelled, explain_connection_failure(text));
    }

    // From here the tool's own state stands and cancelled is ignored: "failed" stays "failed" even
    // when the flag was raised.
    records::McpConnectionState state;
    state.state = std::string(state_word(answer));
    state.message = state_message(state.state, answer);
    state.connection_id = string_member(answer, "connectionId");
    state.session_id = string_member(answer, "sessionId");
    state.transport = string_member(answer, "transport");
    state.client_surface = string_member(answer, "clientSurface");
    return state;
}

} // namespace ai_tools
