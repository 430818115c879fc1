/*
 * Fetches the updater's manifest and packages through the platform's HTTPS download, which puts
 * each body in a file. A fetch reads that file back as text, while a download renames it to the
 * place the caller named. Both work on a copy of the stored options, so one call's limit or
 * callback does not reach another.
 */
#include "updater/https_fetcher.h"

#include <system_error>

#include "util/read_file.h"

namespace updater {

namespace {

namespace fs = std::filesystem;

class HttpsFetcher : public Fetcher {
public:
    explicit HttpsFetcher(platform::DownloadOptions options) : m_options(std::move(options)) { }

    util::Result<std::string> fetch(const std::string& url, std::uint64_t max_bytes) override
    {
        auto options = m_options;
        options.max_bytes = max_bytes;
        auto file = TRY(platform::download_https(url, "latest.json", options), failed);
        return util::read_file(file.path(), static_cast<std::size_t>(max_bytes));
    }

    util::Result<void> download(const std::string& url, const fs::path& file, std::uint64_t max_bytes,
        const Progress& progress) override
    {
        auto options = m_options;
        options.max_bytes = max_bytes;
        // Downloading into the target's own folder keeps the rename below within one file system,
        // which rename needs.
        options.temp_root = file.parent_path();
        bool started = false;
        options.received = [&](std::optional<std::uint64_t> length, std::uint64_t chunk) {
            // The exchange is false only on the first call, so the length is told once, before the
            // first chunk.
            if (!std::exchange(started, true) && progress.started)
                progress.started(length);
            if (progress.chunk)
                progress.chunk(chunk);
        };
        auto downloaded = TRY(platform::download_https(url, "package", options), failed);
        std::error_code ec;
        fs::rename(downloaded.path(), file, ec);
        if (ec)
            return util::fail(util::Error::from_errno("Failed to keep the downloaded update", ec.value()));
        return {};
    }

private:
    static util::Error failed(util::Error error)
    {
        // Keeps the error's kind, so callers can still tell failures apart.
        return util::Error(error.kind(), "The update could not be downloaded: " + error.message());
    }

    platform::DownloadOptions m_options;
};

} // namespace

std::shared_ptr<Fetcher> make_https_fetcher(platform::DownloadOptions options)
{
    return std::make_shared<HttpsFetcher>(std::move(options));
}

} // namespace updater
