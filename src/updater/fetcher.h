// What the updater fetches with: an HTTPS client seam, so the checks above
// it are tested without a network.
//
// Thread-safety: implementations may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/result.h"

namespace updater {

class Fetcher {
public:
    // Told the length when the download starts (when the server gives it),
    // then each chunk's size as it arrives.
    struct Progress {
        std::function<void(std::optional<std::uint64_t> content_length)> started;
        std::function<void(std::uint64_t chunk_length)> chunk;
    };

    virtual ~Fetcher() = default;

    // The body of `url`, failing beyond `max_bytes`.
    virtual util::Result<std::string> fetch(const std::string& url, std::uint64_t max_bytes) = 0;

    // Writes the body of `url` to the new file `file`, failing beyond
    // `max_bytes` or when the body ends short of its announced length.
    virtual util::Result<void> download(const std::string& url, const std::filesystem::path& file,
        std::uint64_t max_bytes, const Progress& progress) = 0;
};

} // namespace updater
