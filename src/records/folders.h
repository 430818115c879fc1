// Coding-folder records: the batch answers of the folder repair and
// approval commands, the structured error of the folder-link commands and
// the setup-folder suggestions. All are written only.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json_form.h"

namespace records {

// One folder's repair outcome.
struct FolderRepairResult {
    std::string root_dir;
    bool repaired = false;
    std::vector<std::string> files;
    std::optional<std::string> error;
};

template<>
struct RecordTraits<FolderRepairResult> {
    using R = FolderRepairResult;
    static constexpr std::string_view name = "FolderRepairResult";
    static constexpr auto fields = std::make_tuple(
        required("rootDir", &R::root_dir),
        required("repaired", &R::repaired),
        required("files", &R::files),
        optional("error", &R::error));
};

// The answer of `repair_halvets_codex_hooks` and `repair_halvets_folder_issue`.
struct FolderRepairBatch {
    bool ok = false;
    std::vector<FolderRepairResult> results;
};

template<>
struct RecordTraits<FolderRepairBatch> {
    using R = FolderRepairBatch;
    static constexpr std::string_view name = "FolderRepairBatch";
    static constexpr auto fields = std::make_tuple(
        required("ok", &R::ok),
        required("results", &R::results));
};

// One folder's approval outcome.
struct FolderApprovalResult {
    std::string root_dir;
    bool approved = false;
    std::uint64_t approved_count = 0;
    std::optional<std::string> error;
};

template<>
struct RecordTraits<FolderApprovalResult> {
    using R = FolderApprovalResult;
    static constexpr std::string_view name = "FolderApprovalResult";
    static constexpr auto fields = std::make_tuple(
        required("rootDir", &R::root_dir),
        required("approved", &R::approved),
        required("approvedCount", &R::approved_count),
        optional("error", &R::error));
};

// The answer of `approve_halvets_codex_hooks`.
struct FolderApprovalBatch {
    bool ok = false;
    std::vector<FolderApprovalResult> results;
};

template<>
struct RecordTraits<FolderApprovalBatch> {
    using R = FolderApprovalBatch;
    static constexpr std::string_view name = "FolderApprovalBatch";
    static constexpr auto fields = std::make_tuple(
        required("ok", &R::ok),
        required("results", &R::results));
};

// The structured failure of the folder-link commands; sent as a JSON value
// (to_json_value), so it has exactly these two members.
struct FolderLinkError {
    std::string code;
    std::string message;
};

template<>
struct RecordTraits<FolderLinkError> {
    using R = FolderLinkError;
    static constexpr std::string_view name = "FolderLinkError";
    static constexpr auto fields = std::make_tuple(
        required("code", &R::code),
        required("message", &R::message));
};

// An existing notes folder.
struct SetupFolderNote {
    std::string path;
    std::uint64_t markdown_files = 0;
};

template<>
struct RecordTraits<SetupFolderNote> {
    using R = SetupFolderNote;
    static constexpr std::string_view name = "SetupFolderNote";
    static constexpr auto fields = std::make_tuple(
        required("path", &R::path),
        required("markdownFiles", &R::markdown_files));
};

// A folder that could be created.
struct SetupFolderCandidate {
    std::string path;
    bool exists = false;
};

template<>
struct RecordTraits<SetupFolderCandidate> {
    using R = SetupFolderCandidate;
    static constexpr std::string_view name = "SetupFolderCandidate";
    static constexpr auto fields = std::make_tuple(
        required("path", &R::path),
        required("exists", &R::exists));
};

// The answer of `setup_folder_suggestions`.
struct SetupFolderSuggestions {
    std::vector<SetupFolderNote> notes;
    std::optional<SetupFolderCandidate> new_folder;
};

template<>
struct RecordTraits<SetupFolderSuggestions> {
    using R = SetupFolderSuggestions;
    static constexpr std::string_view name = "SetupFolderSuggestions";
    static constexpr auto fields = std::make_tuple(
        required("notes", &R::notes),
        optional("newFolder", &R::new_folder));
};

} // namespace records
