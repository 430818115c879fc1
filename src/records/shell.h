// Records of the small shell commands: notification requests, the menu
// state, the idle state and the pending menu command.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/json_form.h"

namespace records {

// The `input` argument of `show_desktop_notification`.
struct DesktopNotificationRequest {
    std::string identifier;
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> icon;
};

template<>
struct RecordTraits<DesktopNotificationRequest> {
    using R = DesktopNotificationRequest;
    static constexpr std::string_view name = "DesktopNotificationRequest";
    // The identifier and title must be present, while body and icon may be left out and are then
    // empty optionals.
    static constexpr auto fields = std::make_tuple(
        required("identifier", &R::identifier),
        required("title", &R::title),
        optional("body", &R::body),
        optional("icon", &R::icon));
};

// The `state` argument of `set_workspace_menu_state`.
struct WorkspaceMenuStateInput {
    // A map keeps one flag per key and iterates in sorted key order, whatever order the JSON
    // object had.
    std::map<std::string, bool> enabled;
    // A list keeps its order and any repeated entries.
    std::vector<std::string> halvets;
};

template<>
struct RecordTraits<WorkspaceMenuStateInput> {
    using R = WorkspaceMenuStateInput;
    static constexpr std::string_view name = "WorkspaceMenuStateInput";
    static constexpr auto fields = std::make_tuple(
        required("enabled", &R::enabled),
        required("halvets", &R::halvets));
};

// The answer of `get_system_idle_state`.
struct SystemIdleState {
    // The defaults form a complete answer for an unsupported system: false with both times 0.
    bool supported = false;
    std::uint64_t idle_ms = 0;
    std::uint64_t sampled_at_ms = 0;
};

template<>
struct RecordTraits<SystemIdleState> {
    using R = SystemIdleState;
    static constexpr std::string_view name = "SystemIdleState";
    // The times are plain required fields, not optionals, so a 0 is still written when supported
    // is false.
    static constexpr auto fields = std::make_tuple(
        required("supported", &R::supported),
        required("idleMs", &R::idle_ms),
        required("sampledAtMs", &R::sampled_at_ms));
};

// The answer of `claim_pending_menu_command`.
struct PendingMenuCommand {
    // Holds a JSON value of any shape, so this record puts no limits on what a menu command
    // carries.
    Json payload;
};

template<>
struct RecordTraits<PendingMenuCommand> {
    using R = PendingMenuCommand;
    static constexpr std::string_view name = "PendingMenuCommand";
    // The payload sits under its own key rather than being the whole answer: a payload of 5 gives
    // {"payload":5}.
    static constexpr auto fields = std::make_tuple(required("payload", &R::payload));
};

} // namespace records
