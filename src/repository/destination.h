// Repository destinations: the folder the user picked for a clone or an
// adoption, judged and prepared (one missing level created, links refused),
// the optional subpath inside the checkout resolved with its containment
// checked component by component on canonical paths, and the emptying of a
// destination after a clone that has to be undone.
//
// Every failure is one user-readable message (the Error's message); the
// ones that end in ": " carry the system's description after it.
//
// Thread-safety: no state; each call works on the file system of its
// thread (the blocking pool).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace repository {

// Which folder a prepared destination was, so that a later emptying never
// works on another one put in its place.
struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const FolderIdentity&) const = default;
};

struct PreparedDestination {
    // The canonical folder; for a folder just created, the canonical parent
    // joined with its name.
    std::filesystem::path path;
    bool is_empty = false; // always true for a folder just created
    FolderIdentity identity;
};

// The trimmed destination text as a path, when it is an absolute one.
util::Result<std::filesystem::path> validate_destination_dir(std::string_view text);

// Judges an existing destination (never a link, always a folder) or
// creates a missing one, one level deep inside an existing real parent.
// The destination and its parent are its last two components once "." and
// empty ones are dropped, each examined without following a link.
util::Result<PreparedDestination> prepare_repository_destination(const std::filesystem::path& path);

// `root` unchanged for an absent or blank subpath; else the canonical
// folder it names, which must lie inside the canonical root.
util::Result<std::filesystem::path> resolve_repository_subpath(const std::filesystem::path& root,
    const std::optional<std::string>& subpath);

// What a destination holds, its last component (after "." and empty ones)
// examined without following a link. Errors: Io with the errno of the
// failed examination (os_error()).
enum class FolderState { Missing, NotAFolder, Empty, NotEmpty };
util::Result<FolderState> examine_destination(const std::filesystem::path& path);

// Removes everything inside the prepared folder, leaving the folder. It
// works through a descriptor opened without following links and checked
// against `destination`'s identity, removing entries relative to it: a
// link is removed, never entered; read-only entries go too. True when
// every removal succeeded; false, removing nothing, when the folder can't
// be opened or is no longer the one prepared.
bool empty_destination_folder(const PreparedDestination& destination);

} // namespace repository
