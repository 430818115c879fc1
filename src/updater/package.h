// Unpacking an update package: a tar archive (plain or compressed) of the
// application's install folder, read with libarchive and written by us.
//
// Only plain files and folders are written. An entry with an absolute
// name, a ".." part, a link (symbolic or hard), a device, a pipe or a
// socket refuses the whole package, as do duplicate names and packages over
// the size limits. Files keep their execute bits; nothing else of the
// archive's metadata (owner, times, set-id bits) is applied.
//
// Thread-safety: pure functions over their own files.
#pragma once

#include <cstdint>
#include <filesystem>

#include "util/result.h"

namespace updater {

struct UnpackLimits {
    std::uint64_t max_total_bytes = std::uint64_t(4) << 30;
    std::uint64_t max_entries = 200'000;
};

// Unpacks `archive` into the existing, empty folder `into`. On failure
// `into` may hold part of the package; the caller removes it.
util::Result<void> unpack_package(const std::filesystem::path& archive, const std::filesystem::path& into,
    const UnpackLimits& limits = {});

} // namespace updater
