// The updater over real HTTPS: a local server on 127.0.0.1 with a
// certificate and a signing key made in the test.
#include <gtest/gtest.h>

#include "tests/fixtures/https_test_server.h"
#include "updater/https_fetcher.h"
#include "updater/install.h"
#include "updater/testing/support.h"
#include "updater/updater_service.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace updater {
namespace {

namespace fs = std::filesystem;

// Keeps the served files under the server's root and the client's install and download folders in
// a tree beside it. A test publishes a manifest, builds a service that accepts the server's
// certificate, and installs through it.
class UpdaterHttpsTest : public ::testing::Test {
protected:
    UpdaterHttpsTest()
    {
        m_root = m_server.root().parent_path() / "client";
        fs::create_directories(install_dir());
        fs::create_directories(m_root / "downloads");
        std::ofstream(install_dir() / "halvets-desktop") << "old program";
        // The marker makes the folder count as an installed copy; without it the install is
        // refused before the download.
        std::ofstream(install_dir() / k_install_marker);
        // The one package on the server. Tests vary the manifest around it, not the archive.
        testing::write_archive(m_server.root() / "halvets-2.20.0.tar.gz", testing::install_entries("2.20.0"));
    }

    fs::path install_dir() const { return m_root / "app"; }

    // Publishes the manifest naming the package at `package_path`.
    void publish(const std::string& version, const std::string& package_url)
    {
        // The signature is made over the 2.20.0 archive whatever `package_url` says. A manifest
        // with a broken address therefore still passes the signature checks that come before the
        // download, and the failure comes from the transfer itself.
        std::ofstream(m_server.root() / "latest.json") << util::to_compact_json(util::Json{{"version", version},
            {"platforms", {{"linux-x86_64", {{"url", package_url}, {"signature",
                m_signer.sign(m_server.root() / "halvets-2.20.0.tar.gz")}}}}}});
    }

    UpdaterService service(std::chrono::seconds stall_timeout = std::chrono::seconds(60))
    {
        platform::DownloadOptions options;
        // The server's certificate is made in the test, so the fetcher has to be given the
        // authority file to verify it against.
        options.ca_file = m_server.ca_file();
        options.stall_timeout = stall_timeout;
        return UpdaterService({m_server.url("/latest.json"), m_signer.public_key_setting(), "2.19.0", install_dir(),
                                  m_root / "downloads"},
            make_https_fetcher(options));
    }

    util::Result<void> install(UpdaterService& updater)
    {
        Fetcher::Progress progress;
        // Keeps the announced length and sums the chunk sizes, so that a test can compare both
        // with the size of the archive.
        progress.started = [this](std::optional<std::uint64_t> length) { m_started = length; };
        progress.chunk = [this](std::uint64_t length) { m_received += length; };
        return updater.download_and_install(progress);
    }

    // The old program is in place, no previous install was set aside, and the download folder was
    // removed again.
    void expect_unchanged()
    {
        EXPECT_EQ(testing::read_all(install_dir() / "halvets-desktop"), "old program");
        EXPECT_FALSE(fs::exists(previous_install_dir(install_dir())));
        EXPECT_TRUE(fs::is_empty(m_root / "downloads"));
    }

    fixtures::HttpsTestServer m_server;
    fs::path m_root;
    testing::TestSigner m_signer;
    std::optional<std::uint64_t> m_started;
    std::uint64_t m_received = 0;
};

TEST_F(UpdaterHttpsTest, UpdateIsFoundDownloadedVerifiedAndInstalled)
{
    publish("2.20.0", m_server.url("/halvets-2.20.0.tar.gz"));
    auto updater = service();
    auto found = updater.check();
    ASSERT_THAT(found, IsOk());
    ASSERT_TRUE(*found);
    auto installed = install(updater);
    ASSERT_THAT(installed, IsOk());
    auto size = fs::file_size(m_server.root() / "halvets-2.20.0.tar.gz");
    // An empty optional differs from every number, so this also fails when no length was
    // announced.
    EXPECT_EQ(m_started, size);
    EXPECT_EQ(m_received, size);
    EXPECT_EQ(testing::read_all(install_dir() / "halvets-desktop"), "#!/bin/sh\necho 2.20.0\n");
    EXPECT_EQ(updater.installed_executable(), install_dir() / "halvets-desktop");
    EXPECT_TRUE(fs::is_empty(m_root / "downloads"));
}

TEST_F(UpdaterHttpsTest, SameVersionIsNoUpdate)
{
    // The package address still names 2.20.0: check() compares only the manifest's version with
    // the running 2.19.0.
    publish("2.19.0", m_server.url("/halvets-2.20.0.tar.gz"));
    auto updater = service();
    auto found = updater.check();
    ASSERT_THAT(found, IsOk());
    EXPECT_FALSE(*found);
}

TEST_F(UpdaterHttpsTest, BrokenDownloadsInstallNothing)
{
    struct Case {
        const char* name;
        std::string url;
        // Only the stalled case gets a short limit of 2 seconds, which is how long the test has to
        // wait for it; the others fail without waiting for theirs.
        std::chrono::seconds stall_timeout;
    } cases[] = {
        {"truncated", m_server.url("/truncated/halvets-2.20.0.tar.gz"), std::chrono::seconds(60)},
        {"missing", m_server.url("/missing.tar.gz"), std::chrono::seconds(60)},
        // Last: the server stays stalled until it stops.
        {"stalled", m_server.url("/stall/halvets-2.20.0.tar.gz"), std::chrono::seconds(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish("2.20.0", c.url);
        // A new service for each case has no release remembered from the case before, so install()
        // checks again and reads the manifest just published.
        auto updater = service(c.stall_timeout);
        auto installed = install(updater);
        ASSERT_FALSE(installed);
        // Searching backwards from position 0 matches only at the start, so this compares the
        // prefix and leaves the transfer's own reason free to vary.
        EXPECT_EQ(installed.error().message().rfind("The update could not be downloaded: ", 0), 0u)
            << installed.error().message();
        expect_unchanged();
    }
}

TEST_F(UpdaterHttpsTest, PlainHttpAddressesAreRefused)
{
    std::string plain = "http://127.0.0.1:" + std::to_string(m_server.port());
    // The manifest still comes over HTTPS here; only the package address inside it is plain.
    publish("2.20.0", plain + "/halvets-2.20.0.tar.gz");
    auto updater = service();
    auto installed = install(updater);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "The update package address is not an HTTPS address: " + plain + "/halvets-2.20.0.tar.gz");
    expect_unchanged();

    // Now the endpoint itself is plain. The fetcher needs no authority file, because check()
    // refuses the address before it fetches anything.
    UpdaterService plain_endpoint({plain + "/latest.json", m_signer.public_key_setting(), "2.19.0", install_dir(),
                                      m_root / "downloads"},
        make_https_fetcher());
    auto found = plain_endpoint.check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "The update endpoint is not an HTTPS address: " + plain + "/latest.json");
}

} // namespace
} // namespace updater
