// HTTPS downloads into a private file, over libcurl: the AI tools'
// installers and the updater's packages come through here.
//
// Only https is spoken, also after a redirect; the peer's certificate and
// host name are always verified (against the system's trust store, or the
// one CA file a test names). A download is bounded in size and in how long
// it may go without receiving anything (a slow one that keeps receiving
// goes on), can be stopped by its caller, and fails unless every byte the
// server announced arrived. The bytes land in a file created 0600 in a folder of its own
// made 0700, so nobody else can read or swap what is later run; the folder
// goes when the DownloadedFile is dropped.
//
// Thread-safety: any thread; downloads share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/temp_folder.h"

namespace platform {

struct DownloadOptions {
    // The trust anchors; none: the system's.
    std::optional<std::filesystem::path> ca_file;
    std::uint64_t max_bytes = 16 * 1024 * 1024;
    // Receiving nothing for this long ends the transfer.
    std::chrono::seconds stall_timeout{60};
    std::chrono::milliseconds connect_timeout{30'000};
    // Where the private folder is made; none: the system's temporary folder.
    std::optional<std::filesystem::path> temp_root;
    // Polled while the transfer runs; true stops it.
    std::function<bool()> stopped;
    // Told each chunk as it is written, with the length the server
    // announced (none when it gave none).
    std::function<void(std::optional<std::uint64_t> content_length, std::uint64_t chunk)> received;
};

// A downloaded file in its own 0700 folder, both removed when it is dropped.
class DownloadedFile {
public:
    DownloadedFile(util::TempFolder folder, std::filesystem::path file);
    DownloadedFile(DownloadedFile&& other) noexcept = default;
    DownloadedFile& operator=(DownloadedFile&&) = delete;

    const std::filesystem::path& path() const { return m_file; }

private:
    util::TempFolder m_folder;
    std::filesystem::path m_file;
};

// Fetches `url` (https only) into a new private file named `file_name`.
// Fails with an Invalid error for a URL that is not https, an Io error
// with the transfer's reason otherwise (a refused certificate, a status of
// 400 or more, too many bytes, stalled, cut short, stopped).
util::Result<DownloadedFile> download_https(std::string_view url, std::string_view file_name,
    const DownloadOptions& options);

} // namespace platform
