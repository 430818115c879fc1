// AI command-line tool set-up records: the tool and step words, the plan
// of one step, and a set-up operation's status and list entry as the page
// polls them.
//
// Thread-safety: pure data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_form.h"

namespace records {

// The numeric value of an enumerator is its index into the names array below: enum_name looks the
// word up by that value, and reading casts the matched index back. So ClaudeCode must stay 0 and
// Codex 1, and a new tool needs its word at the same position.
enum class CodingToolKey { ClaudeCode, Codex };

template<>
struct EnumTraits<CodingToolKey> {
    static constexpr std::array<std::string_view, 2> names = {"claude_code", "codex"};
};

enum class ToolSetupStepKind { Install, Update, SignIn, SignInConsole, SignInSso };

template<>
struct EnumTraits<ToolSetupStepKind> {
    // Same order as the enumerators: SignInConsole has the value 3 and is written as
    // "signin_console". The length is given by hand; one larger than the list would still compile
    // and leave empty names at the end.
    static constexpr std::array<std::string_view, 5> names = {
        "install", "update", "signin", "signin_console", "signin_sso"};
};

// `agent_tool_setup_plan`'s answer; command and source are none for a
// documentation-only step.
struct ToolSetupPlanStep {
    bool available = false;
    std::optional<std::string> command;
    std::optional<std::string> source;
    std::string docs_url;

    bool operator==(const ToolSetupPlanStep&) const = default;
};

template<>
struct RecordTraits<ToolSetupPlanStep> {
    using R = ToolSetupPlanStep;
    static constexpr std::string_view name = "ToolSetupPlanStep";
    // `required` on an optional member keeps the key in the output, with null for none. On
    // reading, null gives none, but an absent key fails with "missing field".
    static constexpr auto fields = std::make_tuple(
        required("available", &R::available),
        required("command", &R::command),
        required("source", &R::source),
        required("docsUrl", &R::docs_url));
};

struct ToolSetupStatus {
    // Held as free text, so neither reading nor writing checks it against these four words.
    std::string status; // "running", "succeeded", "failed" or "cancelled"
    std::vector<std::string> lines;
    std::optional<std::string> sign_in_url;
    std::optional<std::string> message;
    std::optional<std::uint64_t> ended_at_ms;

    bool operator==(const ToolSetupStatus&) const = default;
};

template<>
struct RecordTraits<ToolSetupStatus> {
    using R = ToolSetupStatus;
    static constexpr std::string_view name = "ToolSetupStatus";
    static constexpr auto fields = std::make_tuple(
        required("status", &R::status),
        required("lines", &R::lines),
        required("signInUrl", &R::sign_in_url),
        required("message", &R::message),
        required("endedAtMs", &R::ended_at_ms));
};

// An operation as listed: its identity, then its status's fields.
struct ToolSetupOperationEntry {
    std::string operation_id;
    // Without initialisers for the two enumerations, a default-initialised entry would hold
    // indeterminate values, which enum_name would use as array indexes.
    CodingToolKey tool = CodingToolKey::ClaudeCode;
    ToolSetupStepKind step = ToolSetupStepKind::Install;
    std::uint64_t seq = 0;
    // The status fields are repeated here because a ToolSetupStatus member would be written as a
    // nested object. A field added there must be added here and in both field tables to keep the
    // two in step.
    std::string status;
    std::vector<std::string> lines;
    std::optional<std::string> sign_in_url;
    std::optional<std::string> message;
    std::optional<std::uint64_t> ended_at_ms;
};

template<>
struct RecordTraits<ToolSetupOperationEntry> {
    using R = ToolSetupOperationEntry;
    static constexpr std::string_view name = "ToolSetupOperationEntry";
    // The tuple's order is the order of the keys in compact text, and the position of the values
    // when the record is read from an array.
    static constexpr auto fields = std::make_tuple(
        required("operationId", &R::operation_id),
        required("tool", &R::tool),
        required("step", &R::step),
        required("seq", &R::seq),
        required("status", &R::status),
        required("lines", &R::lines),
        required("signInUrl", &R::sign_in_url),
        required("message", &R::message),
        required("endedAtMs", &R::ended_at_ms));
};

} // namespace records
