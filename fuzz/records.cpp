// Every record reader, from text and from a JSON value: what one accepts
// writes a text (compact and pretty) and a value that read back to the same
// record. The first byte picks the reader. Tagged answers that are only
// ever written have no reader; the stored tagged state has its own.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "records/ai_setup.h"
#include "records/ai_tools.h"
#include "records/bundled_tool.h"
#include "records/folders.h"
#include "records/repository.h"
#include "records/shell.h"
#include "records/sync.h"
#include "records/vault.h"
#include "records/window_session.h"

namespace {

using namespace records;

// Reads `text` and writes what it read; none when the text is refused.
using Reader = std::function<std::optional<std::string>(std::string_view)>;

// A reader whose written form is stable: what it wrote reads back and
// writes the same again.
void check_stable(const Reader& reader, std::string_view text)
{
    auto written = reader(text);
    if (!written)
        return;
    auto again = reader(*written);
    FUZZ_CHECK(again);
    FUZZ_CHECK(*again == *written);
}

template<typename T>
void check_record(std::string_view text)
{
    auto read = read_from_text<T>(text);
    if (!read)
        return;
    auto compact = to_json_text(*read);
    auto from_compact = read_from_text<T>(compact);
    FUZZ_CHECK(from_compact);
    FUZZ_CHECK(to_json_text(*from_compact) == compact);

    auto from_pretty = read_from_text<T>(to_pretty_text(*read));
    FUZZ_CHECK(from_pretty);
    FUZZ_CHECK(to_json_text(*from_pretty) == compact);

    auto from_value = read_from_value<T>(to_json_value(*read));
    FUZZ_CHECK(from_value);
    FUZZ_CHECK(to_json_text(*from_value) == compact);

    // The value form of the same text: when the text parses as a value
    // without repeated keys, its reader agrees with the text reader.
    auto value = util::parse_json(text, util::DuplicateKeys::Reject);
    if (value) {
        auto read_value = read_from_value<T>(*value);
        FUZZ_CHECK(read_value);
        FUZZ_CHECK(to_json_text(*read_value) == compact);
    }
}

template<typename T, typename Read, typename Write>
Reader file_reader(Read read, Write write)
{
    return [read, write](std::string_view text) -> std::optional<std::string> {
        auto got = read(text);
        if (!got)
            return std::nullopt;
        return write(*got);
    };
}

template<typename... T>
std::vector<std::function<void(std::string_view)>> record_checks()
{
    return {check_record<T>...};
}

const auto& checks()
{
    static const auto all = [] {
        auto list = record_checks<
            // ai_setup.h
            McpConnectionTarget, McpConnectionState, BackgroundRegistrationStatus, TerminalServiceRef,
            AgentBackgroundStatus,
            // ai_tools.h
            AiToolId, AiToolInstallStatus, HalvetsLocalRootEntry, HalvetsLocalRootsRegistry, LocalRootSummary,
            AiToolStatus, AiToolPreference, AiToolSchedulerPreference, AiToolsPreferencesFile,
            AiToolManagedAutomationEntry, AiToolsAutomationManifestFile, AiToolsPreferenceScope, AiToolsStatus,
            SendWorkstreamToAiToolRequest, SendWorkstreamResult,
            // cli.h
            CliInstallState, CliRepairAction, CliStatus, CliRepairOutcome, CliAlreadySignedIn, CliSignInBusy,
            CliSignInPending, LoginRequestFile,
            // folders.h
            FolderRepairResult, FolderRepairBatch, FolderApprovalResult, FolderApprovalBatch, FolderLinkError,
            SetupFolderNote, SetupFolderCandidate, SetupFolderSuggestions,
            // repository.h
            PrepareHalvetRepositoryInput, InspectHalvetRepositoryDestinationInput, RepositoryPreparationAction,
            RepositoryPreparationResult, RepositoryPreparationFailureCode, RepositoryPreparationError,
            RepositoryDestinationStatus, RepositoryDestinationInspection,
            // shell.h
            DesktopNotificationRequest, WorkspaceMenuStateInput, SystemIdleState, PendingMenuCommand,
            // sync.h
            SyncRecord, SyncMetaEntry, SyncLaneChange, SyncLaneSnapshot,
            // vault.h
            StoredAuthVaultCredentials, StoredAuthVaultTombstone, LegacyStoredAuthCredentials,
            WriteAuthCredentialsReason, ClearAuthCredentialsReason, WriteAuthCredentialsInput,
            ClearAuthCredentialsInput, GetOrCreateDeviceRefreshSecretInput, RotateDeviceRefreshSecretInput,
            AuthVaultErrorCode, AuthCredentialsPresent, AuthCredentialsMissing, AuthVaultUnavailable,
            AuthCredentialsRevision, AuthVaultConflict,
            AuthCredentialsChangeKind, AuthCredentialsChangeReason, AuthCredentialsChange,
            // window_session.h
            DesktopWindowSessionRole, DesktopWindowSessionEntry>();

        // The readers of whole files and stored entries, each with its writer.
        const Reader files[] = {
            file_reader<HalvetsLocalRootsRegistry>(read_local_roots_registry,
                [](const auto& r) { return to_pretty_text(r); }),
            file_reader<AiToolsPreferencesFile>(read_ai_tools_preferences_file, write_ai_tools_preferences_file),
            file_reader<AiToolsAutomationManifestFile>(read_automation_manifest_file, write_automation_manifest_file),
            file_reader<AiToolManagedAutomationEntry>(read_automation_entry, write_automation_entry_pretty),
            file_reader<StoredAuthVaultState>(read_stored_auth_vault_state,
                [](const auto& r) { return to_json_text(r); }),
            file_reader<LegacyStoredAuthCredentials>(read_legacy_stored_auth_credentials,
                [](const auto& r) { return to_json_text(r); }),
            file_reader<StoredAuthVaultState>(read_auth_vault_entry, [](const auto& r) { return to_json_text(r); }),
        };
        for (const auto& reader : files)
            list.push_back([reader](std::string_view text) { check_stable(reader, text); });
        return list;
    }();
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const auto& all = checks();
    all[data[0] % all.size()](fuzz::text_of(data + 1, size - 1));
    return 0;
}
