// Whole-file writes that never leave a half-written file behind: a
// temporary file beside the target ("<name>.tmp-<pid>.<n>"), fsync, rename,
// fsync of the folder. A write first removes the temporary files of its
// target that a process killed in the middle of a write left behind (its
// own process gone), so they do not pile up.
//
// Thread-safety: pure functions; concurrent writers of one path must
// serialise themselves.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// Creates `dir` and its missing parents with mode 0700. Errors: Io with
// the errno (os_error()), ENOTDIR when something else stands in the way.
Result<void> make_private_dirs(const std::filesystem::path& dir);

// Writes all of `data` to the open file `fd`, going on after a signal
// interrupts it. Errors: Io with the errno (os_error()).
Result<void> write_all(int fd, std::string_view data);

// Creates missing parent folders with mode 0700 and writes `contents` to
// `path` with mode 0600.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents);

// The one above, and util::read_file (util/read_file.h), for the file
// `name` below `folder`, reached without following a link: `folder` is
// taken as it is named, but no folder of `name` nor the file itself may be
// a symbolic link, so a link placed inside `folder` cannot lead out of it
// (Invalid, "Refusing to follow the symbolic link <path>"). `name` is
// relative and made of plain names: no empty, "." or ".." component and no
// NUL (Invalid otherwise, before the disk is touched). Reading is NotFound
// when a folder on the way or the file does not exist, and refuses what
// util::read_file refuses (a file that is not regular, or is over
// `limit`); writing creates missing folders below `folder` with mode 0700
// too, and replaces the file within its open folder.
Result<void> write_file_atomic_below(
    const std::filesystem::path& folder, const std::filesystem::path& name, std::string_view contents);
Result<std::string> read_file_below(
    const std::filesystem::path& folder, const std::filesystem::path& name, std::size_t limit);

} // namespace util
