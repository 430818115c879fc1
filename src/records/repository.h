// Repository-preparation records: the inputs of preparing a Git repository
// and of inspecting its destination folder, their answers, and the
// structured error of a failed preparation.
//
// Thread-safety: plain values.
#pragma once

#include <optional>
#include <string>

#include "records/json_form.h"

namespace records {

// The `input` argument of `prepare_halvet_repository` (read only).
struct PrepareHalvetRepositoryInput {
    // Members stand in the same order as the fields tuple below; tests fill this struct by
    // position, and swapping two of its strings would still compile.
    std::string destination_dir;
    std::string clone_url;
    std::string repository_fingerprint;
    std::optional<std::string> repository_subpath;

    // Compares member by member, so a missing subpath differs from an empty one.
    bool operator==(const PrepareHalvetRepositoryInput&) const = default;
};

template<>
struct RecordTraits<PrepareHalvetRepositoryInput> {
    using R = PrepareHalvetRepositoryInput;
    static constexpr std::string_view name = "PrepareHalvetRepositoryInput";
    // The strings are the JSON keys, and their order is also the element order of the array form,
    // as in ["/d","u","fp",null]. The subpath may be left out of an object, but an array must
    // still hold an element for it, null if there is none.
    static constexpr auto fields = std::make_tuple(
        required("destinationDir", &R::destination_dir),
        required("cloneUrl", &R::clone_url),
        required("repositoryFingerprint", &R::repository_fingerprint),
        optional("repositorySubpath", &R::repository_subpath));
};

// The `input` argument of `inspect_halvet_repository_destination` (read only).
struct InspectHalvetRepositoryDestinationInput {
    std::string destination_dir;
    std::string repository_fingerprint;

    bool operator==(const InspectHalvetRepositoryDestinationInput&) const = default;
};

template<>
struct RecordTraits<InspectHalvetRepositoryDestinationInput> {
    using R = InspectHalvetRepositoryDestinationInput;
    static constexpr std::string_view name = "InspectHalvetRepositoryDestinationInput";
    // Both keys must be present, and the array form must have exactly two elements.
    static constexpr auto fields = std::make_tuple(
        required("destinationDir", &R::destination_dir),
        required("repositoryFingerprint", &R::repository_fingerprint));
};

enum class RepositoryPreparationAction { Cloned, Adopted };

template<>
struct EnumTraits<RepositoryPreparationAction> {
    // Position ties each name to its enumerator: Cloned is 0 and gives "cloned", Adopted is 1 and
    // gives "adopted".
    static constexpr std::array<std::string_view, 2> names = {"cloned", "adopted"};
};

// The answer of `prepare_halvet_repository` on success.
struct RepositoryPreparationResult {
    std::string root_dir;
    RepositoryPreparationAction action = RepositoryPreparationAction::Cloned;
    std::string repository_fingerprint;
    std::string remote_name;
};

template<>
struct RecordTraits<RepositoryPreparationResult> {
    using R = RepositoryPreparationResult;
    static constexpr std::string_view name = "RepositoryPreparationResult";
    // Text output writes the keys in this order, so moving an entry changes the JSON text.
    static constexpr auto fields = std::make_tuple(
        required("rootDir", &R::root_dir),
        required("action", &R::action),
        required("repositoryFingerprint", &R::repository_fingerprint),
        required("remoteName", &R::remote_name));
};

// The order here must stay in step with the names below; a new code needs its name at the same
// index and a larger array size.
enum class RepositoryPreparationFailureCode { Auth, NonEmptyDestination, Network, SubpathMissing, Unknown };

template<>
struct EnumTraits<RepositoryPreparationFailureCode> {
    static constexpr std::array<std::string_view, 5> names = {
        "auth", "non_empty_destination", "network", "subpath_missing", "unknown"};
};

// The structured failure of `prepare_halvet_repository`; sent as a JSON
// value (to_json_value), so the page sees `cleanedUp`, `code`, `message`.
struct RepositoryPreparationError {
    // A value left without a code reports Unknown, not Auth, which is the enumerator with value 0.
    RepositoryPreparationFailureCode code = RepositoryPreparationFailureCode::Unknown;
    std::string message;
    bool cleaned_up = false;
};

template<>
struct RecordTraits<RepositoryPreparationError> {
    using R = RepositoryPreparationError;
    static constexpr std::string_view name = "RepositoryPreparationError";
    // This order shows in direct text output; a JSON value sorts its keys, which puts cleanedUp
    // before code.
    static constexpr auto fields = std::make_tuple(
        required("code", &R::code),
        required("message", &R::message),
        required("cleanedUp", &R::cleaned_up));
};

enum class RepositoryDestinationStatus { Matches, Empty, Mismatch };

template<>
struct EnumTraits<RepositoryDestinationStatus> {
    // Indexed by the enumerator value: Mismatch is 2 and gives "mismatch".
    static constexpr std::array<std::string_view, 3> names = {"matches", "empty", "mismatch"};
};

// The answer of `inspect_halvet_repository_destination` on success.
struct RepositoryDestinationInspection {
    RepositoryDestinationStatus status = RepositoryDestinationStatus::Empty;
    std::optional<std::string> message;
};

template<>
struct RecordTraits<RepositoryDestinationInspection> {
    using R = RepositoryDestinationInspection;
    static constexpr std::string_view name = "RepositoryDestinationInspection";
    // An empty message is still written, as null, so the key does not disappear from the answer.
    static constexpr auto fields = std::make_tuple(
        required("status", &R::status),
        optional("message", &R::message));
};

} // namespace records
