// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]) and their order:
// numbers compare numerically, a pre-release sorts before its release,
// build metadata is ignored.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace updater {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre; // dot-separated pre-release identifiers
};

// Fails with "Invalid version: <text>" for anything else than the form above.
util::Result<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` is older than, equal to or newer than `b`.
int compare(const SemVer& a, const SemVer& b);

} // namespace updater
