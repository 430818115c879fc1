// The release manifest ("latest.json" at the update endpoint):
//   {"version": "2.20.0", "notes": "...", "pub_date": "2026-12-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// where the signature is the package's minisign signature (its file's text
// or the base64 of it), whose trusted comment names the package's file,
// and so its version: "timestamp:...\tfile:halvets-2.20.0.tar.gz".
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "updater/semver.h"
#include "util/result.h"

namespace updater {

// This build's platform key in the manifest.
inline constexpr std::string_view k_platform = "linux-x86_64";

struct Release {
    std::string version; // as the manifest writes it
    SemVer semver;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;       // https only
    std::string signature;
};

// The release for `platform`; fails when the text is not such a manifest,
// holds no entry for the platform, or names a package that is not https.
util::Result<Release> parse_manifest(std::string_view text, std::string_view platform = k_platform);

// A released package's file name: the prefix, the version, the suffix
// ("halvets-2.20.0.tar.gz", "halvets-2.20.0-rc.1.tar.gz").
inline constexpr std::string_view k_package_prefix = "halvets-";
inline constexpr std::string_view k_package_suffix = ".tar.gz";

// Whether a package's file name, as its signature names it, is exactly the
// released name of `version`: nothing before or after it, no folder. A
// leading "v" on either version is allowed.
bool file_name_names_version(std::string_view file_name, std::string_view version);

// Whether `url` is an https address (the only kind the updater fetches).
bool is_https_address(std::string_view url);

} // namespace updater
