/*
 * Streams one HTTPS response into a newly created file, blocking the calling thread until it ends.
 * download_https checks the address and name, makes the folder and file, then sets up a fresh
 * libcurl handle. While curl_easy_perform runs, libcurl hands each chunk to write_body and lets
 * progress poll the caller's stop function. Both note why they gave up in one Transfer on the
 * stack, which transfer_failure reads afterwards, as libcurl's code says only that a callback
 * refused.
 */
#include "platform/https_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/process.h"
#include "util/thread_pool.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// Global initialisation runs once per process; threads arriving meanwhile wait in call_once. A
// failure is remembered, not retried.
bool curl_ready()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

// State shared by download_https and the two callbacks. It owns nothing: the descriptor, the
// handle and both functions must outlive curl_easy_perform.
struct Transfer {
    int fd = -1;
    std::uint64_t max_bytes = 0;
    std::uint64_t written = 0;
    bool too_large = false;
    bool write_failed = false;
    int write_errno = 0;
    const std::function<bool()>* stopped = nullptr;
    bool was_stopped = false;
    CURL* curl = nullptr;
    const std::function<void(std::optional<std::uint64_t>, std::uint64_t)>* received = nullptr;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    // Subtracting keeps the check from overflowing, as written stays at or below max_bytes. With a
    // limit of 1000 and 900 written, 100 more bytes pass and 101 are refused before any of them is
    // stored.
    if (bytes > transfer.max_bytes - transfer.written) {
        transfer.too_large = true;
        return 0;
    }
    std::size_t done = 0;
    while (done < bytes) {
        // A write may take only part of the chunk, so the loop goes on from done.
        ssize_t n = ::write(transfer.fd, data + done, bytes - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            transfer.write_failed = true;
            transfer.write_errno = errno;
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    transfer.written += bytes;
    if (*transfer.received) {
        curl_off_t length = -1;
        curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        (*transfer.received)(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt, bytes);
    }
    return bytes;
}

// Returning non-zero makes libcurl abort. It also calls this while no data moves, so a silent
// server can be left.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    if (*transfer.stopped && (*transfer.stopped)()) {
        transfer.was_stopped = true;
        return 1;
    }
    return 0;
}

// The flags come before libcurl's code, which for a refused chunk is just a general write error.
std::string transfer_failure(CURLcode code, const char* detail, const Transfer& transfer, std::uint64_t max_bytes)
{
    if (transfer.was_stopped)
        return "the download was stopped";
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return "the download is larger than " + std::to_string(max_bytes) + " bytes";
    if (transfer.write_failed)
        return util::Error::from_errno("could not write the download", transfer.write_errno).message();
    std::string text = curl_easy_strerror(code);
    if (detail && *detail)
        text += ": " + std::string(detail);
    return text;
}

} // namespace

DownloadedFile::DownloadedFile(util::TempFolder folder, fs::path file)
    : m_folder(std::move(folder))
    , m_file(std::move(file))
{
}

util::Result<DownloadedFile> download_https(std::string_view url, std::string_view file_name,
    const DownloadOptions& options)
{
    // Checked here as well as by libcurl, so a plain-http address never
    // reaches the network at all.
    if (url.substr(0, 8) != "https://")
        return util::fail(util::Error::invalid("only https addresses are downloaded"));
    // A slash could lead out of the private folder: appending "/x" to a path replaces it whole.
    if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name == "." || file_name == "..")
        return util::fail(util::Error::invalid("the download's file name is not a plain name"));
    if (!curl_ready())
        return util::fail(util::Error::internal("the HTTPS client could not start"));

    std::error_code ec;
    fs::path root = options.temp_root ? *options.temp_root : fs::temp_directory_path(ec);
    if (ec)
        return util::fail(util::Error::from_errno("no temporary folder", ec.value()));
    auto folder = util::TempFolder::create(root, "halvets-download.");
    if (!folder)
        return util::fail(util::Error::from_errno("could not make a private folder", folder.error().os_error()));
    fs::path file = folder->path() / std::string(file_name);
    // Owns the folder from here on, so each early return below removes it. Being declared before
    // the descriptor and the handle, it is destroyed after them.
    DownloadedFile result(std::move(*folder), std::move(file));

    UniqueFd fd(::open(result.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return util::fail(util::Error::from_errno("could not create the download's file", errno));

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return util::fail(util::Error::internal("the HTTPS client could not start"));
    Transfer transfer;
    transfer.fd = fd.get();
    transfer.max_bytes = options.max_bytes;
    transfer.stopped = &options.stopped;
    transfer.curl = curl.get();
    transfer.received = &options.received;
    char detail[CURL_ERROR_SIZE] = {};
    std::string url_text(url);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) {
        // Replaces the default CA bundle; clearing CAPATH below keeps the system's certificate
        // folder from vouching for a peer too.
        curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    // Without this, the body of a 404 page would be saved as the file.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A stall, not the whole transfer's length, is what is bounded: a large
    // file over a slow link must still arrive.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // At least 1, because 0 would switch the stall check off.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(options.stall_timeout.count(), 1)));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // Lets libcurl refuse an announced length that is too large before the body arrives;
    // write_body counts what really comes.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    // Progress calls are off by default, and without them stopped would not be polled.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);

    CURLcode code;
    {
        // A server may keep it waiting for minutes: other work goes on.
        util::LongWait waiting;
        code = curl_easy_perform(c);
    }
    if (code != CURLE_OK)
        return util::fail(util::Error::io(transfer_failure(code, detail, transfer, options.max_bytes)));
    // Brings out write errors that the system reports only when data reaches the disk.
    if (::fsync(fd.get()) != 0)
        return util::fail(util::Error::from_errno("could not write the download", errno));
    return result;
}

} // namespace platform
