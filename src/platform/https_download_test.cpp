/*
 * Runs download_https against a local HTTPS server, and once against a bare socket that accepts
 * and stays silent. The fixture publishes a script and prepares options that trust the server's
 * certificate; tests that need other settings change a copy. Besides the result, they check what
 * is left on disk: the folder goes with the DownloadedFile, and a refused download leaves the
 * download root empty.
 */
#include "platform/https_download.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/https_test_server.h"
#include "tests/fixtures/scratch_dir.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace platform {
namespace {

namespace fs = std::filesystem;
using fixtures::mode_of;
using fixtures::read_text;

// The constructor relies on member order: m_server and m_body are ready before its body writes the
// script into the served folder.
class HttpsDownloadTest : public ::testing::Test {
protected:
    HttpsDownloadTest()
    {
        std::ofstream(m_server.root() / "install.sh") << m_body;
        fs::create_directories(temp_root());
        // The test server's certificate is trusted through this file alone; the "untrusted
        // certificate" case drops it to be refused.
        m_options.ca_file = m_server.ca_file();
        m_options.temp_root = temp_root();
    }

    // Beside the served folder, not in it, so downloads don't mix with what the server offers.
    fs::path temp_root() const { return m_server.root().parent_path() / "downloads"; }
    bool temp_root_empty() const { return fs::is_empty(temp_root()); }

    fixtures::HttpsTestServer m_server;
    // 3026 bytes in all, well over the 1000 that the "too large" case allows.
    std::string m_body = "#!/bin/sh\necho installed\n" + std::string(3000, '#') + "\n";
    DownloadOptions m_options;
};

TEST_F(HttpsDownloadTest, FetchesIntoAPrivateFileThatGoesWithIt)
{
    // Kept outside the block, so the folder can be looked for after the DownloadedFile is gone.
    fs::path folder;
    {
        auto file = download_https(m_server.url("/install.sh"), "install.sh", m_options);
        ASSERT_THAT(file, IsOk());
        EXPECT_EQ(file->path().filename(), "install.sh");
        EXPECT_EQ(read_text(file->path()), m_body);
        EXPECT_EQ(mode_of(file->path()), 0600);
        folder = file->path().parent_path();
        EXPECT_EQ(folder.parent_path(), temp_root());
        EXPECT_EQ(mode_of(folder), 0700);
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(HttpsDownloadTest, RefusesWhatIsNotAWholeVerifiedHttpsTransfer)
{
    struct Case {
        std::string name;
        std::string url;
        std::function<void(DownloadOptions&)> change;
        // An empty part is found in every message: such a case checks only that the download
        // fails.
        std::string message_part;
    };
    std::string plain = "http://127.0.0.1:" + std::to_string(m_server.port()) + "/install.sh";
    // The upper-case scheme is refused because download_https compares the prefix exactly, though
    // libcurl itself ignores case there.
    const Case cases[] = {
        {"plain http", plain, {}, "only https"},
        {"upper-case scheme", "HTTPS://127.0.0.1:" + std::to_string(m_server.port()) + "/install.sh", {}, "only https"},
        {"redirect to http", m_server.url("/to-http/install.sh"), {}, ""},
        {"truncated", m_server.url("/truncated/install.sh"), {}, ""},
        {"too large", m_server.url("/install.sh"), [](DownloadOptions& o) { o.max_bytes = 1000; }, "larger than 1000"},
        {"untrusted certificate", m_server.url("/install.sh"), [](DownloadOptions& o) { o.ca_file.reset(); }, ""},
        {"missing file", m_server.url("/missing.sh"), {}, "404"},
        {"stopped", m_server.url("/install.sh"), [](DownloadOptions& o) { o.stopped = [] { return true; }; },
            "stopped"},
    };
    for (const auto& c : cases) {
        DownloadOptions options = m_options;
        if (c.change)
            c.change(options);
        auto file = download_https(c.url, "install.sh", options);
        ASSERT_FALSE(file) << c.name;
        EXPECT_NE(file.error().message().find(c.message_part), std::string::npos)
            << c.name << ": " << file.error().message();
        // The first two cases fail before a folder is made; in the others this shows that it was
        // removed again.
        EXPECT_TRUE(temp_root_empty()) << c.name;
    }
}

// A server that takes the connection and never answers holds a download
// only until its caller stops it (the updater does so at exit).
TEST_F(HttpsDownloadTest, ServerThatNeverAnswersIsLeftOnceStopped)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // Port 0 was bound, so the system chose one; this reads it back for the address below.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::atomic<bool> stop = false;
    int held = -1;
    std::thread server([&] {
        // The stop is raised only after a connection is accepted, so it meets a download that is
        // already waiting for the server's handshake.
        held = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        stop = true;
    });
    DownloadOptions options = m_options;
    // Only the stop can end it first.
    options.stall_timeout = std::chrono::minutes(10);
    options.connect_timeout = std::chrono::minutes(10);
    options.stopped = [&] { return stop.load(); };
    auto file = download_https("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/latest.json",
        "latest.json", options);
    // Must come before held is read, as the server thread writes it without a lock.
    server.join();
    ::close(held);
    ::close(listener);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "the download was stopped");
}

TEST_F(HttpsDownloadTest, OnlyAStalledTransferRunsOutOfTime)
{
    // The slow transfer takes longer than the bound, but never stops for it.
    struct Case {
        std::string path;
        bool arrives;
    } cases[] = {{"/slow/install.sh", true}, {"/stall/install.sh", false}};
    for (const auto& c : cases) {
        DownloadOptions options = m_options;
        // Three seconds without data end the stalled case, while the slow one keeps receiving and
        // so outlives the same bound.
        options.stall_timeout = std::chrono::seconds(3);
        auto file = download_https(m_server.url(c.path), "install.sh", options);
        // The error is read only on failure, since a file that arrived has none.
        ASSERT_EQ(bool(file), c.arrives) << c.path << ": " << (file ? "arrived" : file.error().message());
        if (file)
            EXPECT_EQ(read_text(file->path()), m_body);
    }
}

TEST_F(HttpsDownloadTest, FileNameMustBePlain)
{
    // "." and ".." name the folder itself and its parent, and "a/b" a place below it.
    for (const char* name : {"", ".", "..", "a/b"})
        EXPECT_FALSE(download_https(m_server.url("/install.sh"), name, m_options)) << name;
}

} // namespace
} // namespace platform
