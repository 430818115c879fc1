// Command-line tool records: the status of the user's `halvets` command, the
// outcome of a repair, the answer of a desktop sign-in, and the login
// request file that the tool leaves behind.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/json_form.h"

namespace records {

// Enumerators and the names in the traits below are tied by position alone, so a new one must be
// put at the same place in both lists.
enum class CliInstallState {
    Current,
    Missing,
    Broken,
    StaleHalvetsBundle,
    LocalDevBundle,
    UnmanagedBinary,
    PermissionRepairRequired,
};

template<>
struct EnumTraits<CliInstallState> {
    // The size is fixed by hand. A list with fewer names than 7 would still compile and leave
    // empty names at the end, while one with more would not compile.
    static constexpr std::array<std::string_view, 7> names = {"current", "missing", "broken", "staleHalvetsBundle",
        "localDevBundle", "unmanagedBinary", "permissionRepairRequired"};
};

enum class CliRepairAction { None, Install, AutoRepair, PromptForAdmin, PromptForRepair, ManualReplace };

template<>
struct EnumTraits<CliRepairAction> {
    // Matched by position like the install states: AutoRepair has the value 2 and names[2] is
    // "autoRepair".
    static constexpr std::array<std::string_view, 6> names = {
        "none", "install", "autoRepair", "promptForAdmin", "promptForRepair", "manualReplace"};
};

// The answer of `check_cli_status` and `retry_cli_reconciliation`.
struct CliStatus {
    bool cli_available = false;
    bool cli_installed = false;
    bool cli_broken = false;
    std::string target_path;
    // An optional that is empty is written as null under its key, not left out; the same holds for
    // the others in this record.
    std::optional<std::string> source_path;
    std::optional<std::string> bundled_version;
    std::optional<std::string> installed_version;
    std::optional<std::string> link_target;
    // A status built from defaults says missing, but with no repair action. Code that fills the
    // record has to set both where a repair is to be offered.
    CliInstallState install_state = CliInstallState::Missing;
    CliRepairAction repair_action = CliRepairAction::None;
    std::string desktop_version;
    std::optional<std::string> version;
    std::optional<std::string> warning;
    std::optional<std::string> automatic_install_error;
};

template<>
struct RecordTraits<CliStatus> {
    using R = CliStatus;
    static constexpr std::string_view name = "CliStatus";
    // The order of this tuple is the order of the keys in the written text, which the tests
    // compare whole. Each entry ties a key to a member, so a new member that is not added here
    // does not appear in the JSON.
    static constexpr auto fields = std::make_tuple(
        required("cliAvailable", &R::cli_available),
        required("cliInstalled", &R::cli_installed),
        required("cliBroken", &R::cli_broken),
        required("targetPath", &R::target_path),
        required("sourcePath", &R::source_path),
        required("bundledVersion", &R::bundled_version),
        required("installedVersion", &R::installed_version),
        required("linkTarget", &R::link_target),
        required("installState", &R::install_state),
        required("repairAction", &R::repair_action),
        required("desktopVersion", &R::desktop_version),
        required("version", &R::version),
        required("warning", &R::warning),
        required("automaticInstallError", &R::automatic_install_error));
};

// The answer of `backup_and_replace_cli`.
struct CliRepairOutcome {
    bool repaired = false;
    bool admin_required = false;
    std::string message;
    CliStatus status;
};

template<>
struct RecordTraits<CliRepairOutcome> {
    using R = CliRepairOutcome;
    static constexpr std::string_view name = "CliRepairOutcome";
    // The status is written as a nested object by way of its own traits, so changes to CliStatus
    // show up in this record too.
    static constexpr auto fields = std::make_tuple(
        required("repaired", &R::repaired),
        required("adminRequired", &R::admin_required),
        required("message", &R::message),
        required("status", &R::status));
};

// Has no data of its own; which alternative the variant holds is the whole message, written as
// {"state":"already_signed_in"}.
struct CliAlreadySignedIn { };

template<>
struct RecordTraits<CliAlreadySignedIn> {
    static constexpr std::string_view name = "CliAlreadySignedIn";
    static constexpr auto fields = std::make_tuple();
};

// Another desktop sign-in is still running.
struct CliSignInBusy { };

template<>
struct RecordTraits<CliSignInBusy> {
    static constexpr std::string_view name = "CliSignInBusy";
    static constexpr auto fields = std::make_tuple();
};

// The one sign-in state with a payload: the code follows the tag in the same object, not in a
// nested one.
struct CliSignInPending {
    std::string user_code;
};

template<>
struct RecordTraits<CliSignInPending> {
    using R = CliSignInPending;
    static constexpr std::string_view name = "CliSignInPending";
    static constexpr auto fields = std::make_tuple(required("userCode", &R::user_code));
};

// The answer of `start_cli_desktop_sign_in`; tagged by "state".
using CliDesktopSignInState = std::variant<CliAlreadySignedIn, CliSignInBusy, CliSignInPending>;

template<>
struct TaggedTraits<CliDesktopSignInState> {
    static constexpr std::string_view tag = "state";
    // Names go with the alternatives of the variant by index: CliSignInBusy is index 1, as is
    // "busy". Reordering one list without the other would give states the wrong name.
    static constexpr std::array<std::string_view, 3> names = {"already_signed_in", "busy", "pending"};
};

// The file "desktop-login-request.json"; read with read_from_text().
struct LoginRequestFile {
    std::string user_code;
    // Needs 64 bits: a value such as 1700000000000 is far above the 32-bit limit of 4294967295.
    // Negative numbers and fractions are refused on reading.
    std::uint64_t expires_at_ms = 0;
};

template<>
struct RecordTraits<LoginRequestFile> {
    using R = LoginRequestFile;
    static constexpr std::string_view name = "LoginRequestFile";
    // This order is also that of the array form, ["ABCD",1700000000000], and decides which missing
    // field is reported first: {} names `userCode`.
    static constexpr auto fields = std::make_tuple(
        required("userCode", &R::user_code),
        required("expiresAtMs", &R::expires_at_ms));
};

} // namespace records
