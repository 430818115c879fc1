/*
 * Turns a preparation request into a usable local folder, or answers what a destination holds
 * without changing it. A request first passes check_preparation, which parses both references and
 * judges the destination text, and then prepare_checked, which clones into an empty folder or
 * adopts a filled one and resolves the subpath last. Errors from the helpers are turned into
 * preparation errors whose cleaned_up flag says whether a clone was left behind. Only folders
 * filled by a clone in the same call are emptied on failure.
 */
#include "repository/preparation.h"

#include "repository/destination.h"
#include "repository/reference.h"
#include "util/path_text.h"
#include "util/text.h"

namespace repository {

namespace {

namespace fs = std::filesystem;
using records::RepositoryDestinationInspection;
using records::RepositoryDestinationStatus;
using records::RepositoryPreparationAction;
using records::RepositoryPreparationError;
using records::RepositoryPreparationFailureCode;

tl::unexpected<RepositoryPreparationError> unknown(std::string message)
{
    return tl::unexpected(RepositoryPreparationError{RepositoryPreparationFailureCode::Unknown, std::move(message), true});
}

RepositoryPreparationError unknown_of(const util::Error& error)
{
    return {RepositoryPreparationFailureCode::Unknown, error.message(), true};
}

} // namespace

// Both texts go through the same parser, so differently written references to one repository
// compare equal by fingerprint. The message of the first check that fails is the one reported.
tl::expected<CheckedPreparation, RepositoryPreparationError> check_preparation(
    const records::PrepareHalvetRepositoryInput& input)
{
    auto expected = TRY(parse_repository_reference(input.repository_fingerprint, ReferenceMode::Strict), unknown_of);
    auto clone = TRY(parse_repository_reference(input.clone_url, ReferenceMode::Strict), unknown_of);
    // A reference can parse and still carry no clone URL: "git.example.test/org/tool" yields only
    // a fingerprint. This test must stay ahead of the dereference below.
    if (!clone.clone_url)
        return unknown("The repository clone URL must use HTTPS or credential-free SSH.");
    if (clone.fingerprint != expected.fingerprint)
        return unknown("The repository clone URL does not match the selected Halvet source.");
    auto destination = TRY(validate_destination_dir(input.destination_dir), unknown_of);
    return CheckedPreparation{
        std::move(expected.fingerprint), std::move(*clone.clone_url), std::move(destination), input.repository_subpath};
}

PreparationOutcome prepare_checked(const GitRunner& git, const CheckedPreparation& request)
{
    auto destination = TRY(prepare_repository_destination(request.destination), unknown_of);
    RepositoryPreparationAction action;
    std::string remote;
    // The state found here decides who owns the contents. In an empty folder everything comes from
    // the clone and may be removed again; in a filled one everything belongs to the user.
    if (destination.is_empty) {
        TRY(clone_repository(git, destination, request.clone_url));
        // The fresh clone is matched like an adopted tree, which also yields the remote's name for
        // the result.
        auto matched = match_repository_remote(git, destination.path, request.fingerprint);
        if (!matched)
            return tl::unexpected(clone_verification_failure(destination, matched.error().message()));
        remote = std::move(*matched);
        action = RepositoryPreparationAction::Cloned;
    } else {
        auto matched = match_repository_remote(git, destination.path, request.fingerprint);
        // Whatever keeps the remote from matching, including git not being found, ends as
        // NonEmptyDestination. Nothing was written on this branch, so cleaned_up is true.
        if (!matched)
            return tl::unexpected(RepositoryPreparationError{
                RepositoryPreparationFailureCode::NonEmptyDestination, matched.error().message(), true});
        remote = std::move(*matched);
        action = RepositoryPreparationAction::Adopted;
    }
    // Resolved last because the folder exists only after the clone. The action is passed on to the
    // failure so that an adopted tree is not emptied.
    auto root = resolve_repository_subpath(destination.path, request.subpath);
    if (!root)
        return tl::unexpected(repository_folder_failure(request.subpath, action, destination, root.error().message()));
    return records::RepositoryPreparationResult{
        util::path_text(*root), action, request.fingerprint, std::move(remote)};
}

PreparationOutcome run_repository_preparation(const GitRunner& git, const records::PrepareHalvetRepositoryInput& input)
{
    auto request = TRY(check_preparation(input));
    return prepare_checked(git, request);
}

std::string destination_lock_key(const fs::path& destination)
{
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(destination, error);
    // When the file system can't resolve the path, the key falls back to a purely textual form,
    // which leaves links unresolved.
    if (error)
        resolved = destination.lexically_normal();
    std::string key = resolved.native();
    // A trailing slash would give one folder two keys: "/d/y/" becomes "/d/y". The size check
    // keeps the root as "/" instead of an empty key.
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return key;
}

util::Result<RepositoryDestinationInspection> inspect_repository_destination(
    const GitRunner& git, const records::InspectHalvetRepositoryDestinationInput& input)
{
    auto expected = TRY(parse_repository_reference(input.repository_fingerprint, ReferenceMode::Strict));
    auto destination = TRY(validate_destination_dir(input.destination_dir));
    auto state = examine_destination(destination);
    if (!state)
        return util::fail(util::Error::io("The selected folder could not be inspected: " + util::errno_text(state.error().os_error())));
    // A missing folder is reported as Empty, since a preparation could clone into either. Only a
    // folder with contents needs git.
    switch (*state) {
    case FolderState::Missing:
    case FolderState::Empty:
        return RepositoryDestinationInspection{RepositoryDestinationStatus::Empty, std::nullopt};
    case FolderState::NotAFolder:
        return util::fail(util::Error::invalid("The selected destination is not a folder."));
    case FolderState::NotEmpty:
        break;
    }
    auto matched = match_repository_remote(git, destination, expected.fingerprint);
    // A failed match is an answer, not an error: the caller gets Mismatch with the reason as its
    // message.
    if (!matched)
        return RepositoryDestinationInspection{RepositoryDestinationStatus::Mismatch, matched.error().message()};
    return RepositoryDestinationInspection{RepositoryDestinationStatus::Matches, std::nullopt};
}

RepositoryPreparationError clone_verification_failure(const PreparedDestination& destination, std::string message)
{
    bool cleaned_up = empty_destination_folder(destination);
    return {RepositoryPreparationFailureCode::Unknown, std::move(message), cleaned_up};
}

RepositoryPreparationError repository_folder_failure(const std::optional<std::string>& subpath,
    RepositoryPreparationAction action, const PreparedDestination& destination, const std::string& reason)
{
    std::string quoted(subpath ? util::trim_unicode(*subpath) : std::string_view());
    // An adopted tree is left alone, and true is still correct because the preparation put nothing
    // there. After a clone the flag is whatever the emptying reports.
    bool cleaned_up = action == RepositoryPreparationAction::Cloned ? empty_destination_folder(destination) : true;
    return {RepositoryPreparationFailureCode::SubpathMissing,
        "The repository has no usable folder at \"" + quoted + "\". " + reason, cleaned_up};
}

} // namespace repository
