// Whole-file writes that never leave a half-written file behind: a
// temporary file beside the target, fsync, rename, fsync of the folder.
//
// Thread-safety: pure functions; concurrent writers of one path must
// serialise themselves.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// Creates missing parent folders with mode 0700 and writes `contents` to
// `path` with mode 0600.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents);

// The whole file; NotFound when it does not exist.
Result<std::string> read_file(const std::filesystem::path& path);

} // namespace util
