// Repository preparation and destination inspection: the bodies of
// `prepare_halvet_repository` (clone into an empty or new folder, or adopt
// a working tree whose remote belongs to the repository, then resolve the
// subpath) and `inspect_halvet_repository_destination` (empty, matches or
// mismatch; changes nothing).
//
// The URL cloned is always the one rebuilt from the parsed reference, never
// the text the page sent. A failed preparation says whether the folder is
// free of anything it put there (`cleanedUp`); the folder itself stays.
//
// Thread-safety: no state; each call blocks its thread on the file system
// and git (run it on the blocking pool). Two preparations of one
// destination, or of a destination and one inside it, must not overlap
// (the caller serialises them by destination_lock_key) or one could empty
// the other's good clone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "records/repository.h"
#include "repository/git.h"

namespace repository {

using PreparationOutcome = tl::expected<records::RepositoryPreparationResult, records::RepositoryPreparationError>;

// What the page asked for, once the checks that touch nothing have passed.
struct CheckedPreparation {
    std::string fingerprint;
    std::string clone_url; // canonical
    std::filesystem::path destination;
    std::optional<std::string> subpath;
};

// The two references and the destination text judged.
tl::expected<CheckedPreparation, records::RepositoryPreparationError> check_preparation(
    const records::PrepareHalvetRepositoryInput& input);

// The rest of the preparation: the destination prepared, cloned or adopted,
// the subpath resolved.
PreparationOutcome prepare_checked(const GitRunner& git, const CheckedPreparation& request);

// Both, in order.
PreparationOutcome run_repository_preparation(const GitRunner& git, const records::PrepareHalvetRepositoryInput& input);

// The same folder, however it is written: the existing part of the path
// resolved, the rest normalised.
std::string destination_lock_key(const std::filesystem::path& destination);

util::Result<records::RepositoryDestinationInspection> inspect_repository_destination(
    const GitRunner& git, const records::InspectHalvetRepositoryDestinationInput& input);

// Empties the new clone that failed its remote match.
records::RepositoryPreparationError clone_verification_failure(const PreparedDestination& destination,
    std::string message);

// The failure for a subpath that can't be used; after a clone the folder
// is emptied.
records::RepositoryPreparationError repository_folder_failure(const std::optional<std::string>& subpath,
    records::RepositoryPreparationAction action, const PreparedDestination& destination, const std::string& reason);

} // namespace repository
