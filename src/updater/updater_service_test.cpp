/*
 * Runs UpdaterService against files held in memory and real folders in a temporary tree. The
 * fixture publishes a signed 2.20.0 for a running 2.19.0; tests then change the manifest, the
 * package, the key or the folders and install. Refusals are checked by their exact message or its
 * start, and mostly also by what stayed as it was: the download count, the old program and the
 * folders around it. The last steps of an update's life, forgetting the previous install and
 * clearing leftovers, are covered too.
 */
#include <gtest/gtest.h>

#include <map>

#include "updater/install.h"
#include "updater/testing/support.h"
#include "updater/updater_service.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace updater {
namespace {

namespace fs = std::filesystem;
using testing::Entry;

// Keys into the fetcher's map of files; nothing is requested from the network.
constexpr const char* k_manifest_url = "https://updates.test/latest.json";
constexpr const char* k_package_url = "https://updates.test/halvets-2.20.0.tar.gz";

using testing::MemoryFetcher;

// Each test gets a new tree and a new signer. Services share m_fetcher, so its files, truncation
// and download count carry over from one service to the next within a test.
class UpdaterServiceTest : public ::testing::Test {
protected:
    UpdaterServiceTest()
    {
        // The process id keeps test processes that run at the same time apart; the removal below
        // clears what an ended process with the same id left.
        m_root = fs::temp_directory_path() / ("halvets-updater-" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        fs::create_directories(install_dir() / "resources");
        std::ofstream(install_dir() / "halvets-desktop") << "old program";
        // Without this marker the folder is not taken for an installed copy and updates are
        // refused.
        std::ofstream(install_dir() / k_install_marker);
        fs::create_directories(m_root / "downloads");
        publish("2.20.0", testing::install_entries("2.20.0"));
    }
    ~UpdaterServiceTest() override { fs::remove_all(m_root); }

    fs::path install_dir() const { return m_root / "apps" / "halvets-desktop"; }

    // Publishes a package of `entries` as `version`, signed by `signer`.
    void publish(const std::string& version, const std::vector<Entry>& entries, const char* url = k_package_url)
    {
        // Named as released: the signature names the file.
        fs::path package = m_root / std::string_view(url).substr(std::string_view(url).rfind('/') + 1);
        // Written directly under m_root, outside the install's parent and the download folder, so
        // that expect_unchanged() does not see it.
        testing::write_archive(package, entries);
        // The fetcher serves its own copy of the bytes, so a test can alter them after signing
        // without touching the signed file.
        m_fetcher->files[url] = testing::read_all(package);
        m_fetcher->files[k_manifest_url] = util::to_compact_json(util::Json{
            {"version", version},
            {"notes", "What is new"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", m_signer.sign(package)}}}}},
        });
    }

    UpdaterService service(const std::string& public_key)
    {
        return UpdaterService({k_manifest_url, public_key, "2.19.0", install_dir(), m_root / "downloads"}, m_fetcher);
    }

    util::Result<void> install(UpdaterService& updater)
    {
        Fetcher::Progress progress;
        // An unknown length is recorded as 0.
        progress.started = [this](std::optional<std::uint64_t> length) { m_progress.push_back("started " + std::to_string(length.value_or(0))); };
        progress.chunk = [this](std::uint64_t length) { m_progress.push_back("chunk " + std::to_string(length)); };
        return updater.download_and_install(progress);
    }

    // The install is as it was and nothing was left beside it.
    void expect_unchanged()
    {
        EXPECT_EQ(testing::read_all(install_dir() / "halvets-desktop"), "old program");
        // The listing of the parent must hold the install folder alone. A staging folder or a
        // previous install left behind would show up as a further name.
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(install_dir().parent_path()))
            beside.push_back(entry.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"halvets-desktop"});
        EXPECT_TRUE(fs::is_empty(m_root / "downloads"));
    }

    fs::path m_root;
    testing::TestSigner m_signer;
    std::shared_ptr<MemoryFetcher> m_fetcher = std::make_shared<MemoryFetcher>();
    std::vector<std::string> m_progress;
};

TEST_F(UpdaterServiceTest, NewerReleaseIsFoundDownloadedVerifiedAndSwitchedIn)
{
    auto updater = service(m_signer.public_key_setting());
    auto found = updater.check();
    ASSERT_THAT(found, IsOk());
    ASSERT_TRUE(*found);
    // The expected text has its keys in alphabetical order, which is not the order release_json()
    // lists them in.
    EXPECT_EQ(release_json(**found, "2.19.0").dump(),
        R"({"body":"What is new","currentVersion":"2.19.0","date":"2026-12-01T00:00:00Z","version":"2.20.0"})");

    auto installed = install(updater);
    ASSERT_THAT(installed, IsOk());
    EXPECT_EQ(testing::read_all(install_dir() / "halvets-desktop"), "#!/bin/sh\necho 2.20.0\n");
    EXPECT_EQ(testing::read_all(install_dir() / "resources/notes.txt"), "notes of 2.20.0");
    EXPECT_TRUE(fs::exists(install_dir() / k_install_marker));
    EXPECT_EQ(updater.installed_executable(), install_dir() / "halvets-desktop");
    ASSERT_FALSE(m_progress.empty());
    // The start has to be reported before the first chunk; the number after the prefix is not
    // compared.
    EXPECT_EQ(m_progress.front().rfind("started ", 0), 0u);
    EXPECT_TRUE(fs::is_empty(m_root / "downloads"));

    // The previous install stays until the new one has started.
    auto previous = previous_install_dir(install_dir());
    EXPECT_EQ(testing::read_all(previous / "halvets-desktop"), "old program");
    // The update itself keeps the replaced folder; this separate call is what removes it.
    forget_previous_install(install_dir());
    EXPECT_FALSE(fs::exists(previous));
}

TEST_F(UpdaterServiceTest, InstalledUpdateIsNoUpdateUntilTheRelaunch)
{
    // install() without a check before it: the service finds the release by itself.
    auto updater = service(m_signer.public_key_setting());
    auto installed = install(updater);
    ASSERT_THAT(installed, IsOk());

    auto found = updater.check();
    ASSERT_THAT(found, IsOk());
    EXPECT_FALSE(*found);
    // The first install cleared the remembered release, so this one checks again, gets nothing
    // because an executable is already installed, and stops there.
    auto again = install(updater);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "There is no update to install");
    // One download in total shows that the second attempt ended before fetching the package.
    EXPECT_EQ(m_fetcher->downloads, 1);
    // The running version's own files are still where it came from.
    EXPECT_EQ(testing::read_all(previous_install_dir(install_dir()) / "halvets-desktop"), "old program");
    EXPECT_EQ(updater.installed_executable(), install_dir() / "halvets-desktop");
}

TEST_F(UpdaterServiceTest, SignatureNotForTheClaimedVersionIsRefusedBeforeTheDownload)
{
    // `claimed` goes into the manifest, while the signature names the last part of `package_url`.
    struct Case {
        std::string claimed;
        std::string package_url;
        std::string key;
        std::string message;
    };
    // A second key pair that signed nothing here; its public key stands for a build that expects
    // another signer.
    testing::TestSigner stranger;
    auto ours = m_signer.public_key_setting();
    auto not_for = [](const std::string& version) { return "The update's signature is not for version " + version; };
    // The names are chosen to be near misses. halvets-12.20.0 contains the text 2.20.0, and
    // halvets-2.20.0-rc.1 begins with the right number, so a plain text search would accept both.
    // The last case has a matching name and fails on the key, which is checked earlier.
    std::vector<Case> cases = {
        // An older, genuinely signed package under a newer number.
        {"99.0.0", "https://updates.test/halvets-2.18.0.tar.gz", ours, not_for("99.0.0")},
        {"2.20.0", "https://updates.test/halvets-2.20.0-rc.1.tar.gz", ours, not_for("2.20.0")},
        {"2.20.0", "https://updates.test/halvets-12.20.0.tar.gz", ours, not_for("2.20.0")},
        {"2.20.0", "https://updates.test/package.tar.gz", ours, not_for("2.20.0")},
        {"2.20.0", k_package_url, stranger.public_key_setting(), "The update was signed with another key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package_url);
        // The archive's content is the same in all cases; it does not matter, since the refusal
        // comes before the package is fetched.
        publish(c.claimed, testing::install_entries("2.18.0"), c.package_url.c_str());
        // The fetcher is shared by all cases, so its count starts again for each.
        m_fetcher->downloads = 0;
        auto updater = service(c.key);
        auto installed = install(updater);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), c.message);
        EXPECT_EQ(m_fetcher->downloads, 0);
        EXPECT_FALSE(updater.installed_executable());
        expect_unchanged();
    }
}

TEST_F(UpdaterServiceTest, NonWritableInstallFolderIsRefusedBeforeTheDownload)
{
    // The superuser can write in spite of the permission bits, so the refusal could not be
    // provoked.
    if (::geteuid() == 0)
        GTEST_SKIP() << "running with privileges that ignore folder permissions";
    // It is the parent that loses its write permission, because the new and the previous install
    // are placed beside the install folder.
    fs::permissions(install_dir().parent_path(), fs::perms::owner_write, fs::perm_options::remove);
    auto updater = service(m_signer.public_key_setting());
    auto installed = install(updater);
    // Restored before the assertions: a failing ASSERT leaves the test at once, and the fixture's
    // destructor must still be able to delete the tree.
    fs::permissions(install_dir().parent_path(), fs::perms::owner_write, fs::perm_options::add);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message().rfind("The install folder " + install_dir().parent_path().string()
                  + " is not writable", 0),
        0u);
    EXPECT_EQ(m_fetcher->downloads, 0);
    expect_unchanged();
}

TEST_F(UpdaterServiceTest, InterruptedUpdateLeftoversAreRemovedAtStart)
{
    fs::path apps = install_dir().parent_path();
    fs::path downloads = m_root / "downloads";
    fs::path elsewhere = m_root / "elsewhere";
    fs::create_directories(elsewhere);
    // Stands for foreign data that the links made below lead to; it has to survive the cleanup.
    std::ofstream(elsewhere / "kept") << "x";
    // What a run that ended mid-update leaves: its marker, no longer locked.
    for (const fs::path& leftover : {apps / ".halvets-desktop.update-Ab12Cd", downloads / "halvets-update-Xy12Z9"}) {
        // A complete leftover: the prefix, a suffix of six characters, and a marker that no one
        // holds locked. These two folders are the ones to be removed, with their contents.
        fs::create_directories(leftover / "resources");
        std::ofstream(leftover / "resources" / "part") << "half";
        std::ofstream(leftover / k_owner_marker);
    }
    // Near misses in the name alone: suffixes of five, seven and four characters, and a folder
    // that belongs to another program's name.
    std::vector<fs::path> kept = {
        apps / ".halvets-desktop.update-Ab12C",
        apps / ".halvets-desktop.update-Ab12Cde",
        apps / ".other.update-Ab12Cd",
        downloads / "halvets-update-keep",
    };
    for (const auto& folder : kept) {
        fs::create_directories(folder);
        // They carry the marker as well, so only the name check can be what keeps them.
        std::ofstream(folder / k_owner_marker);
    }
    // Named as ours, but made by someone else.
    for (const fs::path& folder : {apps / ".halvets-desktop.update-backup", downloads / "halvets-update-backup"}) {
        // The suffix "backup" has six characters and fits the pattern, so here it is the absent
        // marker that keeps the folder.
        fs::create_directories(folder);
        std::ofstream(folder / "notes.txt") << "mine";
        kept.push_back(folder / "notes.txt");
    }
    fs::create_directories(downloads / "halvets-update-Ln12Ln");
    // The name fits, but the marker is a symbolic link, which does not count as one.
    fs::create_symlink(elsewhere / "kept", downloads / "halvets-update-Ln12Ln" / k_owner_marker);
    kept.push_back(downloads / "halvets-update-Ln12Ln");
    // Another running instance's download and install.
    auto downloading = UpdateFolder::create(downloads, "halvets-update-");
    // Both objects stay alive through the first cleanup, which must leave the folders of a running
    // update alone even though name and marker fit.
    auto staging = UpdateFolder::create(apps, ".halvets-desktop.update-");
    ASSERT_TRUE(downloading && staging);
    std::ofstream(downloading->path() / "package") << "half a package";
    kept.push_back(downloading->path() / "package");
    kept.push_back(staging->path());
    // A regular file with a fitting name; the cleanup is for folders.
    std::ofstream(downloads / "halvets-update-Fi12Le") << "a file";
    kept.push_back(downloads / "halvets-update-Fi12Le");
    // Links with fitting names that lead to a folder elsewhere. They must be neither followed nor
    // removed.
    for (const fs::path& link : {apps / ".halvets-desktop.update-Lk12Lk", downloads / "halvets-update-Lk12Lk"}) {
        fs::create_directory_symlink(elsewhere, link);
        kept.push_back(link);
    }
    // With a marker in the target, a cleanup that followed the links would take it for a leftover
    // and delete its files.
    std::ofstream(elsewhere / k_owner_marker);

    service(m_signer.public_key_setting()).remove_interrupted_updates();

    EXPECT_FALSE(fs::exists(apps / ".halvets-desktop.update-Ab12Cd"));
    EXPECT_FALSE(fs::exists(downloads / "halvets-update-Xy12Z9"));
    // symlink_status looks at the link itself, so a link counts as kept whether or not its target
    // is still there.
    for (const auto& path : kept)
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_TRUE(fs::exists(elsewhere / "kept"));
    EXPECT_EQ(testing::read_all(install_dir() / "halvets-desktop"), "old program");

    // Once their maker lets go, they are leftovers too.
    fs::path download_folder = downloading->path();
    // release() keeps the object from deleting its folder when it goes away. The folders then stay
    // on disk, and it is the second cleanup that has to remove them.
    fs::path staging_folder = staging->release();
    downloading->release();
    // Assigning an error destroys the folder object held in the result, and with it the hold on
    // the marker.
    downloading = util::fail(util::Error::internal("gone"));
    staging = util::fail(util::Error::internal("gone"));
    service(m_signer.public_key_setting()).remove_interrupted_updates();
    EXPECT_FALSE(fs::exists(download_folder));
    EXPECT_FALSE(fs::exists(staging_folder));
}

TEST_F(UpdaterServiceTest, SameOrOlderVersionIsNoUpdate)
{
    // Equal, a prerelease of the running version, and an older patch: none of them ranks above
    // 2.19.0, and a prerelease ranks below its release.
    for (const char* version : {"2.19.0", "2.19.0-rc.1", "2.18.9"}) {
        publish(version, testing::install_entries(version));
        auto updater = service(m_signer.public_key_setting());
        auto found = updater.check();
        ASSERT_THAT(found, IsOk());
        EXPECT_FALSE(*found) << version;
    }
}

TEST_F(UpdaterServiceTest, RefusedUpdatesChangeNothing)
{
    struct Case {
        std::string name;
        // Runs after the ordinary 2.20.0 has been published, so a case states only what differs
        // from a good update.
        std::function<void()> arrange;
        std::string key;
        std::string message;
    };
    testing::TestSigner stranger;
    // The tampered case flips one bit of the served bytes after signing, so the download succeeds
    // and the signature over the package fails. The truncated case fails earlier, in the download
    // itself.
    std::vector<Case> cases = {
        {"tampered package", [&] { m_fetcher->files[k_package_url][40] ^= 1; }, m_signer.public_key_setting(),
            "The update's signature does not match it"},
        {"wrong key", [] {}, stranger.public_key_setting(), "The update was signed with another key"},
        {"http address", [&] { publish("2.20.0", testing::install_entries("2.20.0"), "http://updates.test/p.tar.gz"); },
            m_signer.public_key_setting(), "The update package address is not an HTTPS address: http://updates.test/p.tar.gz"},
        {"truncated download", [&] { m_fetcher->truncate_at = 100; }, m_signer.public_key_setting(),
            "The download ended before its end"},
        {"escaping entry",
            [&] {
                // The changed package is published again and thus signed with the right key. The
                // signature passes, and the refusal has to come from the look at the archive's
                // entries.
                auto entries = testing::install_entries("2.20.0");
                entries.push_back({"../escape", Entry::Kind::File, "x"});
                publish("2.20.0", entries);
            },
            m_signer.public_key_setting(), "The update package was refused: the entry \"../escape\" would be written outside its folder"},
        {"link entry",
            [&] {
                // Signed anew as well, so that it is the kind of the entry that gets the package
                // refused.
                auto entries = testing::install_entries("2.20.0");
                entries.push_back({"resources/link", Entry::Kind::Symlink, "/etc/passwd"});
                publish("2.20.0", entries);
            },
            m_signer.public_key_setting(), "The update package was refused: the entry \"resources/link\" is a link or a special file"},
        {"no program",
            [&] { publish("2.20.0", {{"resources/notes.txt", Entry::Kind::File, "x"}}); },
            m_signer.public_key_setting(), "The update package was refused: it holds no halvets-desktop program"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the good package and the full download before arrange(), since both live in
        // the shared fetcher and the case before may have changed them.
        publish("2.20.0", testing::install_entries("2.20.0"));
        m_fetcher->truncate_at.reset();
        c.arrange();
        auto updater = service(c.key);
        auto installed = install(updater);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), c.message);
        // A refused update must not be recorded either, or the relaunch would have an executable
        // to start and later checks would report nothing.
        EXPECT_FALSE(updater.installed_executable());
        expect_unchanged();
    }
}

TEST_F(UpdaterServiceTest, FolderThatIsNotAnInstallIsNeverReplaced)
{
    // The program file stays, so the missing marker is the only thing that sets this folder apart
    // from an install.
    fs::remove(install_dir() / k_install_marker);
    auto updater = service(m_signer.public_key_setting());
    auto installed = install(updater);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(),
        "Updates install only into an installed copy of Halvets; " + install_dir().string() + " is not one");
    // The folder is examined before the package is fetched, so the refusal costs no download.
    EXPECT_EQ(m_fetcher->downloads, 0);
    EXPECT_EQ(testing::read_all(install_dir() / "halvets-desktop"), "old program");
}

TEST_F(UpdaterServiceTest, DefaultBuildKeyCannotInstallAForgedPackage)
{
    // A fixed public key that does not belong to m_signer. The message expected below shows that
    // it is read successfully, since an unreadable key would fail before the signature is compared
    // with it.
    auto updater = service("dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjEzNDE0MTlBQURGRDExNApSV1FVMGQrcUdS"
                           "UTBzYXBGd3FERjZTZUZwa3hHV3pHekwrdTFYMDNUbzVqQk5ZSUhkdkFHTUxQdAo=");
    // check() does not use the key, so it succeeds here; only the install brings the key and the
    // signature together.
    ASSERT_TRUE(updater.check());
    auto installed = install(updater);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "The update was signed with another key");
    expect_unchanged();
}

} // namespace
} // namespace updater
